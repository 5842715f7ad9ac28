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

// A private scratch directory for this process, made on first use.
const std::string& scratch_dir();
// Writes bytes to scratch_dir()/name and returns the full path.
std::string scratch_file(const std::string& name, const uint8_t* data, size_t size);
std::string scratch_file(const std::string& name, const std::string& text);
// Sends standard output to /dev/null for the rest of the run: the readers
// print per-record messages that would only slow the fuzzer down.
void silence_stdout();

}  // namespace fuzzing

#endif
