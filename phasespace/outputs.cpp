// SPDX-License-Identifier: MIT
#include "marovex/outputs.h"

#include "common/file_replace.h"
#include "marovex/egsclass.h"

// Expands a phase-space name into its files, two for the IAEA format, and looks for an output that
// is also an input.
std::vector<std::string> phase_space_files(const std::string& name) {
  std::string format, base;
  if (phase_space_name(name, format, base) && format == iaea_format_text)
    return {name, base + iaea_data_suffix};
  return {name};
}

// Gives the lowest matching index in outputs, or -1, also when either list is empty.
int output_over_input(const std::vector<std::string>& outputs,
                      const std::vector<std::string>& inputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (const std::string& input : inputs) {
      if (same_file(outputs[i], input)) return static_cast<int>(i);
    }
  }
  return -1;
}
