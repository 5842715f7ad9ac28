// SPDX-License-Identifier: MIT
#ifndef MAROVEX_SOURCE_H
#define MAROVEX_SOURCE_H

// Internal (not installed): opening a phase-space source and reading its
// header, for the phspheader constructor: the EGS header record, or the
// keywords of an IAEA header with its data file beside it.

#include <cstdio>
#include <string>

#include "marovex/egsclass.h"

namespace marovex_source {

// Open the data file, read the header and size the particle for it. On any
// failure: a message naming the file, every header value zero, nothing
// open, `source_status` -1.
void open_egs(phspheader& h, const std::string& file_name);
void open_iaea(phspheader& h, const std::string& header_name);

// Reports the failure to open a source: the message, every header value
// back to zero, nothing left open, `source_status` -1.
void fail(phspheader& h, const char* what, const std::string& name);

// Size of an open regular file, or -1 when it has none to tell (a pipe, an error).
long long regular_file_size(FILE* file);

}  // namespace marovex_source

#endif
