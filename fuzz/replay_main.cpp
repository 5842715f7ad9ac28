// SPDX-License-Identifier: MIT
// Plain replay program for a fuzz target, used without libFuzzer:
//   replay_<target> [--with-seeds] [FILE|DIRECTORY]...
// runs every named file (every regular file of a named directory) through the
// target once; --with-seeds first generates the target's seeds into a scratch
// directory and runs them too. Exit status 0 when every input was run.
//   replay_<target> --write-seeds DIRECTORY
// only writes the seeds (the starting corpus of a fuzzing run).

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> files_in(const std::string& directory) {
  std::vector<std::string> files;
  DIR* d = opendir(directory.c_str());
  if (d == nullptr) return files;
  while (dirent* e = readdir(d)) {
    std::string path = directory + "/" + e->d_name;
    struct stat st;
    if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      files.push_back(path);
  }
  closedir(d);
  return files;
}

int run_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
    mkdir(argv[2], 0755);
    write_seeds(argv[2]);
    return 0;
  }
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--with-seeds") {
      std::string seeds = fuzzing::scratch_dir() + "/seeds";
      mkdir(seeds.c_str(), 0700);
      write_seeds(seeds);
      inputs.push_back(seeds);
    } else {
      inputs.push_back(arg);
    }
  }
  int failures = 0, count = 0;
  for (const std::string& input : inputs) {
    std::vector<std::string> files =
        is_directory(input) ? files_in(input) : std::vector<std::string>{input};
    for (const std::string& file : files) {
      failures += run_file(file);
      ++count;
    }
  }
  fprintf(stderr, "replay: %d inputs run\n", count);
  return failures == 0 ? 0 : 1;
}
