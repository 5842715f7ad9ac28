#ifndef MAROVEX_FUZZ_SUPPORT_H
#define MAROVEX_FUZZ_SUPPORT_H

// Shared by the fuzz targets and their replay programs.

#include <cstddef>
#include <cstdint>
#include <string>

// Every target defines these two.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Writes the target's seed inputs into `directory` (which exists), made by our
// own writers so that the fuzzer starts from well-formed files.
void write_seeds(const std::string& directory);

namespace fuzzing {

// A private scratch directory for this process, made on first use and removed
// with its contents when the process exits normally.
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

}  // namespace fuzzing

#endif
