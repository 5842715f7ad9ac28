// SPDX-License-Identifier: MIT
// Runs interrupted at the worst moments, through the tool's build with pause
// points: SIGINT, SIGTERM and SIGHUP while a writer's temporaries are
// complete but not yet in place, a signal and a kill -9 inside the window in
// which a pair is put in place, and sources cut short while they are read.
// The earlier outputs stay (or the new pair is whole), the inputs are as
// they were, and no temporary or lock is left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "paused_run.h"
#include "reliability_fixtures.h"
#include "test_support.h"

using namespace testsupport;
using namespace relfix;

namespace {

const std::string tool = MAROVEX_TOOL;
const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

// A writer stopped at `point` for `file` (its `count`th time there), when
// the temporary of the output `temporary` exists.
struct writer {
  const char* name;
  std::vector<std::string> args;
  const char* point;
  const char* file;
  std::vector<std::string> outputs;
  const char* temporary = file;
  int count = 1;
};

std::vector<writer> writers() {
  return {
      {"rewrite",
       {"-file", "s.egsphsp1", "-noplot", "-rewrite", "-o", "c.egsphsp1"},
       "written",
       "c.egsphsp1",
       {"c.egsphsp1"}},
      {"EGS to IAEA",
       {"-file", "s.egsphsp1", "-noplot", "-toiaea", "c"},
       "pair_written",
       "c.IAEAheader",
       {"c.IAEAheader", "c.IAEAphsp"}},
      {"IAEA to EGS",
       {"-file", "b.IAEAheader", "-noplot", "-toegs", "c.egsphsp1"},
       "written",
       "c.egsphsp1",
       {"c.egsphsp1"}},
      {"merge",
       {"-merge", "c", "b.IAEAheader", "b2.IAEAheader"},
       "pair_written",
       "c.IAEAheader",
       {"c.IAEAheader", "c.IAEAphsp"}},
      {"IAEA header export",
       {"-file", "b.IAEAheader", "-noplot", "-iaeaheader", "c.IAEAheader"},
       "written",
       "c.IAEAheader",
       {"c.IAEAheader"}},
      // Halfway: the rewrite's temporary is open while the one pass reads the source.
      {"EGS rewrite while reading",
       {"-file", "s.egsphsp1", "-noplot", "-rewrite", "-o", "c.egsphsp1"},
       "reading",
       "s.egsphsp1",
       {"c.egsphsp1"},
       "c.egsphsp1",
       1},
      {"IAEA rewrite while reading",
       {"-file", "b.IAEAheader", "-noplot", "-rewrite", "-o", "c.egsphsp1"},
       "reading",
       "b.IAEAphsp",
       {"c.egsphsp1"},
       "c.egsphsp1",
       1},
      // Last, since the passes of the rows above replace this grid file.
      {"grid", {"-file", "s.egsphsp1", "-noplot"}, "written", "sMATRIX", {"sMATRIX"}},
  };
}

void write_sources() {
  write_egs_source("s.egsphsp1", 1000);
  write_iaea_source("b", 1000);
  write_iaea_source("b2", 500, 3);
}

bool has_hidden_file_beginning(const std::string& start) {
  for (const std::string& name : hidden_files())
    if (name.compare(0, start.size(), start) == 0) return true;
  return false;
}

std::string signal_name(int signal_number) { return strsignal(signal_number); }

class Interrupted : public TempDirTest {};

TEST_F(Interrupted, SignalsRemoveTheTemporariesAndKeepTheEarlierOutputs) {
  write_sources();
  for (const writer& w : writers()) {
    for (int signal_number : cleanup_signals) {
      SCOPED_TRACE(std::string(w.name) + ", " + signal_name(signal_number));
      for (const std::string& output : w.outputs) write_previous(output);
      const files before = snapshot();
      paused_run run(w.args, w.point, w.file, w.count);
      ASSERT_TRUE(run.wait_for_pause());
      // The moment is the one asked for: the output's temporary exists,
      // named so that a user recognises it.
      EXPECT_TRUE(has_hidden_file_beginning("." + std::string(w.temporary) + ".marovex-tmp."))
          << ::testing::PrintToString(hidden_files());
      run.send(signal_number);
      run_ending end = run.finish();
      EXPECT_TRUE(end.signalled);
      EXPECT_EQ(end.code, signal_number);
      EXPECT_EQ(changed_since(before), std::vector<std::string>{});
      EXPECT_EQ(hidden_files(), std::vector<std::string>{});
    }
  }
}

// The reference pair each pair writer gives when it runs alone.
struct pair_reference {
  std::vector<uint8_t> header, data;
};

pair_reference pair_of(const std::string& base) {
  return {read_bytes(base + ".IAEAheader"), read_bytes(base + ".IAEAphsp")};
}

std::vector<std::string> with_output(std::vector<std::string> args, const std::string& base) {
  for (std::string& a : args)
    if (a == "c") a = base;
  return args;
}

// Between the renames of the data and the header a signal waits: the run
// ends by it only once the new pair is whole.
TEST_F(Interrupted, ASignalWhileAPairIsPutInPlaceWaitsForTheWholeNewPair) {
  write_sources();
  for (const writer& w : writers()) {
    if (std::string(w.point) != "pair_written") continue;
    std::vector<std::string> alone = with_output(w.args, "ref");
    alone.insert(alone.begin(), tool);
    ASSERT_EQ(run(alone).status, 0) << w.name;
    const pair_reference expected = pair_of("ref");
    for (int signal_number : cleanup_signals) {
      SCOPED_TRACE(std::string(w.name) + ", " + signal_name(signal_number));
      for (const std::string& output : w.outputs) write_previous(output);
      paused_run run(w.args, "pair_renaming", w.file);
      ASSERT_TRUE(run.wait_for_pause());
      run.send(signal_number);
      usleep(200 * 1000);  // time for a signal that was not held to end the run
      EXPECT_EQ(read_file("c.IAEAheader"), previous_contents);  // the commit is still to come
      run_ending end = run.finish();
      EXPECT_TRUE(end.signalled);
      EXPECT_EQ(end.code, signal_number);
      const pair_reference written = pair_of("c");
      EXPECT_TRUE(written.header == expected.header);
      EXPECT_TRUE(written.data == expected.data);
      EXPECT_EQ(hidden_files(), std::vector<std::string>{});
    }
  }
}

// kill -9 cannot be caught: before the renames it leaves the earlier pair
// whole, with its temporaries and the lock behind; the next writer of that
// name takes the lock over and leaves nothing behind.
TEST_F(Interrupted, AKillBeforeThePairIsPutInPlaceLeavesTheEarlierPair) {
  write_sources();
  for (const writer& w : writers()) {
    if (std::string(w.point) != "pair_written") continue;
    SCOPED_TRACE(w.name);
    for (const std::string& output : w.outputs) write_previous(output);
    {
      paused_run run(w.args, w.point, w.file);
      ASSERT_TRUE(run.wait_for_pause());
      run.send(SIGKILL);
      run_ending end = run.finish();
      EXPECT_TRUE(end.signalled);
      EXPECT_EQ(end.code, SIGKILL);
    }
    EXPECT_EQ(read_file("c.IAEAheader"), previous_contents);
    EXPECT_EQ(read_file("c.IAEAphsp"), previous_contents);
    EXPECT_TRUE(has_hidden_file_beginning(".c.IAEAphsp.lock"));
    EXPECT_TRUE(has_hidden_file_beginning(".c.IAEAheader.marovex-tmp."));
    std::vector<std::string> again = w.args;
    again.insert(again.begin(), tool);
    RunResult r = run(again);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file("c.IAEAheader"), previous_contents);
    for (const std::string& name : hidden_files()) {
      EXPECT_NE(name.find(".marovex-tmp."), std::string::npos) << name;  // only the dead run's
      remove(name.c_str());
    }
  }
}

