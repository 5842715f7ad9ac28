// SPDX-License-Identifier: MIT
#ifndef MAROVEX_BENCH_ROUNDS_H
#define MAROVEX_BENCH_ROUNDS_H

// What the benchmark programs share: the library's output silenced while
// timing, the plain read every row is compared with, and rows timed once a
// round, each against its floor of the same round.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/block_io.h"
#include "marovex/marovex.h"

namespace marovex_bench {

// Library output (the opening lines, the first records' debug lines, its
// messages) goes to /dev/null while timing; the results go to `results`,
// the real standard output.
struct quiet_output {
  FILE* results = stdout;
  int null_fd = -1, saved_out = -1, saved_err = -1;

  quiet_output() {
    saved_out = dup(1);
    saved_err = dup(2);
    null_fd = open("/dev/null", O_WRONLY);
    results = fdopen(dup(1), "w");
  }
  void quiet(bool on) const {
    fflush(stdout);
    fflush(stderr);
    dup2(on ? null_fd : saved_out, 1);
    dup2(on ? null_fd : saved_err, 2);
  }
  // Runs `call` with the library's output silenced.
  void silently(const std::function<void()>& call) const {
    quiet(true);
    call();
    quiet(false);
  }
};

// A 6 MV-like beam: x and y over a little more than the default 20 x 20 cm
// window, mostly photons, a history mark every few particles, weights 0.5
// and `heavy_weight` in equal numbers; the energies of electrons and
// positrons total energies (EGS) or kinetic ones.
struct particle_source {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  float heavy_weight;
  bool total_energies;

  particle_source(float heavy, bool totals) : heavy_weight(heavy), total_energies(totals) {}
  float uniform() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(state >> 40) / static_cast<float>(1 << 24);
  }
  void next(phspparticle& p) {
    const float kind = uniform();
    p.charge = kind < 0.9f ? 0.0f : (kind < 0.99f ? -1.0f : 1.0f);
    p.iaea_type = static_cast<signed char>(p.charge == 0 ? 1 : (p.charge < 0 ? 2 : 3));
    p.energy = 0.01f + 6.0f * uniform() * uniform();
    if (total_energies && p.charge != 0) p.energy += electron_rest_energy;
    p.new_history = uniform() < 0.2f ? 1 : 0;
    p.x = -12.0f + 24.0f * uniform();
    p.y = -12.0f + 24.0f * uniform();
    p.u = 0.2f * (uniform() - 0.5f);
    p.v = 0.2f * (uniform() - 0.5f);
    p.w = 1;
    p.weight = uniform() < 0.5f ? 0.5f : heavy_weight;
    p.latch = static_cast<unsigned int>(uniform() * 1024);
    p.npass = uniform() < 0.01f ? 1 : 0;
  }
};

// The floor: the file (its first `bytes`) read through the library's block
// reader, every byte summed eight at a time (the sum is only checked for
// being the same, so that the floor is the reading and not the adding).
inline unsigned long long plain_read(const std::string& name, long long bytes = LLONG_MAX) {
  FILE* file = fopen(name.c_str(), "rb");
  if (file == nullptr) return 0;
  const size_t chunk = 4096;
  marovex_io::block_reader reader(file, chunk, bytes / static_cast<long long>(chunk));
  unsigned long long sum = 0;
  while (const unsigned char* block = reader.next()) {
    for (size_t i = 0; i < chunk; i += 8) {
      uint64_t word;
      memcpy(&word, block + i, 8);
      sum += word;
    }
  }
  fclose(file);
  return sum;
}

// Sets `source` up as the tool scores it by default: no viewers, kinetic
// energies, the grid -10 to 10 cm in cells of `cell` cm and the default
// windows, over the first `records` records (0: all).
inline void score_as_the_tool(phspheader& source, int records = 0, float cell = 1) {
  source.start_viewers = false;
  source.pass_energy = energy_kinetic;
  source.set_cuts(records, -10, 10, -10, 10, cell, cell, 0, 1, 0, 100);
}

inline double seconds_of(const std::function<void()>& run) {
  auto begin = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A timed row; `floor` is the row it is compared with (`against` names it),
// `second_floor` (when below the rows' count) a second one, printed beside
// it. `before`, when set, runs untimed before each run (to remove the
// outputs of the last one, so that every run writes new files).
struct timing {
  std::string what;
  std::function<void()> run;
  size_t floor;
  std::vector<double> seconds, ratios;
  const char* against = "plain read";
  size_t second_floor = SIZE_MAX;
  std::function<void()> before{};
  std::vector<double> second_ratios{};
};

// Every row once a round, so that a ratio compares runs made moments apart
// (a shared machine drifts between minutes more than within one round).
inline void time_rounds(std::vector<timing>& rows, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (timing& row : rows) {
      if (row.before) row.before();
      row.seconds.push_back(seconds_of(row.run));
    }
    for (timing& row : rows) {
      row.ratios.push_back(row.seconds.back() / rows[row.floor].seconds.back());
      if (row.second_floor < rows.size())
        row.second_ratios.push_back(row.seconds.back() / rows[row.second_floor].seconds.back());
    }
  }
}

// The row of that name, or rows.size() when there is none.
inline size_t row_named(const std::vector<timing>& rows, const std::string& what) {
  size_t i = 0;
  while (i < rows.size() && rows[i].what != what) ++i;
  return i;
}

// The rows whose name holds `text` and the rows they are compared with,
// their floors renumbered; every row for an empty text.
inline std::vector<timing> only_rows(const std::vector<timing>& rows, const std::string& text) {
  if (text.empty()) return rows;
  std::vector<bool> kept(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].what.find(text) == std::string::npos) continue;
    kept[i] = true;
    for (size_t floor = rows[i].floor; floor < rows.size() && !kept[floor];
         floor = rows[floor].floor)
      kept[floor] = true;
    const size_t second = rows[i].second_floor;
    if (second < rows.size()) kept[second] = true;  // (a plain read: its own floor)
  }
  std::vector<size_t> index(rows.size(), 0);
  std::vector<timing> chosen;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!kept[i]) continue;
    index[i] = chosen.size();
    chosen.push_back(rows[i]);
  }
  for (timing& row : chosen) {
    row.floor = index[row.floor];
    if (row.second_floor < rows.size()) row.second_floor = index[row.second_floor];
  }
  return chosen;
}

// Each row's median time, its records a second for `records` records, and
// the median of its ratios; then the run's peak resident memory.
inline void print_rows(FILE* out, const std::vector<timing>& rows, long long records, int rounds) {
  fprintf(out, "medians of %d rounds:\n", rounds);
  for (const timing& row : rows) {
    const double seconds = median(row.seconds);
    fprintf(out, "%-56s %8.3f s %8.1f Mrecords/s  %5.2f x %s", row.what.c_str(), seconds,
            static_cast<double>(records) / seconds / 1e6, median(row.ratios), row.against);
    if (!row.second_ratios.empty())
      fprintf(out, "  (%5.2f x %s)", median(row.second_ratios),
              rows[row.second_floor].what.c_str());
    fprintf(out, "\n");
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  fprintf(out, "peak resident memory of the whole run: %.1f MiB\n",
          static_cast<double>(usage.ru_maxrss) / 1024.0);
}

}  // namespace marovex_bench

#endif
