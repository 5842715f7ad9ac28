// SPDX-License-Identifier: MIT
#include "marovex/egsclass.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "common/byteio.h"
#include "common/messages.h"
#include "phasespace/export.h"
#include "phasespace/merge_parts.h"
#include "phasespace/pass.h"
#include "phasespace/record_codec.h"
#include "phasespace/source.h"

// The member functions of the three classes; the work is done by the layers
// they call: record_codec (records), source (opening), pass, export and merge.

namespace {

using marovex_format::iaea_layout;

const char* const fread_failed_message = "phsp_rw: unsuccesful fread at record %d\n";
const char* const end_of_file_message = "End of file\n";
const char* const unknown_suffix_message = "Unknown suffix type of file ";

// The size test must come first: the subtraction is unsigned and would wrap for a name shorter
// than the suffix. The comparison is case-sensitive.
bool has_suffix(const std::string& name, const char* suffix) {
  const size_t length = strlen(suffix);
  return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
}

// "Unknown suffix type of file NAME: ...", naming every suffix accepted.
std::string name_error_text(const std::string& file_name) {
  std::string egs;
  for (const char* suffix : egs_suffixes) egs += (egs.empty() ? "" : ", ") + std::string(suffix);
  return unknown_suffix_message + file_name + ": a phase-space file name ends in " + egs + " or " +
         iaea_header_suffix;
}

bool is_egs(const std::string& phsp_type) { return phsp_type == egs_format_text; }
bool is_iaea(const std::string& phsp_type) { return phsp_type == iaea_format_text; }

void report_end_of_data(long long records_before) {
  printf(fread_failed_message, static_cast<int>(records_before));
  fputs(end_of_file_message, stdout);
}

}  // namespace

// ---------------------------------------------------------------- phspparticle

phspparticle::phspparticle(FILE*, std::string phsp_type) {
  // Starts behind a header of MODE0 length; open_egs sets the offset again once it knows the
  // file's real record length.
  if (is_egs(phsp_type)) read_offset = egs_record_bytes;
}

phspparticle::~phspparticle() {}

void phspparticle::derive_w() {
  marovex_lanes::floats<1> cu = {u}, cv = {v}, cw;
  // The sign of the old w is passed as a mask, -1 for negative and 0 otherwise. signbit also sees
  // the sign of -0.0, which a comparison with zero would lose, so a w that carries nothing but its
  // sign still gives the right direction. u and v are taken back along with w.
  marovex_rules::direction<1>(cu, cv, marovex_lanes::ints<1>{std::signbit(w) ? -1 : 0}, cw);
  u = cu[0];
  v = cv[0];
  w = cw[0];
}

int phspparticle::phsp_integrity(int record_number) {
  struct checked_field {
    float value;
    const char* message;
  };
  const checked_field fields[] = {
      {x, "x coord in record number %d\n"},     {y, "y coord in record number %d\n"},
      {u, "u direction in record number %d\n"}, {v, "v direction in record number %d\n"},
      {weight, "weight in record number %d\n"}, {energy, "energy in record number %d\n"},
  };
  // Stops at the first NaN, so one message is printed even when several fields are bad. Infinities
  // pass, and z and w are not in the table.
  for (const checked_field& field : fields) {
    if (std::isnan(field.value)) {
      printf(field.message, record_number);
      return 0;
    }
  }
  return 1;
}

phsp_read_result phspparticle::decode_egs_record(const unsigned char* bytes,
                                                 long long record_number) {
  unsigned char record_bytes[egs_mode2_record_bytes];
  // Swapping works in place, so it is done on a copy and the caller's bytes stay as they are.
  // egs_record_length must not exceed the MODE2 length, which is the size of the buffer. Unlike
  // read_phspparticle, this leaves read_offset alone.
  memcpy(record_bytes, bytes, static_cast<size_t>(egs_record_length));
  if (swapped != 0) marovex_codec::swap_egs_records(record_bytes, 1, egs_record_length);
  return marovex_codec::decode_egs(*this, record_bytes, record_number);
}

void phspparticle::encode_egs_record(unsigned char* bytes) const {
  marovex_codec::encode_egs(*this, bytes);
}

