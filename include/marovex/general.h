// SPDX-License-Identifier: MIT
#ifndef MAROVEX_GENERAL_H
#define MAROVEX_GENERAL_H

#include <string>
#include <vector>

#include "marovex/export.h"

// Field and string helpers. In every function taking a `separator`, only its
// first character separates; an empty separator matches no ordinary
// character. A run field is a maximal run of non-separator characters (runs
// of separators make no empty fields); a cut field is what lies between two
// single separators (it may be empty). Fields and ordinals count from 1.

// Run field number `field`; the last run field for any other number (0,
// negative, too large); empty when `input` has none.
MAROVEX_API std::string get_string(std::string input, std::string separator, int field);

// `input` with run field `field` replaced by `replacement`, everything else
// kept. When there is no such field: a three-line message on standard output
// and an empty text.
MAROVEX_API std::string put_string(std::string input, std::string separator, int field,
                                   std::string replacement);

// The last run field; empty when there is none.
MAROVEX_API std::string get_last_field(std::string input, std::string separator);

// The number of cut fields: the number of separator characters plus 1.
MAROVEX_API int get_num_of_field(std::string input, std::string separator);

// `input` up to, not including, its last separator character; empty when it
// has none.
MAROVEX_API std::string get_string_without_last_field(std::string input, std::string separator);

// Value of number `ordinal` in `input` (numbers are runs of digits, '.' and
// '-', with an optional exponent: e or E, an optional sign, digits), read as
// strtod reads it in the classic locale. 0 when there is no such number.
MAROVEX_API double get_num(std::string input, int ordinal);

// What stands between the first `opening` and the next `closing` after it
// (the whole rest when `closing` does not follow); empty when `opening` does
// not occur.
MAROVEX_API std::string find_attribute(std::string input, std::string opening, std::string closing);

// `input` with every first character of `from_text` replaced by the first
// character of `to_text` (NUL for an empty text).
MAROVEX_API std::string clear_string_all(std::string input, std::string from_text,
                                         std::string to_text);

// The value at the start of `input` (leading white space skipped, the rest
// ignored), as a stream reads it; 0 when `input` does not begin with one.
MAROVEX_API double string2double(std::string input);
MAROVEX_API int string2int(std::string input);
MAROVEX_API long string2long(std::string input);

// Number and time formatting.

// A positive number with a fraction in six significant digits (%g); every
// other value (whole, zero, negative, nan, inf) in three (%.3g).
MAROVEX_API std::string num2string(double number);
// The integer in plain decimal.
MAROVEX_API std::string num2string(int number);

// `duration` seconds as hours:minutes:seconds, each part through
// num2string(double), no leading zeros, no upper limit on the hours.
MAROVEX_API std::string seconds2timeformat(double duration);

// Splits `ticks` at `ticks_per_second` into whole hours, minutes and seconds
// (each truncated toward zero). Values beyond the int range are clamped and a
// not-a-number part (a rate of 0 with 0 ticks) gives 0.
MAROVEX_API void timeofcalc(long ticks, int& hours, int& minutes, int& seconds,
                            double ticks_per_second);

// Remote shell and copy helpers. ssh and scp are started directly with an
// argument vector (never through a shell), found through PATH. A user or host
// that is empty, begins with '-' (it would be taken as an option) or holds a
// blank or a control character is refused with a message on standard error,
// nothing is run, and the result is -1 (the text forms: an empty text). `status` results are wait
// statuses as system() reports them: 0 for success, the exit code times 256, -1 when the program
// could not be started. Each call writes a trace of what it runs to standard
// output.

// Runs `command` (one argument, reaching the remote shell exactly as given) on
// user@host. Returns the first non-empty line it wrote to standard output;
// empty when there is none.
MAROVEX_API std::string cssh(std::string user, std::string host, std::string command);
// The same; `output` receives that line (emptied first), the result is the status.
MAROVEX_API int cssh(std::string user, std::string host, std::string command, std::string& output);
// The same; `output` receives every output line from the first non-empty one on.
MAROVEX_API int cssh(std::string user, std::string host, std::string command,
                     std::vector<std::string>& output);

// Copies the local file `local_path` to `remote_path` on user@host. Returns the
// status and writes "CP_READY" or "CP Error".
MAROVEX_API int mscp(std::string user, std::string host, std::string local_path,
                     std::string remote_path);
// Copies `remote_dir` + "//" + `remote_file` of user@host into the current
// directory. Returns the status and writes "CP_READY" or "CP Error".
MAROVEX_API int mscp2h(std::string user, std::string host, std::string remote_file,
                       std::string remote_dir);

// The value of the remote user's environment variable `variable`, read by a
// one-line script copied to a fresh private name under /tmp, run there and
// removed on both sides. Empty when nothing came back, and (with a message on
// standard error) when `variable` is not a shell identifier.
MAROVEX_API std::string get_remote_env(std::string user, std::string host, std::string variable);

// The current directory of the process; on failure the message and the
// failure text "1" of FILE2MEMORY::get_line.
MAROVEX_API std::string get_pwd();

#endif
