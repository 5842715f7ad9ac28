#include "marovex/convert.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>

#include "common/file_replace.h"
#include "common/messages.h"
#include "marovex/egsclass.h"
#include "marovex/iaeaHeader.h"
#include "marovex/iaeaRecord.h"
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

// The IAEA record of one EGS particle. Returns false when a charged
// particle's total energy lies below the rest energy (its kinetic energy is
// then 0).
bool fill_record(iaea_record_type& record, const phspparticle& p) {
  bool charged = p.charge != 0;
  record.particle = !charged ? photon_code : (p.charge < 0 ? electron_code : positron_code);
  float kinetic = charged ? p.energy - electron_rest_energy : p.energy;
  bool physical = !(kinetic < 0.0f);
  record.energy = physical ? kinetic : 0.0f;
  record.new_history = p.new_history ? 1 : 0;
  record.x = p.x;
  record.y = p.y;
  record.u = p.u;
  record.v = p.v;
  record.w = p.weight < 0.0f ? -p.w : p.w;  // write_particle puts w's sign into the type
  record.weight = std::fabs(p.weight);
  if (record.n_extra_float > 0) record.extra_float[0] = p.zlast;
  record.extra_long[0] =
      static_cast<int32_t>(marovex_codec::stored_latch(p.latch, p.charge, p.npass));
  return physical;
}

// The EGS header's float count of incident particles; a finite one past the
// 64-bit range (which llround cannot convert) is held at its largest value.
long long histories_of(const phspheader& source) {
  float n = source.incident_particles;
  if (!std::isfinite(n) || !(n > 0)) return 0;
  return n < 0x1p63f ? std::llround(n) : LLONG_MAX;
}

// Both temporary outputs, removed unless committed.
struct outputs {
  replacing_file data;
  replacing_file header;
  ~outputs() {
    replace_abandon(data);
    replace_abandon(header);
  }
};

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
  outputs out;
  if (replace_open(out.data, data_name) != 0 || replace_open(out.header, header_name) != 0) {
    return -1;
  }

  phspparticle& p = *source.particle;
  iaea_record_type record{};
  record.phsp_file = out.data.stream;
  describe_record(record, p, z);
  std::unique_ptr<iaea_header_type> header(new iaea_header_type());
  header->initialize_counters();
  if (header->set_record_contents(&record) != 0) return -1;

  long long below_rest_energy = 0;
  for (long long number = 1; number <= source.total_particles; ++number) {
    phsp_read_result result = p.read_phspparticle(source.egs_file, number, egs_format_text);
    if (result == phsp_read_ended) break;
    if (result == phsp_read_skipped) continue;
    if (!fill_record(record, p)) ++below_rest_energy;
    header->update_counters(&record);
    if (record.write_particle() != 0) {
      report_error(not_written_message, data_name);
      return -1;
    }
  }
  if (below_rest_energy > 0) {
    fprintf(stderr, below_rest_energy_message, source.title.c_str(), below_rest_energy);
  }

  header->file_type = 0;
  header->orig_histories = histories_of(source);
  snprintf(header->title, IAEA_TEXT_CAPACITY, title_format, source.title.c_str());
  header->header_file = out.header.stream;
  header->write_header();
  header->header_file = nullptr;
  // Both are complete before either replaces an earlier output: the data are
  // flushed first and the header, which can still fail, renamed before them,
  // so that a failure leaves the earlier pair as it was. replace_commit names
  // the file it could not write.
  if (fflush(out.data.stream) != 0 || ferror(out.data.stream) != 0) {
    report_error(not_written_message, data_name);
    return -1;
  }
  if (replace_commit(out.header) != 0 || replace_commit(out.data) != 0) return -1;
  return 0;
}
