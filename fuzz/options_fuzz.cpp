// SPDX-License-Identifier: MIT
// The tool's option parser on arbitrary command lines: the input split at NUL
// bytes is the argument list after the program name. Any list gives either no
// problem and options the tool can use as they stand, or a problem of one line
// (the tool prints it as one line of standard error).
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/marovex/options.h"

namespace {

bool is_one_line(const std::string& text) {
  return text.find_first_of("\n\r") == std::string::npos;
}

bool usable_axis(float low, float high, float spacing) {
  return std::isfinite(low) && std::isfinite(high) && std::isfinite(spacing) && low < high &&
         spacing > 0;
}

bool usable_window(float low, float high) {
  return std::isfinite(low) && std::isfinite(high) && low <= high;
}

bool usable_histogram(const histogram_request& h) {
  return usable_window(h.minimum, h.maximum) && std::isfinite(h.binsize) && h.binsize > 0;
}

// What the tool relies on once parse_options has accepted a command line.
bool usable(const tool_options& o) {
  return o.events >= 0 && usable_axis(o.xmin, o.xmax, o.dx) && usable_axis(o.ymin, o.ymax, o.dy) &&
         o.plot_mode >= 0 && o.plot_mode <= 3 && usable_window(o.wmin, o.wmax) &&
         usable_window(o.emin, o.emax) && usable_histogram(o.weight_histogram) &&
         usable_histogram(o.energy_histogram) && std::isfinite(o.z) &&
         (o.merge_output.empty() || !o.merge_inputs.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = fuzzing::arguments_of(data, size);
  std::vector<const char*> argv{"marovex"};
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);

  tool_options options;
  std::string problem = parse_options(static_cast<int>(words.size() + 1), argv.data(), options);
  if (problem.empty() ? !usable(options) : !is_one_line(problem)) abort();
  return 0;
}

void write_seeds(const std::string& directory) {
  const std::vector<std::vector<std::string>> command_lines = {
      {"-file", "beam.egsphsp1", "-n",    "1000", "-x", "-5", "5", "0.5", "-y",  "-5",
       "5",     "0.5",           "-plot", "2",    "-w", "0",  "1", "-e",  "0.1", "20"},
      {"-file", "beam.IAEAheader", "-whist", "-ehist", "0", "10", "0.5", "-rewrite", "-o",
       "cut.egsphsp1", "-png", "grid.png", "-noplot"},
      {"-merge", "sum", "a.IAEAheader", "b.IAEAheader", "-file", "a.IAEAheader"},
      {"-file", "beam.egsphsp1", "-toiaea", "beam_iaea", "-z", "80.5"},
      {"-file", "beam.egsphsp1", "-iaeaheader", "beam.IAEAheader", "-color", "map"},
      {"-help"},
      {"--version"},
      {"-n", "-3"},
      {"-x", "1", "1", "0"},
      {"-whist", "1e39"},
  };
  fuzzing::write_argument_seeds(directory, command_lines);
}