// Worked out afresh from the particle on each call, so it follows changes to what is stored.
// Callers must be ready for 0, which the read and write functions below treat as nothing to
// transfer.
int phspparticle::iaea_record_bytes() const { return marovex_format::iaea_layout_of(*this).length; }

// `bytes` must hold at least iaea_record_bytes() bytes; the swap is done on a copy, as for EGS
// records.
void phspparticle::decode_iaea_record(const unsigned char* bytes) {
  const iaea_layout layout = marovex_format::iaea_layout_of(*this);
  unsigned char record_bytes[marovex_format::max_iaea_record_bytes];
  memcpy(record_bytes, bytes, static_cast<size_t>(layout.length));
  if (swapped != 0) marovex_codec::swap_iaea_records(record_bytes, 1, layout);
  marovex_codec::decode_iaea(*this, record_bytes, layout);
}

// No swap happens here, even when `swapped` is set; write_phspparticle is the one that restores
// the source's byte order.
void phspparticle::encode_iaea_record(unsigned char* bytes) const {
  marovex_codec::encode_iaea(*this, bytes, marovex_format::iaea_layout_of(*this));
}

phsp_read_result phspparticle::read_phspparticle(FILE* file, long long record_number,
                                                 const std::string& phsp_type) {
  unsigned char bytes[marovex_format::max_iaea_record_bytes];
  if (is_egs(phsp_type)) {
    // Set before the read, so after a failed read it holds the number of the record that could not
    // be read.
    record = record_number;
    const int length = egs_record_length;
    // EGS reads follow read_offset, not the stream's position, so other code may move the stream
    // between two reads. When the position already matches, as in a sequential pass, the seek is
    // skipped.
    bool positioned = file != nullptr &&
                      (ftello(file) == read_offset || fseeko(file, read_offset, SEEK_SET) == 0);
    if (!positioned || !marovex_io::read_exact(file, bytes, length)) {
      // The offset includes the header, so one length is taken off first: after 100 records of 28
      // bytes it is 2828, and (2828 - 28) / 28 = 100.
      report_end_of_data((read_offset - length) / length);
      return phsp_read_ended;
    }
    if (swapped != 0) marovex_codec::swap_egs_records(bytes, 1, length);
    phsp_read_result result = marovex_codec::decode_egs(*this, bytes, record_number);
    // Moves on whatever decode_egs returned, so a caller can carry on with the next record after
    // one that did not decode as phsp_read_ok.
    read_offset += length;
    return result;
  }
  if (is_iaea(phsp_type)) {
    const iaea_layout layout = marovex_format::iaea_layout_of(*this);
    // IAEA reads start wherever the stream stands and ignore read_offset, so anything that moves
    // iaea_file during a pass changes which record comes next.
    long long position = file != nullptr ? ftello(file) : -1;
    if (layout.length == 0 || position < 0 || !marovex_io::read_exact(file, bytes, layout.length)) {
      // The data start at byte 0, so position / length is the number of records before the failed
      // read. The test on the length avoids a division by zero.
      report_end_of_data(layout.length > 0 ? position / layout.length : 0);
      return phsp_read_ended;
    }
    if (swapped != 0) marovex_codec::swap_iaea_records(bytes, 1, layout);
    marovex_codec::decode_iaea(*this, bytes, layout);
  }
  // A type that is neither EGS nor IAEA also ends here, with nothing read and the particle
  // unchanged.
  return phsp_read_ok;
}

int phspparticle::refresh_phspparticle(FILE* file, long long record_number, std::string phsp_type) {
  // Both the end of the data and a record that decodes with another result give 1; callers that
  // must tell them apart need read_phspparticle.
  return read_phspparticle(file, record_number, phsp_type) == phsp_read_ok ? 0 : 1;
}

void phspparticle::write_phspparticle(FILE* file, long long record_number, std::string phsp_type) {
  if (file == nullptr) return;
  unsigned char bytes[marovex_format::max_iaea_record_bytes];
  if (is_egs(phsp_type)) {
    // Record 1 skips the space of the header, which is one record long. Later records go to the
    // stream's current position, so they must be written in sequence, beginning with number 1.
    if (record_number == 1 && fseeko(file, egs_record_length, SEEK_SET) != 0) return;
    marovex_codec::encode_egs(*this, bytes);
    marovex_io::write_exact(file, bytes, egs_record_length);
  } else if (is_iaea(phsp_type)) {
    const iaea_layout layout = marovex_format::iaea_layout_of(*this);
    if (layout.length == 0) return;
    marovex_codec::encode_iaea(*this, bytes, layout);
    // IAEA records go back in their source's byte order, so that records
    // appended to a merge keep matching the BYTE_ORDER their header gives.
    if (swapped != 0) marovex_codec::swap_iaea_records(bytes, 1, layout);
    marovex_io::write_exact(file, bytes, layout.length);
  }
}

