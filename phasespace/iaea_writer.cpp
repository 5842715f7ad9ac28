// SPDX-License-Identifier: MIT
#include <cmath>
#include <cstring>
#include <memory>

#include "common/file_replace.h"
#include "common/messages.h"
#include "marovex/iaeaHeader.h"
#include "marovex/writers.h"

namespace marovex_iaea_output {

namespace {

// Writes an IAEA phase space as a data file and a header file, which finish puts in place. The
// calls go open, then write for each particle, then finish; write and finish refuse when nothing
// is open. One iaea_output holds the state they share: the two replacing files, a single record
// refilled for each particle, and the header object whose counters grow with the records. finish
// writes the header from those counters. A failed record write or a failure inside finish abandons
// both files.
const char* const not_open_message = "no IAEA phase space open to write";
const char* const title_lines_message = "an IAEA title is one line of at most 3600 characters, not";
const char* const negative_histories_message = "a negative count of original histories for";
const char* const extra_counts_format =
    "ERROR: %s: the records hold 0 to %d extra floats and 0 to %d extra longs, not %d and %d\n";

// IAEA type codes of the three particles a charge tells.
const int16_t photon_code = 1;
const int16_t electron_code = 2;
const int16_t positron_code = 3;
const int16_t last_code = 5;  // protons

// The magnitude of iaea_type wins when it is a code from 1 to 5; otherwise the charge decides, so
// codes 4 and 5 can come only from iaea_type. For example, iaea_type -2 gives 2, while iaea_type 0
// with charge 1 gives 3.
int16_t type_code_of(const phspparticle& p) {
  const int kind = p.iaea_type < 0 ? -static_cast<int>(p.iaea_type) : p.iaea_type;
  if (kind >= photon_code && kind <= last_code) return static_cast<int16_t>(kind);
  return p.charge == 0 ? photon_code : p.charge < 0 ? electron_code : positron_code;
}

// The size must stay below the capacity, not reach it, because finish copies the title together
// with its terminating null. An empty title passes.
bool is_one_line(const std::string& text) {
  return text.size() < static_cast<size_t>(iaea_text_capacity) &&
         text.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

struct iaea_output {
  replacing_file data;
  replacing_file header;
  std::string data_name;
  std::string header_name;
  iaea_record_type record{};
  // Large (its texts), so not on the stack; kept after finish for its counts.
  std::unique_ptr<iaea_header_type> head;

  // The header object outlives finish, so it cannot tell alone whether an output is open; the data
  // stream has to be there too.
  bool is_open() const { return head != nullptr && data.stream != nullptr; }
  void abandon() {
    replace_abandon(data);
    replace_abandon(header);
  }
  ~iaea_output() { abandon(); }
};

}  // namespace marovex_iaea_output

using marovex_iaea_output::iaea_output;
using marovex_messages::not_written_message;
using marovex_messages::report_error;

iaea_writer::iaea_writer() : out_(new iaea_output()) {}
iaea_writer::~iaea_writer() {}

int iaea_writer::open(const std::string& output_base, const iaea_record_type& contents,
                      const std::vector<int>& extra_float_types,
                      const std::vector<int>& extra_long_types) {
  iaea_output& out = *out_;
  out.abandon();
  out.data_name = output_base + iaea_data_suffix;
  out.header_name = output_base + iaea_header_suffix;
  // Checked before anything else uses the counts, since they bound the loops here and in write
  // that index the extra arrays.
  if (contents.n_extra_float < 0 || contents.n_extra_float > iaea_max_extra ||
      contents.n_extra_long < 0 || contents.n_extra_long > iaea_max_extra) {
    fprintf(stderr, marovex_iaea_output::extra_counts_format, out.header_name.c_str(),
            iaea_max_extra, iaea_max_extra, contents.n_extra_float, contents.n_extra_long);
    fflush(stderr);
    return -1;
  }
  out.record = contents;
  out.record.iw = 1;  // w follows from u and v; it is never a constant
  out.record.swap_bytes = 0;
  out.head.reset(new iaea_header_type());
  out.head->initialize_counters();
  if (out.head->set_record_contents(&out.record) != 0) return -1;
  // A list shorter than the count leaves the remaining types as the header object already has
  // them; entries beyond the count are ignored.
  for (int i = 0; i < out.record.n_extra_float && i < static_cast<int>(extra_float_types.size());
       ++i) {
    out.head->extra_float_types[i] = extra_float_types[i];
  }
  for (int i = 0; i < out.record.n_extra_long && i < static_cast<int>(extra_long_types.size());
       ++i) {
    out.head->extra_long_types[i] = extra_long_types[i];
  }
  // Opened last, so that contents refused above create no file. If only the second open fails, the
  // first file is abandoned with it.
  if (replace_open(out.data, out.data_name) != 0 ||
      replace_open(out.header, out.header_name) != 0) {
    out.abandon();
    return -1;
  }
  out.record.phsp_file = out.data.stream;
  return 0;
}

int iaea_writer::write(const phspparticle& p) {
  iaea_output& out = *out_;
  if (!out.is_open()) {
    report_error(marovex_iaea_output::not_open_message, out.data_name);
    return -1;
  }
  iaea_record_type& r = out.record;
  r.particle = marovex_iaea_output::type_code_of(p);
  r.energy = p.kinetic_energy;
  r.new_history = p.new_history != 0 ? 1 : 0;
  // Values the records do not store keep their constants.
  if (r.ix > 0) r.x = p.x;
  if (r.iy > 0) r.y = p.y;
  if (r.iz > 0) r.z = p.z;
  if (r.iu > 0) r.u = p.u;
  if (r.iv > 0) r.v = p.v;
  if (r.iweight > 0) r.weight = p.weight;
  // signbit also takes -0.0 as negative, which a comparison with 0 would not.
  r.w = std::signbit(p.w) ? -1.0f : 1.0f;  // write_particle gives the type w's sign
  // Extras the particle lacks are written as 0 and surplus ones are dropped: with two floats a
  // record, a particle holding only 0.5 gives 0.5 and 0.
  for (int i = 0; i < r.n_extra_float; ++i) {
    r.extra_float[i] = i < static_cast<int>(p.extra_floats.size()) ? p.extra_floats[i] : 0.0f;
  }
  for (int i = 0; i < r.n_extra_long; ++i) {
    r.extra_long[i] = i < static_cast<int>(p.extra_longs.size()) ? p.extra_longs[i] : 0;
  }
  // The record is counted before it is written. A failed write abandons the whole output, so the
  // count that is then one too high reaches no header.
  out.head->update_counters(&r);
  if (r.write_particle() != 0) {
    report_error(not_written_message, out.data_name);
    out.abandon();
    return -1;
  }
  return 0;
}

int iaea_writer::finish(const std::string& title, long long orig_histories) {
  iaea_output& out = *out_;
  if (!out.is_open()) {
    report_error(marovex_iaea_output::not_open_message, out.data_name);
    return -1;
  }
  // A refused title or history count ends the output: the files are abandoned, so finish cannot be
  // called again with better arguments.
  if (!marovex_iaea_output::is_one_line(title)) {
    report_error(marovex_iaea_output::title_lines_message, out.header_name);
    out.abandon();
    return -1;
  }
  if (orig_histories < 0) {
    report_error(marovex_iaea_output::negative_histories_message, out.header_name);
    out.abandon();
    return -1;
  }
  iaea_header_type& head = *out.head;
  head.file_type = 0;
  head.orig_histories = orig_histories;
  memcpy(head.title, title.c_str(), title.size() + 1);
  head.header_file = out.header.stream;
  const int written = head.write_header();
  // The stream belongs to out.header, while the header object is kept after this call, so it must
  // not go on pointing to it.
  head.header_file = nullptr;
  // The data are flushed first and the header, which can still fail, renamed
  // before them, so that a failure leaves the earlier pair as it was.
  if (written != 0 || fflush(out.data.stream) != 0 || ferror(out.data.stream) != 0) {
    report_error(not_written_message, out.data_name);
    out.abandon();
    return -1;
  }
  const int committed = replace_commit(out.header) == 0 && replace_commit(out.data) == 0 ? 0 : -1;
  out.abandon();
  return committed;
}

long long iaea_writer::records() const { return out_->head ? out_->head->particles : 0; }

// Codes start at 1, so type 3 reads counts[2], the positrons. Other types give 0, as does a writer
// that has not been opened.
long long iaea_writer::records_of_type(int type) const {
  if (!out_->head) return 0;
  const iaea_header_type& h = *out_->head;
  const int64_t counts[] = {h.photons, h.electrons, h.positrons, h.neutrons, h.protons};
  return type >= 1 && type <= 5 ? counts[type - 1] : 0;
}
