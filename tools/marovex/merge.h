#ifndef MAROVEX_TOOL_MERGE_H
#define MAROVEX_TOOL_MERGE_H

// Concatenating IAEA phase spaces: the library appends one source's records
// to an open file and gathers their statistics (get_and_append) and writes a
// header from them (write_IAEAheader); this drives the two for a list of
// sources.

#include <string>
#include <vector>

// Writes <output_base>.IAEAphsp holding the records of every input header's
// data file, in order, and <output_base>.IAEAheader with the merged counts,
// original histories and statistics. Inputs must be IAEA headers whose
// records store the same values. Returns 0, or -1 with a message on standard
// error; on failure no output file is left half-written.
int merge_iaea_sources(const std::string& output_base, const std::vector<std::string>& inputs);

#endif
