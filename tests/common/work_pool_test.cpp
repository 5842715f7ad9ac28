// SPDX-License-Identifier: MIT
// The process's pool of threads: every job of a run once, runs from several
// threads at once taking turns, and a child made by fork running jobs too.
#include "common/work_pool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs `count` jobs `rounds` times; whether every job ran once a round.
bool every_job_once(int count, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
    for (std::atomic<int>& r : runs) r.store(0);
    marovex_work::run_jobs(count, [&runs](int i) { runs[static_cast<size_t>(i)].fetch_add(1); });
    for (std::atomic<int>& r : runs) {
      if (r.load() != 1) return false;
    }
  }
  return true;
}

}  // namespace

TEST(WorkPool, RunsEveryJobOnceForAnyCount) {
  for (int count : {0, 1, 2, 3, 8, 17}) EXPECT_TRUE(every_job_once(count, 200)) << count;
}

TEST(WorkPool, RunsFromSeveralThreadsTakeTurns) {
  std::atomic<bool> all_right{true};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&all_right, t] {
      if (!every_job_once(2 + t, 300)) all_right = false;
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(all_right);
}

TEST(WorkPool, AChildMadeByForkRunsJobs) {
  ASSERT_TRUE(every_job_once(4, 1));  // the parent's pool has threads
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(every_job_once(4, 50) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
