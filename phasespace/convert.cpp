// SPDX-License-Identifier: MIT
#include "marovex/convert.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/block_io.h"
#include "common/file_pair.h"
#include "common/messages.h"
#include "iaea/header_counters.h"
#include "marovex/egsclass.h"
#include "marovex/iaeaHeader.h"
#include "marovex/iaeaRecord.h"
#include "phasespace/conversion.h"
#include "phasespace/egs_output.h"
#include "phasespace/held_values.h"
#include "phasespace/iaea_keywords.h"
#include "phasespace/record_codec.h"

namespace {

const char* const title_format = "IAEA phase space converted from EGS file %s";

// IAEA type codes of the three EGS particles.
const int16_t photon_code = 1;
const int16_t electron_code = 2;
const int16_t positron_code = 3;

// Messages on standard error, "ERROR: " and the text, then the file named.
const char* const not_egs_message = "only an EGS phase space converts to IAEA, not";
const char* const no_data_message = "no EGS phase space data open to convert in";
const char* const not_iaea_message = "only an IAEA phase space converts to EGS, not";
const char* const no_iaea_data_message = "no IAEA phase space data open to convert in";
const char* const data_end_message =
    "ERROR: the data of %s end after %lld of the %lld records counted; %s is not written\n";
const char* const left_out_warning =
    "WARNING: %lld particle(s) of %s are neutrons, protons or of other types, which EGS files "
    "cannot carry; they are left out of %s\n";
const char* const below_rest_energy_message =
    "WARNING: %s holds %lld charged particle(s) whose total energy lies below the electron "
    "rest energy; their kinetic energy is written as 0\n";

using marovex_messages::not_written_message;
using marovex_messages::own_file_message;
using marovex_messages::report_error;

// The records whose debug lines a conversion prints, as the reader does.
const long long shown_records = 5;

bool has_zlast(const phspparticle& p) {
  return marovex_format::is_mode2_length(p.egs_record_length);
}

// x, y, u, v and the weight stored, z constant, the LATCH as an extra long and,
// for MODE2, ZLAST as an extra float.
void describe_record(iaea_record_type& record, const phspparticle& p, float z) {
  record.ix = record.iy = record.iu = record.iv = record.iw = record.iweight = 1;
  record.iz = 0;
  record.z = z;
  record.n_extra_float = has_zlast(p) ? 1 : 0;
  record.n_extra_long = 1;
}

// RECORD_CONTENTS says what the extra values are: the LATCH, and ZLAST.
void describe_extras(iaea_header_type& header, const iaea_record_type& record) {
  header.extra_long_types[0] = marovex_format::iaea_extra_latch;
  if (record.n_extra_float > 0) header.extra_float_types[0] = marovex_format::iaea_extra_zlast;
}

// The IAEA record of one EGS particle. Returns false when a charged
// particle's total energy lies below the rest energy (its kinetic energy is
// then 0).
bool fill_record(iaea_record_type& record, const phspparticle& p) {
  bool charged = p.charge != 0;
  record.particle = !charged ? photon_code : (p.charge < 0 ? electron_code : positron_code);
  record.energy = p.kinetic_energy;
  record.new_history = p.new_history ? 1 : 0;
  record.x = p.x;
  record.y = p.y;
  record.u = p.u;
  record.v = p.v;
  record.w = p.w;  // write_particle puts w's sign into the type
  record.weight = p.weight;
  if (record.n_extra_float > 0) record.extra_float[0] = p.zlast;
  record.extra_long[0] =
      static_cast<int32_t>(marovex_codec::stored_latch(p.latch, p.charge, p.npass));
  return !(charged && p.energy < electron_rest_energy);
}

// The EGS header's float count of incident particles; a finite one past the
// 64-bit range (which llround cannot convert) is held at its largest value.
long long histories_of(const phspheader& source) {
  float n = source.incident_particles;
  if (!std::isfinite(n) || !(n > 0)) return 0;
  return n < 0x1p63f ? std::llround(n) : LLONG_MAX;
}

// The layout of the records `r` describes (a variable stored where its flag
// is above 0, as the record routines store it).
marovex_format::iaea_layout layout_of(const iaea_record_type& r) {
  const bool stored[marovex_format::iaea_variables] = {r.ix > 0, r.iy > 0, r.iz > 0,
                                                       r.iu > 0, r.iv > 0, r.iweight > 0};
  return marovex_format::make_iaea_layout(stored, r.n_extra_float, r.n_extra_long);
}

// How EGS records are converted: the same for every record.
struct egs_rules {
  marovex_rules::frame_move move;
  marovex_rules::selection_test select;
  marovex_format::iaea_layout layout;  // of the records written
  float z;                             // the records' constant
};

// A record whose lines (those the reader prints for it) wait for the end
// of a conversion beside a pass, which prints them after the pass's output.
struct held_record {
  long long number;
  unsigned char bytes[egs_mode2_record_bytes];
};

// What converting EGS records carries from one record to the next.
struct egs_conversion {
  phspheader& source;
  phspparticle& particle;  // the conversion's own
  egs_rules rules;
  iaea_record_type& record;  // the one-record path's
  iaea_header_type& header;
  std::vector<held_record>* held;  // where lines wait; null: printed as read
  long long below_rest_energy = 0;
};

// Whether EGS record `number` makes the reader print: the debug lines of
// the first records, the message of a record that is not a particle.
bool prints_lines(const unsigned char* bytes, long long number, bool mode2) {
  if (number <= shown_records) return true;
  marovex_rules::egs_stored<1> s;
  marovex_codec::load_egs(bytes, mode2, s);
  return marovex_rules::egs_readable<1>(s)[0] == 0;
}

// EGS record `number` (machine order) as the record routines convert it:
// decoded into the source's particle (the debug lines of records 1 to 5, the
// message of a record that is not a particle), moved, selected, counted and
// encoded at `out`. Returns the bytes written there (0 for a record left out).
size_t convert_one(egs_conversion& c, const unsigned char* bytes, long long number,
                   unsigned char* out) {
  phspparticle& p = c.particle;
  p.record = number;
  bool shown = true;
  if (c.held != nullptr && prints_lines(bytes, number, has_zlast(p))) {
    held_record r{number, {}};
    memcpy(r.bytes, bytes, static_cast<size_t>(p.egs_record_length));
    c.held->push_back(r);
    shown = false;
  }
  const phsp_read_result result = marovex_codec::decode_egs(p, bytes, number, shown, shown);
  p.read_offset += p.egs_record_length;
  if (result == phsp_read_skipped) return 0;
  if (c.rules.move.active) move_particle(c.rules.move, p);
  if (!marovex_codec::selection_takes(c.source, c.rules.select, p)) return 0;
  if (!fill_record(c.record, p)) ++c.below_rest_energy;
  c.header.update_counters(&c.record);
  return static_cast<size_t>(c.record.encode_particle(out));
}

// What convert_one leaves in the particle that a later record may find
// there: the number and offset of the record, z as the moves leave it, and
// w, the charge and NPASS, which a record that is not a particle keeps.
struct particle_left {
  long long record, read_offset;
  float z, w, charge;
  int npass;
  int length;  // of an EGS record
  explicit particle_left(const phspparticle& p)
      : record(p.record),
        read_offset(p.read_offset),
        z(p.z),
        w(p.w),
        charge(p.charge),
        npass(p.npass),
        length(p.egs_record_length) {}
  void put(phspparticle& p) const {
    p.record = record, p.read_offset = read_offset;
    p.z = z, p.w = w, p.charge = charge, p.npass = npass;
  }
};

// The counters a run of records adds to, and what the particle is left with.
struct run_state {
  marovex_iaea_counters::record_counters counters;
  particle_left left;
  long long below_rest_energy = 0;
};

// The same as convert_one for a record whose values are all numbers,
// straight from its stored values by the same rules, without the debug
// lines. Returns the bytes written, or -1 (nothing done) for a record that
// is not a particle.
int convert_readable(const egs_rules& r, run_state& state, const unsigned char* bytes,
                     long long number, unsigned char* out) {
  using namespace marovex_rules;
  egs_stored<1> s;
  marovex_codec::load_egs(bytes, r.layout.extra_floats > 0, s);
  if (egs_readable<1>(s)[0] == 0) return -1;
  particle_left& left = state.left;
  left.record = number;
  left.read_offset += left.length;
  floats<1> x = s.x, y = s.y, u = s.u, v = s.v, w;
  direction<1>(u, v, egs_backward<1>(s), w);
  egs_latch_fields<1> latch;
  egs_decode_latch<1>(s.word, latch);
  const float charge = latch.charge[0];
  left.w = w[0];
  left.charge = charge;
  left.npass = latch.npass[0];
  if (r.move.active) {
    move_positions<1>(r.move, x, y);
    move_directions<1>(r.move, u, v);
    if (r.move.dz != 0) left.z = left.z + r.move.dz;
  }
  const int kind = charge == 0 ? photon_code : charge < 0 ? electron_code : positron_code;
  const uint32_t word = marovex_codec::stored_latch(latch.latch[0], charge, latch.npass[0]);
  if (r.select.active && selected<1>(r.select, ints<1>{kind}, words<1>{word}, x, y)[0] == 0) {
    return 0;
  }
  if (charge != 0 && egs_energy<1>(s)[0] < electron_rest_energy) ++state.below_rest_energy;
  const float kinetic = egs_kinetic<1>(s)[0];
  const float weight = egs_weight<1>(s)[0];
  marovex_iaea_counters::count_record(state.counters, kind, kinetic, weight, x[0], y[0], r.z);
  const float zlast = s.zlast[0];
  const int32_t latch_long = static_cast<int32_t>(word);
  const marovex_codec::iaea_stored f = {static_cast<signed char>(w[0] < 0.0f ? -kind : kind),
                                        egs_new_history<1>(s)[0] != 0 ? -kinetic : kinetic,
                                        x[0],
                                        y[0],
                                        r.z,
                                        u[0],
                                        v[0],
                                        weight,
                                        &zlast,
                                        &latch_long};
  marovex_codec::store_iaea(out, f, r.layout);
  return r.layout.length;
}

// Records converted side by side, as lanes of the same rules.
constexpr int group_records = 4;

// The same as convert_readable for `group_records` consecutive records, the
// first numbered `number`: their values decoded, moved and selected side
// by side, then each counted and stored in record order. Returns the bytes
// written, or -1 (nothing done) when one of them is not a particle.
int convert_group(const egs_rules& r, run_state& state, const unsigned char* bytes, size_t length,
                  long long number, unsigned char* out) {
  using namespace marovex_rules;
  constexpr int G = group_records;
  const bool mode2 = r.layout.extra_floats > 0;
  static_assert(G == 4, "four records gathered at a time");
  using namespace marovex_format;
  egs_stored<G> s;
  floats<G> front[4], back[4];
  marovex_codec::load_four(bytes, length, egs_latch_at, front);  // LATCH, E, x, y
  marovex_codec::load_four(bytes, length, egs_y_at, back);       // y, u, v, WT
  s.word = (words<G>)front[0];
  s.energy = front[1];
  s.x = front[2];
  s.y = front[3];
  s.u = back[1];
  s.v = back[2];
  s.weight = back[3];
  if (mode2) {
    for (int k = 0; k < G; ++k)
      s.zlast[k] = marovex_io::load_f32(bytes + k * length + egs_zlast_at);
  } else {
    s.zlast = all<G>(0.0f);
  }
  if (lane_bits<G>(egs_readable<G>(s)) != (1u << G) - 1) return -1;
  floats<G> x = s.x, y = s.y, u = s.u, v = s.v, w;
  direction<G>(u, v, egs_backward<G>(s), w);
  egs_latch_fields<G> latch;
  egs_decode_latch<G>(s.word, latch);
  if (r.move.active) {
    move_positions<G>(r.move, x, y);
    move_directions<G>(r.move, u, v);
  }
  const ints<G> kind = egs_kind<G>(s);
  words<G> word;
  for (int k = 0; k < G; ++k) {
    word[k] = marovex_codec::stored_latch(latch.latch[k], latch.charge[k], latch.npass[k]);
  }
  const unsigned taken =
      r.select.active ? lane_bits<G>(selected<G>(r.select, kind, word, x, y)) : (1u << G) - 1;
  const ints<G> below = ~egs_photon<G>(s) & (egs_energy<G>(s) < electron_rest_energy);
  const floats<G> kinetic = egs_kinetic<G>(s);
  const floats<G> weight = egs_weight<G>(s);
  const ints<G> new_history = egs_new_history<G>(s);
  particle_left& left = state.left;
  int used = 0;
  left.record = number + G - 1;
  left.read_offset += G * static_cast<long long>(left.length);
  if (r.move.active && r.move.dz != 0) {
    for (int k = 0; k < G; ++k) left.z = left.z + r.move.dz;  // as the moves add it, one by one
  }
  for (int k = 0; k < G; ++k) {
    if (((taken >> k) & 1u) == 0) continue;
    if (below[k] != 0) ++state.below_rest_energy;
    marovex_iaea_counters::count_record(state.counters, kind[k], kinetic[k], weight[k], x[k], y[k],
                                        r.z);
    const float zlast = s.zlast[k];
    const int32_t latch_long = static_cast<int32_t>(word[k]);
    const marovex_codec::iaea_stored f = {
        static_cast<signed char>(w[k] < 0.0f ? -kind[k] : kind[k]),
        new_history[k] != 0 ? -kinetic[k] : kinetic[k],
        x[k],
        y[k],
        r.z,
        u[k],
        v[k],
        weight[k],
        &zlast,
        &latch_long};
    marovex_codec::store_iaea(out + used, f, r.layout);
    used += r.layout.length;
  }
  left.w = w[G - 1];
  left.charge = latch.charge[G - 1];
  left.npass = latch.npass[G - 1];
  return used;
}

// Converts `run` records of `length` bytes at `from` to IAEA records at
// `to`, the first numbered `number` + 1; the first five (with their debug
// lines), those that are not particles and the last of `total` (which
// leaves the particle as the records' reader leaves it) one record at a
// time. Returns the bytes written.
size_t convert_run(egs_conversion& c, const unsigned char* from, size_t run, size_t length,
                   long long& number, long long total, unsigned char* to) {
  const egs_rules r = c.rules;  // held beside the code while the bytes are stored
  phspparticle& p = c.particle;
  run_state state{{}, particle_left(p)};
  marovex_iaea_counters::copy_counters(state.counters, c.header);
  size_t used = 0;
  for (size_t i = 0; i < run; ++i) {
    const unsigned char* bytes = from + i * length;
    if (i + group_records <= run && number >= shown_records && number + group_records < total) {
      const int n = convert_group(r, state, bytes, length, number + 1, to + used);
      if (n >= 0) {
        used += static_cast<size_t>(n);
        number += group_records;
        i += group_records - 1;
        continue;
      }
    }
    ++number;
    const int n = number > shown_records && number < total
                      ? convert_readable(r, state, bytes, number, to + used)
                      : -1;
    if (n >= 0) {
      used += static_cast<size_t>(n);
      continue;
    }
    state.left.put(p);
    marovex_iaea_counters::copy_counters(c.header, state.counters);
    used += convert_one(c, bytes, number, to + used);
    state.left = particle_left(p);
    marovex_iaea_counters::copy_counters(state.counters, c.header);
  }
  state.left.put(p);
  marovex_iaea_counters::copy_counters(c.header, state.counters);
  c.below_rest_energy += state.below_rest_energy;
  return used;
}

// What converting IAEA records carries from one record to the next.
struct iaea_conversion {
  marovex_rules::frame_move move;
  marovex_rules::selection_test select;
  marovex_format::iaea_layout layout;  // of the records read, x, y, u and v stored
  marovex_codec::iaea_egs_extras extras;
  float weight;  // where the records do not store it
  bool mode2;    // of the records written
};

enum record_fate { record_written, record_refused, record_left_out };

// The EGS record of an IAEA record (machine order) that stores x, y, u and
// v, by the rules decode_iaea, move_particle, selection_takes and
// egs_values_of_iaea apply to the particle one record at a time: written
// at `out`, refused by the selection, or left out (a particle EGS cannot
// carry).
record_fate convert_iaea_record(const iaea_conversion& c, const unsigned char* bytes,
                                unsigned char* out) {
  using namespace marovex_rules;
  using marovex_io::load_f32;
  const marovex_format::iaea_layout& l = c.layout;
  const int type = static_cast<signed char>(bytes[0]);
  const floats<1> stored_e = {load_f32(bytes + l.energy_at)};
  floats<1> x = {load_f32(bytes + l.x_at)}, y = {load_f32(bytes + l.y_at)};
  floats<1> u = {load_f32(bytes + l.u_at)}, v = {load_f32(bytes + l.v_at)}, w;
  direction<1>(u, v, iaea_backward<1>(ints<1>{type}), w);
  if (c.move.active) {
    move_positions<1>(c.move, x, y);
    move_directions<1>(c.move, u, v);
  }
  const bool has_latch = c.extras.latch >= 0 && c.extras.latch < l.extra_longs;
  const uint32_t latch =
      has_latch ? marovex_io::load_u32(bytes + l.extra_longs_at + 4 * c.extras.latch) : 0u;
  if (c.select.active) {
    const int kind = type < 0 ? -type : type;
    if (selected<1>(c.select, ints<1>{kind}, words<1>{latch}, x, y)[0] == 0) return record_refused;
  }
  const bool has_zlast = c.extras.zlast >= 0 && c.extras.zlast < l.extra_floats;
  const float zlast = has_zlast ? load_f32(bytes + l.extra_floats_at + 4 * c.extras.zlast) : 0.0f;
  const float weight = l.weight_at >= 0 ? load_f32(bytes + l.weight_at) : c.weight;
  marovex_codec::egs_values f;
  if (!marovex_codec::egs_values_of_iaea(
          type, iaea_energy<1>(stored_e)[0], iaea_new_history<1>(stored_e)[0] != 0 ? 1 : 0, x[0],
          y[0], u[0], v[0], w[0], weight, has_latch ? &latch : nullptr, zlast, f)) {
    return record_left_out;
  }
  marovex_codec::store_egs(out, f, c.mode2);
  return record_written;
}

// At most so many records' lines wait (and one block's more).
const size_t most_held = 4096;

const char* const not_started_message = "ERROR: a conversion beside a pass was not started\n";

}  // namespace

