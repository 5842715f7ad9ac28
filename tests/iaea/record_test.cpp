// SPDX-License-Identifier: MIT
// The IAEA particle record: binary layout, signs, derived w, extra values,
// and the reader's and writer's failures.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "marovex/iaeaRecord.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// A record with every flag 0, no extra values and recognisable constants.
iaea_record_type bare_record(FILE* file) {
  // The zeroed flags and counts leave only the type byte and the energy in the file, five bytes in
  // total. Position and weight then come from the values set here, so a test can tell a constant
  // that was kept from one that was overwritten. The memset must come before the assignments, or
  // it would wipe them.
  iaea_record_type r;
  memset(&r, 0, sizeof r);
  r.phsp_file = file;
  r.x = 11.0f;
  r.y = 12.0f;
  r.z = 13.0f;
  r.u = 0.0f;
  r.v = 0.0f;
  r.weight = 1.0f;
  return r;
}

// Tests fill this by position, so the member order is part of each table row. A 1 in the first six
// means the value is stored in the file, a 0 that the record keeps its constant. The last two are
// counts, not switches: {1, 0, 0, 0, 0, 0, 0, 2} means x and two extra longs.
struct Flags {
  int ix, iy, iz, iu, iv, iweight, n_float, n_long;
};

void set_flags(iaea_record_type& r, const Flags& f) {
  r.ix = f.ix;
  r.iy = f.iy;
  r.iz = f.iz;
  r.iu = f.iu;
  r.iv = f.iv;
  r.iweight = f.iweight;
  r.n_extra_float = f.n_float;
  r.n_extra_long = f.n_long;
}

// Tests that must close a file midway, to flush it or to reopen the same name, call fopen and
// fclose themselves. A handle from open() must not be closed by the test, because TearDown closes
// it again.
class IaeaParticleRecord : public TempDirTest {
 protected:
  // Opens `path` for reading; closed at the end of the test.
  FILE* open(const char* path, const char* mode = "rb") {
    FILE* f = fopen(path, mode);
    EXPECT_NE(f, nullptr);
    files_.push_back(f);
    return f;
  }
  // The handles are closed before the base class does its own teardown.
  void TearDown() override {
    for (FILE* f : files_) fclose(f);
    TempDirTest::TearDown();
  }

 private:
  std::vector<FILE*> files_;
};

}  // namespace

