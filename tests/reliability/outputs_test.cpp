// SPDX-License-Identifier: MIT
// What the tool may write: no output over a file of any phase space the run
// reads (by its name, a symbolic link or a hard link), refused before
// anything is written; output names that are empty or name a directory;
// hostile and long (248 to 255 bytes) output names; the grid's cell limit;
// and the grid file of a source in a directory that cannot be written.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "reliability_fixtures.h"
#include "test_support.h"

using namespace testsupport;
using namespace relfix;

namespace {

const std::string tool = MAROVEX_TOOL;

RunResult marovex(std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  return run(args);
}

void write_sources() {
  write_egs_source("s.egsphsp1", 50);
  write_iaea_source("b", 50);
  write_iaea_source("a", 20, 2);
}

// An output that is to be a link to an input, and the run that writes it.
struct over_input {
  const char* name;
  std::vector<std::string> args;
  const char* link;    // made a link to `target` before the run
  const char* target;  // a file of an input
  const char* label;   // what names the output in the message
};

std::vector<over_input> outputs_over_inputs() {
  return {
      {"default grid file",
       {"-file", "s.egsphsp1", "-noplot"},
       "sMATRIX",
       "s.egsphsp1",
       "the grid file"},
      {"named grid file",
       {"-file", "s.egsphsp1", "-noplot", "-matrix", "g"},
       "g",
       "s.egsphsp1",
       "-matrix"},
      {"grid PostScript file",
       {"-file", "s.egsphsp1"},
       "sMATRIX.ps",
       "s.egsphsp1",
       "the grid's PostScript file"},
      {"colour file",
       {"-file", "b.IAEAheader", "-noplot"},
       "colors",
       "b.IAEAphsp",
       "the colour file"},
      {"colour map",
       {"-file", "b.IAEAheader", "-noplot", "-color", "map"},
       "map",
       "b.IAEAheader",
       "-color"},
      {"weight histogram",
       {"-file", "s.egsphsp1", "-noplot", "-whist"},
       "sWHIST",
       "s.egsphsp1",
       "-whist"},
      {"energy histogram",
       {"-file", "b.IAEAheader", "-noplot", "-ehist"},
       "bEHIST",
       "b.IAEAphsp",
       "-ehist"},
      {"grid image", {"-file", "s.egsphsp1", "-png", "z.png"}, "z.png", "s.egsphsp1", "-png"},
      {"histogram image",
       {"-file", "s.egsphsp1", "-ehist", "-png", "z.png"},
       "z_EHIST.png",
       "s.egsphsp1",
       "-png"},
      {"default rewrite",
       {"-file", "s.egsphsp1", "-noplot", "-rewrite"},
       "s_cut.egsphsp1",
       "s.egsphsp1",
       "-rewrite"},
      {"named rewrite",
       {"-file", "b.IAEAheader", "-noplot", "-rewrite", "-o", "c.egsphsp1"},
       "c.egsphsp1",
       "b.IAEAphsp",
       "-o"},
      {"conversion data",
       {"-file", "s.egsphsp1", "-noplot", "-toiaea", "x"},
       "x.IAEAphsp",
       "s.egsphsp1",
       "-toiaea"},
      {"conversion header",
       {"-file", "s.egsphsp1", "-noplot", "-toiaea", "x"},
       "x.IAEAheader",
       "s.egsphsp1",
       "-toiaea"},
      {"EGS conversion",
       {"-file", "b.IAEAheader", "-noplot", "-toegs", "x.egsphsp1"},
       "x.egsphsp1",
       "b.IAEAphsp",
       "-toegs"},
      {"header export",
       {"-file", "b.IAEAheader", "-noplot", "-iaeaheader", "h.IAEAheader"},
       "h.IAEAheader",
       "b.IAEAheader",
       "-iaeaheader"},
      {"merge data",
       {"-merge", "m", "a.IAEAheader", "b.IAEAheader"},
       "m.IAEAphsp",
       "b.IAEAphsp",
       "-merge"},
      {"merge header", {"-merge", "m", "a.IAEAheader"}, "m.IAEAheader", "a.IAEAheader", "-merge"},
      // The source's outputs are checked against the merge's inputs too,
      // before the merge writes anything.
      {"rewrite over a merge input",
       {"-merge", "m", "a.IAEAheader", "-file", "s.egsphsp1", "-noplot", "-rewrite", "-o",
        "c.egsphsp1"},
       "c.egsphsp1",
       "a.IAEAphsp",
       "-o"},
  };
}

class Outputs : public TempDirTest {};

TEST_F(Outputs, NoneMayBeAFileOfAnInputThroughAnyLink) {
  for (const over_input& row : outputs_over_inputs()) {
    for (bool symbolic : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (symbolic ? ", symbolic link" : ", hard link"));
      for (const std::string& name : list_dir(".")) remove(name.c_str());
      write_sources();
      ASSERT_EQ(symbolic ? symlink(row.target, row.link) : link(row.target, row.link), 0);
      const files before = snapshot();
      RunResult r = marovex(row.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "marovex: " + std::string(row.label) + ": refusing to overwrite the input " +
                           row.link + "\n");
      EXPECT_EQ(r.out, "");  // refused before the source is even opened
      EXPECT_EQ(changed_since(before), std::vector<std::string>{});
      EXPECT_EQ(list_dir(".").size(), before.size()) << "something was written";
    }
  }
}

