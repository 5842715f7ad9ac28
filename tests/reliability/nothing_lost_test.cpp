// SPDX-License-Identifier: MIT
// Nothing of the user's is lost: every writer that replaces a file (rewrite,
// IAEA header export, merge, grid, colour and histogram files, text files,
// float arrays, copies) either replaces it whole or leaves the previous file
// as it was. A full disk is made by a file-size limit in a child process
// (SIGXFSZ ignored, so writes fail with EFBIG as on a full file system).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "marovex/FILE2MEMORY.h"
#include "marovex/convert.h"
#include "marovex/egsclass.h"
#include "marovex/histogram.h"
#include "marovex/iaeaUtilities.h"
#include "marovex/matrix.h"
#include "test_support.h"
#include "tests/phasespace/phsp_fixtures.h"

using namespace testsupport;

namespace {

const std::string tool = MAROVEX_TOOL;
const std::string previous = "previous contents, to be kept unless fully replaced\n";
const mode_t previous_mode = 0640;
// Far below what any writer here writes, so each one meets the full disk.
const rlim_t full_disk_bytes = 200;

struct child_result {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string err;
};

// Runs `work` in a child whose files cannot grow past `limit` bytes; its
// result 0 gives exit status 0, anything else 1. Standard error is returned.
child_result run_on_full_disk(rlim_t limit, const std::function<int()>& work) {
  child_result result;
  int err[2];
  if (pipe(err) != 0) return result;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(err[0]);
    dup2(err[1], STDERR_FILENO);
    if (!freopen("/dev/null", "w", stdout)) _exit(3);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit cap = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &cap) != 0) _exit(4);
    int rc = work();
    fflush(nullptr);
    _exit(rc == 0 ? 0 : 1);
  }
  close(err[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(err[0], buffer, sizeof buffer)) > 0) result.err.append(buffer, n);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Exit status of the tool run with `args`, for use inside run_on_full_disk.
int tool_status(std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  RunResult r = run(args);
  fputs(r.err.c_str(), stderr);
  return r.status;
}

void write_sources() {
  std::vector<phspfix::egs_record> egs(1000);
  for (size_t i = 0; i < egs.size(); ++i) egs[i].x = egs[i].y = 0.005f * static_cast<float>(i);
  phspfix::write_egs("b.egsphsp1", egs);
  for (const char* base : {"beam", "beam2"}) {
    phspfix::iaea_header_values values;
    values.particles = values.photons = 100;
    values.checksum = 100 * values.contents.record_length();
    values.rows = {"  100.00 1.00000 1.00 1.00    1.00000  1.00   PHOTONS"};
    write_text(std::string(base) + ".IAEAheader", phspfix::iaea_header_text(values));
    phspfix::write_iaea_data(std::string(base) + ".IAEAphsp",
                             std::vector<phspfix::iaea_record>(100), values.contents);
  }
  std::string text;
  for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i) + " of a text file\n";
  write_text("text.txt", text);
}

int rewrite(const std::string& target) {
  phspheader source("b.egsphsp1");
  if (source.set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100) != 0) return -1;
  return source.write_EGSphsp(target);
}

int export_egs_header(const std::string& target) {
  phspheader source("b.egsphsp1");
  return source.write_IAEAheader(target, nullptr);
}

int export_iaea_header(const std::string& target) {
  phspheader source("beam.IAEAheader");
  headerstats stats;
  stats.initialise();
  FILE* sink = fopen("/dev/null", "wb");
  source.get_and_append(sink, &stats);
  fclose(sink);
  return source.write_IAEAheader(target, &stats);
}

int save_grid(const std::string& target) {
  matrix grid(20, 20);
  grid.get_grid(1, 1, -10, -10);
  return grid.save_matrix(target);
}

int save_colours(const std::string& target) { return matrix(1, 1).colorscale(target); }

int save_histogram(const std::string& target) {
  histogram bins(0, 100, 1, 1);
  bins.fill_histogram();
  return bins.save_histogram(target.c_str());
}