// A source that loses records after it was opened (cut short while being
// rewritten elsewhere) is a failure, whichever command reads it: a message
// naming the data file, the records read and the count, exit status 1, and
// no output put in place.
TEST_F(Interrupted, ASourceCutShortWhileReadFails) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    const char* point;
    const char* file;
    int count;
    const char* source;  // cut to `kept` records when the run stops
    std::vector<std::string> outputs;
    std::string err;  // the end of standard error
    long long kept = 3;
  };
  const std::string egs_end =
      "ERROR: the data of s.egsphsp1 end after 3 of the 1000 records counted\n";
  const std::string iaea_end =
      "ERROR: the data of b.IAEAphsp end after 3 of the 1000 records counted\n";
  const row rows[] = {
      {"EGS pass",
       {"-file", "s.egsphsp1", "-noplot"},
       "reading",
       "s.egsphsp1",
       1,
       "s.egsphsp1",
       {"sMATRIX"},
       egs_end},
      {"IAEA pass",
       {"-file", "b.IAEAheader", "-noplot"},
       "reading",
       "b.IAEAphsp",
       1,
       "b.IAEAphsp",
       {"bMATRIX"},
       iaea_end},
      {"EGS rewrite",
       {"-file", "s.egsphsp1", "-noplot", "-rewrite", "-o", "c.egsphsp1"},
       "reading",
       "s.egsphsp1",
       1,
       "s.egsphsp1",
       {"c.egsphsp1"},
       egs_end + "ERROR: could not write c.egsphsp1\n"},
      {"IAEA rewrite",
       {"-file", "b.IAEAheader", "-noplot", "-rewrite", "-o", "c.egsphsp1"},
       "reading",
       "b.IAEAphsp",
       1,
       "b.IAEAphsp",
       {"c.egsphsp1"},
       iaea_end + "ERROR: could not write c.egsphsp1\n"},
      // The conversions are written by the grid's pass: cut while it reads.
      {"EGS to IAEA",
       {"-file", "s.egsphsp1", "-noplot", "-toiaea", "c"},
       "reading",
       "s.egsphsp1",
       1,
       "s.egsphsp1",
       {"c.IAEAheader", "c.IAEAphsp"},
       egs_end + "ERROR: could not write c.IAEAphsp\n"},
      {"IAEA to EGS",
       {"-file", "b.IAEAheader", "-noplot", "-toegs", "c.egsphsp1"},
       "reading",
       "b.IAEAphsp",
       1,
       "b.IAEAphsp",
       {"c.egsphsp1"},
       iaea_end + "ERROR: could not write c.egsphsp1\n"},
      // With -n the conversions read the records past the pass's themselves.
      {"EGS to IAEA past -n",
       {"-file", "s.egsphsp1", "-noplot", "-n", "500", "-toiaea", "c"},
       "written",
       "sMATRIX",
       1,
       "s.egsphsp1",
       {"c.IAEAheader", "c.IAEAphsp"},
       "ERROR: the data of s.egsphsp1 end after 700 of the 1000 records counted\n",
       700},
      {"IAEA to EGS past -n",
       {"-file", "b.IAEAheader", "-noplot", "-n", "500", "-toegs", "c.egsphsp1"},
       "written",
       "bMATRIX",
       1,
       "b.IAEAphsp",
       {"c.egsphsp1"},
       "ERROR: the data of b.IAEAheader end after 700 of the 1000 records counted; c.egsphsp1 is "
       "not written\n",
       700},
      // The grid's pass gathers the header's statistics: cut while it reads.
      {"EGS header export",
       {"-file", "s.egsphsp1", "-noplot", "-iaeaheader", "c.IAEAheader"},
       "reading",
       "s.egsphsp1",
       1,
       "s.egsphsp1",
       {"c.IAEAheader"},
       egs_end},
      {"IAEA header export",
       {"-file", "b.IAEAheader", "-noplot", "-iaeaheader", "c.IAEAheader"},
       "reading",
       "b.IAEAphsp",
       1,
       "b.IAEAphsp",
       {"c.IAEAheader"},
       iaea_end},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_sources();
    for (const std::string& output : r.outputs) write_previous(output);
    paused_run run(r.args, r.point, r.file, r.count);
    ASSERT_TRUE(run.wait_for_pause());
    const long long record_bytes = std::string(r.source) == "s.egsphsp1" ? 28 : 29;
    const long long start = std::string(r.source) == "s.egsphsp1" ? 28 : 0;
    ASSERT_EQ(truncate(r.source, start + r.kept * record_bytes), 0);
    run_ending end = run.finish();
    EXPECT_FALSE(end.signalled);
    EXPECT_EQ(end.code, 1);
    ASSERT_GE(end.err.size(), r.err.size()) << end.err;
    EXPECT_EQ(end.err.substr(end.err.size() - r.err.size()), r.err) << end.err;
    for (const std::string& output : r.outputs) EXPECT_EQ(read_file(output), previous_contents);
    EXPECT_EQ(hidden_files(), std::vector<std::string>{});
  }
}

// A directory in place of the data file: its records cannot be counted when
// it is opened, so the header's count stands, and the first read fails.
TEST_F(Interrupted, ADirectoryInPlaceOfTheDataFails) {
  write_iaea_source("b", 1000);
  remove("b.IAEAphsp");
  ASSERT_EQ(mkdir("b.IAEAphsp", 0755), 0);
  const std::string end = "ERROR: the data of b.IAEAphsp end after 0 of the 1000 records counted\n";
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  const row rows[] = {
      {{"-file", "b.IAEAheader", "-noplot"}, end},
      // One pass writes the grid and the rewrite: neither is written.
      {{"-file", "b.IAEAheader", "-noplot", "-rewrite", "-o", "c.egsphsp1"},
       end + "ERROR: could not write c.egsphsp1\n"},
      {{"-merge", "c", "b.IAEAheader"},
       end + "marovex: -merge: could not copy the records of Test beam\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args.back());
    std::vector<std::string> argv = r.args;
    argv.insert(argv.begin(), tool);
    RunResult result = run(argv);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"b.IAEAheader", "b.IAEAphsp"}));
  }
}

}  // namespace
