// SPDX-License-Identifier: MIT
#include "common/messages.h"
#include "phasespace/egs_output.h"
#include "phasespace/export.h"
#include "phasespace/pass.h"
#include "phasespace/record_format.h"

namespace marovex_export {

using marovex_messages::report_error;

namespace {

const char* const no_cuts_message = "no cuts set for the rewrite of";
const char* const left_out_warning =
    "WARNING: %lld accepted particle(s) of %s are neutrons, protons or of other types, which EGS "
    "files cannot carry; they are left out of %s\n";

// The incident particles of the records read: all of them when every record
// was read, else the share of the records read.
float incident_of_records_read(double incident, long long read, long long records) {
  if (read >= records || records <= 0) return static_cast<float>(incident);
  return static_cast<float>(incident * static_cast<double>(read) / static_cast<double>(records));
}

}  // namespace

int write_egs(phspheader& h, const std::string& file_name) {
  h.pass_status = -1;
  if (h.grid == nullptr) {
    report_error(no_cuts_message, file_name);
    return -1;
  }
  if (h.rewind_source() != 0) {
    report_error(marovex_messages::no_data_message, h.title.empty() ? h.base_name : h.title);
    return -1;
  }
  if (is_source_file(h, file_name)) {
    report_error(marovex_messages::own_file_message, file_name);
    return -1;
  }
  const bool egs = h.phsp_type == egs_format_text;
  // What the source says before the pass replaces its counts.
  const double incident = egs ? h.incident_particles : static_cast<double>(h.orig_histories);
  const long long records = egs ? h.total_particles : h.particles;
  const std::string source_name = egs ? h.title : h.base_name + iaea_header_suffix;
  marovex_egs::egs_output out;
  const bool mode2 = marovex_format::is_mode2_length(marovex_pass::rewrite_record_length(h));
  if (out.open(file_name, mode2) != 0) return -1;
  marovex_pass::run(h, 0, 1, &out.records());
  if (h.pass_status != 0) {
    out.abandon();
    report_error(marovex_messages::not_written_message, file_name);
    return -1;
  }
  if (h.last_pass.left_out > 0) {
    fprintf(stderr, left_out_warning, h.last_pass.left_out, source_name.c_str(), file_name.c_str());
  }
  out.header.incident = incident_of_records_read(incident, h.nread, records);
  h.pass_status = out.finish();
  h.incident_particles = out.header.incident;
  return h.pass_status;
}

}  // namespace marovex_export
