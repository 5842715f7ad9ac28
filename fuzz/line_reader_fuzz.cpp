// SPDX-License-Identifier: MIT
// The comment-stripping line reader and the number pickers on arbitrary text.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "marovex/iaeaUtilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::silence_stdout();
  std::string path = fuzzing::scratch_file("lines.in", data, size);
  // Each successful call consumes at least one character, so size + 2 calls
  // reach the end; more would mean the reader does not advance.
  const size_t max_calls = size + 2;

  FILE* file = fopen(path.c_str(), "r");
  char line[iaea_line_length + 1];
  for (size_t i = 0; i < max_calls && get_string(file, line) == 0; ++i) {
    float values[8];
    array_read(line, values, 8);
    int position = 0;
    int length = static_cast<int>(std::string(line).size());
    for (int step = 0; step <= length && position < length; ++step) {
      if (advance(line, &position, length) != 0) break;
    }
  }
  fclose(file);

  int max_length = size > 0 ? 2 + data[0] % 200 : 2;
  std::vector<char> buffer(static_cast<size_t>(max_length) + 1);
  file = fopen(path.c_str(), "r");
  for (size_t i = 0; i < max_calls && fget_c_string(buffer.data(), max_length, file) == 0; ++i) {
  }
  rewind(file);
  float values[5];
  for (size_t i = 0; i < max_calls && array_read(file, values, 5) != -1; ++i) {
  }
  fclose(file);
  return 0;
}

void write_seeds(const std::string& directory) {
  fuzzing::write_seed(directory, "contents",
                      "$RECORD_CONTENTS:\n   1     // X is stored ?\n /* a\n b */ 2\n");
  fuzzing::write_seed(directory, "numbers", "1.5, 2.5\tabc 4\n# comment\n-3 4\n\n");
  fuzzing::write_seed(directory, "open-comment", "a /* never closed\n*/");
  fuzzing::write_seed(directory, "long-line", std::string(300, 'x') + "\n");
}