// The source itself may be the merge's output: the merge writes it, then
// the run reads what it wrote.
TEST_F(Outputs, TheSourceMayBeTheMergeJustWritten) {
  write_sources();
  RunResult r =
      marovex({"-merge", "m", "a.IAEAheader", "b.IAEAheader", "-file", "m.IAEAheader", "-noplot"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Particles              70\n"), std::string::npos) << r.out;
}

TEST_F(Outputs, EmptyNamesAndNamesOfDirectoriesAreUsageErrors) {
  write_sources();
  mkdir("sub", 0755);
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string help = "; see marovex -help\n";
  const row rows[] = {
      {{"-file", "s.egsphsp1", "-toiaea", ""}, "marovex: -toiaea: the file name is empty" + help},
      {{"-file", "s.egsphsp1", "-png", ""}, "marovex: -png: the file name is empty" + help},
      {{"-file", "s.egsphsp1", "-rewrite", "-o", ""}, "marovex: -o: the file name is empty" + help},
      {{"-file", "b.IAEAheader", "-toegs", ""}, "marovex: -toegs: the file name is empty" + help},
      {{"-file", "s.egsphsp1", "-iaeaheader", ""},
       "marovex: -iaeaheader: the file name is empty" + help},
      {{"-file", "s.egsphsp1", "-matrix", ""}, "marovex: -matrix: the file name is empty" + help},
      {{"-file", "s.egsphsp1", "-color", ""}, "marovex: -color: the file name is empty" + help},
      {{"-merge", "", "a.IAEAheader"}, "marovex: -merge: the file name is empty" + help},
      {{"-merge", "sub/", "a.IAEAheader"},
       "marovex: -merge: 'sub/' names a directory, not a file" + help},
      {{"-file", "s.egsphsp1", "-toiaea", "sub/."},
       "marovex: -toiaea: 'sub/.' names a directory, not a file" + help},
      {{"-file", "s.egsphsp1", "-png", "sub/.."},
       "marovex: -png: 'sub/..' names a directory, not a file" + help},
      {{"-file", "s.egsphsp1", "-rewrite", "-o", "/"},
       "marovex: -o: '/' names a directory, not a file" + help},
  };
  const files before = snapshot();
  for (const row& r : rows) {
    SCOPED_TRACE(r.err);
    RunResult result = marovex(r.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(list_dir(".").size(), before.size());
    EXPECT_EQ(list_dir("sub"), std::vector<std::string>{});
  }
}

// Names a shell or a viewer would read specially, and names as long as a
// file system allows (the temporaries beside them are shortened, not them).
TEST_F(Outputs, HostileAndLongNamesAreWrittenAsTheyStand) {
  write_sources();
  const std::vector<std::string> hostile = {
      "x`touch PWNED`",      "x$(touch PWNED)",     "x'q\"q",
      "new\nline",           "a;touch PWNED|b",     "-dash",
      "\xff\xfe latin \xe9", std::string(255, 'n'), std::string(248, 'e')};
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name.size() > 40 ? std::to_string(name.size()) + " bytes" : name);
    const std::string base = name.size() > 244 ? name.substr(0, 244) : name;  // + .IAEAheader
    struct command {
      std::vector<std::string> args;
      std::vector<std::string> written;
    };
    const command commands[] = {
        {{"-file", "s.egsphsp1", "-noplot", "-rewrite", "-o", name, "-matrix", name + "M"}, {name}},
        {{"-file", "s.egsphsp1", "-noplot", "-toiaea", base, "-iaeaheader", name},
         {base + ".IAEAheader", base + ".IAEAphsp", name}},
        {{"-file", "b.IAEAheader", "-noplot", "-toegs", name}, {name}},
        {{"-merge", base, "a.IAEAheader", "b.IAEAheader"},
         {base + ".IAEAheader", base + ".IAEAphsp"}},
        {{"-file", "s.egsphsp1", "-png", name}, {name}},
    };
    for (const command& c : commands) {
      SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 1]);
      std::vector<std::string> args = c.args;
      if (args[args.size() - 1] == name + "M" && name.size() > 254) args.resize(args.size() - 2);
      RunResult r = marovex(args);
      EXPECT_EQ(r.status, 0) << r.err;
      for (const std::string& file : c.written) {
        EXPECT_TRUE(file_exists(file));
        remove(file.c_str());
      }
      EXPECT_FALSE(file_exists("PWNED"));
      EXPECT_EQ(hidden_files(), std::vector<std::string>{});
    }
  }
}

