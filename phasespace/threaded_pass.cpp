// SPDX-License-Identifier: MIT
#include "phasespace/threaded_pass.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/byteio.h"
#include "marovex/analysis.h"
#include "marovex/matrix.h"
#include "phasespace/record_codec.h"

namespace marovex_pass {

using namespace marovex_groups;
using marovex_rules::move_particle;

namespace {

// A chunk holds at least this many records, and at least as many as the
// grid has cells, so adding a chunk's grid costs little beside scoring it.
const long long least_chunk_records = 1 << 16;
// The threads' own grids take at most this much memory; fewer threads run
// where a grid is so large (the result does not change).
const double partial_grids_budget = 1024.0 * 1024 * 1024;

// Bytes a thread reads at once: they stay in its core's cache until scored.
const size_t thread_block_bytes = size_t{1} << 19;

// The memory a part of `a` takes (beam_analysis::make_part): its sums and heads.
double part_bytes(const beam_analysis& a) {
  const double history_bin = sizeof(history_tally::bin) + sizeof(double);
  const double ratio_bin = sizeof(ratio_tally::bin) + 2 * sizeof(double);
  double bytes = static_cast<double>(a.cells.bins.size()) * history_bin;
  for (const distribution& d : a.distributions) {
    bytes += static_cast<double>(d.first.bins.size() + d.second.bins.size()) * history_bin;
    bytes += static_cast<double>(d.energies.bins.size()) * ratio_bin;
  }
  return bytes;
}

// What a thread made of one chunk, kept until it is handed over.
struct chunk_result {
  bool ready = false;       // scored, its grid in partial grid `grid`
  size_t grid = 0;
  long long scored = 0;     // records scored from the chunk's first
  bool whole = false;       // all of them
  group_tally tally;
  group_tally written;  // by a rewrite beside the grid
  std::vector<kept_chunk> particles;
  long long histories = 0;  // new histories among the records scored
};

class thread_run {
 public:
  thread_run(const threaded_pass& pass, long long first)
      : pass_(pass),
        h_(pass.h),
        first_(first),
        chunk_records_(thread_chunk_records(pass.h)),
        chunks_((pass.h.nread - first + chunk_records_ - 1) / chunk_records_),
        cells_(static_cast<size_t>(pass.h.grid->rows) * static_cast<size_t>(pass.h.grid->columns)),
        first_incomplete_(chunks_) {}

  // Runs the threads; the records scored, or -1 where none could run.
  long long run(pass_counts& counts, chunk_feed* feed,
                const std::function<void(long long)>& progress) {
    if (chunks_ <= 0) return 0;
    if (!make_grids()) return -1;
    copy_grid_to_total();
    start_workers();
    if (workers_.empty()) return -1;
    const long long done = hand_over_in_order(counts, feed, progress);
    for (std::thread& worker : workers_) worker.join();
    copy_total_to_grid();
    if (done > 0) read_last_particle(first_ + done);
    return done;
  }

 private:
  // The total and the partial grids (with the parts of the analysis, where
  // the pass has one): two a thread, so that a thread goes on while its last
  // chunk waits to be added, within the memory budget.
  bool make_grids() {
    const size_t size = cells_ + matrix::spare_cells;
    const double grid_bytes = static_cast<double>(size) * sizeof(double) +
                              pass_histograms::bytes_for(h_, chunk_records_) +
                              (h_.analysis != nullptr ? part_bytes(*h_.analysis) : 0.0);
    const long long by_memory = static_cast<long long>(partial_grids_budget / grid_bytes);
    const long long wanted = pass_.written != nullptr ? 1 : h_.pass_threads;
    threads_ = std::min({wanted, std::max(1LL, by_memory), chunks_});
    const long long grids = std::max(1LL, std::min(2 * threads_, by_memory));
    try {
      total_.resize(size);
      results_.resize(static_cast<size_t>(chunks_));
      partials_.resize(static_cast<size_t>(grids));
      for (std::vector<double>& grid : partials_) grid.assign(size, 0.0);
      partial_histograms_.resize(partials_.size());
      if (h_.analysis != nullptr) parts_.resize(partials_.size());
      for (std::unique_ptr<beam_analysis>& part : parts_) {
        part.reset(new beam_analysis());
        if (!h_.analysis->make_part(*part)) return false;
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (pass_histograms& histograms : partial_histograms_)
      if (!histograms.make(h_, chunk_records_)) return false;
    for (size_t i = 0; i < partials_.size(); ++i) free_grids_.push_back(i);
    return true;
  }

  void copy_grid_to_total() {
    const matrix& grid = *h_.grid;
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 0; c < grid.columns; ++c)
        total_[static_cast<size_t>(r) * grid.columns + c] = grid.cells[r][c];
  }

  void copy_total_to_grid() {
    matrix& grid = *h_.grid;
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 0; c < grid.columns; ++c)
        grid.cells[r][c] = static_cast<float>(total_[static_cast<size_t>(r) * grid.columns + c]);
  }

