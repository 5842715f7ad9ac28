// SPDX-License-Identifier: MIT
#include "marovex/operations.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "common/block_io.h"
#include "common/byteio.h"
#include "common/file_replace.h"
#include "common/messages.h"
#include "common/work_pool.h"
#include "phasespace/egs_output.h"
#include "phasespace/iaea_keywords.h"
#include "phasespace/merge_parts.h"
#include "phasespace/particle_rules.h"
#include "phasespace/record_codec.h"
#include "phasespace/record_copy.h"
#include "phasespace/record_format.h"

namespace {

using namespace marovex_format;
using marovex_messages::report_error;
using marovex_rules::frame_move;

const char* const not_egs_format =
    "%s: %s is not an EGS phase space (.egsphsp1, .egsphsp2 or .egsphsp3)\n";
const char* const input_output_format = "%s: refusing to overwrite the input %s\n";
const char* const mode_differs_format = "%s: %s differs from %s in its mode (%s against %s)\n";
const char* const bad_incident_format =
    "%s: the NINC of %s is %g, not a count of incident particles to add\n";
const char* const too_many_records_format =
    "%s: the records add up to more than %d with %s, more than an EGS header counts\n";
const char* const too_many_incident_format =
    "%s: the NINC add up to more than an EGS header holds (%g) with %s\n";
const char* const data_end_format =
    "ERROR: the data of %s end after %lld of the %lld records counted; %s is not written\n";
const char* const varying_constant_format =
    "ERROR: a rotation would give the constant %s of %s's records different values; the records "
    "store %s but not %s\n";
const char* const no_parts_message = "no number of parts (1 or more) to split";
const char* const no_sample_message = "no number of histories (1 or more) to sample one in of";
const char* const no_stream_message = "cannot read the histories kept of";

bool is_egs(const phspheader& h) { return h.phsp_type == egs_format_text; }

std::string source_name(const phspheader& h) {
  return is_egs(h) ? h.title : h.base_name + iaea_header_suffix;
}

// The sign of a stored E marks the first particle of a history.
bool marked(const unsigned char* record, int energy_at, bool swapped) {
  const uint32_t word = swapped ? marovex_io::load_u32_swapped(record + energy_at)
                                : marovex_io::load_u32(record + energy_at);
  return (word >> 31) != 0;
}

// An EGS record (machine order) moved in place: x, y, u and v.
void move_egs_record(unsigned char* record, const frame_move& m) {
  using marovex_io::load_f32;
  using marovex_io::store_f32;
  marovex_lanes::floats<1> x = {load_f32(record + egs_x_at)}, y = {load_f32(record + egs_y_at)};
  marovex_lanes::floats<1> u = {load_f32(record + egs_u_at)}, v = {load_f32(record + egs_v_at)};
  marovex_rules::move_positions<1>(m, x, y);
  marovex_rules::move_directions<1>(m, u, v);
  store_f32(record + egs_x_at, x[0]);
  store_f32(record + egs_y_at, y[0]);
  store_f32(record + egs_u_at, u[0]);
  store_f32(record + egs_v_at, v[0]);
}

// `count` EGS records (machine order) of `length` bytes moved in place,
// four at a time through the lanes of the same rules.
void move_egs_records(unsigned char* records, size_t count, size_t length, const frame_move& m) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    marovex_lanes::floats<4> v[4];  // x, y, u, v
    marovex_codec::load_four(records + i * length, length, egs_x_at, v);
    marovex_rules::move_positions<4>(m, v[0], v[1]);
    marovex_rules::move_directions<4>(m, v[2], v[3]);
    marovex_codec::store_four(records + i * length, length, egs_x_at, v);
  }
  for (; i < count; ++i) move_egs_record(records + i * length, m);
}

// The values of an IAEA record in its file's byte order, read and written
// in place; `held` gives those it does not store (x, y, z, u, v, weight).
struct iaea_values {
  const iaea_layout& layout;
  bool swapped;
  const float* held;

  float get(const unsigned char* r, int at, int variable) const {
    if (at < 0) return held[variable];
    return swapped ? marovex_io::load_f32_swapped(r + at) : marovex_io::load_f32(r + at);
  }
  void put(unsigned char* r, int at, float value) const {
    if (at < 0) return;
    if (swapped) {
      marovex_io::store_f32_swapped(r + at, value);
    } else {
      marovex_io::store_f32(r + at, value);
    }
  }
  void move(unsigned char* r, const frame_move& m) const {
    const iaea_layout& l = layout;
    marovex_lanes::floats<1> x = {get(r, l.x_at, iaea_x)}, y = {get(r, l.y_at, iaea_y)};
    marovex_lanes::floats<1> u = {get(r, l.u_at, iaea_u)}, v = {get(r, l.v_at, iaea_v)};
    marovex_rules::move_positions<1>(m, x, y);
    marovex_rules::move_directions<1>(m, u, v);
    put(r, l.x_at, x[0]);
    put(r, l.y_at, y[0]);
    put(r, l.u_at, u[0]);
    put(r, l.v_at, v[0]);
    if (m.dz != 0) put(r, l.z_at, get(r, l.z_at, iaea_z) + m.dz);
  }
  // Adds the record to the statistics of a header.
  void gather(const unsigned char* r, headerstats& stats) const {
    const iaea_layout& l = layout;
    const float energy = swapped ? marovex_io::load_f32_swapped(r + l.energy_at)
                                 : marovex_io::load_f32(r + l.energy_at);
    marovex_merge::gather(stats, static_cast<signed char>(r[0]), energy,
                          get(r, l.weight_at, iaea_weight), get(r, l.x_at, iaea_x),
                          get(r, l.y_at, iaea_y), get(r, l.z_at, iaea_z));
  }
};

