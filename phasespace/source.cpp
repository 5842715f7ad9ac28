// SPDX-License-Identifier: MIT
#include "phasespace/source.h"

#include <sys/stat.h>

#include "common/file_replace.h"
#include "common/messages.h"

namespace marovex_source {

namespace {

// Leaves phsp_type alone, because fail still needs it afterwards to make the new particle.
void clear_header_values(phspheader& h) {
  h.mode = h.total_particles = h.photon_particles = 0;
  h.max_energy = h.min_energy = h.incident_particles = 0;
  h.iaea_index = 0;
  h.title.clear();
  h.file_type.clear();
  h.checksum = 0;
  h.record_constant = 0;
  h.record_length = h.byte_order = 0;
  h.orig_histories = h.particles = h.photons = h.electrons = h.positrons = 0;
  h.photon_cutoff = h.particle_cutoff = 0;
  h.photon_emin = h.photon_emax = h.electron_emin = h.electron_emax = 0;
}

// Takes the pointer by reference and nulls it, so closing the same member again does nothing.
void close_file(FILE*& file) {
  if (file != nullptr) fclose(file);
  file = nullptr;
}

}  // namespace

void fail(phspheader& h, const char* what, const std::string& name) {
  // The message goes out first: `name` may refer to a string of `h`, such as the title, that is
  // cleared below.
  marovex_messages::report_error(what, name);
  close_file(h.egs_file);
  close_file(h.iaea_file);
  clear_header_values(h);
  delete h.particle;
  // The header keeps a valid particle object after a failure, one with no file behind it, so
  // `particle` is never left dangling.
  h.particle = new phspparticle(nullptr, h.phsp_type);
  h.source_status = -1;
}

long long regular_file_size(FILE* file) {
  struct stat status;
  // The null test must stand first, as fileno needs an open stream.
  if (file == nullptr || fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<long long>(status.st_size);
}

}  // namespace marovex_source

bool is_source_file(const phspheader& source, const std::string& name) {
  // For an EGS source the title is what names its file; an IAEA source is a pair, and a match with
  // either file counts.
  if (source.phsp_type == egs_format_text) return same_file(name, source.title);
  return same_file(name, source.base_name + iaea_data_suffix) ||
         same_file(name, source.base_name + iaea_header_suffix);
}
