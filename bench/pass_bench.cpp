// SPDX-License-Identifier: MIT
// marovex-pass-bench [N] [DIRECTORY] [ROWS]: how close the scoring pass and the
// commands built on it come to the speed of reading their file. Writes a
// deterministic EGS file of N records (default 5*10^7, about 1.4 GB) and an
// IAEA file of the same particles into DIRECTORY (default the working
// directory), warms the page cache, then times in five rounds, each running
// every row once: (a) a plain read of each file through the pass's block
// reader, summing its bytes; (b) the pass in modes 0 and 3; (c) the rewrite
// with half the particles accepted, to /dev/null, to a file beside the
// source and to one in /dev/shm (memory: the writing without the disk's
// time), with a plain write of the same bytes there for the writing's own
// floor; (d) the IAEA pass and its rewrite as an EGS file; (e) the pass with
// 2, 4 and 8 threads against the one-thread pass; (f) the histograms, a
// 4000 x 4000 grid, the header statistics, both conversions and a merge,
// writing to /dev/shm where there is one; (g) a pass over the first 10^6
// records against a plain read of them (the fixed costs of a run); (h) the
// pass with beam analyses fed from its chunks (the grid's errors, a
// spectrum, a radial fluence profile and an angular distribution, history
// by history), and the same pass handing its chunks to a consumer that does
// nothing, for the feeding's own share; with one thread and with 8; (i) the
// grid with a rewrite into /dev/shm, as one pass that writes the rewrite
// beside the grid and as the grid's pass followed by a rewrite's own
// (against the plain read, and the plain write of (c)), the grid with
// -toiaea of the EGS file and with -toegs of the IAEA file into /dev/shm,
// one pass and two, with 1 and 8 threads (against the plain read of the
// source and the plain write of the converted bytes, timed as one row), and
// the grid with the statistics of -iaeaheader gathered from its pass or by a
// pass of their own. Only the rows whose name holds ROWS (and their floors) are
// timed where it is given, e.g. "(h)". Prints
// the median time of each row and the median of its ratios to its floor in
// the same round; the files are removed at the end. With "histograms" for
// ROWS, only the EGS file is written, and its plain read, its pass and the
// histograms' rows are timed in seven rounds.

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

#include "bench_rounds.h"
#include "common/block_io.h"
#include "marovex/marovex.h"

