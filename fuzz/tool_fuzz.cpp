// SPDX-License-Identifier: MIT
// The whole tool on arbitrary command lines: the input split at NUL bytes is
// the argument list after the program name, run in-process (run_marovex) in
// a directory that holds a small EGS file, s.egsphsp1, and its IAEA
// conversion, b.IAEAheader + b.IAEAphsp, both made by the library's own
// writers. Whatever the arguments, the run ends with status 0, 1 or 2, the
// sources are as they were and no temporary or lock file of its own is left.
//
// Each input takes a bounded time: command lines that ask for a grid of
// more than 2^16 cells or a histogram of more than 10^4 bins are not run,
// nor those with a path outside the directory (absolute, or through "..").
// No viewer or gnuplot can start (no display, and PATH leads nowhere), so
// those runs fail quickly as they would without the programs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "marovex/convert.h"
#include "marovex/egsclass.h"
#include "marovex/writers.h"
#include "tools/marovex/options.h"
#include "tools/marovex/tool.h"

namespace {

const double max_grid_cells = 65536;
const double max_histogram_bins = 10000;
const char* const sources[] = {"s.egsphsp1", "b.IAEAheader", "b.IAEAphsp"};

// Ten particles of each kind and sign, on and off the default grid.
void write_sources() {
  egs_writer out;
  if (out.open("s.egsphsp1") != 0) abort();
  for (int i = 0; i < 10; ++i) {
    phspparticle p(nullptr, "EGS");
    p.charge = static_cast<float>(i % 3 - 1);
    p.energy = 0.6f + static_cast<float>(i);
    p.new_history = i % 2;
    p.x = -12.0f + 2.5f * static_cast<float>(i);
    p.y = 0.5f * static_cast<float>(i);
    p.u = 0.1f;
    p.v = 0.2f;
    p.w = i % 4 == 0 ? -0.97f : 0.97f;
    p.weight = 0.25f * static_cast<float>(1 + i % 4);
    if (out.write(p) != 0) abort();
  }
  if (out.finish(100.0f) != 0) abort();
  phspheader egs("s.egsphsp1");
  if (convert_egs_to_iaea(egs, "b", 50.0f) != 0) abort();
}

std::map<std::string, std::string> originals;

// The run directory, made with its sources on the first call; every file
// but the sources is removed between runs.
bool enter_run_directory() {
  static const std::string directory = fuzzing::scratch_dir() + "/run";
  if (chdir(directory.c_str()) == 0) return true;
  if (mkdir(directory.c_str(), 0700) != 0 || chdir(directory.c_str()) != 0) return false;
  setenv("PATH", "/nonexistent", 1);
  unsetenv("DISPLAY");
  write_sources();
  for (const char* name : sources) originals[name] = fuzzing::read_whole(name);
  return true;
}

std::vector<std::string> files_here() {
  std::vector<std::string> names;
  DIR* d = opendir(".");
  if (d == nullptr) abort();
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// A temporary or a lock of the library's own that a run left behind: a
// hidden file with one of their endings that no argument asked for (a user
// may name hidden outputs).
bool left_behind(const std::string& name, const std::vector<std::string>& words) {
  if (name[0] != '.') return false;
  for (const char* mark : {".marovex-tmp.", ".lock"}) {
    if (name.find(mark) == std::string::npos) continue;
    bool asked = false;
    for (const std::string& word : words) asked = asked || word.find(mark) != std::string::npos;
    if (!asked) return true;
  }
  return false;
}

bool reaches_outside(const std::string& argument) {
  return (!argument.empty() && argument[0] == '/') || argument.find("..") != std::string::npos;
}

bool takes_long(const tool_options& o) {
  const double cells = std::floor((o.xmax - o.xmin) / o.dx) * std::floor((o.ymax - o.ymin) / o.dy);
  const histogram_request* histograms[] = {&o.weight_histogram, &o.energy_histogram};
  for (const histogram_request* h : histograms) {
    if (h->wanted && (h->maximum - h->minimum) / h->binsize > max_histogram_bins) return true;
  }
  return cells > max_grid_cells;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::silence_stdout();
  if (!enter_run_directory()) abort();
  std::vector<std::string> words = fuzzing::arguments_of(data, size);
  std::vector<const char*> argv{"marovex"};
  for (const std::string& word : words) {
    if (reaches_outside(word)) return 0;
    argv.push_back(word.c_str());
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size() + 1);
  tool_options options;
  if (parse_options(argc, argv.data(), options).empty() && takes_long(options)) return 0;

  const int status = run_marovex(argc, argv.data());
  if (status < 0 || status > 2) abort();
  for (const auto& source : originals) {
    if (fuzzing::read_whole(source.first) != source.second) abort();  // an input was replaced
  }
  for (const std::string& name : files_here()) {
    if (left_behind(name, words)) abort();
    if (originals.count(name) == 0 && remove(name.c_str()) != 0) abort();
  }
  return 0;
}

void write_seeds(const std::string& directory) {
  const std::vector<std::vector<std::string>> command_lines = {
      {"-file", "s.egsphsp1", "-noplot"},
      {"-file", "b.IAEAheader", "-noplot", "-whist", "-ehist", "0", "5", "0.5", "-rewrite", "-o",
       "c.egsphsp1"},
      {"-file", "s.egsphsp1", "-noplot", "-toiaea", "t", "-z", "10", "-iaeaheader", "h.IAEAheader"},
      {"-merge", "m", "b.IAEAheader", "b.IAEAheader"},
      {"-merge", "m", "b.IAEAheader", "-file", "m.IAEAheader", "-noplot", "-toegs", "e.egsphsp1"},
      {"-file", "s.egsphsp1", "-noplot", "-matrix", "g", "-color", "map", "-plot", "2", "-n", "4"},
      {"-file", "b.IAEAheader", "-noplot", "-x", "-1", "1", "0.1", "-y", "-1", "1", "0.1", "-e",
       "0.5", "3", "-w", "0.3", "1"},
      {"-file", "s.egsphsp1", "-noplot", "-rewrite", "-o", "s.egsphsp1"},
      {"-file", "s.egsphsp1", "-png", "p.png", "-ehist"},
      {"-file", "b.IAEAheader", "-noplot", "-toiaea", "sub/"},
      {"-file", "s.egsphsp1"},
  };
  fuzzing::write_argument_seeds(directory, command_lines);
}
