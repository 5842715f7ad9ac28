// SPDX-License-Identifier: MIT
#include "phasespace/pass.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/block_io.h"
#include "common/messages.h"
#include "common/pause_point.h"
#include "marovex/convert.h"
#include "marovex/matrix.h"
#include "marovex/utilities.h"
#include "marovex/writers.h"
#include "phasespace/chunk_feed.h"
#include "phasespace/conversion.h"
#include "phasespace/export.h"
#include "phasespace/group_kernels.h"
#include "phasespace/pass_histograms.h"
#include "phasespace/particle_rules.h"
#include "phasespace/record_codec.h"
#include "phasespace/threaded_pass.h"

namespace marovex_pass {

using marovex_format::iaea_layout;
using marovex_messages::report_error;
using namespace marovex_rules;

namespace {

const char* const no_output_message = "no output open for the rewrite of";
const char* const no_pass_cuts_message = "no cuts set for the pass over";
const char* const no_grid_format =
    "ERROR: the cuts give no usable grid: x %g to %g by %g, y %g to %g by %g\n";
const char* const grid_too_large_format =
    "ERROR: the cuts give a grid of %.0f x %.0f cells (x by y), more than the %lld cells a grid "
    "may hold: "
    "x %g to %g by %g, y %g to %g by %g\n";
const char* const grid_file_suffix = "MATRIX";
const char* const colour_file_name = "colors";

// Records up to this one show their debug lines, so they take the general step.
const long long last_shown_record = 5;

bool grid_is_possible(float nx, float ny) {
  if (!(nx >= 1.0f && ny >= 1.0f)) return false;  // also NaN, and max <= min
  if (!(nx < static_cast<float>(INT_MAX) && ny < static_cast<float>(INT_MAX))) return false;
  long long cells = static_cast<long long>(static_cast<int>(nx)) * static_cast<int>(ny);
  return cells <= matrix::max_cells;
}

// The cells of a finite grid of at least one cell along each axis; 0 for
// cuts that ask for none.
double cells_asked(float nx, float ny) {
  if (!(nx >= 1.0f && ny >= 1.0f) || !std::isfinite(nx) || !std::isfinite(ny)) return 0;
  return std::floor(static_cast<double>(nx)) * std::floor(static_cast<double>(ny));
}

std::string source_name(const phspheader& h) { return h.title.empty() ? h.base_name : h.title; }

bool is_egs(const phspheader& h) { return h.phsp_type == egs_format_text; }


// Where a rewrite's records go, and how each is made.
struct rewrite_target {
  marovex_io::block_writer* records = nullptr;  // null: no rewrite
  int record_length = egs_record_bytes;         // of the EGS records written
  marovex_codec::iaea_egs_extras extras;        // an IAEA source's LATCH and ZLAST