namespace marovex_convert {

namespace {

// The particle with what the records of `h` do not store as its header
// says, not as an earlier pass's transform left it in the particle.
phspparticle unstored_of(const phspheader& h) {
  phspparticle p = *h.particle;
  marovex_pass::source_held_values(h).restore(p);
  return p;
}

}  // namespace

struct egs_to_iaea {
  phspheader& source;
  std::string data_name, header_name;
  replacing_pair out;
  phspparticle particle;
  iaea_record_type record{};
  std::unique_ptr<iaea_header_type> header;
  std::unique_ptr<marovex_io::block_writer> records;
  std::unique_ptr<egs_conversion> c;
  std::vector<held_record> held;
  size_t length = 0, written_length = 0, most = 0;
  long long total = 0, number = 0;  // records, and those converted
  bool beside = false;              // the source's particle stays the pass's
  egs_to_iaea(phspheader& s, const std::string& base)
      : source(s),
        data_name(base + iaea_data_suffix),
        header_name(base + iaea_header_suffix),
        particle(*s.particle) {}
};

struct iaea_to_egs {
  phspheader& source;
  std::string output_name, source_name;
  marovex_egs::egs_output out;
  phspparticle particle;
  const phspparticle held;  // what the records do not store, before any move
  marovex_format::iaea_layout layout;
  iaea_conversion rules;
  bool by_blocks = false;
  size_t length = 0, written_length = 0, most = 0;
  std::vector<unsigned char> last;  // the last record converted
  bool any = false;
  long long total = 0, number = 0, left_out = 0;
  long long data_start = 0;
  bool beside = false;  // the source's particle stays the pass's
  iaea_to_egs(phspheader& s, const std::string& name)
      : source(s),
        output_name(name),
        source_name(s.base_name + iaea_header_suffix),
        particle(*s.particle),
        held(unstored_of(s)) {}
};

pending_conversion::pending_conversion() = default;
pending_conversion::~pending_conversion() = default;

int start_egs_to_iaea(pending_conversion& pc, phspheader& source, const std::string& output_base,
                      float z, bool beside) {
  const std::string data_name = output_base + iaea_data_suffix;
  const std::string header_name = output_base + iaea_header_suffix;
  if (source.phsp_type != egs_format_text) {
    report_error(not_egs_message, source.base_name + iaea_header_suffix);
    return -1;
  }
  if (source.source_status != 0 || source.particle == nullptr || source.rewind_source() != 0) {
    report_error(no_data_message, source.title.empty() ? source.base_name : source.title);
    return -1;
  }
  for (const std::string& name : {data_name, header_name}) {
    if (is_source_file(source, name)) {
      report_error(own_file_message, name);
      return -1;
    }
  }
  std::unique_ptr<egs_to_iaea> e(new egs_to_iaea(source, output_base));
  if (pair_open(e->out, data_name, header_name) != 0) return -1;
  const marovex_rules::frame_move move = marovex_rules::frame_move_of(source.transform);
  const marovex_rules::selection_test select = marovex_rules::selection_test_of(source.selection);
  e->record.phsp_file = e->out.data.stream;
  describe_record(e->record, e->particle, move.dz != 0 ? z + move.dz : z);
  e->header.reset(new iaea_header_type());
  e->header->initialize_counters();
  if (e->header->set_record_contents(&e->record) != 0) return -1;
  describe_extras(*e->header, e->record);
  e->length = static_cast<size_t>(e->particle.egs_record_length);
  e->records.reset(new marovex_io::block_writer(e->out.data.stream, 0));
  e->c.reset(new egs_conversion{source,
                                e->particle,
                                {move, select, layout_of(e->record), e->record.z},
                                e->record,
                                *e->header,
                                beside ? &e->held : nullptr});
  e->written_length = static_cast<size_t>(e->c->rules.layout.length);
  e->most = marovex_io::block_bytes / std::max(e->length, e->written_length);
  e->total = source.total_particles;
  e->beside = beside;
  pc.iaea.reset();
  pc.egs = std::move(e);
  pc.output = data_name;
  pc.source = &source;
  pc.feeding = beside;
  return 0;
}

int start_iaea_to_egs(pending_conversion& pc, phspheader& source, const std::string& output_name,
                      bool beside) {
  const std::string source_name = source.base_name + iaea_header_suffix;
  if (source.phsp_type != iaea_format_text) {
    report_error(not_iaea_message, source.title);
    return -1;
  }
  if (source.source_status != 0 || source.particle == nullptr || source.rewind_source() != 0) {
    report_error(no_iaea_data_message, source_name);
    return -1;
  }
  if (is_source_file(source, output_name)) {
    report_error(own_file_message, output_name);
    return -1;
  }
  const marovex_codec::iaea_egs_extras extras = marovex_codec::egs_extras_of(source);
  std::unique_ptr<iaea_to_egs> e(new iaea_to_egs(source, output_name));
  if (e->out.open(output_name, extras.zlast >= 0) != 0) return -1;
  e->layout = marovex_format::iaea_layout_of(e->particle);
  e->rules = {marovex_rules::frame_move_of(source.transform),
              marovex_rules::selection_test_of(source.selection),
              e->layout,
              extras,
              e->held.weight,
              e->out.header.mode2};
  const marovex_format::iaea_layout& l = e->layout;
  // Records that store x, y, u and v leave nothing of one record in the
  // particle for the next: they are converted straight from their bytes, a
  // block at a time, and the last one is decoded again at the end, so that
  // the particle holds it as the records' reader leaves it.
  e->by_blocks = l.x_at >= 0 && l.y_at >= 0 && l.u_at >= 0 && l.v_at >= 0;
  e->length = static_cast<size_t>(l.length);
  e->written_length = e->out.record_length();
  e->most = marovex_io::block_bytes / std::max(e->length, e->written_length);
  e->last.resize(e->length);
  e->total = source.particles;
  e->data_start = ftello(source.iaea_file);
  e->beside = beside;
  pc.egs.reset();
  pc.iaea = std::move(e);
  pc.output = output_name;
  pc.source = &source;
  pc.feeding = beside;
  return 0;
}

namespace {

void convert_egs_records(egs_to_iaea& e, const unsigned char* from, size_t count) {
  while (count > 0) {
    const size_t run = std::min(count, e.most);
    unsigned char* to = e.records->reserve(run * e.written_length);
    e.records->commit(convert_run(*e.c, from, run, e.length, e.number, e.total, to));
    from += run * e.length;
    count -= run;
  }
}

// The particle moved from what the records do not store to the record's values.
void decode_moved(iaea_to_egs& e, const unsigned char* bytes) {
  phspparticle& p = e.particle;
  const marovex_rules::frame_move& move = e.rules.move;
  if (move.active) p.x = e.held.x, p.y = e.held.y, p.z = e.held.z, p.u = e.held.u, p.v = e.held.v;
  marovex_codec::decode_iaea(p, bytes, e.layout);
  if (move.active) move_particle(move, p);
}

void convert_iaea_records(iaea_to_egs& e, const unsigned char* from, size_t count) {
  e.number += static_cast<long long>(count);
  if (count == 0) return;
  if (!e.by_blocks) {
    for (size_t i = 0; i < count; ++i) {
      decode_moved(e, from + i * e.length);
      if (!marovex_codec::selection_takes(e.source, e.rules.select, e.particle)) continue;
      marovex_codec::egs_values f;
      if (!marovex_codec::egs_values_of_iaea(e.particle, e.rules.extras, f)) {
        ++e.left_out;
        continue;
      }
      marovex_codec::store_egs(e.out.records().append(e.written_length), f, e.rules.mode2);
    }
    return;
  }
  const unsigned char* const end = from + count * e.length;
  while (from < end) {
    const size_t run = std::min(static_cast<size_t>(end - from) / e.length, e.most);
    unsigned char* to = e.out.records().reserve(run * e.written_length);
    size_t used = 0;
    for (size_t i = 0; i < run; ++i) {
      const record_fate fate = convert_iaea_record(e.rules, from + i * e.length, to + used);
      used += fate == record_written ? e.written_length : 0;
      e.left_out += fate == record_left_out ? 1 : 0;
    }
    e.out.records().commit(used);
    from += run * e.length;
  }
  memcpy(e.last.data(), end - e.length, e.length);
  e.any = true;
}

// Reads the records from the data file, a block at a time, into `convert`.
template <typename Conversion>
void read_into(Conversion& e, marovex_io::block_reader& reader,
               void (*convert)(Conversion&, const unsigned char*, size_t)) {
  for (;;) {
    size_t run = std::min(reader.buffered(), e.most);
    const unsigned char* from = run > 0 ? reader.take(run) : reader.next();
    if (from == nullptr) break;
    if (run == 0) run = 1;
    convert(e, from, run);
  }
}

// The lines held back, printed as the records' reader prints them.
void print_held(egs_to_iaea& e) {
  for (const held_record& r : e.held) {
    phspparticle shown = e.particle;
    marovex_codec::decode_egs(shown, r.bytes, r.number);
  }
  e.held.clear();
  e.c->held = nullptr;  // the rest print as they are read
}

int finish_egs(egs_to_iaea& e) {
  print_held(e);
  phspheader& source = e.source;
  if (e.number < e.total) {
    if (source.egs_file == nullptr ||
        fseeko(source.egs_file, e.particle.read_offset, SEEK_SET) != 0) {
      report_error(no_data_message, source.title);
      return -1;
    }
    marovex_io::block_reader reader(
        source.egs_file, e.length, e.total - e.number,
        e.particle.swapped != 0 ? marovex_codec::swap_egs_block : nullptr, &e.length);
    read_into(e, reader, convert_egs_records);
  }
  if (!e.beside) *source.particle = e.particle;
  if (e.number < e.total) {
    marovex_messages::report_data_end(source.title, e.number, e.total);
    return -1;
  }
  const long long below_rest_energy = e.c->below_rest_energy;
  if (!e.records->flush()) {
    report_error(not_written_message, e.data_name);
    return -1;
  }
  if (below_rest_energy > 0) {
    fprintf(stderr, below_rest_energy_message, source.title.c_str(), below_rest_energy);
  }
  iaea_header_type& header = *e.header;
  header.file_type = 0;
  header.orig_histories = histories_of(source);
  snprintf(header.title, iaea_text_capacity, title_format, source.title.c_str());
  header.header_file = e.out.header.stream;
  header.write_header();
  header.header_file = nullptr;
  if (fflush(e.out.data.stream) != 0 || ferror(e.out.data.stream) != 0) {
    report_error(not_written_message, e.data_name);
    return -1;
  }
  return pair_commit(e.out);
}

int finish_iaea(iaea_to_egs& e) {
  phspheader& source = e.source;
  if (e.number < e.total) {
    FILE* data = source.iaea_file;
    const long long at = e.data_start + e.number * static_cast<long long>(e.length);
    if (data == nullptr || fseeko(data, at, SEEK_SET) != 0) {
      report_error(no_iaea_data_message, e.source_name);
      return -1;
    }
    marovex_io::block_reader reader(
        data, e.length, e.total - e.number,
        e.particle.swapped != 0 ? marovex_codec::swap_iaea_block : nullptr, &e.layout);
    read_into(e, reader, convert_iaea_records);
  }
  if (e.by_blocks && e.any) decode_moved(e, e.last.data());
  if (!e.beside) *source.particle = e.particle;
  if (e.number < e.total) {
    fprintf(stderr, data_end_message, e.source_name.c_str(), e.number, e.total,
            e.output_name.c_str());
    return -1;
  }
  if (e.left_out > 0) {
    fprintf(stderr, left_out_warning, e.left_out, e.source_name.c_str(), e.output_name.c_str());
  }
  e.out.header.incident = static_cast<float>(source.orig_histories);
  return e.out.finish();
}

}  // namespace

void convert_records(pending_conversion& c, const unsigned char* records, size_t count) {
  if (!c.feeding) return;
  if (c.egs) {
    convert_egs_records(*c.egs, records, count);
    if (c.egs->held.size() >= most_held) c.feeding = false;
  } else if (c.iaea) {
    convert_iaea_records(*c.iaea, records, count);
  }
}

int finish_conversion(pending_conversion& c) {
  c.feeding = false;
  int status = -1;
  if (c.egs) status = finish_egs(*c.egs);
  if (c.iaea) status = finish_iaea(*c.iaea);
  abandon_conversion(c);  // what is not in place by now is not written
  return status;
}

void abandon_conversion(pending_conversion& c) {
  c.egs.reset();
  c.iaea.reset();
  c.feeding = false;
}

}  // namespace marovex_convert