// ---------------------------------------------------------------- headerstats

headerstats::headerstats() {}
headerstats::~headerstats() {}

void headerstats::initialise() {
  // Serves as a start that the first smaller value replaces. A kind that never occurs keeps 32000
  // as its minimum, so check kind_count before using it.
  const float unseen_minimum = 32000.0f;
  for (int k = 0; k < 5; ++k) {
    weight_sum[k] = 0;
    weight_min[k] = unseen_minimum;
    weight_max[k] = 0;
    energy_sum[k] = 0;
    energy_min[k] = unseen_minimum;
    energy_max[k] = 0;
    kind_count[k] = 0;
  }
  x_lowest = y_lowest = z_lowest = unseen_minimum;
  x_highest = y_highest = z_highest = 0;
  total = 0;
}

// ---------------------------------------------------------------- phspheader

phsp_name_error::phsp_name_error(const std::string& file_name)
    : std::invalid_argument(name_error_text(file_name)) {}

phsp_name_error::~phsp_name_error() = default;

void phspheader::check_inputfile(std::string file_name) {
  if (phase_space_name(file_name, phsp_type, base_name)) return;
  fprintf(stderr, "!!! FATAL ERROR: %s%s\n", unknown_suffix_message, file_name.c_str());
  fflush(stderr);
  // Thrown while the phspheader constructor runs, before any file is opened. The destructor does
  // not run for such an object, so nothing that needs releasing may be acquired ahead of this
  // check.
  throw phsp_name_error(file_name);
}

bool phase_space_name(const std::string& file_name, std::string& phsp_type,
                      std::string& base_name) {
  // The first suffix that matches decides where base_name is cut, so if one suffix were the ending
  // of another, their order in egs_suffixes would matter. When no suffix fits, both output strings
  // keep their old values.
  for (const char* suffix : egs_suffixes) {
    if (!has_suffix(file_name, suffix)) continue;
    phsp_type = egs_format_text;
    base_name = file_name.substr(0, file_name.size() - strlen(suffix));
    return true;
  }
  if (!has_suffix(file_name, iaea_header_suffix)) return false;
  phsp_type = iaea_format_text;
  base_name = file_name.substr(0, file_name.size() - strlen(iaea_header_suffix));
  return true;
}

phspheader::phspheader(std::string file_name) {
  // Has to come first: it fills phsp_type, which selects the opener below. A name that is neither
  // EGS nor IAEA throws here, so the else branch can only mean IAEA.
  check_inputfile(file_name);
  std::cout << "Opening phase space contained in     " << file_name << " of type " << phsp_type
            << std::endl;
  if (is_egs(phsp_type)) {
    marovex_source::open_egs(*this, file_name);
  } else {
    marovex_source::open_iaea(*this, file_name);
  }
}

phspheader::~phspheader() {
  // The header owns these streams. Code that closes one earlier must set its pointer to null, or
  // it would be closed twice here.
  for (FILE* file : {egs_file, iaea_file, out_file}) {
    if (file != nullptr) fclose(file);
  }
  delete grid;
  delete particle;
}