  // Appends the EGS record of the particle just read (an EGS record as the
  // source holds it, or the EGS form of an IAEA particle). Returns false
  // when the particle has no EGS form.
  bool append(const phspheader& h, const phspparticle& p) const {
    if (is_egs(h)) {
      marovex_codec::encode_egs(p, records->append(static_cast<size_t>(record_length)));
      return true;
    }
    marovex_codec::egs_values f;
    if (!marovex_codec::egs_values_of_iaea(p, extras, f)) return false;
    marovex_codec::store_egs(records->append(static_cast<size_t>(record_length)), f,
                             marovex_format::is_mode2_length(record_length));
    return true;
  }
};

// The group kernels of a pass, and what they need between runs.
class group_runs {
 public:
  // The kernels count into `histograms` where it is given; without it, a
  // pass with histograms scores record by record. `written`: the counts of
  // a rewrite beside the grid, or null.
  group_runs(phspheader& h, int plot_mode, const rewrite_target& rewrite, const iaea_layout& layout,
             const held_values& held, const frame_move& move, pass_histograms* histograms,
             pass_counts* written)
      : h_(h), layout_(layout), rewrite_(rewrite), held_(held), move_(move), written_(written) {
    const bool counted = histograms != nullptr ||
                         (h.weight_histogram == nullptr && h.energy_histogram == nullptr);
    const bool usable = !h.on_particle && plot_mode >= 0 && plot_mode <= 3 && counted;
    choice_ = usable ? static_cast<marovex_groups::kernel_choice>(h.pass_kernels)
                     : marovex_groups::kernels_none;
    if (choice_ < marovex_groups::kernels_fastest || choice_ > marovex_groups::kernels_none) {
      choice_ = marovex_groups::kernels_fastest;
    }
    const matrix& grid = *h.grid;
    rows_.assign(grid.cells, grid.cells + grid.rows);
    for (int k = 0; k < matrix::spare_cells; ++k) {
      rows_.push_back(grid.cells[0] + static_cast<long long>(grid.rows) * grid.columns + k);
    }
    bool one_block = true;
    for (int r = 0; r < grid.rows; ++r) {
      one_block =
          one_block && grid.cells[r] == grid.cells[0] + static_cast<long long>(r) * grid.columns;
    }
    job_ = {plot_mode,
            h.pass_energy == energy_kinetic,
            h.wmin,
            h.wmax,
            h.emin,
            h.emax,
            h.xmin,
            h.ymin,
            h.dx,
            h.dy,
            h.ny,
            grid.rows,
            grid.columns,
            rows_.data(),
            one_block ? grid.cells[0] : nullptr,
            rewrite.records,
            rewrite.record_length,
            move,
            selection_test_of(h.selection)};
    if (histograms != nullptr) histograms->point(job_);
  }

  bool usable() const { return choice_ != marovex_groups::kernels_none; }
  marovex_groups::kernel_choice choice() const { return choice_; }
  const marovex_groups::group_job& job() const { return job_; }

  // The unstored values of IAEA records, and where a record keeps the
  // LATCH word and ZLAST.
  marovex_groups::iaea_held iaea_held_values() const {
    marovex_groups::iaea_held held{held_.x, held_.y,      held_.z, held_.u,
                                   held_.v, held_.weight, -1,      -1};
    if (rewrite_.extras.latch >= 0)
      held.latch_at = layout_.extra_longs_at + 4 * rewrite_.extras.latch;
    if (rewrite_.extras.zlast >= 0)
      held.zlast_at = layout_.extra_floats_at + 4 * rewrite_.extras.zlast;
    return held;
  }

  // Scores the leading groups of `count` records at `records`, the first of
  // them record `first_number`; leaves the particle as the last record
  // scored leaves it. Returns the records scored.
  long long score(const unsigned char* records, long long count, long long first_number,
                  pass_counts& counts) {
    phspparticle& p = *h_.particle;
    marovex_groups::group_tally tally, written;
    job_.rewrite_tally = written_ != nullptr ? &written : nullptr;
    long long scored;
    if (is_egs(h_)) {
      const size_t length = static_cast<size_t>(p.egs_record_length);
      scored = marovex_groups::score_egs_groups(choice_, job_, records, count, length, tally);
      if (scored == 0) return 0;
      if (move_.active) held_.restore(p);
      marovex_codec::decode_egs(p, records + (scored - 1) * length, first_number + scored - 1);
      p.read_offset += scored * static_cast<long long>(length);
      if (move_.active) move_particle(move_, p);
    } else {
      scored = marovex_groups::score_iaea_groups(choice_, job_, records, count, layout_,
                                                 iaea_held_values(), tally);
      if (scored == 0) return 0;
      if (move_.active) held_.restore(p);
      marovex_codec::decode_iaea(p, records + (scored - 1) * layout_.length, layout_);
      if (move_.active) move_particle(move_, p);
    }
    job_.rewrite_tally = nullptr;
    count_tally(counts, tally, scored);
    if (written_ != nullptr) count_tally(*written_, written, 0);
    return scored;
  }

