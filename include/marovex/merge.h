// SPDX-License-Identifier: MIT
#ifndef MAROVEX_MERGE_H
#define MAROVEX_MERGE_H

// IAEA phase spaces merged into one, and the header statistics of a source
// gathered without writing anything.

#include <string>
#include <vector>

#include "marovex/egsclass.h"
#include "marovex/export.h"

// Concatenates the records of the IAEA sources named by their headers
// `inputs` (all storing the same values per record) into
// <output_base>.IAEAphsp and writes <output_base>.IAEAheader with the merged
// counts, original histories and statistics. Both outputs replace earlier
// ones only once both are complete, the data first and the header last,
// under a lock that makes concurrent writers of one name wait for each
// other (".<output_base>.IAEAphsp.lock" beside them while it is held), so
// that a reader finds the old pair or the new one. Returns 0, or -1 with a
// message on standard error
// beginning with `message_prefix` and ": " (an input that is not an IAEA
// header or not readable, inputs that differ, an output that is an input,
// histories beyond the 64-bit range, a file not written).
MAROVEX_API int merge_iaea_sources(const std::string& output_base,
                                   const std::vector<std::string>& inputs,
                                   const char* message_prefix = "merge");

// Gathers `stats` over every record of `source`, from its first record:
// IAEA kinds by type code, EGS kinds by charge (photons, electrons,
// positrons), energies kinetic, weights without sign. EGS records that are
// not particles (a value not a number) are left out. Returns 0, or -1 with
// a message (no source open, data that end before the records counted).
MAROVEX_API int gather_statistics(phspheader& source, headerstats& stats);

#endif
