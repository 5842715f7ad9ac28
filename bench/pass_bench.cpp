// marovex-pass-bench [N] [DIRECTORY]: how close the scoring pass comes to the
// speed of reading its file. Writes a deterministic EGS file of N records
// (default 5*10^7, about 1.4 GB) and an IAEA file of the same particles into
// DIRECTORY (default the working directory), warms the page cache, then times
// in five rounds, each running every row once: (a) a plain read of the EGS
// file through the pass's block reader, summing its bytes; (b) the pass in
// modes 0 and 3; (c) the rewrite with half the particles accepted, to
// /dev/null, to a file beside the source and to one in /dev/shm (memory:
// the writing without the disk's time), with a plain write of the same bytes
// there for the writing's own floor; (d) the IAEA pass and the plain read
// of its file, and its rewrite as an EGS file; (e) the pass with beam
// analyses fed from its chunks (the grid's errors, a spectrum, a radial
// fluence profile and an angular distribution, history by history), and the
// same pass handing its chunks to a consumer that does nothing, for the
// feeding's own share. Prints the median time of each row and the median
// of its ratios to the plain read of the same round; the files are removed
// at the end.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/block_io.h"
#include "marovex/analysis.h"
#include "marovex/egsclass.h"
#include "marovex/reader.h"

namespace {

// A 6 MV-like beam: x, y over a little more than the default 20 x 20 cm
// window, mostly photons, a history mark every few particles, weights 0.5
// (accepted by the 0..1 window) and 2 (refused) in equal numbers.
struct particle_source {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  float uniform() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(state >> 40) / static_cast<float>(1 << 24);
  }
  void next(phspparticle& p) {
    float kind = uniform();
    p.charge = kind < 0.9f ? 0.0f : (kind < 0.99f ? -1.0f : 1.0f);
    p.iaea_type = static_cast<signed char>(p.charge == 0 ? 1 : (p.charge < 0 ? 2 : 3));
    p.energy = 0.01f + 6.0f * uniform() * uniform();
    p.new_history = uniform() < 0.2f ? 1 : 0;
    p.x = -12.0f + 24.0f * uniform();
    p.y = -12.0f + 24.0f * uniform();
    p.u = 0.2f * (uniform() - 0.5f);
    p.v = 0.2f * (uniform() - 0.5f);
    p.weight = uniform() < 0.5f ? 0.5f : 2.0f;
    p.latch = static_cast<unsigned int>(uniform() * 1024);
    p.npass = uniform() < 0.01f ? 1 : 0;
  }
};

bool write_records(const std::string& name, long long n, int header_bytes,
                   const std::function<void(unsigned char*)>& header,
                   const std::function<void(phspparticle&, unsigned char*)>& encode,
                   int record_bytes) {
  FILE* file = fopen(name.c_str(), "wb");
  if (file == nullptr) return false;
  std::vector<unsigned char> head(header_bytes > 0 ? header_bytes : 1);
  header(head.data());
  bool ok = marovex_io::write_exact(file, head.data(), header_bytes);
  marovex_io::block_writer out(file, header_bytes);
  phspparticle p(nullptr, "EGS");
  particle_source source;
  for (long long i = 0; i < n && ok; ++i) {
    source.next(p);
    encode(p, out.append(record_bytes));
  }
  ok = out.flush() && ok;
  return fclose(file) == 0 && ok;
}

bool write_egs(const std::string& name, long long n) {
  auto header = [n](unsigned char* bytes) {
    memset(bytes, 0, egs_record_bytes);
    memcpy(bytes, "MODE0", 5);
    marovex_io::store_i32(bytes + 5, static_cast<int32_t>(std::min<long long>(n, INT32_MAX)));
    marovex_io::store_f32(bytes + 13, 6.0f);
    marovex_io::store_f32(bytes + 17, 0.01f);
    marovex_io::store_f32(bytes + 21, static_cast<float>(n));
  };
  auto encode = [](phspparticle& p, unsigned char* bytes) { p.encode_egs_record(bytes); };
  return write_records(name, n, egs_record_bytes, header, encode, egs_record_bytes);
}

// The IAEA file stores x, y, u, v and the weight (z is the record constant).
void iaea_contents(phspparticle& p) {
  p.x_stored = p.y_stored = p.u_stored = p.v_stored = p.w_stored = p.weight_stored = 1;
  p.z_stored = 0;
  p.extra_floats_stored = p.extra_longs_stored = 0;
}

