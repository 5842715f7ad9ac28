// SPDX-License-Identifier: MIT
#ifndef MAROVEX_FUZZ_SUPPORT_H
#define MAROVEX_FUZZ_SUPPORT_H

// Shared by the fuzz targets and their replay programs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Every target defines these two.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Writes the target's seed inputs into `directory` (which exists), made by our
// own writers so that the fuzzer starts from well-formed files.
void write_seeds(const std::string& directory);

namespace fuzzing {

// A private scratch directory for this process, made on first use under
// $TMPDIR (or /tmp) and removed with its contents when the process exits.
const std::string& scratch_dir();
// Writes bytes to scratch_dir()/name and returns the full path.
std::string scratch_file(const std::string& name, const uint8_t* data, size_t size);
std::string scratch_file(const std::string& name, const std::string& text);
// Sends standard output to /dev/null for the rest of the run: the readers
// print per-record messages that would only slow the fuzzer down.
void silence_stdout();
// Splits an input at the first "\0REC" marker: a header text before it and
// record bytes after it (none when there is no marker).
void split_header_and_records(const uint8_t* data, size_t size, std::string& header,
                              std::string& records);
// Writes one seed file.
void write_seed(const std::string& directory, const std::string& name, const std::string& bytes);
// Reads a whole file (empty when missing).
std::string read_whole(const std::string& path);
// The arguments an input stands for: every NUL byte ends one (a last NUL
// leaves an empty last argument); an empty input is no argument at all.
std::vector<std::string> arguments_of(const uint8_t* data, size_t size);
// Writes each command line as a seed of arguments_of: "seed0", "seed1", ...
void write_argument_seeds(const std::string& directory,
                          const std::vector<std::vector<std::string>>& command_lines);

}  // namespace fuzzing

#endif
