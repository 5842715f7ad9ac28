// SPDX-License-Identifier: MIT
// The memory of every command of the tool is bounded whatever the size of
// the phase space: on sources of 10^6 records, the largest resident set of
// the run and of the programs it starts (gnuplot) stays under 128 MiB plus
// the grid's cells. Measured by the kernel (wait4), not by timing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reliability_fixtures.h"
#include "test_support.h"

using namespace testsupport;

namespace {

const std::string tool = MAROVEX_TOOL;
const long long mebibyte = 1024 * 1024;
const long long allowance = 128 * mebibyte;  // besides the grid
const int records = 1000000;

// The peak resident set (bytes) of the tool run on `args` and of the
// programs it waited for; -1 when it did not end with status 0.
long long peak_resident_bytes(const std::vector<std::string>& args) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    FILE* null = freopen("/dev/null", "w", stdout);
    if (null == nullptr || freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
    std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<long long>(usage.ru_maxrss) * 1024;
}

// A child's peak counts the memory it had from its parent before its exec,
// so the large fixtures are made by a child of their own, leaving this
// process small.
void write_sources() {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    relfix::write_egs_source("s.egsphsp1", records);
    relfix::write_iaea_source("b", records);
    relfix::write_iaea_source("a", records, 1);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class CommandMemory : public TempDirTest {};

TEST_F(CommandMemory, StaysUnder128MiBPlusTheGrid) {
  write_sources();
  struct command {
    const char* name;
    std::vector<std::string> args;
    long long grid_cells;
  };
  const long long default_grid = 20 * 20;
  const long long largest_grid = 4096LL * 4096;
  const command commands[] = {
      {"EGS pass", {"-file", "s.egsphsp1", "-noplot", "-plot", "3"}, default_grid},
      {"IAEA pass", {"-file", "b.IAEAheader", "-noplot", "-plot", "1"}, default_grid},
      {"histograms",
       {"-file", "s.egsphsp1", "-noplot", "-whist", "-ehist", "0", "10", "0.001"},
       default_grid},
      {"EGS rewrite",
       {"-file", "s.egsphsp1", "-noplot", "-rewrite", "-o", "c.egsphsp1"},
       default_grid},
      {"IAEA rewrite",
       {"-file", "b.IAEAheader", "-noplot", "-rewrite", "-o", "c.egsphsp1"},
       default_grid},
      {"EGS to IAEA", {"-file", "s.egsphsp1", "-noplot", "-toiaea", "c"}, default_grid},
      {"IAEA to EGS", {"-file", "b.IAEAheader", "-noplot", "-toegs", "c.egsphsp1"}, default_grid},
      {"EGS header",
       {"-file", "s.egsphsp1", "-noplot", "-iaeaheader", "h.IAEAheader"},
       default_grid},
      {"IAEA header",
       {"-file", "b.IAEAheader", "-noplot", "-iaeaheader", "h.IAEAheader"},
       default_grid},
      {"merge", {"-merge", "m", "a.IAEAheader", "b.IAEAheader"}, 0},
      {"images", {"-file", "s.egsphsp1", "-png", "p.png", "-whist", "-ehist"}, default_grid},
      {"largest grid and its image",
       {"-file", "b.IAEAheader", "-png", "p.png", "-x", "-2048", "2048", "1", "-y", "-2048", "2048",
        "1"},
       largest_grid},
  };
  for (const command& c : commands) {
    SCOPED_TRACE(c.name);
    const long long peak = peak_resident_bytes(c.args);
    const long long bound = allowance + c.grid_cells * static_cast<long long>(sizeof(float));
    printf("%s: peak resident set %lld MiB (bound %lld MiB)\n", c.name, peak / mebibyte,
           bound / mebibyte);
    EXPECT_GT(peak, 0) << "the run failed";
    EXPECT_LT(peak, bound);
  }
}

}  // namespace