// The values of the variables an IAEA source's records do not store, as its
// header gives them (x, y, z, u, v, weight).
void unstored_values(const phspheader& h, float held[iaea_variables]) {
  const int variable_of[iaea_variables] = {0, 1, 2, 3, 4, 6};
  for (int k = 0; k < iaea_variables; ++k) {
    held[k] =
        marovex_keywords::unstored_value(h.record_constants[variable_of[k]], k == iaea_weight);
  }
}

// ---------------------------------------------------------------- combine

struct egs_input {
  std::string name;
  int record_length;
  bool swapped;
  long long records;
};

// Opens one input to learn its mode, byte order, records and NINC; false
// (after a message) when it is not a usable EGS phase space.
bool examine_input(const std::string& name, const char* prefix, egs_input& input, float& incident) {
  std::unique_ptr<phspheader> source;
  try {
    source.reset(new phspheader(name));
  } catch (const std::exception&) {
    fprintf(stderr, not_egs_format, prefix, name.c_str());
    return false;
  }
  if (source->source_status != 0) return false;
  if (!is_egs(*source)) {
    fprintf(stderr, not_egs_format, prefix, name.c_str());
    return false;
  }
  const phspparticle& p = *source->particle;
  input = {name, p.egs_record_length, p.swapped != 0, source->total_particles};
  incident = source->incident_particles;
  return true;
}

const char* mode_text(int record_length) {
  return is_mode2_length(record_length) ? egs_mode2_text : egs_mode0_text;
}

// Appends every record of one input to `out`, moved; false (after a
// message) when its data end early.
bool append_input(const egs_input& input, marovex_egs::egs_output& out, const frame_move& move,
                  const std::string& output) {
  FILE* data = fopen(input.name.c_str(), "rb");
  size_t length = static_cast<size_t>(input.record_length);
  long long copied = 0;
  if (data != nullptr && fseeko(data, input.record_length, SEEK_SET) == 0) {
    marovex_io::block_reader reader(data, length, input.records,
                                    input.swapped ? marovex_codec::swap_egs_block : nullptr,
                                    &length);
    if (move.active) {
      marovex_copy::copy_record_runs(
          reader, out.records(), length,
          [&move, length](unsigned char* r, size_t n) { move_egs_records(r, n, length, move); });
    } else {
      marovex_copy::copy_records(reader, out.records(), length, marovex_copy::keep_record);
    }
    copied = reader.consumed();
  }
  if (data != nullptr) fclose(data);
  if (copied == input.records) return true;
  fprintf(stderr, data_end_format, input.name.c_str(), copied, input.records, output.c_str());
  return false;
}

}  // namespace

int combine_egs_files(const std::string& output, const std::vector<std::string>& inputs,
                      const phsp_transform& transform, const char* prefix) {
  std::vector<egs_input> checked;
  long long records = 0;
  double incident = 0;
  for (const std::string& name : inputs) {
    egs_input input;
    float ninc = 0;
    if (!examine_input(name, prefix, input, ninc)) return -1;
    if (same_file(output, name)) {
      fprintf(stderr, input_output_format, prefix, name.c_str());
      return -1;
    }
    if (!checked.empty() && input.record_length != checked.front().record_length) {
      fprintf(stderr, mode_differs_format, prefix, name.c_str(), checked.front().name.c_str(),
              mode_text(input.record_length), mode_text(checked.front().record_length));
      return -1;
    }
    if (!(std::isfinite(ninc) && ninc >= 0)) {
      fprintf(stderr, bad_incident_format, prefix, name.c_str(), static_cast<double>(ninc));
      return -1;
    }
    records += input.records;
    if (records > INT32_MAX) {
      fprintf(stderr, too_many_records_format, prefix, INT32_MAX, name.c_str());
      return -1;
    }
    incident += ninc;
    if (incident > FLT_MAX) {
      fprintf(stderr, too_many_incident_format, prefix, static_cast<double>(FLT_MAX), name.c_str());
      return -1;
    }
    checked.push_back(input);
  }
  if (checked.empty()) return -1;
  marovex_egs::egs_output out;
  if (out.open(output, is_mode2_length(checked.front().record_length)) != 0) return -1;
  const frame_move move = marovex_rules::frame_move_of(transform);
  for (const egs_input& input : checked) {
    if (!append_input(input, out, move, output)) return -1;  // `out` removes its file
  }
  out.header.incident = static_cast<float>(incident);
  return out.finish();
}

namespace {

// ---------------------------------------------------------------- split

// The records of a source from its first, as its data file holds them.
struct source_records {
  FILE* data = nullptr;
  size_t length = 0;
  int energy_at = 0;
  bool swapped = false;
  iaea_layout layout;
};

bool start_records(phspheader& h, source_records& r) {
  if (h.source_status != 0 || h.particle == nullptr || h.rewind_source() != 0) return false;
  const phspparticle& p = *h.particle;
  r.swapped = p.swapped != 0;
  if (is_egs(h)) {
    r.data = h.egs_file;
    r.length = static_cast<size_t>(p.egs_record_length);
    r.energy_at = egs_energy_at;
    return fseeko(r.data, p.egs_record_length, SEEK_SET) == 0;
  }
  r.data = h.iaea_file;
  r.layout = iaea_layout_of(p);
  r.length = static_cast<size_t>(r.layout.length);
  r.energy_at = r.layout.energy_at;
  return r.length > 0;
}

// How the incident count is shared: part k gets f(units up to its end)
// less f(units up to the end of part k - 1), f(c) = count x c / all units,
// the units being the history marks, or the records where there are none.
// The first part takes f of its end whole, so that a source without
// records gives its count to the first part.
struct incident_share {
  bool by_marks = true;
  long long units = 0;
  double incident = 0;               // EGS NINC
  unsigned long long histories = 0;  // IAEA ORIG_HISTORIES

