// SPDX-License-Identifier: MIT
#include "phasespace/egs_output.h"

#include <climits>
#include <cstring>

#include "common/messages.h"
#include "marovex/writers.h"
#include "phasespace/particle_rules.h"
#include "phasespace/record_codec.h"
#include "phasespace/record_format.h"

namespace marovex_egs {

using namespace marovex_format;

namespace {

// The header's 32-bit count field; larger counts are told by the file size.
int32_t count_field(long long count) {
  // A count of 3,000,000,000 is stored as 2,147,483,647 instead of wrapping to a negative number.
  // The photon count goes through here too, and for that one the file size tells a reader nothing.
  return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

}  // namespace

// Adds to what `values` already holds, so the blocks of one file can be passed in one after
// another. `values.mode2` must be set before the first call, because it gives the stride between
// records.
void gather(egs_header_values& values, const unsigned char* records, size_t count) {
  const size_t length = values.mode2 ? egs_mode2_record_bytes : egs_record_bytes;
  for (size_t i = 0; i < count; ++i) {
    marovex_rules::egs_stored<1> s;
    marovex_codec::load_egs(records + i * length, values.mode2, s);
    const float kinetic = marovex_rules::egs_kinetic<1>(s)[0];
    const bool photon = marovex_rules::egs_photon<1>(s)[0] != 0;
    values.records += 1;
    values.photons += photon ? 1 : 0;
    if (kinetic > values.max_kinetic) values.max_kinetic = kinetic;
    // The minimum starts at 0, which no kinetic energy would undercut, so any_charged lets the
    // first charged particle in unconditionally. Electrons of 2.0 and 0.5 with a photon of 0.1
    // give a minimum of 0.5 and a maximum of 2.0.
    if (!photon && (!values.any_charged || kinetic < values.min_charged_kinetic)) {
      values.min_charged_kinetic = kinetic;
      values.any_charged = true;
    }
  }
}

int encode_header(const egs_header_values& values, unsigned char* bytes) {
  const int length = values.mode2 ? egs_mode2_record_bytes : egs_record_bytes;
  // finish() passes an uninitialised buffer; clearing it keeps bytes that no field covers from
  // reaching the file as garbage.
  memset(bytes, 0, static_cast<size_t>(length));
  memcpy(bytes, values.mode2 ? egs_mode2_text : egs_mode0_text, egs_mode_text_length);
  marovex_io::store_i32(bytes + egs_total_at, count_field(values.records));
  marovex_io::store_i32(bytes + egs_photons_at, count_field(values.photons));
  marovex_io::store_f32(bytes + egs_max_energy_at, values.max_kinetic);
  marovex_io::store_f32(bytes + egs_min_energy_at, values.min_charged_kinetic);
  marovex_io::store_f32(bytes + egs_incident_at, values.incident);
  return length;
}

int egs_output::open(const std::string& file_name, bool mode2) {
  abandon();
  // The header is reset and given its mode before the writer is made, since record_length() reads
  // header.mode2. Records have to begin one record length into the file, because finish() puts a
  // header of that size at offset 0.
  header = egs_header_values{};
  header.mode2 = mode2;
  if (replace_open(file_, file_name) != 0) return -1;
  writer_.reset(new marovex_io::block_writer(file_.stream, static_cast<long long>(record_length()),
                                             inspect, this));
  return 0;
}

size_t egs_output::record_length() const {
  return header.mode2 ? egs_mode2_record_bytes : egs_record_bytes;
}

void egs_output::inspect(const unsigned char* bytes, size_t size, void* context) {
  egs_output& out = *static_cast<egs_output*>(context);
  gather(out.header, bytes, size / out.record_length());
}

int egs_output::finish() {
  if (file_.stream == nullptr || !writer_) return -1;
  // The last block is gathered as it is written, so the header comes after it.
  bool written = writer_->flush();
  unsigned char bytes[egs_mode2_record_bytes];
  const int length = encode_header(header, bytes);
  written = written && fseeko(file_.stream, 0, SEEK_SET) == 0 &&
            marovex_io::write_exact(file_.stream, bytes, static_cast<size_t>(length));
  // The writer was built on file_.stream, so it goes before the file is committed or abandoned.
  // From here is_open() is false and further writes return -1.
  writer_.reset();
  if (!written) {
    const std::string target = file_.target;
    replace_abandon(file_);
    marovex_messages::report_error(marovex_messages::not_written_message, target);
    return -1;
  }
  return replace_commit(file_);
}

// Runs at the start of open() and in the destructor, so replace_abandon must accept a file_ that
// was never opened or is already committed.
void egs_output::abandon() {
  writer_.reset();
  replace_abandon(file_);
}

}  // namespace marovex_egs

egs_writer::egs_writer() : out_(new marovex_egs::egs_output()) {}
egs_writer::~egs_writer() {}

int egs_writer::open(const std::string& file_name, bool mode2) {
  return out_->open(file_name, mode2);
}

int egs_writer::write(const phspparticle& p) {
  if (!out_->is_open()) return -1;
  // The particle may carry the record length of the file it was read from, so a copy gets this
  // output's length: a MODE2 particle can go into a MODE0 file without changing the caller's
  // object.
  phspparticle record = p;
  record.egs_record_length = static_cast<int>(out_->record_length());
  marovex_codec::encode_egs(record, out_->records().append(out_->record_length()));
  return 0;
}

int egs_writer::finish(float incident_particles) {
  out_->header.incident = incident_particles;
  return out_->finish();
}

// These four values grow as blocks are written, so they can lag behind the write() calls until
// finish() has flushed the last block.
long long egs_writer::records() const { return out_->header.records; }
long long egs_writer::photons() const { return out_->header.photons; }
float egs_writer::max_kinetic_energy() const { return out_->header.max_kinetic; }
float egs_writer::min_charged_kinetic_energy() const { return out_->header.min_charged_kinetic; }
