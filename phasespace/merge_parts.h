// SPDX-License-Identifier: MIT
#ifndef MAROVEX_MERGE_PARTS_H
#define MAROVEX_MERGE_PARTS_H

// Internal (not installed): the record copy and statistics behind
// phspheader::get_and_append, the merge and the statistics pass.

#include <cstdio>

#include "common/byteio.h"
#include "marovex/egsclass.h"

namespace marovex_merge {

const char* const no_append_target_message = "no output file or statistics to append";

// Adds one particle to the statistics of a header: its IAEA type code (the
// sign is w's), |E|, weight and position.
void gather(headerstats& stats, int type_code, float energy, float weight, float x, float y,
            float z);
void gather(headerstats& stats, const phspparticle& p);

// Reads every record of an IAEA source (`particles` of them), appends each
// to `out` unless it is null, in the byte order `out_byte_order` (1234 or
// 4321; 0 the source's own), and gathers `stats`. An EGS source does nothing.
// Returns 0, or -1 with a message.
int append(phspheader& h, FILE* out, headerstats* stats, int out_byte_order = 0);

}  // namespace marovex_merge

#endif
