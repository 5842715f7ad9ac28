// SPDX-License-Identifier: MIT
// The in-memory text file and the field helpers on arbitrary text.
#include <string>

#include "fuzz_support.h"
#include "marovex/FILE2MEMORY.h"
#include "marovex/general.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::silence_stdout();
  std::string text(reinterpret_cast<const char*>(data), size);
  FILE2MEMORY file(fuzzing::scratch_file("text.in", text));

  // Search keys and numbers come from the input itself, so the fuzzer steers them.
  std::string key = text.substr(0, text.find('\n') == std::string::npos ? 4 : text.find('\n') % 8);
  // Read as signed, so the value runs from -128 to 127; a first byte of 0xFF gives -1.
  int small = size > 0 ? static_cast<int8_t>(data[0]) : 0;
  // Starts below zero and ends one past last_index, so indexes off both ends are tried too.
  for (int i = -2; i <= file.last_index + 1; ++i) {
    std::string line = file.get_line(i);
    file.get_stringFromLine(i, " ", small);
    get_string(line, " ", i);
    get_num(line, i);
    put_string(line, ",", small, key);
    find_attribute(line, key, ";");
    get_last_field(line, " ");
    get_string_without_last_field(line, " ");
  }
  // In the first seed the newline is at 7, so key is "$TITLE:", and small is 36, the code of '$'.
  file.find_line(key, small, 1);
  file.find_line(key, small, 2, small);
  // small is an int, so negating -128 gives 128 without overflow.
  file.find_text(key, -small, 1);
  file.find_texto(key, small, 3);
  string2double(text);
  string2int(text);
  string2long(text);
  file.clear_empty_at_the_biginning();
  file.clear(small);
  return 0;
}

void write_seeds(const std::string& directory) {
  const char* seeds[] = {
      "$TITLE:\nbeam\n$PARTICLES:\n   250   // count\n",
      "a b c\n\n x=1.5, y=-2 1.5e+03 7\nsize=<12>;\n",
      "\r\n\r\nline\r\n",
      "",
  };
  int n = 0;
  // Each string ends at its first NUL, so the fourth seed, seed3, is an empty file.
  for (const char* seed : seeds) fuzzing::write_seed(directory, "seed" + std::to_string(n++), seed);
}