bool write_iaea(const std::string& base, long long n) {
  phspparticle layout(nullptr, "IAEA");
  iaea_contents(layout);
  const int length = layout.iaea_record_bytes();
  auto encode = [](phspparticle& p, unsigned char* bytes) {
    iaea_contents(p);
    p.encode_iaea_record(bytes);
  };
  if (!write_records(
          base + ".IAEAphsp", n, 0, [](unsigned char*) {}, encode, length)) {
    return false;
  }
  FILE* header = fopen((base + ".IAEAheader").c_str(), "w");
  if (header == nullptr) return false;
  fprintf(header,
          "$IAEA_INDEX:\n1000\n\n$TITLE:\nbenchmark beam\n\n$FILE_TYPE:\n0\n\n$CHECKSUM:\n%lld\n\n"
          "$RECORD_CONTENTS:\n1\n1\n0\n1\n1\n1\n1\n0\n0\n\n$RECORD_CONSTANT:\n100.0\n\n"
          "$RECORD_LENGTH:\n%d\n\n$BYTE_ORDER:\n1234\n\n$ORIG_HISTORIES:\n%lld\n\n"
          "$PARTICLES:\n%lld\n\n$PHOTONS:\n0\n\n$ELECTRONS:\n0\n\n$POSITRONS:\n0\n\n"
          "$GLOBAL_PHOTON_ENERGY_CUTOFF:\n0.01\n$GLOBAL_PARTICLE_ENERGY_CUTOFF:\n0.7\n"
          "$STATISTICAL_INFORMATION_PARTICLES:\n//\n 1 1 1 1 0.01 6 PHOTONS\n"
          " 1 1 1 1 0.01 6 ELECTRONS\n\n",
          static_cast<long long>(length) * n, length, n, n);
  return fclose(header) == 0;
}

// The floor: the file read through the pass's block reader, every byte summed.
unsigned long long plain_read(const std::string& name) {
  FILE* file = fopen(name.c_str(), "rb");
  if (file == nullptr) return 0;
  const size_t chunk = 4096;
  marovex_io::block_reader reader(file, chunk, LLONG_MAX / static_cast<long long>(chunk));
  unsigned long long sum = 0;
  // Eight bytes at a time (the sum is checked only for being the same), so
  // that the floor is the reading and not the adding.
  while (const unsigned char* bytes = reader.next()) {
    for (size_t i = 0; i < chunk; i += 8) {
      uint64_t word;
      memcpy(&word, bytes + i, 8);
      sum += word;
    }
  }
  fclose(file);
  return sum;
}

// The floor of a rewrite's writing: `bytes` bytes written in blocks to a new
// file, synced and closed, as the rewrite leaves its output.
void plain_write(const std::string& name, long long bytes) {
  FILE* file = fopen(name.c_str(), "wb");
  if (file == nullptr) return;
  std::vector<unsigned char> block(marovex_io::block_bytes, 0x5A);
  for (long long left = bytes; left > 0;) {
    const size_t size = static_cast<size_t>(std::min<long long>(left, block.size()));
    if (!marovex_io::write_exact(file, block.data(), size)) break;
    left -= static_cast<long long>(size);
  }
  fflush(file);
  fsync(fileno(file));
  fclose(file);
  remove(name.c_str());
}

// Library output (the opening line, the first records' debug lines) goes to
// /dev/null while timing; the results go to the real standard output.
FILE* results = stdout;
int quiet_fd = -1;
int saved_fd = -1;
void quiet(bool on) {
  fflush(stdout);
  dup2(on ? quiet_fd : saved_fd, 1);
}

void pass(const std::string& name, int mode, int rewrite, const std::string& output) {
  quiet(true);
  {
    phspheader source(name);
    source.start_viewers = false;
    source.set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100);
    if (rewrite) {
      source.write_EGSphsp(output);
    } else {
      source.load_particles(mode, 0);
    }
  }
  quiet(false);
}

// A mode-0 pass with on_chunk set: with `analyses`, the grid's errors, a
// spectrum (60 bins to 6 MeV), the fluence in 30 annuli to 15 cm and the
// angular distribution in 45 bins to 90 degrees; without, nothing.
void analysed_pass(const std::string& name, bool analyses) {
  quiet(true);
  {
    phspheader source(name);
    source.start_viewers = false;
    source.pass_energy = energy_kinetic;
    source.set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100);
    beam_analysis a;
    a.incident = incident_of(source, 0, "");
    auto request = [](distribution_kind kind, double high, int count) {
      distribution_request r;
      r.kind = kind, r.low = 0, r.high = high, r.count = count;
      return r;
    };
    a.prepare(source, name,
              {request(spectrum_distribution, 6, 60), request(radial_fluence_distribution, 15, 30),
               request(angular_distribution, 90, 45)},
              {});
    if (analyses) {
      source.on_chunk = [&a](const particle_chunk& chunk) { a.consume(chunk); };
    } else {
      source.on_chunk = [](const particle_chunk&) {};
    }
    source.load_particles(0, 0);
    a.close();
  }
  quiet(false);
}

double seconds_of(const std::function<void()>& run) {
  auto begin = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A timed row; `floor` is the row of the plain read it is compared with.
struct timing {
  std::string what;
  std::function<void()> run;
  size_t floor;
  std::vector<double> seconds, ratios;
};

// Every row once a round, so that a ratio compares runs made moments apart
// (a shared machine drifts between minutes more than within one round).
void time_rounds(std::vector<timing>& rows, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (timing& row : rows) row.seconds.push_back(seconds_of(row.run));
    for (timing& row : rows)
      row.ratios.push_back(row.seconds.back() / rows[row.floor].seconds.back());
  }
}

}  // namespace