TEST_F(IaeaParticleRecord, ReadsTypeSignEnergyAndDerivedW) {
  struct Row {
    const char* what;
    Flags flags;
    Bytes bytes;
    int length;
    int particle;
    float energy;
    int new_history;
    float u, v, w;
  };
  // Direction only: the record is the type byte plus energy, u and v, so 1 + 3 * 4 = 13 bytes.
  const Flags uv = {0, 0, 0, 1, 1, 0, 0, 0};
  // The file never holds w, only its sign, carried by the type. For u = 0.6 and v = 0, w is sqrt(1
  // - 0.36) = 0.8, and type -2 makes it -0.8. With u = v = 0.8 the length is sqrt(1.28), about
  // 1.131, so both shrink to 0.7071 and w becomes 0. The byte 0xFF is -1 when read as signed,
  // hence particle 1 with a negative w.
  const Row rows[] = {
      {"negative type carries the sign of w", uv, Bytes().i8(-2).f32(3.0f).f32(0.6f).f32(0.0f), 13,
       2, 3.0f, 0, 0.6f, 0.0f, -0.8f},
      {"negative energy starts a history", uv, Bytes().i8(1).f32(-1.5f).f32(0.0f).f32(0.6f), 13, 1,
       1.5f, 1, 0.0f, 0.6f, 0.8f},
      {"positive energy continues one", uv, Bytes().i8(3).f32(1.5f).f32(0.0f).f32(0.0f), 13, 3,
       1.5f, 0, 0.0f, 0.0f, 1.0f},
      {"too long a direction is scaled", uv, Bytes().i8(1).f32(2.0f).f32(0.8f).f32(0.8f), 13, 1,
       2.0f, 0, 0.70710677f, 0.70710677f, 0.0f},
      {"nothing stored: five bytes",
       {0, 0, 0, 0, 0, 0, 0, 0},
       Bytes().i8(5).f32(-7.0f),
       5,
       5,
       7.0f,
       1,
       0.0f,
       0.0f,
       1.0f},
      {"0xFF is a photon going backwards", uv, Bytes().u8(0xFF).f32(1.0f).f32(0.0f).f32(0.0f), 13,
       1, 1.0f, 0, 0.0f, 0.0f, -1.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_file("r.phsp", row.bytes);
    FILE* f = fopen("r.phsp", "rb");
    iaea_record_type r = bare_record(f);
    set_flags(r, row.flags);
    // On success the return value is the number of bytes the record takes up in the file, not a
    // zero status.
    EXPECT_EQ(r.read_particle(), row.length);
    fclose(f);
    EXPECT_EQ(r.particle, row.particle);
    // Energy is compared exactly because it is only copied and stripped of its sign. The direction
    // below may be rescaled or derived, so it gets a tolerance.
    EXPECT_EQ(r.energy, row.energy);
    EXPECT_EQ(r.new_history, row.new_history);
    EXPECT_FLOAT_EQ(r.u, row.u);
    EXPECT_FLOAT_EQ(r.v, row.v);
    EXPECT_FLOAT_EQ(r.w, row.w);
    EXPECT_EQ(r.x, 11.0f);  // constants stay
    EXPECT_EQ(r.weight, 1.0f);
  }
}

TEST_F(IaeaParticleRecord, InitializedRecordReadsAllVariablesAndOneExtraOfEach) {
  // One type byte and nine four-byte values: energy, x, y, z, u, v, weight, one extra float and
  // one extra long. That gives 1 + 9 * 4 = 37 bytes.
  write_file("r.phsp", Bytes()
                           .i8(2)
                           .f32(6.0f)
                           .f32(1.0f)
                           .f32(2.0f)
                           .f32(3.0f)
                           .f32(0.0f)
                           .f32(0.6f)
                           .f32(0.25f)
                           .f32(9.5f)
                           .i32(-77));
  iaea_record_type r = bare_record(open("r.phsp"));
  // The record starts with its flags at 0, so the 37 bytes read below show that initialize
  // switched on the six stored variables and one extra of each kind.
  ASSERT_EQ(r.initialize(), 0);
  EXPECT_EQ(r.read_particle(), 37);
  EXPECT_EQ(r.energy, 6.0f);
  EXPECT_EQ(r.x, 1.0f);
  EXPECT_EQ(r.y, 2.0f);
  EXPECT_EQ(r.z, 3.0f);
  EXPECT_FLOAT_EQ(r.w, 0.8f);
  EXPECT_EQ(r.weight, 0.25f);
  EXPECT_EQ(r.extra_float[0], 9.5f);
  EXPECT_EQ(r.extra_long[0], -77);
}

TEST_F(IaeaParticleRecord, InitializeNeedsAnOpenFile) {
  iaea_record_type r = bare_record(nullptr);
  int result = 0;
  EXPECT_EQ(capture([&] { result = r.initialize(); }).err,
            "\n ERROR: Failed to open Phase Space file \n");
  EXPECT_EQ(result, -1);
  // A failed initialize leaves this flag as it was.
  EXPECT_EQ(r.ix, 0);
}

TEST_F(IaeaParticleRecord, WritesTheLayoutByteForByte) {
  struct Row {
    const char* what;
    Flags flags;
    int particle;
    float energy;
    int new_history;
    float w;
    Bytes expected;
  };
  // The sign of the type byte comes from w and the sign of the energy from new_history. Type 1
  // with w = -0.5 is written as -1, the byte 0xFF. Negative zero compares equal to zero, so type 3
  // stays positive; a test of the sign bit would write -3. The last row has twelve four-byte
  // values after the type, 49 bytes, in the order energy, x, y, z, u, v, weight, floats, longs.
  const Row rows[] = {
      {"photon going backwards",
       {0, 0, 0, 0, 0, 0, 0, 0},
       1,
       1.0f,
       0,
       -0.5f,
       Bytes().u8(0xFF).f32(1.0f)},
      {"new history negates the energy",
       {0, 0, 0, 0, 0, 0, 0, 0},
       2,
       2.0f,
       1,
       0.5f,
       Bytes().i8(2).f32(-2.0f)},
      {"negative zero w is not negative",
       {0, 0, 0, 0, 0, 0, 0, 0},
       3,
       1.0f,
       0,
       -0.0f,
       Bytes().i8(3).f32(1.0f)},
      {"every field",
       {1, 1, 1, 1, 1, 1, 2, 3},
       4,
       5.0f,
       0,
       0.1f,
       Bytes()
           .i8(4)
           .f32(5.0f)
           .f32(11.0f)
           .f32(12.0f)
           .f32(13.0f)
           .f32(0.0f)
           .f32(0.0f)
           .f32(1.0f)
           .f32(0.5f)
           .f32(-0.5f)
           .i32(7)
           .i32(-8)
           .i32(9)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FILE* f = fopen("w.phsp", "wb");
    iaea_record_type r = bare_record(f);
    set_flags(r, row.flags);
    r.particle = static_cast<int16_t>(row.particle);
    r.energy = row.energy;
    r.new_history = static_cast<int16_t>(row.new_history);
    r.w = row.w;
    // The extras are filled for each row, but only as many as the row's counts ask for may reach
    // the file.
    r.extra_float[0] = 0.5f;
    r.extra_float[1] = -0.5f;
    r.extra_long[0] = 7;
    r.extra_long[1] = -8;
    r.extra_long[2] = 9;
    EXPECT_EQ(r.write_particle(), 0);
    // Closing flushes the stream, so the bytes are on disk before they are read back.
    fclose(f);
    EXPECT_EQ(read_bytes("w.phsp"), row.expected.data());
    // Writing a new history flips the energy in the record itself and leaves it flipped: 2.0
    // becomes -2.0. A caller that reuses a record must set the energy again before the next write.
    EXPECT_EQ(r.energy, row.new_history ? -row.energy : row.energy);
  }
}

TEST_F(IaeaParticleRecord, WrittenRecordsReadBackAlike) {
  struct Particle {
    int particle;
    float energy;
    int new_history;
    float x, y, z, u, v, w, weight;
  };
  // Each direction has unit length, so reading does not rescale it and u and v can be compared
  // exactly. In the last row 0.1296 + 0.2304 = 0.36, which leaves w = 0.8.
  const Particle particles[] = {
      {1, 1.25f, 1, -1.0f, 2.0f, 3.5f, 0.6f, 0.0f, -0.8f, 0.5f},
      {2, 0.5f, 0, 4.0f, -5.0f, 0.0f, 0.0f, 0.6f, 0.8f, 2.0f},
      {5, 100.0f, 0, 0.0f, 0.0f, -9.0f, 0.0f, 0.0f, -1.0f, 1.0f},
      {3, 7.0f, 1, 1.0f, 1.0f, 1.0f, -0.36f, 0.48f, 0.8f, 0.125f},
  };
  FILE* out = fopen("rt.phsp", "wb");
  iaea_record_type w = bare_record(out);
  w.initialize();
  // The counts are set after initialize, which would otherwise put them back to one each.
  w.n_extra_float = 3;
  w.n_extra_long = 2;
  for (int i = 0; i < 4; ++i) {
    const Particle& p = particles[i];
    w.particle = static_cast<int16_t>(p.particle);
    w.energy = p.energy;
    w.new_history = static_cast<int16_t>(p.new_history);
    w.x = p.x, w.y = p.y, w.z = p.z, w.u = p.u, w.v = p.v, w.w = p.w, w.weight = p.weight;
    // The values differ by particle and by slot, so a shifted or stale extra shows up: particle 2,
    // slot 1 holds 21 as a float and -21 as a long.
    for (int k = 0; k < 3; ++k) w.extra_float[k] = static_cast<float>(i * 10 + k);
    for (int k = 0; k < 2; ++k) w.extra_long[k] = -(i * 10 + k);
    ASSERT_EQ(w.write_particle(), 0);
  }
  fclose(out);
  // Type byte, then energy, six variables, three floats and two longs: 1 + 4 * 12 = 49 bytes, or
  // 196 for the four records.
  const int length = 1 + 4 * (1 + 6 + 3 + 2);
  EXPECT_EQ(read_bytes("rt.phsp").size(), 4u * length);

  iaea_record_type r = bare_record(open("rt.phsp"));
  r.initialize();
  r.n_extra_float = 3;
  r.n_extra_long = 2;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Particle& p = particles[i];
    ASSERT_EQ(r.read_particle(), length);
    EXPECT_EQ(r.particle, p.particle);
    EXPECT_EQ(r.energy, p.energy);
    EXPECT_EQ(r.new_history, p.new_history);
    EXPECT_EQ(r.x, p.x);
    EXPECT_EQ(r.y, p.y);
    EXPECT_EQ(r.z, p.z);
    EXPECT_EQ(r.u, p.u);
    EXPECT_EQ(r.v, p.v);
    // Only w gets a tolerance, since it is recomputed from u and v instead of being stored.
    EXPECT_FLOAT_EQ(r.w, p.w);
    EXPECT_EQ(r.weight, p.weight);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(r.extra_float[k], static_cast<float>(i * 10 + k));
    for (int k = 0; k < 2; ++k) EXPECT_EQ(r.extra_long[k], -(i * 10 + k));
  }
  // A fifth read finds the end of the file and fails on the type byte, so a clean end gives the
  // same -1 and message as an empty file.
  int result = 0;
  EXPECT_EQ(capture([&] { result = r.read_particle(); }).err,
            "\n ERROR: read_particle: Failed to read particle type\n");
  EXPECT_EQ(result, -1);
}

TEST_F(IaeaParticleRecord, RefusesExtraCountsOutsideItsArrays) {
  struct Row {
    int n_float, n_long;
    std::string read_err, write_err;
  };
  // The rows cover one past the upper limit, far past it, and below zero. Each count is checked,
  // and the message names both.
  const Row rows[] = {
      {4, 0, "\n ERROR: read_particle: extra counts 4 (FLOAT) and 0 (LONG) must lie in 0..3\n",
       "\n ERROR: write_particle: extra counts 4 (FLOAT) and 0 (LONG) must lie in 0..3\n"},
      {0, 1000,
       "\n ERROR: read_particle: extra counts 0 (FLOAT) and 1000 (LONG) must lie in 0..3\n",
       "\n ERROR: write_particle: extra counts 0 (FLOAT) and 1000 (LONG) must lie in 0..3\n"},
      {-1, 0, "\n ERROR: read_particle: extra counts -1 (FLOAT) and 0 (LONG) must lie in 0..3\n",
       "\n ERROR: write_particle: extra counts -1 (FLOAT) and 0 (LONG) must lie in 0..3\n"},
  };
  // The 69 bytes would be enough for four extra floats, which need 21, so that row cannot fail
  // merely for lack of data.
  write_file("r.phsp", Bytes().i8(1).f32(1.0f).zeros(64));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n_float * 10000 + row.n_long);
    FILE* in = fopen("r.phsp", "rb");
    iaea_record_type r = bare_record(in);
    r.n_extra_float = row.n_float;
    r.n_extra_long = row.n_long;
    int result = 0;
    EXPECT_EQ(capture([&] { result = r.read_particle(); }).err, row.read_err);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ftell(in), 0);  // the file was not touched
    fclose(in);

    FILE* out = fopen("w.phsp", "wb");
    // The same record, still with its bad counts, now goes through the writer.
    r.phsp_file = out;
    EXPECT_EQ(capture([&] { result = r.write_particle(); }).err, row.write_err);
    EXPECT_EQ(result, -1);
    fclose(out);
    // The counts are checked before the type byte goes out, so a refused write leaves no partial
    // record.
    EXPECT_EQ(read_file("w.phsp"), "");
  }
}

