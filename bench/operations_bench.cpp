// marovex-operations-bench [N] [DIRECTORY]: how close the doctor and the
// file operations come to the speed of reading their file. Writes a
// deterministic EGS file of N records (default 2*10^7, about 560 MB) and its
// IAEA conversion (with an MD5SUM in its header) into DIRECTORY (default the
// working directory), warms the page cache, then times in five rounds, each
// running every row once: the plain read of each file through the library's
// block reader; -check of each; -combine of the EGS file alone; -split into
// four parts; -sample 10 with -rewrite and with -toegs. Outputs go to
// /dev/shm when it can be written (the writing without the disk's time),
// else beside the inputs. Prints the median time of each row and the median
// of its ratios to the plain read of the same file in the same round; the
// files are removed at the end.

#include <fcntl.h>
#include <marovex/marovex.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/block_io.h"

namespace {

// A 6 MV-like beam: mostly photons, a history mark every few particles.
struct particle_source {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  float uniform() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(state >> 40) / static_cast<float>(1 << 24);
  }
  void next(phspparticle& p) {
    float kind = uniform();
    p.charge = kind < 0.9f ? 0.0f : (kind < 0.99f ? -1.0f : 1.0f);
    p.energy = 0.01f + 6.0f * uniform() * uniform();
    if (p.charge != 0) p.energy += electron_rest_energy;
    p.new_history = uniform() < 0.2f ? 1 : 0;
    p.x = -12.0f + 24.0f * uniform();
    p.y = -12.0f + 24.0f * uniform();
    p.u = 0.2f * (uniform() - 0.5f);
    p.v = 0.2f * (uniform() - 0.5f);
    p.w = 1;
    p.weight = uniform() < 0.5f ? 0.5f : 1.0f;
    p.latch = static_cast<unsigned int>(uniform() * 1024);
  }
};

// Library output (opening lines, debug lines of the first records) goes to
// /dev/null while timing; the results go to the real standard output.
FILE* results = stdout;
int quiet_fd = -1, saved_fd = -1, saved_err = -1;
void quiet(bool on) {
  fflush(stdout);
  fflush(stderr);
  dup2(on ? quiet_fd : saved_fd, 1);
  dup2(on ? quiet_fd : saved_err, 2);
}

bool write_beam(const std::string& name, long long n) {
  egs_writer out;
  if (out.open(name) != 0) return false;
  phspparticle p(nullptr, "EGS");
  particle_source source;
  p.new_history = 1;
  for (long long i = 0; i < n; ++i) {
    source.next(p);
    if (i == 0) p.new_history = 1;
    out.write(p);
  }
  return out.finish(static_cast<float>(n)) == 0;
}

// The IAEA conversion, with the MD5 sum of its data in its header (as the
// check computes it for a header that gives one).
bool write_iaea(const std::string& egs, const std::string& base) {
  phspheader source(egs);
  if (convert_egs_to_iaea(source, base, 100) != 0) return false;
  const std::string header = base + ".IAEAheader";
  const std::string text = [&] {
    std::string all;
    FILE* f = fopen(header.c_str(), "r");
    for (int c; f != nullptr && (c = fgetc(f)) != EOF;) all += static_cast<char>(c);
    if (f != nullptr) fclose(f);
    return all;
  }();
  auto write_with_sum = [&](const std::string& sum) {
    FILE* f = fopen(header.c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "%s$MD5SUM:\n%s\n", text.c_str(), sum.c_str());
    return fclose(f) == 0;
  };
  if (!write_with_sum(std::string(32, '0'))) return false;
  const check_report r = check_phase_space(header);
  return r.status == 0 && !r.md5.empty() && write_with_sum(r.md5);
}

// The floor: the file read through the library's block reader, every byte summed.
unsigned long long plain_read(const std::string& name) {
  FILE* file = fopen(name.c_str(), "rb");
  if (file == nullptr) return 0;
  const size_t chunk = 4096;
  marovex_io::block_reader reader(file, chunk, LLONG_MAX / static_cast<long long>(chunk));
  unsigned long long sum = 0;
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

void check(const std::string& name) {
  quiet(true);
  check_report r = check_phase_space(name);
  quiet(false);
  if (!r.sound()) fprintf(stderr, "%s is not sound\n", name.c_str());
}

// The rewrite or conversion of the source thinned to one history in ten.
void sample(const std::string& name, const std::string& output, bool rewrite) {
  quiet(true);
  {
    phspheader source(name);
    source.start_viewers = false;
    source.pass_energy = energy_kinetic;
    source.set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100);
    history_sample one_in_ten;
    one_in_ten.every = 10;
    sample_histories(source, one_in_ten);
    if (rewrite) {
      source.write_EGSphsp(output);
    } else {
      convert_iaea_to_egs(source, output);
    }
  }
  quiet(false);
}