void phspheader::print_phspheader() {
  std::ostream& out = std::cout;
  if (phsp_type == egs_format_text) {
    out << "EGS FILE" << std::endl << std::endl;
    out << "Mode                         " << mode << std::endl;
    out << "Total N of particles         " << total_particles << std::endl;
    out << "N of photons                 " << photon_particles << std::endl;
    out << "Minimal energy               " << min_energy << std::endl;
    out << "Maximal energy               " << max_energy << std::endl;
    out << "Particles from org source    " << incident_particles << std::endl;
  }
  out << " print_phspheader " << phsp_type << std::endl;
  // EGS files stop here; everything below, including the dereference of particle, is for IAEA
  // files only.
  if (phsp_type != iaea_format_text) return;
  const phspparticle& p = *particle;
  out << "IAEA FILE " << std::endl;
  out << "Title                  " << title << std::endl;
  out << "File type              " << file_type << std::endl;
  out << "Checksum               " << checksum << std::endl;
  out << "Record contents        " << std::endl;
  out << "X stored               " << p.x_stored << std::endl;
  out << "Y stored               " << p.y_stored << std::endl;
  out << "Z stored               " << p.z_stored << std::endl;
  out << "U stored               " << p.u_stored << std::endl;
  out << "V stored               " << p.v_stored << std::endl;
  out << "W stored               " << p.w_stored << std::endl;
  out << "Weight stored          " << p.weight_stored << std::endl;
  out << "Extra floats stored    " << p.extra_floats_stored << std::endl;
  out << "Extra longs stored     " << p.extra_longs_stored << std::endl;
  out << "Record constant        " << record_constant << std::endl;
  out << "Record length          " << record_length << std::endl;
  out << "Byte order             " << byte_order << std::endl;
  out << "Original histories     " << orig_histories << std::endl;
  out << "Particles              " << particles << std::endl;
  out << "Photons                " << photons << std::endl;
  out << "Electrons              " << electrons << std::endl;
  out << "Positrons              " << positrons << std::endl;
  out << "Photons Emin           " << photon_emin << " MeV" << std::endl;
  out << "Photons Emax           " << photon_emax << " MeV" << std::endl;
  out << "Electrons Emin         " << electron_emin << " MeV" << std::endl;
  out << "Electrons Emax         " << electron_emax << " MeV" << std::endl;
}

int phspheader::set_cuts(int n, float xmin_, float xmax_, float ymin_, float ymax_, float dx_,
                         float dy_, float wmin_, float wmax_, float emin_, float emax_) {
  return marovex_pass::set_cuts(*this, n, xmin_, xmax_, ymin_, ymax_, dx_, dy_, wmin_, wmax_, emin_,
                                emax_);
}

void phspheader::load_limits(int n, float xmin_, float xmax_, float ymin_, float ymax_, float dx_,
                             float dy_, float wmin_, float wmax_, float emin_, float emax_) {
  // The pass runs only when set_cuts returns 0, so refused limits leave the particles unread.
  if (set_cuts(n, xmin_, xmax_, ymin_, ymax_, dx_, dy_, wmin_, wmax_, emin_, emax_) != 0) return;
  load_particles(0, 0);
}

int phspheader::rewind_source() {
  if (is_egs(phsp_type) && egs_file != nullptr && particle != nullptr) {
    // Only the offset is reset; the stream itself moves at the next read_phspparticle call. It
    // becomes one record length, not 0, to stay behind the header.
    particle->read_offset = particle->egs_record_length;
    return 0;
  }
  if (is_iaea(phsp_type) && iaea_file != nullptr) {
    // The data file has no header record to skip. rewind also clears the end-of-file flag left by
    // an earlier pass.
    rewind(iaea_file);
    return 0;
  }
  return -1;
}

bool phspheader::score_particle(int plot_mode, int rewrite, pass_counts& counts) {
  return marovex_pass::score_particle(*this, plot_mode, rewrite, counts);
}

void phspheader::load_particles(int plot_mode, int rewrite) {
  marovex_pass::run(*this, plot_mode, rewrite);
}

int phspheader::write_EGSphsp(std::string file_name) {
  return marovex_export::write_egs(*this, file_name);
}

void phspheader::get_and_append(FILE* out, headerstats* stats) {
  // The function returns nothing, so callers learn the outcome from pass_status. It is cleared
  // first so that an earlier failure does not linger; an EGS source leaves it at 0 with nothing
  // appended.
  pass_status = 0;
  if (!is_iaea(phsp_type)) return;
  if (out == nullptr) {
    // With no stream there is no target name to give, so the message names the data file of this
    // source.
    marovex_messages::report_error(marovex_merge::no_append_target_message,
                                   base_name + iaea_data_suffix);
    pass_status = -1;
    return;
  }
  pass_status = marovex_merge::append(*this, out, stats);
}

int phspheader::write_IAEAheader(std::string file_name, headerstats* stats) {
  return marovex_export::write_iaea_header(*this, file_name, stats);
}
