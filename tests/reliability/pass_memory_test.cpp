// SPDX-License-Identifier: MIT
// The heap a pass needs does not grow with the number of records: one record
// and the grid, whatever the file's size. valgrind's massif measures the peak
// heap of a pass (and, for EGS, a rewrite) over 10^5 and 10^6 records.
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "tests/phasespace/phsp_fixtures.h"

using namespace testsupport;

#if defined(__SANITIZE_ADDRESS__)
#define MAROVEX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MAROVEX_UNDER_ASAN 1
#endif
#endif

namespace {

const std::string driver = MAROVEX_PASS_DRIVER;
// What a pass over ten times the records may add to the peak: far less than
// the 25 MB that keeping the extra records would take.
const long long heap_tolerance_bytes = 256 * 1024;

// Writes `count` copies of `record` after `head`, a block at a time.
void write_repeated(const std::string& path, const std::string& head,
                    const std::vector<uint8_t>& record, long long count) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fwrite(head.data(), 1, head.size(), file);
  std::vector<uint8_t> block;
  for (int i = 0; i < 1000; ++i) block.insert(block.end(), record.begin(), record.end());
  for (long long done = 0; done < count; done += 1000)
    fwrite(block.data(), record.size(), count - done < 1000 ? count - done : 1000, file);
  ASSERT_EQ(fclose(file), 0);
}

void write_egs_source(const std::string& path, long long count) {
  phspfix::egs_header header;
  header.total = static_cast<int32_t>(count);
  Bytes head;
  phspfix::append(head, header);
  phspfix::egs_record r;
  r.x = 0.5f, r.y = -0.5f, r.u = 0.1f, r.v = 0.2f;
  Bytes record;
  phspfix::append(record, r);
  write_repeated(path, std::string(head.data().begin(), head.data().end()), record.data(), count);
}

void write_iaea_source(const std::string& base, long long count) {
  phspfix::iaea_header_values values;
  values.particles = values.photons = count;
  values.checksum = count * values.contents.record_length();
  values.rows = {"  1.00 1.00000 1.00 1.00    1.00000  1.00   PHOTONS"};
  write_text(base + ".IAEAheader", phspfix::iaea_header_text(values));
  phspfix::iaea_record r;
  r.x = 0.5f, r.y = -0.5f, r.z = 100.0f;
  Bytes record;
  phspfix::append(record, r, values.contents);
  write_repeated(base + ".IAEAphsp", "", record.data(), count);
}

// The largest heap (requested plus allocator overhead) of massif's snapshots.
long long massif_peak(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  long long heap = 0, peak = 0;
  while (std::getline(in, line)) {
    long long value = 0;
    if (sscanf(line.c_str(), "mem_heap_B=%lld", &value) == 1) heap = value;
    if (sscanf(line.c_str(), "mem_heap_extra_B=%lld", &value) == 1 && heap + value > peak)
      peak = heap + value;
  }
  return peak;
}

// Peak heap of the driver run on `args`, or -1 when valgrind or the driver failed.
long long peak_heap(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"valgrind", "--tool=massif", "--massif-out-file=" + name,
                                   driver};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv);
  if (r.status != 0) {
    ADD_FAILURE() << "valgrind " << name << " ended with " << r.status << "\n" << r.err;
    return -1;
  }
  return massif_peak(name);
}

class PassMemory : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
#ifdef MAROVEX_UNDER_ASAN
    GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
#endif
    if (run({"valgrind", "--version"}).status != 0) GTEST_SKIP() << "valgrind is not installed";
  }
};

TEST_F(PassMemory, PeakHeapDoesNotGrowWithTheRecordCount) {
  struct source {
    const char* format;
    std::function<std::vector<std::string>(long long)> make;  // the driver's arguments
  };
  const source sources[] = {
      {"EGS",
       [](long long count) {
         std::string name = "s" + std::to_string(count) + ".egsphsp1";
         write_egs_source(name, count);
         return std::vector<std::string>{name, "r" + name};
       }},
      {"IAEA",
       [](long long count) {
         std::string base = "s" + std::to_string(count);
         write_iaea_source(base, count);
         return std::vector<std::string>{base + ".IAEAheader"};
       }},
  };
  for (const source& s : sources) {
    SCOPED_TRACE(s.format);
    long long small = peak_heap(std::string("massif.") + s.format + ".1e5", s.make(100000));
    long long large = peak_heap(std::string("massif.") + s.format + ".1e6", s.make(1000000));
    printf("%s pass peak heap: %lld bytes at 10^5 records, %lld bytes at 10^6\n", s.format, small,
           large);
    EXPECT_GT(small, 0);
    EXPECT_LE(large, small + heap_tolerance_bytes);
    for (const std::string& name : list_dir(".")) remove(name.c_str());
  }
}

}  // namespace