namespace {

using namespace marovex_bench;

// The library's output, silenced while timing.
const quiet_output* output = nullptr;
void quiet(bool on) { output->quiet(on); }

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
  particle_source source(2.0f, false);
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

// The tool's histograms of the accepted weights and kinetic energies,
// filled by the pass itself (as the tool fills them) or from its chunks.
struct histograms {
  histogram weights{0, 1, 0.1f, 1};
  histogram energies{0, 6, 0.25f, 2};
  histograms() {
    weights.fill_histogram();  // the edges, as the tool sets them
    energies.fill_histogram();
  }
  void attach(phspheader& source) {
    source.weight_histogram = &weights;
    source.energy_histogram = &energies;
  }
  void attach_to_chunks(phspheader& source) {
    source.on_chunk = [this](const particle_chunk& chunk) {
      const particle_columns& p = *chunk.particles;
      weights.putin_values(p.weight.data(), chunk.accepted, chunk.size);
      energies.putin_values(p.kinetic_energy.data(), chunk.accepted, chunk.size);
    };
  }
};

struct pass_setting {
  int threads = 1;
  bool histograms = false;
  bool histograms_from_chunks = false;
  float cell = 1;     // cm, in x and y over -10 to 10
  int records = 0;    // 0: all
};

void pass(const std::string& name, int mode, int rewrite, const std::string& output,
          const pass_setting& setting = pass_setting());

// The histograms' rows: the pass filling them against the plain read and
// against the pass without them, and the same from the chunks (every column
// decoded, then counted), with 1 and 8 threads.
void add_histogram_rows(std::vector<timing>& rows, const std::string& egs, size_t plain,
                        size_t without) {
  auto with = [&egs](bool chunks, int threads) {
    return [&egs, chunks, threads] {
      pass_setting setting;
      setting.threads = threads;
      setting.histograms = !chunks;
      setting.histograms_from_chunks = chunks;
      pass(egs, 0, 0, "", setting);
    };
  };
  rows.push_back({"(f) EGS pass with -whist and -ehist", with(false, 1), plain, {}, {}});
  rows.push_back({"    the same", with(false, 1), without, {}, {}, "pass without them"});
  rows.push_back(
      {"    the same from the pass's chunks", with(true, 1), without, {}, {}, "pass without them"});
  rows.push_back({"(f) EGS pass with -whist and -ehist, 8 threads", with(false, 8), without, {},
                  {}, "pass without them"});
}

void pass(const std::string& name, int mode, int rewrite, const std::string& output,
          const pass_setting& setting) {
  quiet(true);
  {
    phspheader source(name);
    source.pass_threads = setting.threads;
    histograms bins;
    if (setting.histograms) bins.attach(source);
    if (setting.histograms_from_chunks) bins.attach_to_chunks(source);
    score_as_the_tool(source, setting.records, setting.cell);
    if (rewrite) {
      source.write_EGSphsp(output);
    } else {
      source.load_particles(mode, 0);
    }
  }
  quiet(false);
}

// The grid and the rewrite of -rewrite: one pass writing the rewrite beside
// the grid, or (`two_passes`) the grid's pass, then the rewrite's.
void grid_and_rewrite(const std::string& name, const std::string& output, bool two_passes,
                      int threads = 1) {
  quiet(true);
  {
    phspheader source(name);
    score_as_the_tool(source);
    source.pass_threads = threads;
    if (two_passes) {
      source.load_particles(0, 0);
      source.write_EGSphsp(output);
    } else {
      pass_rewrite rewrite;
      rewrite.start(source, output);
      source.load_particles(0, 0);
      rewrite.finish();
    }
  }
  quiet(false);
}

// The grid and the conversion of -toiaea (an EGS source) or -toegs: one
// pass handing the conversion its records, or (`two_passes`) the grid's
// pass, then the conversion reading the source again.
void grid_and_conversion(const std::string& name, const std::string& output, bool two_passes,
                         int threads = 1) {
  quiet(true);
  {
    phspheader source(name);
    score_as_the_tool(source);
    source.pass_threads = threads;
    const bool egs = source.phsp_type == egs_format_text;
    if (two_passes) {
      source.load_particles(0, 0);
      if (egs) convert_egs_to_iaea(source, output, 0);
      if (!egs) convert_iaea_to_egs(source, output);
    } else {
      pass_conversion conversion;
      if (egs) conversion.start_egs_to_iaea(source, output, 0);
      if (!egs) conversion.start_iaea_to_egs(source, output);
      source.load_particles(0, 0);
      conversion.finish();
    }
  }
  quiet(false);
}

// The bytes of the files named, as written.
long long bytes_of(const std::vector<std::string>& names) {
  long long total = 0;
  struct stat s;
  for (const std::string& name : names) total += stat(name.c_str(), &s) == 0 ? s.st_size : 0;
  return total;
}

// The grid and the statistics of -iaeaheader: gathered from the grid's
// pass, or (`two_passes`) by a pass of their own after it.
void grid_and_statistics(const std::string& name, bool two_passes) {
  quiet(true);
  {
    phspheader source(name);
    score_as_the_tool(source);
    headerstats stats;
    stats.initialise();
    if (!two_passes) {
      source.on_chunk = [&source, &stats](const particle_chunk& chunk) {
        gather_chunk_statistics(source, chunk, stats);
      };
    }
    source.load_particles(0, 0);
    if (two_passes) gather_statistics(source, stats);
  }
  quiet(false);
}

// A mode-0 pass with `threads` threads: with `analyses`, the source's
// analysis of the grid's errors, a spectrum (60 bins to 6 MeV), the fluence
// in 30 annuli to 15 cm and the angular distribution in 45 bins to 90
// degrees; without, on_chunk set to a consumer that does nothing.
void analysed_pass(const std::string& name, bool analyses, int threads = 1) {
  quiet(true);
  {
    phspheader source(name);
    source.pass_threads = threads;
    score_as_the_tool(source);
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
      source.analysis = &a;
    } else {
      source.on_chunk = [](const particle_chunk&) {};
    }
    source.load_particles(0, 0);
    a.close();
  }
  quiet(false);
}

}  // namespace

