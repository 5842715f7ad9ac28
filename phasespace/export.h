// SPDX-License-Identifier: MIT
#ifndef MAROVEX_EXPORT_H
#define MAROVEX_EXPORT_H

// Internal (not installed): what phspheader writes from a source: the EGS
// rewrite and the IAEA header describing the source.

#include <cstdio>
#include <string>

#include "marovex/egsclass.h"
#include "phasespace/egs_output.h"

namespace marovex_export {

// A rewrite between pass_rewrite::start and finish.
struct pending_rewrite {
  phspheader* source = nullptr;  // null: not started, or finished
  std::string file_name;
  std::string source_name;  // as the warnings name it
  // What the source says before the pass.
  double incident = 0;
  long long records = 0;
  marovex_egs::egs_output out;
  pass_counts counts;   // the rewrite's, set by the pass
  bool passed = false;  // a pass wrote the records and ended well
};

// See phspheader::write_EGSphsp.
int write_egs(phspheader& h, const std::string& file_name);

// See phspheader::write_IAEAheader.
int write_iaea_header(phspheader& h, const std::string& file_name, headerstats* stats);

// The header text write_iaea_header writes, into an open file; `stats` is
// needed for an IAEA source. For writers that commit the header with a file
// of its own (a pair).
void write_header_text(FILE* out, phspheader& h, headerstats* stats);

// The two statistics blocks that end an IAEA header this library writes:
// one row per kind the records hold (`stats`' energy sums become the mean
// energies), then the x and y extremes.
void write_statistics(FILE* f, headerstats& stats);

}  // namespace marovex_export

#endif