  double ninc_upto(long long c) const {
    if (units == 0 || c == units) return incident;
    return incident * static_cast<double>(c) / static_cast<double>(units);
  }
  unsigned long long histories_upto(long long c) const {
    if (units == 0 || c == units) return histories;
    const unsigned long long all = static_cast<unsigned long long>(units);
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(histories) * static_cast<unsigned long long>(c);
    return static_cast<unsigned long long>((scaled + all / 2) / all);
  }
  float ninc(bool first, long long before, long long after) const {
    return static_cast<float>(ninc_upto(after) - (first ? 0.0 : ninc_upto(before)));
  }
  unsigned long long orig_histories(bool first, long long before, long long after) const {
    return histories_upto(after) - (first ? 0 : histories_upto(before));
  }
};

// An EGS part: an egs_output of its own.
class egs_part {
 public:
  egs_part(size_t length, const frame_move& move) : length_(length), move_(move) {}
  int open(const std::string& name) {
    return out_.open(name, is_mode2_length(static_cast<int>(length_)));
  }
  void append(const unsigned char* records, size_t count) {
    if (move_.active) {
      const frame_move& move = move_;
      const size_t length = length_;
      marovex_copy::copy_runs(
          out_.records(), records, count, length,
          [&move, length](unsigned char* r, size_t n) { move_egs_records(r, n, length, move); });
    } else {
      marovex_copy::copy_run(out_.records(), records, count, length_, marovex_copy::keep_record);
    }
  }
  int finish(const incident_share& share, bool first, long long before, long long after) {
    out_.header.incident = share.ninc(first, before, after);
    return out_.finish();
  }

 private:
  size_t length_;
  const frame_move& move_;
  marovex_egs::egs_output out_;
};

// An IAEA part: its data beside the target, then its header through the
// source's header writer with the part's counts and statistics.
class iaea_part {
 public:
  iaea_part(phspheader& source, const iaea_values& values, const frame_move& move)
      : source_(source), values_(values), move_(move) {}
  ~iaea_part() { replace_abandon(data_); }

  int open(const std::string& header_name) {
    header_name_ = header_name;
    const std::string base = header_name.substr(0, header_name.size() - strlen(iaea_header_suffix));
    if (replace_open(data_, base + iaea_data_suffix) != 0) return -1;
    writer_.reset(new marovex_io::block_writer(data_.stream, 0));
    stats_.initialise();
    return 0;
  }
  void append(const unsigned char* records, size_t count) {
    const size_t length = static_cast<size_t>(values_.layout.length);
    const iaea_values& values = values_;
    const frame_move& move = move_;
    headerstats& stats = stats_;
    marovex_copy::copy_run(*writer_, records, count, length, [&](unsigned char* r) {
      if (move.active) values.move(r, move);
      values.gather(r, stats);
    });
  }
  // The data complete first, then the header, then the data put in place.
  int finish(const incident_share& share, bool first, long long before, long long after) {
    const bool written = writer_->flush() && fflush(data_.stream) == 0 && ferror(data_.stream) == 0;
    writer_.reset();
    if (!written) {
      const std::string target = data_.target;
      replace_abandon(data_);
      report_error(marovex_messages::not_written_message, target);
      return -1;
    }
    phspheader& h = source_;
    const phspheader_counts kept(h);
    h.particles = stats_.total;
    h.photons = stats_.kind_count[0];
    h.electrons = stats_.kind_count[1];
    h.positrons = stats_.kind_count[2];
    h.orig_histories = share.orig_histories(first, before, after);
    h.record_length = values_.layout.length;
    h.byte_order = h.data_byte_order;  // the parts' records are the source's
    const int header_written = h.write_IAEAheader(header_name_, &stats_);
    kept.restore(h);
    if (header_written != 0) return -1;
    return replace_commit(data_);
  }

 private:
  // What a part's header changes of the source, put back after it.
  struct phspheader_counts {
    long long particles, photons, electrons, positrons;
    unsigned long long orig_histories;
    int record_length, byte_order;
    explicit phspheader_counts(const phspheader& h)
        : particles(h.particles),
          photons(h.photons),
          electrons(h.electrons),
          positrons(h.positrons),
          orig_histories(h.orig_histories),
          record_length(h.record_length),
          byte_order(h.byte_order) {}
    void restore(phspheader& h) const {
      h.particles = particles, h.photons = photons, h.electrons = electrons;
      h.positrons = positrons, h.orig_histories = orig_histories;
      h.record_length = record_length, h.byte_order = byte_order;
    }
  };

  phspheader& source_;
  const iaea_values& values_;
  const frame_move& move_;
  std::string header_name_;
  replacing_file data_;
  std::unique_ptr<marovex_io::block_writer> writer_;
  headerstats stats_;
};

// Counts the history marks of the source's records; -1 when the data end early.
long long count_marks(const source_records& r, long long records) {
  marovex_io::block_reader reader(r.data, r.length, records);
  long long marks = 0;
  while (const unsigned char* record = reader.next()) {
    marks += marked(record, r.energy_at, r.swapped) ? 1 : 0;
  }
  return reader.consumed() == records ? marks : -1;
}

// The records part `part` (from 0) holds at least, counted from the first:
// its share of all of them.
long long part_end(long long records, int part, int parts) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(records) * (part + 1);
  return static_cast<long long>((scaled + parts - 1) / parts);
}

