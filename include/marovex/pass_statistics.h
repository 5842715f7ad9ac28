// SPDX-License-Identifier: MIT
#ifndef MAROVEX_PASS_STATISTICS_H
#define MAROVEX_PASS_STATISTICS_H

// The statistics of an IAEA header export (gather_statistics) gathered from
// the particles a pass hands to phspheader::on_chunk, so that a run that
// scores the grid and exports the header reads its source once.

#include "marovex/egsclass.h"
#include "marovex/export.h"

// True when the next pass over `source` reads what gather_statistics reads:
// every record (no -n limit), unmoved (no transform).
MAROVEX_API bool pass_reads_all_statistics(const phspheader& source);

// Adds every particle of `chunk`, of a pass over `source`, accepted by the
// cuts or not, to `stats` as gather_statistics adds it. Handed the chunks of
// a pass for which pass_reads_all_statistics holds, in their order, `stats`
// (initialised before) ends as gather_statistics leaves it, bit for bit.
MAROVEX_API void gather_chunk_statistics(const phspheader& source, const particle_chunk& chunk,
                                         headerstats& stats);

#endif
