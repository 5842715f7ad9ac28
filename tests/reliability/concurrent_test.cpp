// SPDX-License-Identifier: MIT
// Writers of one IAEA pair running side by side: each takes the pair's lock,
// so they run one after the other and the pair is always one run's whole
// pair, never one run's header beside another's data.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "paused_run.h"
#include "reliability_fixtures.h"
#include "test_support.h"

using namespace testsupport;
using namespace relfix;

namespace {

const std::string tool = MAROVEX_TOOL;

struct pair_bytes {
  std::vector<uint8_t> header, data;
  bool operator==(const pair_bytes& other) const {
    return header == other.header && data == other.data;
  }
};

pair_bytes pair_of(const std::string& base) {
  return {read_bytes(base + ".IAEAheader"), read_bytes(base + ".IAEAphsp")};
}

// Writers of the pair m (or of `base`): merges of different inputs and a
// conversion, each giving another pair.
std::vector<std::vector<std::string>> writers_of(const std::string& base) {
  return {{"-merge", base, "a.IAEAheader"},
          {"-merge", base, "b.IAEAheader", "a.IAEAheader"},
          {"-merge", base, "b.IAEAheader"},
          {"-file", "s.egsphsp1", "-noplot", "-toiaea", base}};
}

void write_sources() {
  write_iaea_source("a", 20000);
  write_iaea_source("b", 30000, 5);
  write_egs_source("s.egsphsp1", 25000);
}

class Concurrent : public TempDirTest {};

TEST_F(Concurrent, WritersOfOnePairGiveOneWholePair) {
  write_sources();
  std::vector<pair_bytes> alone;
  for (const std::vector<std::string>& args : writers_of("ref")) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), tool);
    ASSERT_EQ(run(argv).status, 0);
    alone.push_back(pair_of("ref"));
  }
  const int tries = 20;
  for (int attempt = 0; attempt < tries; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    std::vector<std::unique_ptr<paused_run>> runs;
    for (const std::vector<std::string>& args : writers_of("m"))
      runs.push_back(std::make_unique<paused_run>(args));
    for (auto& r : runs) {
      run_ending end = r->finish();
      EXPECT_FALSE(end.signalled);
      EXPECT_EQ(end.code, 0) << end.err;
    }
    const pair_bytes written = pair_of("m");
    bool whole = false;
    for (const pair_bytes& reference : alone) whole = whole || written == reference;
    EXPECT_TRUE(whole) << "the header of one run beside the data of another";
    EXPECT_EQ(hidden_files(), std::vector<std::string>{});
  }
}

// A second writer of a name waits, after a note, while the first holds the
// lock, and writes its pair once the first is done.
TEST_F(Concurrent, ASecondWriterWaitsForTheFirst) {
  write_sources();
  const std::vector<std::vector<std::string>> writers = writers_of("m");
  std::vector<std::string> second_alone = writers[1];
  second_alone[1] = "ref";
  second_alone.insert(second_alone.begin(), tool);
  ASSERT_EQ(run(second_alone).status, 0);
  const pair_bytes expected = pair_of("ref");

  paused_run first(writers[0], "pair_written", "m.IAEAheader");
  ASSERT_TRUE(first.wait_for_pause());
  paused_run second(writers[1]);
  EXPECT_TRUE(second.wait_for_text(
      "NOTE: another process is writing m.IAEAphsp; waiting for it to finish\n"));
  usleep(200 * 1000);
  EXPECT_FALSE(file_exists("m.IAEAheader"));  // neither has put its pair in place
  run_ending first_end = first.finish();
  EXPECT_EQ(first_end.code, 0) << first_end.err;
  run_ending second_end = second.finish();
  EXPECT_EQ(second_end.code, 0) << second_end.err;
  EXPECT_TRUE(pair_of("m") == expected);
  EXPECT_EQ(hidden_files(), std::vector<std::string>{});
}

}  // namespace