int convert_egs_to_iaea(phspheader& source, const std::string& output_base, float z) {
  marovex_convert::pending_conversion c;
  if (marovex_convert::start_egs_to_iaea(c, source, output_base, z, false) != 0) return -1;
  return marovex_convert::finish_conversion(c);
}

int convert_iaea_to_egs(phspheader& source, const std::string& output_name) {
  marovex_convert::pending_conversion c;
  if (marovex_convert::start_iaea_to_egs(c, source, output_name, false) != 0) return -1;
  return marovex_convert::finish_conversion(c);
}

pass_conversion::pass_conversion() : state(new marovex_convert::pending_conversion()) {}

pass_conversion::~pass_conversion() {
  phspheader* source = state->source;
  if (source != nullptr && source->conversion_beside == this) source->conversion_beside = nullptr;
}

namespace {

// Drops what an earlier start left, so that the object starts anew.
void reset_beside(pass_conversion& self, const std::string& output) {
  marovex_convert::pending_conversion& c = *self.state;
  marovex_convert::abandon_conversion(c);
  if (c.source != nullptr && c.source->conversion_beside == &self)
    c.source->conversion_beside = nullptr;
  c.source = nullptr;
  c.passed = false;
  c.output = output;
}

}  // namespace

int pass_conversion::start_egs_to_iaea(phspheader& source, const std::string& output_base,
                                       float z) {
  reset_beside(*this, output_base + iaea_data_suffix);
  if (marovex_convert::start_egs_to_iaea(*state, source, output_base, z, true) != 0) return -1;
  source.conversion_beside = this;
  return 0;
}

int pass_conversion::start_iaea_to_egs(phspheader& source, const std::string& output_name) {
  reset_beside(*this, output_name);
  if (marovex_convert::start_iaea_to_egs(*state, source, output_name, true) != 0) return -1;
  source.conversion_beside = this;
  return 0;
}

int pass_conversion::finish() {
  marovex_convert::pending_conversion& c = *state;
  phspheader* const source = c.source;
  if (source == nullptr) {
    if (c.output.empty()) {
      fputs(not_started_message, stderr);
    } else {
      report_error(not_written_message, c.output);
    }
    return -1;
  }
  c.source = nullptr;
  if (source->conversion_beside == this) source->conversion_beside = nullptr;
  if (!c.passed) {
    marovex_convert::abandon_conversion(c);
    report_error(not_written_message, c.output);
    return -1;
  }
  c.passed = false;
  return marovex_convert::finish_conversion(c);
}