  void start_workers() {
    workers_.reserve(static_cast<size_t>(threads_));
    for (long long t = 0; t < threads_; ++t) {
      try {
        workers_.emplace_back([this] { work(); });
        std::lock_guard<std::mutex> lock(mutex_);
        ++live_workers_;  // (a worker counts itself out only after it has been counted in)
      } catch (const std::system_error&) {
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    changed_.notify_all();
  }

  // A thread: takes a free partial grid, then the next chunk, and scores it
  // there; the calling thread adds the grid to the total in chunk order.
  void work() {
    std::vector<unsigned char> buffer;
    try {
      buffer.resize(block_records() * pass_.records.length);
    } catch (const std::bad_alloc&) {
      buffer.clear();
    }
    group_job job = pass_.job;
    job.one_block = nullptr;
    if (pass_.written == nullptr) job.rewrite = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
    while (!buffer.empty()) {
      changed_.wait(lock, [&] { return stopped_ || !free_grids_.empty(); });
      if (stopped_) break;
      const size_t grid = free_grids_.back();
      free_grids_.pop_back();
      const long long k = next_chunk_++;
      if (k >= chunks_ || k > first_incomplete_.load()) {
        free_grids_.push_back(grid);
        break;
      }
      lock.unlock();
      chunk_result& result = results_[static_cast<size_t>(k)];
      job.double_block = partials_[grid].data();
      partial_histograms_[grid].point(job);
      job.rewrite_tally = pass_.written != nullptr ? &result.written : nullptr;
      score_chunk(k, job, buffer, parts_.empty() ? nullptr : parts_[grid].get(), result);
      if (!result.whole) lower_first_incomplete(k);
      lock.lock();
      result.grid = grid;
      result.ready = true;
      changed_.notify_all();
    }
    --live_workers_;
    changed_.notify_all();
  }

  void lower_first_incomplete(long long k) {
    long long known = first_incomplete_.load();
    while (k < known && !first_incomplete_.compare_exchange_weak(known, k)) {
    }
  }

  // Records read and scored at once: whole groups in a block.
  size_t block_records() const {
    const size_t length = pass_.records.length;
    const size_t group = static_cast<size_t>(group_records);
    return std::max(group, thread_block_bytes / length / group * group);
  }

  // `part`: the part of the pass's analysis the chunk's particles go to, or null.
  void score_chunk(long long k, const group_job& job, std::vector<unsigned char>& buffer,
                   beam_analysis* part, chunk_result& result) {
    const marovex_io::positioned_records& in = pass_.records;
    const bool egs = h_.phsp_type == egs_format_text;
    const long long from = first_ + k * chunk_records_;
    const long long to = std::min(h_.nread, from + chunk_records_);
    const iaea_held& held = pass_.iaea;
    std::unique_ptr<chunk_feed> feed;
    if (h_.on_chunk || part != nullptr) {
      feed.reset(new chunk_feed(h_, pass_.plot_mode, pass_.layout, pass_.held, pass_.move,
                                h_.on_chunk ? &result.particles : nullptr, part));
    }
    const long long block = static_cast<long long>(block_records());
    long long at = from;
    while (at < to && k <= first_incomplete_.load()) {
      const long long wanted = std::min(block, to - at);
      const long long records = in.read(buffer.data(), at, wanted);
      const long long scored =
          egs ? score_egs_groups(pass_.choice, job, buffer.data(), records, in.length, result.tally)
              : score_iaea_groups(pass_.choice, job, buffer.data(), records, pass_.layout, held,
                                  result.tally);
      if (feed && scored > 0) feed->add_records(buffer.data(), scored);
      at += scored;
      if (scored < wanted) break;
    }
    if (feed) {
      feed->finish();
      result.histories = feed->histories();
    }
    result.scored = at - from;
    result.whole = at == to;
  }

  // On the calling thread, in chunk order: each chunk's grid added to the
  // total, its counts, particles and progress. Stops after a chunk not scored
  // whole. Returns the records of the chunks added.
  long long hand_over_in_order(pass_counts& counts, chunk_feed* feed,
                               const std::function<void(long long)>& progress) {
    long long histories = feed != nullptr ? feed->histories() : 0;
    const long long histories_before = histories;
    long long done = 0;
    for (long long k = 0; k < chunks_; ++k) {
      chunk_result& result = results_[static_cast<size_t>(k)];
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return result.ready || live_workers_ == 0; });
        if (!result.ready) break;  // no thread is left to score it
      }
      std::vector<double>& partial = partials_[result.grid];
      for (size_t i = 0; i < partial.size(); ++i) {
        total_[i] += partial[i];
        partial[i] = 0;
      }
      pass_.histograms->take(partial_histograms_[result.grid]);
      if (!parts_.empty()) h_.analysis->merge(*parts_[result.grid], histories);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        free_grids_.push_back(result.grid);
        if (!result.whole) stopped_ = true;
        changed_.notify_all();
      }
      count_tally(counts, result.tally, result.scored);
      if (pass_.written != nullptr) count_tally(*pass_.written, result.written, 0);
      for (kept_chunk& particles : result.particles) hand_over(h_, particles, histories);
      histories += result.histories;
      std::vector<kept_chunk>().swap(result.particles);
      done += result.scored;
      progress(first_ + done);
      if (!result.whole) break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      changed_.notify_all();
    }
    if (feed != nullptr) feed->count_histories(histories - histories_before);
    return done;
  }

