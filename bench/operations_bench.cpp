// SPDX-License-Identifier: MIT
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

#include "bench_rounds.h"
#include "common/block_io.h"

namespace {

using namespace marovex_bench;

// The library's output, silenced while timing.
const quiet_output* output = nullptr;
void quiet(bool on) { output->quiet(on); }

bool write_beam(const std::string& name, long long n) {
  egs_writer out;
  if (out.open(name) != 0) return false;
  phspparticle p(nullptr, "EGS");
  particle_source source(1.0f, true);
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
    score_as_the_tool(source);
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

}  // namespace

int main(int argc, char** argv) {
  const long long n = argc > 1 ? atoll(argv[1]) : 20000000LL;
  const std::string dir = argc > 2 ? argv[2] : ".";
  if (n <= 0) {
    fprintf(stderr, "usage: marovex-operations-bench [N] [DIRECTORY]\n");
    return 2;
  }
  const quiet_output silenced;
  output = &silenced;
  FILE* const results = silenced.results;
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
  time_rounds(rows, 5);
  fprintf(results, "page cache warmed (checksum %llu); ", warm);
  print_rows(results, rows, n, 5);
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
  return 0;
}