// The split itself, one part after the other; `make` gives a new part writer.
template <typename part_writer, typename part_maker>
int split_records(phspheader& h, const source_records& r, int parts, const std::string& base,
                  const incident_share& share, part_maker make) {
  const long long records = h.record_count();
  // EGS records are brought to the machine's order; IAEA records keep their file's.
  size_t length = r.length;
  const bool to_machine = is_egs(h) && r.swapped;
  const bool marks_swapped = r.swapped && !to_machine;
  marovex_io::block_reader reader(r.data, length, records,
                                  to_machine ? marovex_codec::swap_egs_block : nullptr, &length);
  int part = 0;
  long long done = 0, units = 0, units_before = 0;
  // The last part takes every record that is left.
  long long end = parts > 1 ? part_end(records, 0, parts) : LLONG_MAX;
  std::unique_ptr<part_writer> out(make());
  if (out->open(split_part_name(h, base, 1, parts)) != 0) return -1;
  auto next_part = [&]() {
    if (out->finish(share, part == 0, units_before, units) != 0) return false;
    ++part;
    units_before = units;
    end = part + 1 < parts ? part_end(records, part, parts) : LLONG_MAX;
    out.reset(make());
    return out->open(split_part_name(h, base, part + 1, parts)) == 0;
  };
  // A run of records at a time: the stretch of it before the record that
  // begins the next part copied at once. A part is begun by a mark at or
  // after its predecessor's end; the record that begins it goes to it
  // whatever its own end says (a part past the histories stays empty).
  while (const unsigned char* first = reader.next()) {
    const size_t run = 1 + reader.buffered();
    reader.take(run - 1);
    bool begins_part = false;  // record `from` begins the part just opened
    for (size_t from = 0; from < run;) {
      size_t to = from;
      for (; to < run; ++to) {
        const bool mark = marked(first + to * length, r.energy_at, marks_swapped);
        const long long number = done + static_cast<long long>(to - from);
        if (number >= end && mark && !(begins_part && to == from)) break;
        units += share.by_marks ? (mark ? 1 : 0) : 1;
      }
      out->append(first + from * length, to - from);
      done += static_cast<long long>(to - from);
      begins_part = to < run;
      if (begins_part && !next_part()) return -1;
      from = to;
    }
  }
  if (reader.consumed() < records) {
    fprintf(stderr, data_end_format, source_name(h).c_str(), reader.consumed(), records,
            split_part_name(h, base, part + 1, parts).c_str());
    return -1;
  }
  while (part + 1 < parts) {
    if (!next_part()) return -1;
  }
  return out->finish(share, part == 0, units_before, units);
}

// For IAEA records that keep some variables constant: the constants moved
// as the records are (into the header the parts get); false (after a
// message) when a rotation would mix a stored variable into a constant one.
bool move_constants(phspheader& h, const iaea_layout& l, const frame_move& m, float held[]) {
  const struct {
    int a_at, b_at;
    const char *a, *b;
  } pairs[] = {{l.x_at, l.y_at, "X", "Y"}, {l.u_at, l.v_at, "U", "V"}};
  for (const auto& pair : pairs) {
    if (!m.rotates || (pair.a_at < 0) == (pair.b_at < 0)) continue;
    const bool a_stored = pair.a_at >= 0;
    fprintf(stderr, varying_constant_format, a_stored ? pair.b : pair.a, source_name(h).c_str(),
            a_stored ? pair.a : pair.b, a_stored ? pair.b : pair.a);
    return false;
  }
  if (!m.active) return true;
  marovex_lanes::floats<1> x = {held[iaea_x]}, y = {held[iaea_y]};
  marovex_lanes::floats<1> u = {held[iaea_u]}, v = {held[iaea_v]};
  marovex_rules::move_positions<1>(m, x, y);
  marovex_rules::move_directions<1>(m, u, v);
  const float moved[] = {x[0], y[0], held[iaea_z] + m.dz, u[0], v[0]};
  const int at[] = {l.x_at, l.y_at, l.z_at, l.u_at, l.v_at};
  for (int k = 0; k < 5; ++k) {
    if (at[k] >= 0) continue;
    held[k] = moved[k];
    h.record_constants[k] = moved[k];
  }
  // The header's first constant line is that of the first variable not stored.
  const phspparticle& p = *h.particle;
  const int flags[] = {p.x_stored, p.y_stored, p.z_stored, p.u_stored, p.v_stored};
  for (int k = 0; k < 5; ++k) {
    if (flags[k] > 0) continue;
    h.record_constant = moved[k];
    break;
  }
  return true;
}

}  // namespace

std::string split_part_name(const phspheader& source, const std::string& output_base, int part,
                            int parts) {
  const int width = static_cast<int>(std::to_string(parts).size());
  char number[32];
  snprintf(number, sizeof number, "_%0*d", width, part);
  const std::string suffix = is_egs(source) ? source.title.substr(source.base_name.size())
                                            : std::string(iaea_header_suffix);
  return output_base + number + suffix;
}

