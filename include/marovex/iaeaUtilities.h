// SPDX-License-Identifier: MIT
#ifndef MAROVEX_IAEAUTILITIES_H
#define MAROVEX_IAEAUTILITIES_H

// Support utilities shared by the IAEA routines and the library's callers:
// byte-order reversal and raw float-array files, a comment-stripping line
// reader for keyword files, number pickers, error and print buffers, terminal
// questions and small file and string helpers.
//
// Module-wide state, not protected by any lock: the print buffer `pbuffer` and
// the error buffer behind eprintf/view_errors. Use these from one thread at a
// time. (array_read splits with its own reentrant tokenizer and leaves a
// caller's strtok alone.)
//
// Results: 0 on success and -1 on failure unless said otherwise.

#include <cstdio>

#include "marovex/export.h"

// The print buffer kept by pprintf: null until allocate_pbuffer, then at most
// 16383 characters and the terminator.
extern MAROVEX_API char* pbuffer;

// Line length used by get_string: a returned line has at most 119 characters,
// newline included; the caller's buffer must hold 121.
constexpr int iaea_line_length = 120;
// Capacity of one formatted eprintf/pprintf message, terminator included.
constexpr int iaea_message_capacity = 128;
// Capacity of the print buffer, terminator included.
constexpr int pbuffer_capacity = 16384;

// ---- Byte order and binary float arrays ----

MAROVEX_API short reverse_short_byte_order(short value);
MAROVEX_API int reverse_int_byte_order(int value);
// The float whose bytes are those of `value` in reverse order (any bit pattern).
MAROVEX_API float reverse_float_byte_order(float value);

// Prints the machine's byte order on standard output; returns 1234
// (little-endian), 4321 (big-endian) or 0 (undetermined).
MAROVEX_API int check_byte_order();

// Writes `count` floats to an open file as raw 4-byte values, byte-reversed
// when `swap` is not 0; `data` is not changed. -1 with a recorded error
// (eprintf) on a negative count or a short write.
MAROVEX_API int writeBinaryDataToFile(FILE* file, int count, const float* data, int swap);
// Creates or replaces `path` with the raw floats. The old file stays intact
// when anything fails. -1 with a recorded error.
MAROVEX_API int writeBinaryFile(const char* path, int count, const float* data, int swap);
// Reads `count` raw floats into the caller's array, byte-reversed when `swap`
// is not 0. On a short read the values that arrived are in the array and the
// result is -1 with a recorded error.
MAROVEX_API int readBinaryDataFromFile(FILE* file, int count, float* data, int swap);
// As above into a new zeroed array handed over through `array` only on
// success; the caller releases it with free. Errors are printed.
MAROVEX_API int readBinaryDataFromFile(FILE* file, int count, float** array, int swap);
// Write `path` in little- or big-endian order whatever the machine's order
// (check_byte_order prints its message first). -1 with a message on failure.
MAROVEX_API int writeLittleEndianBinaryFile(const char* path, int count, const float* data);
MAROVEX_API int writeBigEndianBinaryFile(const char* path, int count, const float* data);

// ---- Text input ----

// Next logical line of `file` with "/* */" and "//" comments removed, newline
// kept, lines left empty by comment removal skipped. `string` must hold
// max_length + 1 characters; physical lines longer than max_length - 1 come in
// pieces. -1 at end of file (no message), on an unterminated comment, on an
// over-long joined line and on a missing file or max_length below 2.
MAROVEX_API int fget_c_string(char* string, int max_length, FILE* file);
// fget_c_string with the line length iaea_line_length.
MAROVEX_API int get_string(FILE* file, char* string);

// Moves *position past the token at it and the white space after it, never
// beyond `length` or the text's terminator. -1 when *position starts outside
// 0..length, else 0.
MAROVEX_API int advance(const char* text, int* position, int length);

// Splits `text` (modified) at blanks, commas and tabs and stores up to
// max_count numbers; the first token is taken with strtod whatever it is,
// later non-numeric tokens are skipped. Returns the count stored.
MAROVEX_API int array_read(char* text, float* values, int max_count);
// Reads one line of `file`: -1 at end of file, 0 when the line does not start
// with a number, else as the text form.
MAROVEX_API int array_read(FILE* file, float* values, int max_count);

// ---- Messages ----

// Records a message (truncated to 127 characters) in the error buffer without
// printing it. Returns the recorded length; an empty message is not recorded.
MAROVEX_API int eprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints the recorded errors as "\n%s\n" (just "\n\n" when there are none).
MAROVEX_API int view_errors();
// Prints a message (truncated to 127 characters) and appends it to pbuffer
// when that exists and has room; otherwise says the buffer is full.
MAROVEX_API int pprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Points pbuffer at a new empty buffer of pbuffer_capacity characters. The
// library never frees it; a caller that replaces it may free the old one.
MAROVEX_API void allocate_pbuffer();

// ---- Terminal questions ----

// Reads one line of standard input: 1 when it starts with Y or y, 0 otherwise
// and at end of input.
MAROVEX_API int ok_check();
// Prints the question, then as ok_check.
MAROVEX_API int ok_checks(const char* question);

// Opens `name`, with `extension` (dot included) appended unless the name
// already ends in it. An empty `name` is asked for on standard input and then
// stored into it (it must hold iaea_line_length characters). Returns the open
// file (the caller closes it), or null with a message.
MAROVEX_API FILE* open_file(char* name, const char* extension, const char* mode);

// ---- File and string helpers ----

// Copies `source` over `destination` byte for byte; the destination is only
// replaced when the whole copy succeeded, and copying a file onto itself is
// refused. 0, or -1 with messages.
MAROVEX_API int copy(const char* source, const char* destination);
// Writes `input` into `output` fit for a file name: white-space runs become
// one "_" (none leading), non-ASCII and "&,*/:" are dropped. `output` needs
// strlen(input) + 1 characters. Returns 0.
MAROVEX_API int clean_name(const char* input, char* output);
// clean_name in place; -1 (recorded error) when no scratch memory is had.
MAROVEX_API int clean_name(char* text);
// Trims `input` and escapes it for TeX into `output`, which needs three times
// the trimmed length plus one. Returns 0.
MAROVEX_API int latex_string(const char* input, char* output);
// Sets at most n characters of `text` (up to its terminator) to c; returns text.
MAROVEX_API char* strnset(char* text, int c, unsigned n);
// 1 when c lies in 0..127, else 0.
MAROVEX_API int my_isascii(int c);
// The line through (x1, y1) and (x2, y2) evaluated at x.
MAROVEX_API float interpolate(float x1, float x2, float x, float y1, float y2);
// Prints the command line and the local time of the run.
MAROVEX_API void print_runtime_info(int argc, char** argv);

#endif