void split(const std::string& name, const std::string& base) {
  quiet(true);
  {
    phspheader source(name);
    split_phase_space(source, 4, base);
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

}  // namespace

int main(int argc, char** argv) {
  const long long n = argc > 1 ? atoll(argv[1]) : 20000000LL;
  const std::string dir = argc > 2 ? argv[2] : ".";
  if (n <= 0) {
    fprintf(stderr, "usage: marovex-operations-bench [N] [DIRECTORY]\n");
    return 2;
  }
  saved_fd = dup(1);
  saved_err = dup(2);
  quiet_fd = open("/dev/null", O_WRONLY);
  results = fdopen(dup(1), "w");
  const std::string out_dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : dir;
  const std::string egs = dir + "/bench_ops.egsphsp1";
  const std::string iaea = dir + "/bench_ops_iaea";
  const std::string out = out_dir + "/marovex_bench_ops";
  fprintf(results, "writing %lld records ...\n", n);
  fflush(results);
  quiet(true);
  const bool written = write_beam(egs, n) && write_iaea(egs, iaea);
  quiet(false);
  if (!written) {
    fprintf(stderr, "cannot write the benchmark files in %s\n", dir.c_str());
    return 1;
  }
  unsigned long long warm = plain_read(egs) + plain_read(iaea + ".IAEAphsp");
  std::vector<timing> rows = {
      {"plain read, EGS file", [&] { plain_read(egs); }, 0, {}, {}},
      {"-check, EGS file", [&] { check(egs); }, 0, {}, {}},
      {"-combine of the EGS file (to " + out_dir + ")",
       [&] {
         quiet(true);
         combine_egs_files(out + ".egsphsp1", {egs});
         quiet(false);
       },
       0,
       {},
       {}},
      {"-split 4, EGS file (to " + out_dir + ")", [&] { split(egs, out); }, 0, {}, {}},
      {"-sample 10 -rewrite, EGS file (to " + out_dir + ")",
       [&] { sample(egs, out + "_tenth.egsphsp1", true); },
       0,
       {},
       {}},
      {"plain read, IAEA data", [&] { plain_read(iaea + ".IAEAphsp"); }, 5, {}, {}},
      {"-check, IAEA file, with its MD5 sum", [&] { check(iaea + ".IAEAheader"); }, 5, {}, {}},
      {"-split 4, IAEA file (to " + out_dir + ")",
       [&] { split(iaea + ".IAEAheader", out + "_iaea"); },
       5,
       {},
       {}},
      {"-sample 10 -toegs, IAEA file (to " + out_dir + ")",
       [&] { sample(iaea + ".IAEAheader", out + "_from_iaea.egsphsp1", false); },
       5,
       {},
       {}},
  };
  for (int round = 0; round < 5; ++round) {
    for (timing& row : rows) row.seconds.push_back(seconds_of(row.run));
    for (timing& row : rows)
      row.ratios.push_back(row.seconds.back() / rows[row.floor].seconds.back());
  }
  fprintf(results, "page cache warmed (checksum %llu); medians of 5 rounds:\n", warm);
  for (const timing& row : rows) {
    const double seconds = median(row.seconds);
    fprintf(results, "%-56s %8.3f s %8.1f Mrecords/s  %5.2f x plain read\n", row.what.c_str(),
            seconds, static_cast<double>(n) / seconds / 1e6, median(row.ratios));
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  fprintf(results, "peak resident memory of the whole run: %.1f MiB\n",
          static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::vector<std::string> written_files = {egs,
                                            iaea + ".IAEAphsp",
                                            iaea + ".IAEAheader",
                                            out + ".egsphsp1",
                                            out + "_tenth.egsphsp1",
                                            out + "_from_iaea.egsphsp1"};
  for (int k = 1; k <= 4; ++k) {
    const std::string part = "_" + std::to_string(k);
    written_files.push_back(out + part + ".egsphsp1");
    written_files.push_back(out + "_iaea" + part + ".IAEAheader");
    written_files.push_back(out + "_iaea" + part + ".IAEAphsp");
  }
  for (const std::string& name : written_files) remove(name.c_str());
  fclose(results);
  return 0;
}