int main(int argc, char** argv) {
  long long n = argc > 1 ? atoll(argv[1]) : 50000000LL;
  std::string dir = argc > 2 ? argv[2] : ".";
  if (n <= 0) {
    fprintf(stderr, "usage: marovex-pass-bench [N] [DIRECTORY]\n");
    return 2;
  }
  saved_fd = dup(1);
  quiet_fd = open("/dev/null", O_WRONLY);
  results = fdopen(dup(1), "w");
  const std::string egs = dir + "/bench.egsphsp1";
  const std::string iaea = dir + "/bench_iaea";
  const std::string rewritten = dir + "/bench_cut.egsphsp1";
  fprintf(results, "writing %lld records ...\n", n);
  fflush(results);
  if (!write_egs(egs, n) || !write_iaea(iaea, n)) {
    fprintf(stderr, "cannot write the benchmark files in %s\n", dir.c_str());
    return 1;
  }
  unsigned long long warm = plain_read(egs) + plain_read(iaea + ".IAEAphsp");
  // A rewrite into memory (tmpfs) shows the writing without the disk's own time.
  const std::string in_memory = "/dev/shm/marovex_bench_cut.egsphsp1";
  const bool have_memory_dir = access("/dev/shm", W_OK) == 0;
  std::vector<timing> rows = {
      {"(a) plain read, EGS file", [&] { plain_read(egs); }, 0, {}, {}},
      {"(b) EGS pass, mode 0", [&] { pass(egs, 0, 0, ""); }, 0, {}, {}},
      {"(b) EGS pass, mode 3", [&] { pass(egs, 3, 0, ""); }, 0, {}, {}},
      {"(c) rewrite, half accepted, to /dev/null",
       [&] { pass(egs, 0, 1, "/dev/null"); },
       0,
       {},
       {}},
      {"(c) rewrite, half accepted, to a file (synced)",
       [&] { pass(egs, 0, 1, rewritten); },
       0,
       {},
       {}},
      {"(e) EGS pass, chunks to an empty consumer", [&] { analysed_pass(egs, false); }, 0, {}, {}},
      {"(e) EGS pass, grid errors + 3 distributions", [&] { analysed_pass(egs, true); }, 0, {}, {}},
      {"(a) plain read, IAEA file", [&] { plain_read(iaea + ".IAEAphsp"); }, 7, {}, {}},
      {"(d) IAEA pass, mode 0", [&] { pass(iaea + ".IAEAheader", 0, 0, ""); }, 7, {}, {}},
      {"    IAEA rewrite, half accepted, to /dev/null",
       [&] { pass(iaea + ".IAEAheader", 0, 1, "/dev/null"); },
       7,
       {},
       {}},
      {"(e) IAEA pass, grid errors + 3 distributions",
       [&] { analysed_pass(iaea + ".IAEAheader", true); },
       7,
       {},
       {}},
  };
  if (have_memory_dir) {
    // The bytes the rewrite writes: the accepted half, as the first rewrite tells.
    pass(egs, 0, 1, in_memory);
    struct stat written;
    const long long written_bytes = stat(in_memory.c_str(), &written) == 0 ? written.st_size : 0;
    const std::string plain_out = "/dev/shm/marovex_bench_plain";
    rows.insert(rows.begin() + 7,
                {{"(c) rewrite, half accepted, to /dev/shm (synced)",
                  [&] { pass(egs, 0, 1, in_memory); },
                  0,
                  {},
                  {}},
                 {"    plain write of its bytes to /dev/shm (synced)",
                  [plain_out, written_bytes] { plain_write(plain_out, written_bytes); },
                  0,
                  {},
                  {}}});
    rows[9].floor = rows[10].floor = rows[11].floor = rows[12].floor = 9;
  }
  time_rounds(rows, 5);
  fprintf(results, "page cache warmed (checksum %llu); medians of 5 rounds:\n", warm);
  for (const timing& row : rows) {
    const double seconds = median(row.seconds);
    fprintf(results, "%-50s %8.3f s %8.1f Mrecords/s  %5.2f x plain read\n", row.what.c_str(),
            seconds, static_cast<double>(n) / seconds / 1e6, median(row.ratios));
  }
  remove(in_memory.c_str());
  // One block and the grid, whatever the file's size (the generator's own block included).
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  fprintf(results, "peak resident memory of the whole run: %.1f MiB\n",
          static_cast<double>(usage.ru_maxrss) / 1024.0);
  for (const std::string& name : {egs, iaea + ".IAEAphsp", iaea + ".IAEAheader", rewritten,
                                  dir + "/benchMATRIX", dir + "/bench_iaeaMATRIX"}) {
    remove(name.c_str());
  }
  remove("colors");
  fclose(results);
  return 0;
}
