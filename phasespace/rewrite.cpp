// SPDX-License-Identifier: MIT
#include "common/messages.h"
#include "marovex/writers.h"
#include "phasespace/egs_output.h"
#include "phasespace/export.h"
#include "phasespace/pass.h"
#include "phasespace/record_format.h"

namespace marovex_export {

using marovex_messages::report_error;

namespace {

const char* const no_cuts_message = "no cuts set for the rewrite of";
const char* const not_started_message = "ERROR: a rewrite beside a pass was not started\n";
// The three conversions are filled by finish_rewrite in this order: the count left out, the
// source's name, the output's name. A reworded text must keep that order and those types.
const char* const left_out_warning =
    "WARNING: %lld accepted particle(s) of %s are neutrons, protons or of other types, which EGS "
    "files cannot carry; they are left out of %s\n";

// The incident particles of the records read: all of them when every record
// was read, else the share of the records read.
float incident_of_records_read(double incident, long long read, long long records) {
  // A source with zero or negative records also ends here, which keeps the division below from a
  // zero divisor.
  if (read >= records || records <= 0) return static_cast<float>(incident);
  // The share is worked out in double and rounded to float once, at the end: 2000000 incident with
  // 250 of 1000 records read gives 500000.
  return static_cast<float>(incident * static_cast<double>(read) / static_cast<double>(records));
}

// The checks before a rewrite of `h`, and its output opened; what the
// source says before the pass replaces its counts. 0, or -1 with a message.
int start_rewrite(phspheader& h, const std::string& file_name, pending_rewrite& r) {
  // The status stays -1 through every early return below and becomes 0 only once the output is
  // open.
  h.pass_status = -1;
  if (h.grid == nullptr) {
    report_error(no_cuts_message, file_name);
    return -1;
  }
  if (h.rewind_source() != 0) {
    report_error(marovex_messages::no_data_message, h.title.empty() ? h.base_name : h.title);
    return -1;
  }
  // This comes before r.out.open, so an output that names one of the source's own files is refused
  // while nothing has been opened for writing.
  if (is_source_file(h, file_name)) {
    report_error(marovex_messages::own_file_message, file_name);
    return -1;
  }
  // An EGS source and an IAEA source keep their incident and record counts in different fields;
  // the copies in `r` let finish_rewrite work without asking the format again.
  const bool egs = h.phsp_type == egs_format_text;
  r.file_name = file_name;
  r.incident = egs ? h.incident_particles : static_cast<double>(h.orig_histories);
  r.records = egs ? h.total_particles : h.particles;
  r.source_name = egs ? h.title : h.base_name + iaea_header_suffix;
  const bool mode2 = marovex_format::is_mode2_length(marovex_pass::rewrite_record_length(h));
  if (r.out.open(file_name, mode2) != 0) return -1;
  h.pass_status = 0;
  return 0;
}

// After the pass that wrote the records (its counts in h.last_pass): the
// header and the file in place. 0, or -1 with a message.
int finish_rewrite(phspheader& h, pending_rewrite& r) {
  if (h.pass_status != 0) {
    r.out.abandon();
    report_error(marovex_messages::not_written_message, r.file_name);
    h.pass_status = -1;
    return -1;
  }
  // Particles left out bring a warning only; the rewrite still goes on to be finished.
  if (h.last_pass.left_out > 0) {
    fprintf(stderr, left_out_warning, h.last_pass.left_out, r.source_name.c_str(),
            r.file_name.c_str());
  }
  // The incident count has to be in the header before r.out.finish(), whose result becomes the
  // status of the whole rewrite.
  r.out.header.incident = incident_of_records_read(r.incident, h.nread, r.records);
  h.pass_status = r.out.finish();
  h.incident_particles = r.out.header.incident;
  return h.pass_status;
}

}  // namespace

// The pass reports through h.pass_status and h.last_pass, not through a return value here;
// finish_rewrite reads both, so the three steps must keep this order.
int write_egs(phspheader& h, const std::string& file_name) {
  pending_rewrite r;
  if (start_rewrite(h, file_name, r) != 0) return -1;
  marovex_pass::run(h, 0, 1, &r.out.records());
  return finish_rewrite(h, r);
}

}  // namespace marovex_export

pass_rewrite::pass_rewrite() : state(new marovex_export::pending_rewrite()) {}

pass_rewrite::~pass_rewrite() {
  phspheader* source = state->source;
  // The link is cleared only while it still points to this object, since another rewrite may have
  // been started beside the same source.
  if (source != nullptr && source->rewrite_beside == this) source->rewrite_beside = nullptr;
}

int pass_rewrite::start(phspheader& source, const std::string& file_name) {
  marovex_export::pending_rewrite& r = *state;
  // A second start drops the output and the link of the first, so one object can serve several
  // rewrites in turn.
  r.out.abandon();
  if (r.source != nullptr && r.source->rewrite_beside == this) r.source->rewrite_beside = nullptr;
  r.source = nullptr;
  r.passed = false;
  r.counts = pass_counts();
  r.file_name = file_name;
  const int status = marovex_export::start_rewrite(source, file_name, r);
  if (status != 0) return status;
  // The source is linked only after start_rewrite succeeded. After a failure it stays null while
  // the file name is kept, which is how finish tells a failed start from none.
  r.source = &source;
  source.rewrite_beside = this;
  return 0;
}

int pass_rewrite::finish() {
  marovex_export::pending_rewrite& r = *state;
  phspheader* const source = r.source;
  if (source == nullptr) {
    if (r.file_name.empty()) {
      fputs(marovex_export::not_started_message, stderr);
    } else {
      marovex_messages::report_error(marovex_messages::not_written_message, r.file_name);
    }
    return -1;
  }
  // Unlinking first makes a repeated finish return -1 instead of closing the same rewrite twice.
  r.source = nullptr;
  if (source->rewrite_beside == this) source->rewrite_beside = nullptr;
  if (!r.passed) {
    // With this status finish_rewrite abandons the output and reports it as not written.
    source->pass_status = -1;
  } else {
    // finish_rewrite takes the left-out count from last_pass, so the rewrite's own counts must be
    // stored there first.
    source->last_pass = r.counts;
    marovex_pass::end_rewrite(*source, r.counts);
    source->pass_status = 0;
  }
  return marovex_export::finish_rewrite(*source, r);
}