int split_phase_space(phspheader& source, int parts, const std::string& output_base) {
  if (parts < 1) {
    report_error(no_parts_message, source_name(source));
    return -1;
  }
  for (int part = 1; part <= parts; ++part) {
    const std::string name = split_part_name(source, output_base, part, parts);
    const std::string data =
        is_egs(source)
            ? name
            : name.substr(0, name.size() - strlen(iaea_header_suffix)) + iaea_data_suffix;
    if (is_source_file(source, name) || is_source_file(source, data)) {
      report_error(marovex_messages::own_file_message, is_source_file(source, name) ? name : data);
      return -1;
    }
  }
  source_records r;
  if (!start_records(source, r)) {
    report_error(marovex_messages::no_data_message, source_name(source));
    return -1;
  }
  const long long records = source.record_count();
  const long long marks = count_marks(r, records);
  if (marks < 0 || !start_records(source, r)) {
    report_error("the records end early in", source_name(source));
    return -1;
  }
  incident_share share;
  share.by_marks = marks > 0;
  share.units = marks > 0 ? marks : records;
  share.incident = source.incident_particles;
  share.histories = source.orig_histories;
  frame_move move = marovex_rules::frame_move_of(source.transform);
  if (is_egs(source)) {
    return split_records<egs_part>(source, r, parts, output_base, share,
                                   [&] { return new egs_part(r.length, move); });
  }
  float held[iaea_variables];
  unstored_values(source, held);
  // The parts' headers give the constants moved; the source's are put back after.
  const float constants[7] = {source.record_constants[0], source.record_constants[1],
                              source.record_constants[2], source.record_constants[3],
                              source.record_constants[4], source.record_constants[5],
                              source.record_constants[6]};
  const float first_constant = source.record_constant;
  int status = -1;
  if (move_constants(source, r.layout, move, held)) {
    const iaea_values values{r.layout, r.swapped, held};
    status = split_records<iaea_part>(source, r, parts, output_base, share,
                                      [&] { return new iaea_part(source, values, move); });
  }
  std::copy(constants, constants + 7, source.record_constants);
  source.record_constant = first_constant;
  return status;
}

