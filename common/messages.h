// SPDX-License-Identifier: MIT
#ifndef MAROVEX_MESSAGES_H
#define MAROVEX_MESSAGES_H

// Internal (not installed): the error messages more than one writer gives,
// and the one way they are printed.

#include <string>

namespace marovex_messages {

// "ERROR: <what> <name>" on standard error.
void report_error(const char* what, const std::string& name);

// That the data file `name` ended after `records` of the `counted` records
// its source was opened with (truncated while read, or no regular file).
void report_data_end(const std::string& name, long long records, long long counted);

const char* const own_file_message = "refusing to overwrite the phase space being read:";
const char* const not_written_message = "could not write";
const char* const no_data_message = "no phase space data open to read from";
const char* const cannot_create_beside_message = "cannot create a file beside";

}  // namespace marovex_messages

#endif