TEST_F(IaeaParticleRecord, ShortRecordsFailAtEachStage) {
  struct Row {
    const char* what;
    Bytes bytes;
    std::string err;
    int particle;  // what the record holds afterwards
    float energy;
  };
  // Records of x and two extra longs: type, energy, x, then the longs.
  const Row rows[] = {
      {"empty file", Bytes(), "\n ERROR: read_particle: Failed to read particle type\n", 9, 9.0f},
      {"type only", Bytes().i8(2), "\n ERROR: read_particle: Failed to read FLOATs \nsize 2 \n", 2,
       9.0f},
      {"floats cut short", Bytes().i8(3).f32(1.0f).u8(0),
       "\n ERROR: read_particle: Failed to read FLOATs \nsize 2 \n", 3, 9.0f},
      {"longs cut short", Bytes().i8(4).f32(-2.0f).f32(5.0f).i32(1).u8(0),
       "\n ERROR: read_particle: Failed to read LONGS\n", 4, 2.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_file("r.phsp", row.bytes);
    FILE* f = fopen("r.phsp", "rb");
    iaea_record_type r = bare_record(f);
    set_flags(r, {1, 0, 0, 0, 0, 0, 0, 2});
    // These 9s are markers: finding one afterwards shows that the failed read did not reach that
    // field.
    r.particle = 9;
    r.energy = 9.0f;
    int result = 0;
    Captured c = capture([&] { result = r.read_particle(); });
    fclose(f);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(c.err, row.err);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(r.particle, row.particle);
    EXPECT_EQ(r.energy, row.energy);
  }
}

TEST_F(IaeaParticleRecord, WriteFailuresAreReported) {
  iaea_record_type r = bare_record(nullptr);
  r.particle = 1;
  int result = 0;
  EXPECT_EQ(capture([&] { result = r.write_particle(); }).err,
            "\n ERROR: write_particle: Failed to write particle type\n");
  EXPECT_EQ(result, -1);

  // On Linux this device opens normally but fails each write as if the disk were full.
  FILE* full = open("/dev/full", "wb");
  // Without buffering, the type byte fails at once. In a buffered stream it would wait in memory
  // and the error would surface only at a later flush. The call must come before the first write
  // to the stream.
  setvbuf(full, nullptr, _IONBF, 0);
  r.phsp_file = full;
  EXPECT_EQ(capture([&] { result = r.write_particle(); }).err,
            "\n ERROR: write_particle: Failed to write particle type\n");
  EXPECT_EQ(result, -1);
}

// Byte-order rows assume the little-endian machine of the target: "swapped"
// records are big-endian, built byte by byte.
TEST_F(IaeaParticleRecord, ReadsAndWritesEitherByteOrder) {
  struct Row {
    const char* what;
    int swap_bytes;
    Bytes bytes;
  };
  // Both rows hold the same values, so one set of expectations serves for both. The type is a
  // single byte and has no order. The long 0x40000005 would read as 0x05000040 if its bytes were
  // taken the wrong way round.
  const Row rows[] = {
      {"machine order", 0,
       Bytes()
           .i8(-3)
           .f32(-2.5f)
           .f32(1.5f)
           .f32(-4.0f)
           .f32(0.6f)
           .f32(0.0f)
           .f32(0.75f)
           .f32(12.25f)
           .f32(-1.0f)
           .u32(0x40000005u)
           .i32(-2)},
      {"other order", 1,
       Bytes()
           .i8(-3)
           .f32be(-2.5f)
           .f32be(1.5f)
           .f32be(-4.0f)
           .f32be(0.6f)
           .f32be(0.0f)
           .f32be(0.75f)
           .f32be(12.25f)
           .f32be(-1.0f)
           .u32be(0x40000005u)
           .u32be(static_cast<uint32_t>(-2))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_file("r.phsp", row.bytes);
    FILE* in = fopen("r.phsp", "rb");
    iaea_record_type r = bare_record(in);
    // Five variables are stored, with z left out, plus two floats and two longs. With the energy
    // that is ten values: 1 + 10 * 4 = 41 bytes.
    set_flags(r, {1, 1, 0, 1, 1, 1, 2, 2});
    r.swap_bytes = row.swap_bytes;
    ASSERT_EQ(r.read_particle(), 41);
    fclose(in);
    EXPECT_EQ(r.particle, 3);
    EXPECT_EQ(r.energy, 2.5f);
    EXPECT_EQ(r.new_history, 1);
    EXPECT_EQ(r.x, 1.5f);
    EXPECT_EQ(r.y, -4.0f);
    EXPECT_EQ(r.z, 13.0f);  // the constant
    EXPECT_EQ(r.u, 0.6f);
    EXPECT_EQ(r.v, 0.0f);
    EXPECT_FLOAT_EQ(r.w, -0.8f);
    EXPECT_EQ(r.weight, 0.75f);
    EXPECT_EQ(r.extra_float[0], 12.25f);
    EXPECT_EQ(r.extra_float[1], -1.0f);
    EXPECT_EQ(r.extra_long[0], 0x40000005);
    EXPECT_EQ(r.extra_long[1], -2);

    // Written back in the same order, the record is the same bytes.
    FILE* out = fopen("w.phsp", "wb");
    // The record just read is the input for the write, so the signs must be rebuilt from it: w =
    // -0.8 turns type 3 back into -3, and new_history = 1 turns 2.5 back into -2.5.
    r.phsp_file = out;
    ASSERT_EQ(r.write_particle(), 0);
    fclose(out);
    EXPECT_EQ(read_bytes("w.phsp"), row.bytes.data());
  }
}