int main(int argc, char** argv) {
  long long n = argc > 1 ? atoll(argv[1]) : 50000000LL;
  std::string dir = argc > 2 ? argv[2] : ".";
  const std::string chosen_rows = argc > 3 ? argv[3] : "";  // only the rows naming it
  const bool histograms_only = chosen_rows == "histograms";
  if (n <= 0) {
    fprintf(stderr, "usage: marovex-pass-bench [N] [DIRECTORY] [ROWS | histograms]\n");
    return 2;
  }
  const quiet_output silenced;
  output = &silenced;
  FILE* const results = silenced.results;
  const std::string egs = dir + "/bench.egsphsp1";
  const std::string iaea = dir + "/bench_iaea";
  const std::string rewritten = dir + "/bench_cut.egsphsp1";
  fprintf(results, "writing %lld records ...\n", n);
  fflush(results);
  if (histograms_only) {
    if (!write_egs(egs, n)) {
      fprintf(stderr, "cannot write the benchmark file in %s\n", dir.c_str());
      return 1;
    }
    plain_read(egs);
    std::vector<timing> rows = {{"(a) plain read, EGS file", [&] { plain_read(egs); }, 0, {}, {}},
                                {"(b) EGS pass, mode 0", [&] { pass(egs, 0, 0, ""); }, 0, {}, {}}};
    add_histogram_rows(rows, egs, 0, 1);
    time_rounds(rows, 7);
    print_rows(results, rows, n, 7);
    remove(egs.c_str());
    remove((dir + "/benchMATRIX").c_str());
    remove("colors");
    return 0;
  }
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
      {"(h) EGS pass, chunks to an empty consumer", [&] { analysed_pass(egs, false); }, 0, {}, {}},
      {"(h) EGS pass, grid errors + spectrum + radial + angular",
       [&] { analysed_pass(egs, true); },
       0,
       {},
       {}},
      {"(h) EGS pass, the same analyses, 8 threads",
       [&] { analysed_pass(egs, true, 8); },
       0,
       {},
       {}},
      {"(a) plain read, IAEA file", [&] { plain_read(iaea + ".IAEAphsp"); }, 8, {}, {}},
      {"(d) IAEA pass, mode 0", [&] { pass(iaea + ".IAEAheader", 0, 0, ""); }, 8, {}, {}},
      {"    IAEA rewrite, half accepted, to /dev/null",
       [&] { pass(iaea + ".IAEAheader", 0, 1, "/dev/null"); },
       8,
       {},
       {}},
      {"(h) IAEA pass, grid errors + spectrum + radial + angular",
       [&] { analysed_pass(iaea + ".IAEAheader", true); },
       8,
       {},
       {}},
      {"(h) IAEA pass, the same analyses, 8 threads",
       [&] { analysed_pass(iaea + ".IAEAheader", true, 8); },
       8,
       {},
       {}},
  };
  const std::string memory_rewrite = "(c) rewrite, half accepted, to /dev/shm (synced)";
  const std::string memory_write = "    plain write of its bytes to /dev/shm (synced)";
  if (have_memory_dir && (memory_rewrite.find(chosen_rows) != std::string::npos ||
                          memory_write.find(chosen_rows) != std::string::npos)) {
    // The bytes the rewrite writes: the accepted half, as the first rewrite tells.
    pass(egs, 0, 1, in_memory);
    struct stat written;
    const long long written_bytes = stat(in_memory.c_str(), &written) == 0 ? written.st_size : 0;
    const std::string plain_out = "/dev/shm/marovex_bench_plain";
    const size_t iaea_rows = row_named(rows, "(a) plain read, IAEA file");
    rows.insert(rows.begin() + static_cast<long>(iaea_rows),
                {{memory_rewrite, [&] { pass(egs, 0, 1, in_memory); }, 0, {}, {}},
                 {memory_write,
                  [plain_out, written_bytes] { plain_write(plain_out, written_bytes); },
                  0,
                  {},
                  {}}});
    for (timing& row : rows)
      if (row.floor == iaea_rows) row.floor = iaea_rows + 2;
  }
  // Threads against the one-thread pass of the same round.
  const size_t one_thread = row_named(rows, "(b) EGS pass, mode 0");
  const size_t iaea_one_thread = row_named(rows, "(d) IAEA pass, mode 0");
  for (int threads : {2, 4, 8}) {
    rows.push_back({"(e) EGS pass, mode 0, " + std::to_string(threads) + " threads",
                    [&egs, threads] { pass(egs, 0, 0, "", {threads}); }, one_thread, {}, {},
                    "one thread"});
  }
  rows.push_back({"(e) IAEA pass, mode 0, 8 threads",
                  [&iaea] { pass(iaea + ".IAEAheader", 0, 0, "", {8}); }, iaea_one_thread, {},
                  {}, "one thread"});
  // The other commands, against the plain read of their source.
  const std::string scratch = have_memory_dir ? "/dev/shm/marovex_bench" : dir + "/bench_out";
  const size_t egs_read = row_named(rows, "(a) plain read, EGS file");
  const size_t iaea_read = row_named(rows, "(a) plain read, IAEA file");
  auto library_call = [&silenced](const std::function<void()>& call) {
    return [&silenced, call] { silenced.silently(call); };
  };
  const long long first_million = std::min(n, 1000000LL);
  // The short run under a name of its own (a hard link: the same warm
  // pages), so that its grid file is not the fine grid's: saving a small
  // grid over a 144 MB one would time the freeing of the large file.
  const std::string first_name = dir + "/bench_first.egsphsp1";
  const std::string& short_run = link(egs.c_str(), first_name.c_str()) == 0 ? first_name : egs;
  add_histogram_rows(rows, egs, egs_read, one_thread);
  rows.push_back({"(f) EGS pass, 4000 x 4000 grid, saved", [&egs] {
                    pass_setting fine;
                    fine.cell = 0.005f;
                    pass(egs, 0, 0, "", fine);
                  }, egs_read, {}, {}});
  rows.push_back({"(f) -iaeaheader statistics of the EGS file", library_call([&egs] {
                    phspheader source(egs);
                    headerstats stats;
                    stats.initialise();
                    gather_statistics(source, stats);
                  }), egs_read, {}, {}});
  rows.push_back({"(f) -toiaea of the EGS file, synced", library_call([&egs, &scratch] {
                    phspheader source(egs);
                    convert_egs_to_iaea(source, scratch + "_conv", 0);
                  }), egs_read, {}, {}});
  rows.push_back({"(f) -toegs of the IAEA file, synced", library_call([&iaea, &scratch] {
                    phspheader source(iaea + ".IAEAheader");
                    convert_iaea_to_egs(source, scratch + "_back.egsphsp1");
                  }), iaea_read, {}, {}});
  rows.push_back({"(f) -merge of the IAEA file twice (2x the data), synced",
                  library_call([&iaea, &scratch] {
                    merge_iaea_sources(scratch + "_merged",
                                       {iaea + ".IAEAheader", iaea + ".IAEAheader"}, "bench");
                  }), iaea_read, {}, {}});
  rows.push_back({"(g) plain read, first 10^6 EGS records",
                  [&egs, first_million] { plain_read(egs, first_million * egs_record_bytes); },
                  rows.size(), {}, {}});
  rows.push_back({"(g) EGS pass, first 10^6 records, grid saved", [&short_run, first_million] {
                    pass_setting first;
                    first.records = static_cast<int>(first_million);
                    pass(short_run, 0, 0, "", first);
                  }, rows.size() - 1, {}, {}});
  if (have_memory_dir) {
    for (int threads : {1, 8}) {
      for (bool two_passes : {true, false}) {
        rows.push_back({std::string("(i) EGS grid") + (threads > 1 ? " (-j 8)" : "") +
                            " and -rewrite to /dev/shm, " +
                            (two_passes ? "two passes" : "one pass"),
                        [&egs, &in_memory, two_passes, threads] {
                          grid_and_rewrite(egs, in_memory, two_passes, threads);
                        },
                        egs_read,
                        {},
                        {}});
      }
    }
  }
  if (have_memory_dir) {
    // The conversions into memory, against the plain read of the source and
    // the plain write of the bytes the conversion writes, in one row.
    const std::string own = "/dev/shm/marovex_bench_" + std::to_string(getpid());
    const struct {
      std::string source, option, output, name;
      std::vector<std::string> written;
      size_t read;
      std::string data;
    } conversions[] = {
        {egs,
         "-toiaea",
         own + "_conv",
         "EGS",
         {own + "_conv.IAEAphsp", own + "_conv.IAEAheader"},
         egs_read,
         egs},
        {iaea + ".IAEAheader",
         "-toegs",
         own + "_back.egsphsp1",
         "IAEA",
         {own + "_back.egsphsp1"},
         iaea_read,
         iaea + ".IAEAphsp"},
    };
    for (const auto& c : conversions) {
      const std::string floor_name = "(i) plain read, " + c.name + " file, + plain write of its " +
                                     c.option + " bytes to /dev/shm (synced)";
      if (floor_name.find(chosen_rows) == std::string::npos &&
          ("(i) " + c.name + " grid and " + c.option).find(chosen_rows) == std::string::npos)
        continue;
      grid_and_conversion(c.source, c.output, true);
      const long long written_bytes = bytes_of(c.written);
      for (const std::string& name : c.written) remove(name.c_str());
      const std::string plain_out = own + "_plain";
      const std::string data = c.data;
      rows.push_back({floor_name,
                      [data, plain_out, written_bytes] {
                        plain_read(data);
                        plain_write(plain_out, written_bytes);
                      },
                      c.read,
                      {},
                      {}});
      const size_t floor = rows.size() - 1;
      for (int threads : {1, 8}) {
        for (bool two_passes : {true, false}) {
          const std::string source = c.source, output = c.output;
          rows.push_back({"(i) " + c.name + " grid" + (threads > 1 ? " (-j 8)" : "") + " and " +
                              c.option + " to /dev/shm, " +
                              (two_passes ? "two passes" : "one pass"),
                          [source, output, two_passes, threads] {
                            grid_and_conversion(source, output, two_passes, threads);
                          },
                          floor,
                          {},
                          {},
                          "read + write",
                          c.read});
        }
      }
    }
  }
  for (bool two_passes : {true, false}) {
    rows.push_back({std::string("(i) EGS grid and -iaeaheader statistics, ") +
                        (two_passes ? "two passes" : "one pass"),
                    [&egs, two_passes] { grid_and_statistics(egs, two_passes); },
                    egs_read,
                    {},
                    {}});
  }
  rows = only_rows(rows, chosen_rows);
  time_rounds(rows, 5);
  fprintf(results, "page cache warmed (checksum %llu); ", warm);
  // The memory is one block and the grid, whatever the file's size (the
  // generator's own block included).
  print_rows(results, rows, n, 5);
  remove(in_memory.c_str());
  for (const char* output : {"_conv.IAEAphsp", "_conv.IAEAheader", "_back.egsphsp1"}) {
    remove(("/dev/shm/marovex_bench_" + std::to_string(getpid()) + output).c_str());
  }
  for (const char* output : {"_conv.IAEAphsp", "_conv.IAEAheader", "_back.egsphsp1",
                             "_merged.IAEAphsp", "_merged.IAEAheader", "_convMATRIX"}) {
    remove((scratch + output).c_str());
  }
  for (const std::string& name : {egs, iaea + ".IAEAphsp", iaea + ".IAEAheader", rewritten,
                                  dir + "/benchMATRIX", dir + "/bench_iaeaMATRIX", first_name,
                                  dir + "/bench_firstMATRIX"}) {
    remove(name.c_str());
  }
  remove("colors");
  return 0;
}
