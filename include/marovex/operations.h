// SPDX-License-Identifier: MIT
#ifndef MAROVEX_OPERATIONS_H
#define MAROVEX_OPERATIONS_H

// The file operations users reach for: EGS files combined into one, a phase
// space split into parts on history boundaries, and a source thinned to one
// primary history in N for the writers that read it. Each streams the
// records in blocks; each output replaces an earlier file of its name only
// once complete, and no output may be one of the inputs.

#include <string>
#include <vector>

#include "marovex/egsclass.h"

// Concatenates the records of the EGS files `inputs`, in their order, into
// the EGS file `output`, moved by `transform`. The modes must match (the
// first file that differs is named); the header gives the records' counts,
// EKMAX (the largest) and EKMINE (the smallest), and NINC the sum of the
// inputs' NINC. Refused past what an EGS header holds: more than
// 2^31 - 1 records, a NINC beyond the float range. Returns 0, or -1 with a
// message on standard error beginning with `message_prefix` and ": "
// (an input that is not an EGS file or has no usable NINC, modes that
// differ, an output that is an input, data that end early, a file not
// written).
MAROVEX_API int combine_egs_files(const std::string& output, const std::vector<std::string>& inputs,
                                  const phsp_transform& transform = phsp_transform(),
                                  const char* message_prefix = "combine");

// The name of part `part` (1 to `parts`) of a split of `source` into
// `output_base`: <output_base>_<part> with the part's number as wide as
// `parts`' (beam_01 ... beam_12), then the source's suffix (EGS) or
// ".IAEAheader" (IAEA, beside its ".IAEAphsp").
MAROVEX_API std::string split_part_name(const phspheader& source, const std::string& output_base,
                                        int part, int parts);

// Splits every record of `source` (from its first, whatever its cuts, moved
// by its transform) into `parts` files of about equal size: a part ends at
// the first new history at or after its share of the records, so that no
// history is cut in two and combining the parts in order gives the records
// back. Parts beyond the last history hold no records. The incident count
// (EGS NINC, IAEA ORIG_HISTORIES) is shared by the history marks each part
// holds: part k gets count x (marks up to k) / (all marks), less what the
// parts before it got, rounded to a whole number for ORIG_HISTORIES, so
// that the parts' counts add up to the source's (by records where the
// source holds no mark). EGS parts are in the machine's byte order, IAEA
// parts in the source's, with their headers' counts and statistics.
// Returns 0, or -1 with a message on standard error (no source open, a part
// that would be a file of the source, a transform that would make a
// constant of IAEA records vary, data that end early, a file not written:
// the parts before it stay written).
MAROVEX_API int split_phase_space(phspheader& source, int parts, const std::string& output_base);

// How sample_histories chooses the histories it keeps.
struct MAROVEX_API history_sample {
  long long every = 1;  // keep one history in this many
  bool random = false;  // false: the first of every `every`; true: one drawn at random
  unsigned long long seed = 0;
};

// Makes `source` read one primary history in `sample.every` (all the
// particles of each history kept; the histories are numbered from the
// first record, each history mark starting the next), for every pass,
// rewrite, conversion and split that reads it from now on: its record count
// (and the records a pass reads) becomes that of the histories kept, its
// incident count (NINC, ORIG_HISTORIES) is divided by `every`. The random
// choice takes one history of every `every` consecutive ones, the same for
// the same seed. Counts the kept records in one pass over the data first.
// A regular file of more than 1 MiB of records is read, for the count and
// again for the readers, by source.pass_threads threads (4 where it asks for
// one or fewer, 16 at most), each reading 1 MiB shares of it by position;
// the records kept are the same for any number of threads.
// Returns 0, or -1 with a message on standard error (no source open, `every`
// below 1, data that end early).
MAROVEX_API int sample_histories(phspheader& source, const history_sample& sample);

#endif
