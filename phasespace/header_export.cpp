// SPDX-License-Identifier: MIT
#include <cstdio>
#include <string>
#include <vector>

#include "common/file_replace.h"
#include "common/messages.h"
#include "phasespace/export.h"

namespace marovex_export {

using marovex_messages::report_error;

namespace {

// Writes the text of an IAEA header for an open phase space, either from an EGS source or from an
// IAEA one. The entry point checks the source and target, opens a replacement file, has the text
// written by source format, and commits it. The EGS branch fills most descriptive fields with
// fixed values, while the IAEA branch repeats what its header and particle hold and ends with the
// statistics. Both put the text out strictly in sequence, so the order of the statements is the
// order of the blocks.
const char* const failed_source_message = "no phase space open to describe in";
const char* const no_statistics_message = "no statistics given for the IAEA header";

// The caller ends the previous block with a newline, since the header reader recognises a keyword
// only when `$` is the first non-blank of its line. `after` sets what follows: one newline puts
// the value on the next line, two leave the block empty.
void keyword(FILE* f, const char* name, const char* after) { fprintf(f, "$%s:%s", name, after); }

// The counts of an EGS source: of its records where they were gathered,
// else of its header (which tells photons only: the rest are electrons).
struct egs_counts {
  long long particles, photons, electrons, positrons;
};
// Without statistics the charged particles are what remains after the photons: 100 in total with
// 90 photons gives 10 electrons and 0 positrons. A header with more photons than particles gives 0
// electrons, not a negative count.
egs_counts counts_of(const phspheader& h, const headerstats* stats) {
  if (stats != nullptr) {
    return {stats->total, stats->kind_count[0], stats->kind_count[1], stats->kind_count[2]};
  }
  const long long charged = h.total_particles - h.photon_particles;
  return {h.total_particles, h.photon_particles, charged > 0 ? charged : 0, 0};
}

// `stats` may be null here; it affects only the four particle counts. No statistics block is
// written for an EGS source.
void write_egs_block(FILE* f, const phspheader& h, const headerstats* stats) {
  const egs_counts counts = counts_of(h, stats);
  keyword(f, "IAEA_INDEX", "\n");
  fprintf(f, "%i   // Test header\n \n", 0);
  keyword(f, "TITLE", "\n");
  fprintf(f, " IAEA phase space from EGS file %s\n \n", h.title.c_str());
  keyword(f, "FILE_TYPE", "\n");
  fprintf(f, "0");
  fprintf(f, "\n\n");
  keyword(f, "CHECKSUM", "\n");
  fprintf(f, "%d\n\n", 0);
  keyword(f, "RECORD_CONTENTS", "\n ");
  for (const char* name : {"X", "Y", "Z", "U", "V", "W"}) {
    fprintf(f, "    %i     // %s is stored ?\n", 1, name);
  }
  fprintf(f, "    %i     // Weight is stored ?\n", 1);
  fprintf(f, "    %i     // Extra floats stored ?\n", 1);
  fprintf(f, "    %i     // Extra longs stored ?\n\n", 1);
  keyword(f, "RECORD_CONSTANT", "\n");
  fprintf(f, "   %f     // Constant Z\n\n", 0.0);
  keyword(f, "RECORD_LENGTH", "\n");
  fprintf(f, "%i\n\n", 0);
  keyword(f, "B_ORDER", "\n");
  fprintf(f, "%i\n\n", 0);
  keyword(f, "ORIG_HISTORIES", "\n");
  // Printed with six decimals, so 1000 becomes 1000.000000; an integer parse of the leading digits
  // still yields 1000.
  fprintf(f, "%f\n\n", static_cast<double>(h.incident_particles));
  keyword(f, "PARTICLES", "\n");
  fprintf(f, "%lld\n\n", counts.particles);
  keyword(f, "PHOTONS", "\n");
  fprintf(f, "%lld\n\n", counts.photons);
  keyword(f, "ELECTRONS", "\n");
  fprintf(f, "%lld\n\n", counts.electrons);
  keyword(f, "POSITRONS", "\n");
  fprintf(f, "%lld\n\n", counts.positrons);
  for (const char* name : {"TRANSPORT_PARAMETERS", "MACHINE_TYPE", "MONTE_CARLO_CODE_VERSION",
                           "GLOBAL_PHOTON_ENERGY_CUTOFF", "GLOBAL_PARTICLE_ENERGY_CUTOFF",
                           "COORDINATE_SYSTEM_DESCRIPTION"}) {
    keyword(f, name, "\n\n");
  }
}

// Replaces each kind's energy sum in `stats` by its mean, so the same statistics must not be
// written twice: an energy sum of 20 over a weight of 10 prints 2.00 and stays 2, which a second
// call would divide again.
void write_particle_rows(FILE* f, headerstats& stats) {
  const char* const names[5] = {" PHOTONS", " ELECTRONS", " POSITRONS", " NEUTRONS", " PROTONS"};
  for (int k = 0; k < 5; ++k) {
    // A kind without particles gets no row at all, not a row of zeros.
    if (stats.kind_count[k] == 0) continue;
    float mean = 0;
    // Guards the division; a kind whose weights sum to 0 or less keeps its energy sum and shows a
    // mean of 0.
    if (stats.weight_sum[k] > 0) {
      stats.energy_sum[k] = stats.energy_sum[k] / stats.weight_sum[k];
      mean = stats.energy_sum[k];
    }
    fprintf(f, "  %12.2f %6.5f %6.2f %10.2f    %6.5f  %10.2f  %s\n",
            static_cast<double>(stats.weight_sum[k]), static_cast<double>(stats.weight_min[k]),
            static_cast<double>(stats.weight_max[k]), static_cast<double>(mean),
            static_cast<double>(stats.energy_min[k]), static_cast<double>(stats.energy_max[k]),
            names[k]);
  }
}

// Lines of a block as this writer sets them: each but the last followed by
// a newline and the blank that begins the next, the last by an empty line.
void write_lines(FILE* f, const std::vector<std::string>& lines) {
  // An empty list writes nothing, not even the closing empty line, so callers pass at least one
  // line.
  for (size_t i = 0; i < lines.size(); ++i) {
    fprintf(f, "%s%s", lines[i].c_str(), i + 1 < lines.size() ? "\n " : "\n\n");
  }
}

// One constant line for each variable the records do not store, in the
// variable order; the single line of Z where every variable is stored. The
// first constant is `record_constant`, which a caller may have set.
std::vector<std::string> constant_lines(const phspheader& h) {
  // Needs a particle, whose flags decide which variables get a line. The names carry no weight
  // when the header is read back: constants are matched to unstored variables by position, so this
  // order must stay that of `record_constants`.
  const phspparticle& p = *h.particle;
  const int flags[7] = {p.x_stored, p.y_stored, p.z_stored,     p.u_stored,
                        p.v_stored, p.w_stored, p.weight_stored};
  const char* const names[7] = {"X", "Y", "Z", "U", "V", "W", "Weight"};
  std::vector<std::string> lines;
  char line[64];
  for (int k = 0; k < 7; ++k) {
    if (flags[k] > 0) continue;
    // With only Z and W unstored, Z is the first line and takes `record_constant`, while W takes
    // `record_constants[5]`. A change to the array entry of the first unstored variable therefore
    // does not show in the output.
    const float constant = lines.empty() ? h.record_constant : h.record_constants[k];
    snprintf(line, sizeof line, "  %6.4f     // Constant %s", static_cast<double>(constant),
             names[k]);
    lines.push_back(line);
  }
  if (lines.empty()) {
    snprintf(line, sizeof line, "  %6.4f     // Constant Z",
             static_cast<double>(h.record_constant));
    lines.push_back(line);
  }
  return lines;
}

// Dereferences the particle without a check, and changes `stats` through the statistics block at
// its end. The particle counts come from the header fields, not from `stats`.
void write_iaea_block(FILE* f, const phspheader& h, headerstats& stats) {
  const phspparticle& p = *h.particle;
  keyword(f, "IAEA_INDEX", "\n");
  fprintf(f, "%i   // Test header\n\n", h.iaea_index);
  keyword(f, "TITLE", "\n");
  fprintf(f, "%s\n\n", h.title.c_str());
  keyword(f, "FILE_TYPE", "\n");
  fprintf(f, "%s\n\n", h.file_type.c_str());
  keyword(f, "CHECKSUM", "\n");
  // Wrapping multiplication: a header's counts must not make this undefined.
  long long checksum = static_cast<long long>(static_cast<unsigned long long>(h.record_length) *
                                              static_cast<unsigned long long>(h.particles));
  // The product is the data size in bytes: 1000 records of 25 bytes give 25000, the figure that
  // opening a source compares with the size of the data file.
  fprintf(f, "%lld \n\n", checksum);
  keyword(f, "RECORD_CONTENTS", "\n ");
  const struct {
    int value;
    const char* name;
  } flags[] = {{p.x_stored, "X"}, {p.y_stored, "Y"}, {p.z_stored, "Z"},
               {p.u_stored, "U"}, {p.v_stored, "V"}, {p.w_stored, "W"}};
  // Each line ends with a newline and the blank that starts the next, so the flags must be
  // followed directly by another line of this block.
  for (const auto& flag : flags)
    fprintf(f, "   %i     // %s is stored ?\n ", flag.value, flag.name);
  fprintf(f, "   %i     // Weight is stored ?\n ", p.weight_stored);
  fprintf(f, "   %i     // Extra floats stored ?\n ", p.extra_floats_stored);
  // The types of the extra values follow where the source gave them.
  std::vector<std::string> lines;
  char line[64];
  // The ninth flag goes through the list because it may or may not be the block's last line; only
  // then is the empty line placed after it or after the last type.
  snprintf(line, sizeof line, "   %i     // Extra longs stored ?", p.extra_longs_stored);
  lines.push_back(line);
  // Float types come before long types, since a reader assigns the lines after the nine flags in
  // that order, using the two extra counts.
  for (size_t i = 0; i < h.extra_float_types.size(); ++i) {
    snprintf(line, sizeof line, "   %i     // Type of extra float %zu", h.extra_float_types[i],
             i + 1);
    lines.push_back(line);
  }
  for (size_t i = 0; i < h.extra_long_types.size(); ++i) {
    snprintf(line, sizeof line, "   %i     // Type of extra long %zu", h.extra_long_types[i],
             i + 1);
    lines.push_back(line);
  }
  write_lines(f, lines);
  keyword(f, "RECORD_CONSTANT", "\n ");
  write_lines(f, constant_lines(h));
  keyword(f, "RECORD_LENGTH", "\n");
  fprintf(f, "%i\n\n", h.record_length);
  keyword(f, "BYTE_ORDER", "\n");
  fprintf(f, "%i\n\n", h.byte_order);
  keyword(f, "ORIG_HISTORIES", "\n");
  fprintf(f, "%llu\n\n", h.orig_histories);
  const struct {
    const char* name;
    long long value;
  } counts[] = {{"PARTICLES", h.particles},
                {"PHOTONS", h.photons},
                {"ELECTRONS", h.electrons},
                {"POSITRONS", h.positrons}};
  for (const auto& count : counts) {
    keyword(f, count.name, "\n");
    fprintf(f, "%lld\n\n", count.value);
  }
  for (const char* name : {"TRANSPORT_PARAMETERS", "MACHINE_TYPE", "MONTE_CARLO_CODE_VERSION"}) {
    keyword(f, name, "\n\n");
  }
  keyword(f, "GLOBAL_PHOTON_ENERGY_CUTOFF", "\n");
  fprintf(f, "%1.3f\n", static_cast<double>(h.photon_cutoff));
  keyword(f, "GLOBAL_PARTICLE_ENERGY_CUTOFF", "\n");
  fprintf(f, "%1.3f\n", static_cast<double>(h.particle_cutoff));
  keyword(f, "COORDINATE_SYSTEM_DESCRIPTION", "\n\n");
  // A reader counts this line in the block of the keyword above it, but as it starts with `//` it
  // holds no value there.
  fprintf(f, "//  OPTIONAL INFORMATION\n\n");
  for (const char* name : {"BEAM_NAME", "FIELD_SIZE", "NOMINAL_SSD", "MC_INPUT_FILENAME",
                           "VARIANCE_REDUCTION_TECHNIQUES", "INITIAL_SOURCE_DESCRIPTION",
                           "PUBLISHED_REFERENCE", "AUTHORS", "INSTITUTION", "LINK_VALIDATION"}) {
    keyword(f, name, "\n\n");
  }
  keyword(f, "ADDITIONAL_NOTES", "\n");
  fprintf(f, "This is IAEA header as defined in the technical \n");
  fprintf(f, "report IAEA(NDS)-0484, Vienna, 2006\n\n");
  write_statistics(f, stats);
}

}  // namespace

// Carries the side effect of the particle rows: the energy sums in `stats` are means afterwards.
void write_statistics(FILE* f, headerstats& stats) {
  keyword(f, "STATISTICAL_INFORMATION_PARTICLES", "\n");
  // Must remain a single line, with Emin and Emax as the fifth and sixth columns: opening a header
  // skips one line after the keyword and takes those fields by number from the rows below.
  fprintf(f, "//    Weight     Wmin    Wmax       <E>       Emin        Emax    Particle\n");
  write_particle_rows(f, stats);
  fprintf(f, "\n");
  keyword(f, "STATISTICAL_INFORMATION_GEOMETRY", "\n");
  fprintf(f, " %f  %f\n", static_cast<double>(stats.x_lowest),
          static_cast<double>(stats.x_highest));
  fprintf(f, " %f  %f\n", static_cast<double>(stats.y_lowest),
          static_cast<double>(stats.y_highest));
}

int write_iaea_header(phspheader& h, const std::string& file_name, headerstats* stats) {
  // Set to failure first, so that each early return leaves the pass marked as failed; only the
  // result of the commit replaces it.
  h.pass_status = -1;
  const bool egs = h.phsp_type == egs_format_text;
  if (h.source_status != 0) {
    report_error(failed_source_message, file_name);
    return -1;
  }
  // An EGS source can do without statistics and falls back on its header counts, but the IAEA
  // branch dereferences both pointers.
  if (!egs && (stats == nullptr || h.particle == nullptr)) {
    report_error(no_statistics_message, file_name);
    return -1;
  }
  // Tested before the output is opened, so a request to write over the source's own file is
  // refused before any replacement begins.
  if (is_source_file(h, file_name)) {
    report_error(marovex_messages::own_file_message, file_name);
    return -1;
  }
  replacing_file output;
  if (replace_open(output, file_name) != 0) return -1;
  write_header_text(output.stream, h, stats);
  h.pass_status = replace_commit(output);
  return h.pass_status;
}

// Checks nothing itself: for a source that is not EGS, the caller must ensure that `stats` and the
// particle are not null. The stream stays open for the caller.
void write_header_text(FILE* out, phspheader& h, headerstats* stats) {
  if (h.phsp_type == egs_format_text) {
    write_egs_block(out, h, stats);
  } else {
    write_iaea_block(out, h, *stats);
  }
}

}  // namespace marovex_export