namespace {

// ---------------------------------------------------------------- sample

// One 64-bit number from two, well mixed (SplitMix64's finaliser).
uint64_t mixed(uint64_t seed, uint64_t block) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (block + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The place of the history kept among block `block` of `sample.every`
// consecutive histories.
unsigned long long chosen_place(const history_sample& sample, unsigned long long block) {
  if (!sample.random) return 0;
  const unsigned long long every = static_cast<unsigned long long>(sample.every);
  return static_cast<unsigned long long>(
      (static_cast<unsigned __int128>(mixed(sample.seed, block)) * every) >> 64);
}

// Which records the sample keeps, record after record. Histories are
// numbered from the first record, each mark after it starting the next; of
// every `every` consecutive ones one is kept. A history's place among its
// `every` is counted as the marks come, so that a record costs no division
// and no branch on its mark; the choice is drawn once every `every`
// histories.
class history_choice {
 public:
  history_choice(const history_sample& sample, int energy_at, bool swapped)
      : sample_(sample),
        every_(static_cast<unsigned long long>(sample.every)),
        energy_at_(energy_at),
        swapped_(swapped),
        chosen_(chosen_place(sample, 0)) {}

  bool kept(const unsigned char* record) {
    const unsigned mark = after_first_ && marked(record, energy_at_, swapped_) ? 1u : 0u;
    after_first_ = true;
    history_ += mark;
    place_ += mark;
    if (place_ == every_) {
      place_ = 0;
      chosen_ = chosen_place(sample_, history_ / every_);
    }
    return place_ == chosen_;
  }

 private:
  history_sample sample_;
  unsigned long long every_;
  int energy_at_;
  bool swapped_;
  unsigned long long history_ = 0;
  unsigned long long place_ = 0, chosen_;  // history_ % every, and the place kept
  bool after_first_ = false;               // false on the first record, whose mark starts history 0
};

// The records of a regular file read by threads, each a share of
// consecutive records by position, a round of shares at a time. The shares
// have a fixed length, so that what is made of them does not depend on the
// number of threads. Each thread notes where in its share histories begin
// (its marks); a history crosses the shares' edges, so the calling thread
// tells each share the history it begins in from the marks of the shares
// before. Which records a share keeps then follows from the histories'
// numbers, at a cost per history kept, not per record.
struct share_source {
  marovex_io::positioned_records in;  // record 0: the data's first, as stored
  long long records;
  int energy_at;
  bool swapped;
};

// Threads that read the shares when phspheader::pass_threads asks for no
// more than one: a few share the reading of a file in the page cache well.
const int share_threads = 4;
// Threads that read the shares at most, whatever pass_threads asks for: the
// memory's bandwidth is reached well before, and each holds a share.
const int most_share_threads = 16;
// The bytes of records in a share.
const size_t share_bytes = size_t{1} << 20;
// Bytes a share's thread reads at once, small enough to stay in its
// core's cache while the marks are looked for.
const size_t share_block_bytes = size_t{1} << 18;

// A share's records as stored and its marks, its buffers kept for the next
// share of the round's same place.
struct share_marks {
  std::unique_ptr<unsigned char[]> records;  // room for a share
  std::unique_ptr<uint32_t[]> starts;        // room for one a record
  long long count = 0;                       // of the share's records
  uint32_t marks = 0;                        // starts[0, marks): the records marked
  size_t kept_bytes = 0;                     // of the records kept, at the front when moved there
  bool read = false;                         // false where the data ended early

  bool take_room(size_t record_length, long long share_records) {
    const size_t records_room = static_cast<size_t>(share_records) * record_length;
    records.reset(new (std::nothrow) unsigned char[records_room]);
    starts.reset(new (std::nothrow) uint32_t[static_cast<size_t>(share_records)]);
    return records && starts;
  }
};

// Reads records [from, to) and notes their marks, the first record's not (it
// begins history 0 whatever it holds). Each record's place is written
// whether marked or not, so that a mark costs no branch; what the loop reads
// is held in locals, which the stores of places cannot be taken to change.
void note_marks(const share_source& c, long long from, long long to, share_marks& m) {
  const size_t length = c.in.length;
  const int energy_at = c.energy_at;
  const bool swapped = c.swapped;
  const long long per_block =
      static_cast<long long>(std::max<size_t>(1, share_block_bytes / length));
  uint32_t* const starts = m.starts.get();
  uint32_t marks = 0;
  m.count = to - from;
  m.read = false;
  for (long long at = from; at < to; at += per_block) {
    const long long wanted = std::min(per_block, to - at);
    unsigned char* const block = m.records.get() + static_cast<size_t>(at - from) * length;
    if (c.in.read(block, at, wanted) != wanted) return;
    const uint32_t offset = static_cast<uint32_t>(at - from);
    for (long long i = at == 0 ? 1 : 0; i < wanted; ++i) {
      starts[marks] = offset + static_cast<uint32_t>(i);
      marks += marked(block + i * length, energy_at, swapped) ? 1u : 0u;
    }
  }
  m.marks = marks;
  m.read = true;
}

// Calls each(begin, end) with the records [begin, end) of every history kept
// of a share whose first record is in history `first` (counted from 0):
// histories first to first + marks are in it.
template <class Each>
void for_kept_histories(const share_marks& m, unsigned long long first,
                        const history_sample& sample, Each each) {
  const unsigned long long every = static_cast<unsigned long long>(sample.every);
  const unsigned long long last = first + m.marks;
  for (unsigned long long block = first / every; block <= last / every; ++block) {
    const unsigned long long history = block * every + chosen_place(sample, block);
    if (history < first || history > last) continue;
    const size_t j = static_cast<size_t>(history - first);  // its number in the share
    each(j == 0 ? 0 : m.starts[j - 1], j < m.marks ? m.starts[j] : m.count);
  }
}

class share_rounds {
 public:
  share_rounds(const share_source& c, int threads)
      : source_(c),
        share_(static_cast<long long>(std::max<size_t>(1, share_bytes / c.in.length))),
        shares_((c.records + share_ - 1) / share_) {
    const long long most = std::min<long long>(threads, shares_);
    if (most < 2) return;  // one share or one thread: nothing to share
    round_.resize(static_cast<size_t>(most));
    first_.resize(static_cast<size_t>(most));
    for (share_marks& m : round_)
      if (!m.take_room(c.in.length, share_)) round_.clear();
  }

  // Whether threads can read the records (more than one share, and memory for a round).
  bool usable() const { return !round_.empty(); }
  // Whether a share's data ended before its records.
  bool failed() const { return failed_; }

  void restart() {
    next_ = 0;
    history_ = 0;
    failed_ = false;
  }

  // Reads the next round of shares and calls each(share, first history) for
  // them in order. False when every share has been read or one could not be.
  template <class Each>
  bool next(Each each) {
    const int taken = read_round();
    for (int k = 0; k < taken; ++k) each(round_[static_cast<size_t>(k)], first_[k]);
    return taken > 0;
  }

  // Reads the next round of shares, moves the records `sample` keeps of each
  // to the front of its records (by the threads, each on a share), and calls
  // each(records, bytes) for them in order. The records kept of a share are
  // few and far apart, and in the cache of the core that read them: one
  // core gathering them from the others' would wait on every one.
  template <class Each>
  bool next_kept(const history_sample& sample, Each each) {
    const int taken = read_round();
    const size_t length = source_.in.length;
    marovex_work::run_jobs(taken, [&](int k) {
      share_marks& m = round_[static_cast<size_t>(k)];
      unsigned char* const records = m.records.get();
      size_t kept = 0;
      for_kept_histories(m, first_[k], sample, [&](long long begin, long long end) {
        const size_t bytes = static_cast<size_t>(end - begin) * length;
        memmove(records + kept, records + static_cast<size_t>(begin) * length, bytes);
        kept += bytes;
      });
      m.kept_bytes = kept;
    });
    for (int k = 0; k < taken; ++k) {
      const share_marks& m = round_[static_cast<size_t>(k)];
      each(m.records.get(), m.kept_bytes);
    }
    return taken > 0;
  }

 private:
  // Reads the next round and notes the history each share begins in; the
  // shares read, none when every share has been read or one could not be.
  int read_round() {
    if (next_ >= shares_ || failed_) return 0;
    const long long first = next_;
    const int taken = static_cast<int>(std::min<long long>(round_.size(), shares_ - first));
    marovex_work::run_jobs(taken, [&](int k) {
      const long long from = (first + k) * share_;
      note_marks(source_, from, std::min(source_.records, from + share_),
                 round_[static_cast<size_t>(k)]);
    });
    next_ += taken;
    for (int k = 0; k < taken; ++k) {
      const share_marks& m = round_[static_cast<size_t>(k)];
      failed_ = !m.read;
      if (failed_) return 0;
      first_[k] = history_;
      history_ += m.marks;
    }
    return taken;
  }

  share_source source_;
  long long share_;   // records in a share
  long long shares_;  // in all
  std::vector<share_marks> round_;
  std::vector<unsigned long long> first_;  // the history of each share's first record
  long long next_ = 0;                     // the first share of the next round
  unsigned long long history_ = 0;         // of the next round's first record
  bool failed_ = false;
};

// The kept records counted by the threads, or -1 where the data end early
// (the count is then left to one thread, which says where they end).
long long count_kept_in_shares(share_rounds& rounds, const history_sample& sample) {
  long long kept = 0;
  rounds.restart();
  while (rounds.next([&](const share_marks& m, unsigned long long first) {
    for_kept_histories(m, first, sample,
                       [&](long long begin, long long end) { kept += end - begin; });
  })) {
  }
  return rounds.failed() ? -1 : kept;
}

// A source's data as the kept histories leave them: the header record
// (EGS) as it is, then the records of the histories kept, read from the
// source's own stream in blocks (or by threads, in rounds of shares of a
// regular file) and handed out a chunk at a time. It serves
// the stream that replaces the source's: the chunk handed out last and the
// one before it stay, so that the stream's own buffer can be sought back
// into; a position before them is reached by reading again from the start.
class history_filter {
 public:
  // The stream's buffer; the two chunks kept cover twice its length, as a
  // seek back from the buffer's end to a position on a buffer boundary asks.
  static constexpr size_t stream_buffer_bytes = size_t{1} << 16;

  history_filter(FILE* data, size_t header_bytes, size_t length, int energy_at, bool swapped,
                 long long records, const history_sample& sample)
      : data_(data),
        header_bytes_(header_bytes),
        length_(length),
        energy_at_(energy_at),
        swapped_(swapped),
        records_(records),
        sample_(sample),
        choice_(sample, energy_at, swapped) {}
  ~history_filter() {
    if (owns_data_ && data_ != nullptr) fclose(data_);
  }
  history_filter(const history_filter&) = delete;
  history_filter& operator=(const history_filter&) = delete;

  void take_data() { owns_data_ = true; }
  // Reads the records by `rounds` of threads from now on, not by this thread alone.
  void read_in_shares(std::unique_ptr<share_rounds> rounds) { rounds_ = std::move(rounds); }
  long long records_seen() const { return reader_ ? reader_->consumed() : 0; }

  // Back to the first byte. False when the data cannot be positioned.
  bool restart() {
    reader_.reset();
    choice_ = history_choice(sample_, energy_at_, swapped_);
    ended_ = false;
    position_ = 0;
    previous_.start = current_.start = 0;
    previous_.bytes.clear();
    current_.bytes.assign(header_bytes_, 0);
    if (fseeko(data_, 0, SEEK_SET) != 0) return false;
    if (!marovex_io::read_exact(data_, current_.bytes.data(), header_bytes_)) return false;
    if (rounds_)
      rounds_->restart();
    else
      reader_.reset(new marovex_io::block_reader(data_, length_, records_));
    return true;
  }

  // Counts the records of the kept histories from the first to the end of
  // the data, a block at a time.
  long long count_kept() {
    long long kept_records = 0;
    while (const unsigned char* first = reader_ ? reader_->next() : nullptr) {
      const size_t run = 1 + reader_->buffered();
      reader_->take(run - 1);
      for (size_t i = 0; i < run; ++i) kept_records += choice_.kept(first + i * length_) ? 1 : 0;
    }
    return kept_records;
  }

  ssize_t read(char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
      if (position_ >= current_.end() && !advance()) break;
      const chunk& c = position_ >= current_.start ? current_ : previous_;
      const size_t at = static_cast<size_t>(position_ - c.start);
      const size_t n = std::min(size - done, c.bytes.size() - at);
      memcpy(buffer + done, c.bytes.data() + at, n);
      done += n;
      position_ += static_cast<long long>(n);
    }
    return static_cast<ssize_t>(done);
  }

  int seek(off64_t* offset, int whence) {
    const long long target = whence == SEEK_SET   ? *offset
                             : whence == SEEK_CUR ? position_ + *offset
                                                  : -1;
    if (target >= 0 && target < previous_.start && !restart()) return -1;
    while (target > current_.end() && advance()) {
    }
    if (target < previous_.start || target > current_.end()) {
      errno = EINVAL;
      return -1;
    }
    position_ = target;
    *offset = position_;
    return 0;
  }

 private:
  struct chunk {
    long long start = 0;  // the stream position of its first byte
    std::vector<unsigned char> bytes;
    long long end() const { return start + static_cast<long long>(bytes.size()); }
  };
  static constexpr size_t chunk_bytes = size_t{1} << 20;

  // The next chunk of kept records after the current one, which becomes
  // the previous. False (nothing changed) when the data have ended.
  bool advance() {
    if (ended_) return false;
    std::swap(previous_, current_);
    current_.start = previous_.end();
    current_.bytes.clear();
    const size_t most = std::max<size_t>(1, chunk_bytes / length_) * length_;
    current_.bytes.reserve(most);
    if (rounds_) return advance_in_shares(most);
    current_.bytes.resize(most);
    // Records are taken a run at a time, never more than the chunk has room
    // for were all kept.
    size_t used = 0;
    while (used < most) {
      const unsigned char* first = reader_ ? reader_->next() : nullptr;
      if (first == nullptr) {
        ended_ = true;
        break;
      }
      const size_t room = (most - used) / length_;
      const size_t run = 1 + std::min(reader_->buffered(), room - 1);
      reader_->take(run - 1);
      used += copy_kept(first, run, current_.bytes.data() + used);
    }
    current_.bytes.resize(used);
    return used > 0;
  }

  // The chunk made of rounds of shares, as many as fill it: a round can keep
  // nothing, and the chunk before must stay within reach of a seek back.
  bool advance_in_shares(size_t most) {
    const auto append_kept = [&](const unsigned char* records, size_t bytes) {
      current_.bytes.insert(current_.bytes.end(), records, records + bytes);
    };
    while (current_.bytes.size() < most) {
      if (!rounds_->next_kept(sample_, append_kept)) {
        ended_ = true;
        break;
      }
    }
    return !current_.bytes.empty();
  }

  // Copies the kept ones of `run` records to `out`; the bytes copied. The
  // choices are made first, without a branch on each, then the records kept
  // one after the other are copied at once: which records are kept changes
  // about twice a history kept, too often for a branch to guess.
  size_t copy_kept(const unsigned char* records, size_t run, unsigned char* out) {
    if (keep_.size() < run) keep_.resize(run);
    unsigned char* keep = keep_.data();
    // A copy of the choice, whose state can stay in registers: the stores of
    // bytes could be to the member's.
    history_choice choice = choice_;
    for (size_t i = 0; i < run; ++i) keep[i] = choice.kept(records + i * length_) ? 1 : 0;
    choice_ = choice;
    size_t copied = 0;
    const unsigned char* end = keep + run;
    for (const unsigned char* at = keep; at < end;) {
      const void* kept = memchr(at, 1, static_cast<size_t>(end - at));
      if (kept == nullptr) break;
      const unsigned char* begin = static_cast<const unsigned char*>(kept);
      const void* dropped = memchr(begin, 0, static_cast<size_t>(end - begin));
      at = dropped != nullptr ? static_cast<const unsigned char*>(dropped) : end;
      const size_t bytes = static_cast<size_t>(at - begin) * length_;
      memcpy(out + copied, records + static_cast<size_t>(begin - keep) * length_, bytes);
      copied += bytes;
    }
    return copied;
  }

  FILE* data_;
  bool owns_data_ = false;
  size_t header_bytes_;
  size_t length_;
  int energy_at_;
  bool swapped_;
  long long records_;
  history_sample sample_;
  std::unique_ptr<marovex_io::block_reader> reader_;
  std::unique_ptr<share_rounds> rounds_;  // or null: the reader_ reads
  history_choice choice_;
  std::vector<unsigned char> keep_;  // the choices of a run of records, 1 kept
  bool ended_ = false;
  chunk previous_, current_;
  long long position_ = 0;
};

ssize_t filter_read(void* cookie, char* buffer, size_t size) {
  return static_cast<history_filter*>(cookie)->read(buffer, size);
}
int filter_seek(void* cookie, off64_t* offset, int whence) {
  return static_cast<history_filter*>(cookie)->seek(offset, whence);
}
int filter_close(void* cookie) {
  delete static_cast<history_filter*>(cookie);
  return 0;
}

}  // namespace