int save_text(const std::string& target) { return FILE2MEMORY("text.txt").save_as(target); }

int save_floats(const std::string& target) {
  std::vector<float> data(1000, 1.5f);
  return writeBinaryFile(target.c_str(), static_cast<int>(data.size()), data.data(), 0);
}

int copy_text(const std::string& target) { return copy("text.txt", target.c_str()); }

struct writer {
  const char* name;
  std::string target;
  std::function<int(const std::string&)> write;
  std::string full_disk_message;  // standard error when the disk fills
};

std::vector<writer> writers() {
  return {
      {"rewrite", "c.egsphsp1", rewrite, "ERROR: could not write c.egsphsp1\n"},
      {"EGS header export", "h.IAEAheader", export_egs_header,
       "ERROR: cannot write h.IAEAheader: File too large\n"},
      {"IAEA header export", "h.IAEAheader", export_iaea_header,
       "ERROR: cannot write h.IAEAheader: File too large\n"},
      {"grid file", "gMATRIX", save_grid, "Cannot write the file gMATRIX\n"},
      {"colour file", "colors", save_colours, "Cannot write the file colors\n"},
      {"histogram file", "h.dat", save_histogram, "Cannot write the file h.dat\n"},
      {"text file", "t.txt", save_text, "ERROR: cannot write t.txt: File too large\n"},
      {"float array", "f.bin", save_floats, ""},  // recorded with eprintf, not printed
      {"copy", "t.txt", copy_text, "ERROR: Copy: : File too large\n"},
  };
}

// The names in the working directory that a writer left behind (its hidden
// temporary files).
std::vector<std::string> left_behind() {
  std::vector<std::string> hidden;
  for (const std::string& name : list_dir("."))
    if (name[0] == '.') hidden.push_back(name);
  return hidden;
}

void write_previous(const std::string& target) {
  write_text(target, previous);
  chmod(target.c_str(), previous_mode);
}

mode_t mode_of(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 ? (s.st_mode & 07777) : 0;
}

class NothingLost : public TempDirTest {};

TEST_F(NothingLost, AFullDiskLeavesThePreviousFileAndIsReported) {
  write_sources();
  for (const writer& w : writers()) {
    SCOPED_TRACE(w.name);
    write_previous(w.target);
    child_result r = run_on_full_disk(full_disk_bytes, [&] { return w.write(w.target); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, w.full_disk_message);
    EXPECT_EQ(read_file(w.target), previous);
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
  }
}

TEST_F(NothingLost, ASuccessfulWriteReplacesTheFileWholeAndKeepsItsMode) {
  write_sources();
  for (const writer& w : writers()) {
    SCOPED_TRACE(w.name);
    write_previous(w.target);
    int result = -1;
    capture([&] { result = w.write(w.target); });
    EXPECT_EQ(result, 0);
    std::string written = read_file(w.target);
    EXPECT_GT(written.size(), full_disk_bytes);
    EXPECT_EQ(written.find(previous), std::string::npos);
    EXPECT_EQ(mode_of(w.target), previous_mode);
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
  }
}

// The merge and the EGS to IAEA conversion write a header and a data file; a
// full disk keeps both earlier ones.
TEST_F(NothingLost, PairsOfFilesOnAFullDiskKeepTheEarlierPair) {
  struct pair_writer {
    const char* name;
    std::function<int()> write;  // writes m.IAEAheader and m.IAEAphsp
    std::string full_disk_message;
  };
  const pair_writer rows[] = {
      {"merge",
       [] {
         return tool_status({"-merge", "m", "beam.IAEAheader", "beam2.IAEAheader"});
       },
       "ERROR: could not write the merged IAEA data\n"
       "marovex: -merge: could not copy the records of Test beam\n"},
      {"conversion",
       [] {
         phspheader source("b.egsphsp1");
         return convert_egs_to_iaea(source, "m", 100.0f);
       },
       "ERROR: could not write m.IAEAphsp\n"},
  };
  write_sources();
  for (const pair_writer& row : rows) {
    SCOPED_TRACE(row.name);
    write_previous("m.IAEAphsp");
    write_previous("m.IAEAheader");
    child_result r = run_on_full_disk(full_disk_bytes, row.write);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.full_disk_message);
    EXPECT_EQ(read_file("m.IAEAphsp"), previous);
    EXPECT_EQ(read_file("m.IAEAheader"), previous);
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
  }
}