  // Leaves the particle as reading record `number` (counting from 1) leaves it.
  void read_last_particle(long long number) {
    const marovex_io::positioned_records& in = pass_.records;
    phspparticle& p = *h_.particle;
    std::vector<unsigned char> record(in.length);
    const long long offset = in.first_byte + (number - 1) * static_cast<long long>(in.length);
    if (in.read(record.data(), number - 1, 1) != 1) return;
    if (pass_.move.active) pass_.held.restore(p);
    if (h_.phsp_type == egs_format_text) {
      marovex_codec::decode_egs(p, record.data(), number);
      p.read_offset = offset + static_cast<long long>(in.length);
    } else {
      marovex_codec::decode_iaea(p, record.data(), pass_.layout);
    }
    if (pass_.move.active) move_particle(pass_.move, p);
  }

  const threaded_pass& pass_;
  phspheader& h_;
  const long long first_;
  const long long chunk_records_;
  const long long chunks_;
  const size_t cells_;
  long long threads_ = 0;
  std::vector<double> total_;
  std::vector<std::vector<double>> partials_;
  std::vector<pass_histograms> partial_histograms_;  // beside each partial grid
  std::vector<std::unique_ptr<beam_analysis>> parts_;  // one a partial grid, where h_.analysis
  std::vector<chunk_result> results_;
  std::vector<std::thread> workers_;
  std::atomic<long long> first_incomplete_;
  // Under the mutex:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<size_t> free_grids_;
  long long next_chunk_ = 0;
  bool started_ = false;
  int live_workers_ = 0;
  bool stopped_ = false;  // no more chunks are wanted
};

}  // namespace

void count_tally(pass_counts& counts, const group_tally& tally, long long scored) {
  counts.done += scored;
  counts.accepted += tally.accepted;
  counts.photons += tally.photons;
  counts.refused_by_selection += tally.refused_by_selection;
  counts.refused_by_weight += tally.refused_by_weight;
  counts.refused_by_energy += tally.refused_by_energy;
  counts.scored_zero += tally.scored_zero;
  counts.off_grid += tally.off_grid;
  counts.accepted_weight += tally.accepted_weight;
  counts.left_out += tally.left_out;
}

long long thread_chunk_records(const phspheader& h) {
  const long long cells =
      h.grid != nullptr ? static_cast<long long>(h.grid->rows) * h.grid->columns : 0;
  const long long group = group_records;
  return std::max(least_chunk_records, (cells + group - 1) / group * group);
}

long long score_in_threads(const threaded_pass& pass, long long first, pass_counts& counts,
                           chunk_feed* feed, const std::function<void(long long)>& progress) {
  if (pass.h.grid == nullptr || pass.records.length == 0) return -1;
  if (first >= pass.h.nread) return 0;
  thread_run run(pass, first);
  return run.run(counts, feed, progress);
}

}  // namespace marovex_pass