int sample_histories(phspheader& source, const history_sample& sample) {
  const bool egs = is_egs(source);
  FILE*& data = egs ? source.egs_file : source.iaea_file;
  const std::string name = source_name(source);
  if (source.source_status != 0 || source.particle == nullptr || data == nullptr) {
    report_error(marovex_messages::no_data_message, name);
    return -1;
  }
  if (sample.every < 1) {
    report_error(no_sample_message, name);
    return -1;
  }
  const phspparticle& p = *source.particle;
  const iaea_layout layout = iaea_layout_of(p);
  const size_t length = static_cast<size_t>(egs ? p.egs_record_length : layout.length);
  std::unique_ptr<history_filter> filter(
      new history_filter(data, egs ? length : 0, length, egs ? egs_energy_at : layout.energy_at,
                         p.swapped != 0, source.record_count(), sample));
  long long kept = -1;
  if (marovex_io::is_regular_file(data)) {
    const share_source records{
        {fileno(data), static_cast<long long>(egs ? length : 0), length, nullptr, nullptr},
        source.record_count(),
        egs ? egs_energy_at : layout.energy_at,
        p.swapped != 0};
    const int threads =
        source.pass_threads > 1 ? std::min(source.pass_threads, most_share_threads) : share_threads;
    std::unique_ptr<share_rounds> rounds(new share_rounds(records, threads));
    if (rounds->usable()) kept = count_kept_in_shares(*rounds, sample);
    if (kept >= 0) filter->read_in_shares(std::move(rounds));
  }
  if (kept < 0) {
    kept = filter->restart() ? filter->count_kept() : 0;
    if (filter->records_seen() < source.record_count()) {
      report_error("the records end early in", name);
      return -1;
    }
  }
  const cookie_io_functions_t functions = {filter_read, nullptr, filter_seek, filter_close};
  FILE* kept_histories = filter->restart() ? fopencookie(filter.get(), "rb", functions) : nullptr;
  if (kept_histories == nullptr) {
    report_error(no_stream_message, name);
    return -1;
  }
  setvbuf(kept_histories, nullptr, _IOFBF, history_filter::stream_buffer_bytes);
  filter->take_data();
  filter.release();
  data = kept_histories;
  if (egs) {
    source.total_particles = kept;
    source.incident_particles =
        static_cast<float>(static_cast<double>(source.incident_particles) / sample.every);
    source.particle->read_offset = static_cast<long long>(length);
  } else {
    source.particles = kept;
    const unsigned long long every = static_cast<unsigned long long>(sample.every);
    source.orig_histories =
        source.orig_histories / every + (source.orig_histories % every >= (every + 1) / 2 ? 1 : 0);
  }
  if (source.nread > kept) source.nread = kept;
  return 0;
}
