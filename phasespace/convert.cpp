// SPDX-License-Identifier: MIT
#include "marovex/convert.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>

#include "common/block_io.h"
#include "common/file_pair.h"
#include "common/messages.h"
#include "marovex/egsclass.h"
#include "marovex/iaeaHeader.h"
#include "marovex/iaeaRecord.h"
#include "phasespace/egs_output.h"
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

}  // namespace

int convert_egs_to_iaea(phspheader& source, const std::string& output_base, float z) {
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
  replacing_pair out;  // abandoned on every early return
  if (pair_open(out, data_name, header_name) != 0) return -1;

  phspparticle& p = *source.particle;
  const marovex_rules::frame_move move = marovex_rules::frame_move_of(source.transform);
  const marovex_rules::selection_test select = marovex_rules::selection_test_of(source.selection);
  iaea_record_type record{};
  record.phsp_file = out.data.stream;
  describe_record(record, p, move.dz != 0 ? z + move.dz : z);
  std::unique_ptr<iaea_header_type> header(new iaea_header_type());
  header->initialize_counters();
  if (header->set_record_contents(&record) != 0) return -1;
  describe_extras(*header, record);

  // Records read and written in blocks, each as the record routines read
  // and write it.
  const size_t length = static_cast<size_t>(p.egs_record_length);
  if (fseeko(source.egs_file, p.read_offset, SEEK_SET) != 0) {
    report_error(no_data_message, source.title);
    return -1;
  }
  marovex_io::block_reader reader(source.egs_file, length, source.total_particles,
                                  p.swapped != 0 ? marovex_codec::swap_egs_block : nullptr,
                                  &length);
  marovex_io::block_writer records(out.data.stream, 0);
  long long below_rest_energy = 0;
  for (long long number = 1; number <= source.total_particles; ++number) {
    const unsigned char* bytes = reader.next();
    if (bytes == nullptr) {
      marovex_messages::report_data_end(source.title, number - 1, source.total_particles);
      return -1;
    }
    p.record = number;
    const phsp_read_result result = marovex_codec::decode_egs(p, bytes, number);
    p.read_offset += static_cast<long long>(length);
    if (result == phsp_read_skipped) continue;
    if (move.active) move_particle(move, p);
    if (!marovex_codec::selection_takes(source, select, p)) continue;
    if (!fill_record(record, p)) ++below_rest_energy;
    header->update_counters(&record);
    unsigned char* room = records.reserve(marovex_format::max_iaea_record_bytes);
    records.commit(static_cast<size_t>(record.encode_particle(room)));
  }
  if (!records.flush()) {
    report_error(not_written_message, data_name);
    return -1;
  }
  if (below_rest_energy > 0) {
    fprintf(stderr, below_rest_energy_message, source.title.c_str(), below_rest_energy);
  }

  header->file_type = 0;
  header->orig_histories = histories_of(source);
  snprintf(header->title, iaea_text_capacity, title_format, source.title.c_str());
  header->header_file = out.header.stream;
  header->write_header();
  header->header_file = nullptr;
  if (fflush(out.data.stream) != 0 || ferror(out.data.stream) != 0) {
    report_error(not_written_message, data_name);
    return -1;
  }
  return pair_commit(out);
}

int convert_iaea_to_egs(phspheader& source, const std::string& output_name) {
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
  marovex_egs::egs_output out;
  if (out.open(output_name, extras.zlast >= 0) != 0) return -1;
  phspparticle& p = *source.particle;
  const marovex_format::iaea_layout layout = marovex_format::iaea_layout_of(p);
  marovex_io::block_reader reader(
      source.iaea_file, static_cast<size_t>(layout.length), source.particles,
      p.swapped != 0 ? marovex_codec::swap_iaea_block : nullptr, &layout);
  const marovex_rules::frame_move move = marovex_rules::frame_move_of(source.transform);
  const marovex_rules::selection_test select = marovex_rules::selection_test_of(source.selection);
  const phspparticle held = p;  // what the records do not store, before any move
  long long left_out = 0;
  while (const unsigned char* bytes = reader.next()) {
    if (move.active) p.x = held.x, p.y = held.y, p.z = held.z, p.u = held.u, p.v = held.v;
    marovex_codec::decode_iaea(p, bytes, layout);
    if (move.active) move_particle(move, p);
    if (!marovex_codec::selection_takes(source, select, p)) continue;
    marovex_codec::egs_values f;
    if (!marovex_codec::egs_values_of_iaea(p, extras, f)) {
      ++left_out;
      continue;
    }
    marovex_codec::store_egs(out.records().append(out.record_length()), f, out.header.mode2);
  }
  if (reader.consumed() < source.particles) {
    fprintf(stderr, data_end_message, source_name.c_str(), reader.consumed(), source.particles,
            output_name.c_str());
    return -1;
  }
  if (left_out > 0) {
    fprintf(stderr, left_out_warning, left_out, source_name.c_str(), output_name.c_str());
  }
  out.header.incident = static_cast<float>(source.orig_histories);
  return out.finish();
}