// A pair's data are complete before its header is written, and neither is
// put in place before both are: a disk that fills during the header (the
// data fit under the limit, the header does not) keeps the earlier pair,
// its data included.
TEST_F(NothingLost, APairWhoseHeaderMeetsAFullDiskKeepsTheEarlierPair) {
  phspfix::write_egs("small.egsphsp1", std::vector<phspfix::egs_record>(2));
  phspfix::iaea_header_values values;
  values.particles = values.photons = 2;
  values.checksum = 2 * values.contents.record_length();
  write_text("small.IAEAheader", phspfix::iaea_header_text(values));
  phspfix::write_iaea_data("small.IAEAphsp", std::vector<phspfix::iaea_record>(2), values.contents);
  struct pair_writer {
    const char* name;
    std::function<int()> write;  // writes m.IAEAheader and m.IAEAphsp
  };
  const pair_writer rows[] = {
      {"merge",
       [] {
         return tool_status({"-merge", "m", "small.IAEAheader"});
       }},
      {"conversion",
       [] {
         phspheader source("small.egsphsp1");
         return convert_egs_to_iaea(source, "m", 100.0f);
       }},
  };
  const rlim_t data_fits = 500;  // the data are some 60 bytes, a header over 1000
  for (const pair_writer& row : rows) {
    SCOPED_TRACE(row.name);
    write_previous("m.IAEAphsp");
    write_previous("m.IAEAheader");
    child_result r = run_on_full_disk(data_fits, row.write);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: cannot write m.IAEAheader: File too large\n");
    EXPECT_EQ(read_file("m.IAEAphsp"), previous);
    EXPECT_EQ(read_file("m.IAEAheader"), previous);
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
  }
}

// A pair whose header cannot be written (here onto a full device) fails
// before its data replace the earlier data: the pair stays as it was.
TEST_F(NothingLost, APairWhoseHeaderFailsKeepsTheEarlierData) {
  struct pair_writer {
    const char* name;
    std::function<int()> write;  // writes m.IAEAheader and m.IAEAphsp
    std::string message;
  };
  const pair_writer rows[] = {
      {"merge",
       [] {
         return tool_status({"-merge", "m", "beam.IAEAheader", "beam2.IAEAheader"});
       },
       "ERROR: cannot write m.IAEAheader: No space left on device\n"},
      {"conversion",
       [] {
         phspheader source("b.egsphsp1");
         return convert_egs_to_iaea(source, "m", 100.0f);
       },
       "ERROR: cannot write m.IAEAheader: No space left on device\n"},
  };
  write_sources();
  ASSERT_EQ(symlink("/dev/full", "m.IAEAheader"), 0);
  for (const pair_writer& row : rows) {
    SCOPED_TRACE(row.name);
    write_previous("m.IAEAphsp");
    int result = 0;
    Captured c = capture([&] { result = row.write(); });
    EXPECT_NE(result, 0);
    EXPECT_EQ(c.err, row.message);
    EXPECT_TRUE(read_file("m.IAEAphsp") == previous) << "the earlier data were replaced";
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
  }
}

// A rewrite through the tool on a full disk: the earlier output stays, the
// failure is the exit status. The limit lets the grid and colour files of the
// pass through, but not the 28 kB rewrite.
TEST_F(NothingLost, AToolRewriteOnAFullDiskKeepsTheEarlierOutput) {
  write_sources();
  write_previous("c.egsphsp1");
  child_result r = run_on_full_disk(10000, [] {
    return tool_status({"-file", "b.egsphsp1", "-noplot", "-rewrite", "-o", "c.egsphsp1"});
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: could not write c.egsphsp1\n");
  EXPECT_EQ(read_file("c.egsphsp1"), previous);
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

}  // namespace
