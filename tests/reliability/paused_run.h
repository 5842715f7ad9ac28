// SPDX-License-Identifier: MIT
#ifndef MAROVEX_PAUSED_RUN_H
#define MAROVEX_PAUSED_RUN_H

// Runs of the marovex build with pause points (paused_marovex_main.cpp),
// to interrupt at a chosen moment or to run side by side.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct run_ending {
  bool signalled = false;  // ended by a signal, `code` its number
  int code = -1;           // the exit status, or the signal
  std::string err;         // all of standard error
};

class paused_run {
 public:
  // Starts the tool on `args` in the working directory, with SIGINT, SIGTERM
  // and SIGHUP at their default actions, to stop at `point` for the file
  // whose path ends in `file` (its `count`th time there); an empty `point`
  // runs it without stopping.
  paused_run(const std::vector<std::string>& args, const std::string& point = "",
             const std::string& file = "", int count = 1);
  ~paused_run();  // kills and reaps a run still going
  paused_run(const paused_run&) = delete;
  paused_run& operator=(const paused_run&) = delete;

  // Waits until the run has stopped at its moment: true, or false when it
  // ended first or did not stop within a minute.
  bool wait_for_pause();
  // Waits until standard error holds `text` (false as for wait_for_pause).
  bool wait_for_text(const std::string& text);
  void send(int signal_number);
  // Lets a stopped run go on.
  void resume();
  // Lets it go on and waits for its end.
  run_ending finish();

 private:
  bool read_error_output(int timeout_ms);
  pid_t pid_ = -1;
  int input_ = -1, error_ = -1;
  std::string err_;
  bool reaped_ = false;
};

}  // namespace testsupport

#endif