// 2^24 cells are the most a grid holds (a 4096 x 4096 grid, 64 MiB): a run
// asking for more is told the limit and writes nothing.
TEST_F(Outputs, AGridPastTheCellLimitIsRefusedNamingTheLimit) {
  write_sources();
  const files before = snapshot();
  RunResult r = marovex(
      {"-file", "s.egsphsp1", "-noplot", "-x", "-5792", "5792", "1", "-y", "-5792", "5792", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "ERROR: the cuts give a grid of 11584 x 11584 cells (x by y), more than the 16777216 "
            "cells a grid may hold: x -5792 to 5792 by 1, y -5792 to 5792 by 1\n"
            "marovex: the -x and -y windows give no usable grid; see marovex -help\n");
  EXPECT_EQ(list_dir(".").size(), before.size());
}

// Runs `args` as a user who is not root when the tests run as root (root
// writes into any directory whatever its permission bits), so that a
// directory of mode 0555 cannot be written.
RunResult marovex_as_user(const std::vector<std::string>& args) {
  if (geteuid() != 0) return marovex(args);
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return RunResult{};
  int out = open("run.out", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  int err = open("run.err", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
      _exit(126);
    std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(out);
  close(err);
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file("run.out");
  r.err = read_file("run.err");
  remove("run.out");
  remove("run.err");
  return r;
}

// A source in a directory that cannot be written: the grid, which goes
// beside the source, is refused before the pass with the way around it, and
// -matrix puts it elsewhere, so that the rest of the run works.
TEST_F(Outputs, ASourceInAReadOnlyDirectoryNeedsMatrix) {
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir("ro", 0755), 0);
  ASSERT_EQ(mkdir("w", 0777), 0);
  write_egs_source("ro/s.egsphsp1", 50);
  ASSERT_EQ(chmod("ro", 0555), 0);
  ASSERT_EQ(chmod("w", 0777), 0);  // whatever the umask
  ASSERT_EQ(chdir("w"), 0);
  RunResult refused =
      marovex_as_user({"-file", "../ro/s.egsphsp1", "-noplot", "-rewrite", "-o", "x.egsphsp1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "marovex: cannot write the grid file ../ro/sMATRIX: Permission denied; -matrix FILE "
            "names another\n");
  EXPECT_EQ(list_dir("."), std::vector<std::string>{});  // told before anything was written
  RunResult r = marovex_as_user(
      {"-file", "../ro/s.egsphsp1", "-noplot", "-matrix", "grid", "-rewrite", "-o", "x.egsphsp1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Grid written to grid\n"), std::string::npos) << r.out;
  EXPECT_EQ(list_dir("."), (std::vector<std::string>{"colors", "grid", "newmap", "x.egsphsp1"}));
  EXPECT_EQ(list_dir("../ro"), std::vector<std::string>{"s.egsphsp1"});

  // An earlier grid file that may not be written is no better.
  ASSERT_EQ(chmod("grid", 0444), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown("grid", 0, 0), 0);  // the user of the run made it
  }
  RunResult kept = marovex_as_user({"-file", "../ro/s.egsphsp1", "-noplot", "-matrix", "grid"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err,
            "marovex: cannot write the grid file grid: Permission denied; -matrix FILE names "
            "another\n");
  ASSERT_EQ(chdir(dir.c_str()), 0);
}

}  // namespace