 private:
  phspheader& h_;
  const iaea_layout& layout_;
  const rewrite_target& rewrite_;
  const held_values& held_;
  const frame_move& move_;
  pass_counts* const written_;
  marovex_groups::kernel_choice choice_;
  std::vector<float*> rows_;
  marovex_groups::group_job job_;
};

bool pass_can_start(phspheader& h, int rewrite) {
  FILE* data = is_egs(h) ? h.egs_file : h.iaea_file;
  const char* problem = data == nullptr || h.particle == nullptr ? marovex_messages::no_data_message
                        : h.grid == nullptr                      ? no_pass_cuts_message
                        : rewrite == 1 && h.out_file == nullptr  ? no_output_message
                                                                 : nullptr;
  if (problem == nullptr) return true;
  report_error(problem, problem == no_output_message ? h.base_name : source_name(h));
  h.pass_status = -1;
  return false;
}

// What a pass leaves behind: a rewrite's counts, or the saved (and shown) grid.
void end_pass(phspheader& h, int rewrite, const pass_counts& counts) {
  if (rewrite == 1) {
    end_rewrite(h, counts);
    return;
  }
  if (rewrite != 0 || h.pass_status != 0) return;  // a failed pass leaves the old grid
  const std::string grid_name = h.grid_file.empty() ? h.base_name + grid_file_suffix : h.grid_file;
  if (h.grid->save_matrix(grid_name) != 0 || h.grid->colorscale(colour_file_name) != 0) {
    h.pass_status = -1;
    return;
  }
  if (h.start_viewers && h.grid->plot_matrix(grid_name, colour_file_name) != 0) h.pass_status = -1;
}

}  // namespace

int set_cuts(phspheader& h, int n, float xmin, float xmax, float ymin, float ymax, float dx,
             float dy, float wmin, float wmax, float emin, float emax) {
  long long count = is_egs(h) ? h.total_particles : h.particles;
  h.nread = (n == 0 || n > count) ? count : n;
  h.xmin = xmin;
  h.xmax = xmax;
  h.ymin = ymin;
  h.ymax = ymax;
  h.dx = dx;
  h.dy = dy;
  h.wmin = wmin;
  h.wmax = wmax;
  h.emin = emin;
  h.emax = emax;
  h.nx = (xmax - xmin) / dx;
  h.ny = (ymax - ymin) / dy;
  delete h.grid;
  h.grid = nullptr;
  if (dx > 0 && dy > 0 && grid_is_possible(h.nx, h.ny)) {
    h.grid = new matrix(static_cast<int>(h.ny), static_cast<int>(h.nx));
    if (h.grid->rows == 0 || h.grid->columns == 0) {
      delete h.grid;
      h.grid = nullptr;
    }
  }
  if (h.grid == nullptr) {
    if (dx > 0 && dy > 0 && cells_asked(h.nx, h.ny) > static_cast<double>(matrix::max_cells)) {
      fprintf(stderr, grid_too_large_format, std::floor(static_cast<double>(h.nx)),
              std::floor(static_cast<double>(h.ny)), matrix::max_cells, xmin, xmax, dx, ymin, ymax,
              dy);
    } else {
      fprintf(stderr, no_grid_format, xmin, xmax, dx, ymin, ymax, dy);
    }
    fflush(stderr);
    h.pass_status = -1;
    return -1;
  }
  // Rows count down from ymax, so row i is labelled ymax - i * dy.
  h.grid->get_grid(dx, -dy, xmin, -ymax);
  h.pass_status = 0;
  return 0;
}

namespace {

// What the selection and the windows make of the particle just read, and
// its cell.
struct particle_windows {
  int kind;
  bool taken;  // by the selection
  float pass_energy;
  windows<1> in;  // the weight window's mask holds the selection's refusal too
  pass_cuts<1> cuts;
  grid_cell<1> cell;
  bool both() const { return in.weight[0] != 0 && in.energy[0] != 0; }
};

particle_windows windows_of(const phspheader& h) {
  const phspparticle& p = *h.particle;
  particle_windows j;
  uint32_t latch;
  marovex_codec::kind_and_latch(h, p, j.kind, latch);
  j.taken = marovex_codec::selection_takes(h, selection_test_of(h.selection), p);
  broadcast_cuts<1>(h, h.grid != nullptr ? h.grid->rows : 0,
                    h.grid != nullptr ? h.grid->columns : 0, j.cuts);
  j.pass_energy = h.pass_energy == energy_kinetic ? p.kinetic_energy : p.energy;
  window_masks<1>(floats<1>{p.weight}, floats<1>{j.pass_energy}, j.cuts, j.in);
  j.in.weight &= j.taken ? -1 : 0;
  cell_of<1>(floats<1>{p.x}, floats<1>{p.y}, j.cuts, j.cell);
  return j;
}

void count_accepted(const phspparticle& p, int kind, pass_counts& counts) {
  counts.accepted += 1;
  counts.accepted_weight += p.weight;
  if (kind == 1) counts.photons += 1;
}

}  // namespace

bool score_particle(phspheader& h, int plot_mode, int rewrite, pass_counts& counts) {
  const phspparticle& p = *h.particle;
  const particle_windows j = windows_of(h);
  const floats<1> weight = {p.weight}, energy = {j.pass_energy};
  const float score = plot_mode >= 0 && plot_mode <= 3
                          ? mode_score<1>(plot_mode, weight, energy, j.in)[0]
                          : (j.taken ? evaluate_event(plot_mode, p.weight, j.pass_energy, h.wmin,
                                                      h.wmax, h.emin, h.emax)
                                     : 0.0f);
  const bool accepted = accepts<1>(floats<1>{score})[0] != 0;
  counts.done += 1;
  counts.refused_by_selection += j.taken ? 0 : 1;
  counts.refused_by_weight += j.taken && j.in.weight[0] == 0 ? 1 : 0;
  counts.refused_by_energy += j.in.weight[0] != 0 && j.in.energy[0] == 0 ? 1 : 0;
  counts.scored_zero += j.both() && !accepted ? 1 : 0;
  if (accepted && h.grid != nullptr) {
    if (j.cell.inside[0] != 0) {
      h.grid->cells[j.cell.row[0]][j.cell.column[0]] += score;
    } else {
      counts.off_grid += 1;
    }
  }
  if (h.on_particle) h.on_particle(p, accepted);
  if (!accepted) return false;
  count_particle(h, p);
  if (rewrite == 1 && !counts.output_buffered) {
    h.particle->write_phspparticle(h.out_file, counts.accepted + 1, egs_format_text);
  }  // (the pass itself appends through its rewrite target)
  count_accepted(p, j.kind, counts);
  return true;
}

bool rewrite_beside_takes(const phspheader& h, pass_counts& written) {
  const particle_windows j = windows_of(h);
  if (!j.both()) return false;
  count_accepted(*h.particle, j.kind, written);
  written.off_grid += j.cell.inside[0] != 0 ? 0 : 1;
  return true;
}

void share_refusals(const pass_counts& grid, pass_counts& written) {
  written.done = grid.done;
  written.refused_by_selection = grid.refused_by_selection;
  written.refused_by_weight = grid.refused_by_weight;
  written.refused_by_energy = grid.refused_by_energy;
  written.scored_zero = 0;
}

void end_rewrite(phspheader& h, const pass_counts& counts) {
  FILE*& data = is_egs(h) ? h.egs_file : h.iaea_file;
  if (data != nullptr) fclose(data);
  data = nullptr;
  if (is_egs(h)) {
    h.total_particles = counts.accepted;
    h.photon_particles = counts.photons;
  } else {
    h.particles = counts.accepted;
    h.photons = counts.photons;
  }
  h.incident_particles = static_cast<float>(h.nread);
}

int rewrite_record_length(const phspheader& h) {
  if (is_egs(h)) return h.particle->egs_record_length;
  return marovex_codec::egs_extras_of(h).zlast >= 0 ? egs_mode2_record_bytes : egs_record_bytes;
}

void run(phspheader& h, int plot_mode, int rewrite, marovex_io::block_writer* rewrite_records) {
  if (!pass_can_start(h, rewrite == 1 && rewrite_records == nullptr ? 1 : 0)) return;
  h.pass_status = 0;
  const bool egs = is_egs(h);
  marovex_pause::at("reading", egs ? h.title : h.base_name + iaea_data_suffix);
  FILE* data = egs ? h.egs_file : h.iaea_file;
  phspparticle& p = *h.particle;
  pass_counts counts;
  counts.output_buffered = rewrite == 1;
  rewrite_target target;
  target.record_length = rewrite_record_length(h);
  target.extras = marovex_codec::egs_extras_of(h);
  marovex_io::block_writer out_file_records(h.out_file, target.record_length);
  marovex_export::pending_rewrite* const beside =
      rewrite == 0 && h.rewrite_beside != nullptr ? h.rewrite_beside->state.get() : nullptr;
  pass_counts written;  // by the rewrite beside the grid
  // A conversion beside the grid takes the records as they are read, while
  // they come one after the other from this thread's reader.
  marovex_convert::pending_conversion* const conversion =
      rewrite == 0 && h.conversion_beside != nullptr ? h.conversion_beside->state.get() : nullptr;
  auto convert = [conversion](const unsigned char* records, long long count) {
    if (conversion == nullptr) return;
    if (records == nullptr) conversion->feeding = false;
    if (records != nullptr)
      marovex_convert::convert_records(*conversion, records, static_cast<size_t>(count));
  };
  if (rewrite == 1)
    target.records = rewrite_records != nullptr ? rewrite_records : &out_file_records;
  if (beside != nullptr) target.records = &beside->out.records();
  const iaea_layout layout = marovex_format::iaea_layout_of(p);
  // Records come from large blocks; the record-at-a-time reader takes over
  // where the blocks cannot serve (no position, the end of the data, an error),
  // so messages, counters and positions are those of that reader.
  const long long length = egs ? p.egs_record_length : layout.length;
  const long long start = egs ? p.read_offset : ftello(data);
  bool blocks = length > 0 && start >= 0 && h.nread > 0 &&
                (ftello(data) == start || fseeko(data, start, SEEK_SET) == 0);
  const size_t record_length = static_cast<size_t>(length > 0 ? length : 1);
  marovex_io::block_reader::record_transform to_machine_order =
      p.swapped == 0 ? nullptr
      : egs          ? marovex_codec::swap_egs_block
                     : marovex_codec::swap_iaea_block;
  marovex_io::block_reader reader(data, record_length, h.nread, to_machine_order,
                                  egs ? static_cast<const void*>(&record_length) : &layout);
  const held_values held = source_held_values(h);
  const frame_move move = frame_move_of(h.transform);
  pass_histograms histograms;
  const bool histograms_made = histograms.make(h, h.nread);
  group_runs groups(h, plot_mode, target, layout, held, move,
                    histograms_made ? &histograms : nullptr, beside != nullptr ? &written : nullptr);
  std::unique_ptr<chunk_feed> feed;
  if (h.on_chunk || h.analysis != nullptr)
    feed.reset(new chunk_feed(h, plot_mode, layout, held, move, nullptr, h.analysis));
  const bool reports = h.progress && h.progress_interval > 0;
  long long next_report = h.progress_interval;
  const long long first_in_groups = egs ? last_shown_record : 0;
  long long attempts = 0;
  auto report_progress = [&] {
    if (!reports || attempts != next_report) return;
    h.progress(attempts, h.nread);
    next_report += h.progress_interval;
  };
  auto report_progress_through = [&](long long done) {
    for (; reports && done >= next_report; next_report += h.progress_interval)
      h.progress(next_report, h.nread);
  };
  // A rewrite beside the grid is written by one thread in record order, so
  // that the grid is the one of several threads.
  bool threaded = blocks && h.pass_threads > 1 &&
                  (target.records == nullptr || beside != nullptr) && groups.usable() &&
                  marovex_io::is_regular_file(data);
  long long threads_from = first_in_groups;
  long long reader_origin = 0;  // the record from which the block reader counts
  while (attempts < h.nread) {
    if (threaded && blocks && attempts >= threads_from) {
      if (feed) feed->finish();
      convert(nullptr, 0);  // which reads what the threads read itself
      const threaded_pass pass{h,
                               plot_mode,
                               layout,
                               held,
                               move,
                               groups.choice(),
                               groups.job(),
                               {fileno(data), start, record_length, to_machine_order,
                                egs ? static_cast<const void*>(&record_length) : &layout},
                               groups.iaea_held_values(),
                               beside != nullptr ? &written : nullptr,
                               &histograms};
      const long long done =
          score_in_threads(pass, attempts, counts, feed.get(), report_progress_through);
      if (done < 0) {
        threaded = false;
        continue;
      }
      // The record that stopped the threads, and a chunk after it, take this thread.
      attempts += done;
      threads_from = attempts + thread_chunk_records(h);
      if (fseeko(data, start + attempts * length, SEEK_SET) != 0) blocks = false;
      reader.restart(h.nread - attempts);
      reader_origin = attempts;
      continue;
    }
    if (blocks && groups.usable() && attempts >= first_in_groups) {
      long long run = std::min(static_cast<long long>(reader.buffered()), h.nread - attempts);
      if (reports) run = std::min(run, next_report - attempts);
      const unsigned char* records = reader.peek();
      long long scored = groups.score(records, run, attempts + 1, counts);
      if (scored > 0 && feed) feed->add_records(records, scored);
      if (scored > 0) convert(records, scored);
      if (scored > 0) {
        reader.take(static_cast<size_t>(scored));
        attempts += scored;
        report_progress();
        continue;
      }
    }
    ++attempts;
    const long long number = egs ? attempts : 1;
    const unsigned char* bytes = blocks ? reader.next() : nullptr;
    convert(bytes, 1);
    if (move.active) held.restore(p);
    phsp_read_result result;
    if (bytes != nullptr && egs) {
      result = marovex_codec::decode_egs(p, bytes, number);
      p.read_offset += length;
    } else if (bytes != nullptr) {
      marovex_codec::decode_iaea(p, bytes, layout);
      result = phsp_read_ok;
    } else {
      if (blocks) {
        blocks = false;
        fseeko(data, start + (reader_origin + reader.consumed()) * length, SEEK_SET);
      }
      result = p.read_phspparticle(data, number, h.phsp_type);
    }
    if (result == phsp_read_ended) {
      // Fewer records than the source was opened with: truncated while
      // read, or data that are no regular file. A failure, not a short pass.
      marovex_messages::report_data_end(egs ? h.title : h.base_name + iaea_data_suffix,
                                        attempts - 1, h.record_count());
      h.pass_status = -1;
      break;
    }
    if (result == phsp_read_ok && move.active) move_particle(move, p);
    if (result == phsp_read_ok) {
      const bool accepted = score_particle(h, plot_mode, rewrite, counts);
      const bool writes =
          beside != nullptr ? rewrite_beside_takes(h, written) : accepted && rewrite == 1;
      if (writes && !target.append(h, p)) (beside != nullptr ? written : counts).left_out += 1;
      if (feed) feed->add_particle(p, accepted);
    }
    report_progress();
  }
  if (feed) feed->finish();
  histograms.add_to_histograms();
  if (blocks) fseeko(data, start + (reader_origin + reader.consumed()) * length, SEEK_SET);
  if (rewrite == 1 && rewrite_records == nullptr && !out_file_records.flush()) h.pass_status = -1;
  if (h.progress &&
      !(h.progress_interval > 0 && attempts > 0 && attempts % h.progress_interval == 0)) {
    h.progress(attempts, h.nread);
  }
  h.last_pass = counts;
  end_pass(h, rewrite, counts);
  if (beside != nullptr) {  // (a grid that could not be saved fails the rewrite too)
    share_refusals(counts, written);
    beside->counts = written;
    beside->passed = h.pass_status == 0;
    h.rewrite_beside = nullptr;
  }
  if (conversion != nullptr) {
    conversion->passed = h.pass_status == 0;
    h.conversion_beside = nullptr;
  }
}

}  // namespace marovex_pass
