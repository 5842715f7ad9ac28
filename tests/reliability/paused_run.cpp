// SPDX-License-Identifier: MIT
#include "paused_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

namespace testsupport {

namespace {

// Forks and execs the pausing build of the tool and steers it through two pipes. Closing the write
// end of its standard input lets a paused run go on, and its standard error, gathered in err_,
// shows how far it has come. The constructor starts the child, the wait methods poll for output,
// and finish resumes it, drains the pipe and reaps it. reaped_ then keeps send and the destructor
// from signalling a pid that may by now belong to another process.
const char* const paused_tool = MAROVEX_PAUSED_TOOL;
const int patience_ms = 60000;

}  // namespace

paused_run::paused_run(const std::vector<std::string>& args, const std::string& point,
                       const std::string& file, int count) {
  // Close-on-exec, so that no other run started meanwhile holds this run's
  // standard input open (it would never end).
  int in[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(err[1], STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    for (int fd : {in[0], in[1], err[0], err[1], null}) close(fd);
    // Ignored signals and the blocked mask both survive exec, so they are reset for a test's
    // signal to act on the run.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (point.empty()) {
      unsetenv("MAROVEX_PAUSE_AT");
    } else {
      setenv("MAROVEX_PAUSE_AT", point.c_str(), 1);
      setenv("MAROVEX_PAUSE_FILE", file.c_str(), 1);
      setenv("MAROVEX_PAUSE_COUNT", std::to_string(count).c_str(), 1);
    }
    std::vector<char*> argv = {const_cast<char*>(paused_tool)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(paused_tool, argv.data());
    _exit(127);
  }
  close(in[0]);
  // If the parent kept this write end too, reading would never meet the end of the child's output.
  close(err[1]);
  input_ = in[1];
  error_ = err[0];
}

paused_run::~paused_run() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (input_ >= 0) close(input_);
  if (error_ >= 0) close(error_);
}

// Reads what standard error holds within `timeout_ms`; false at its end.
bool paused_run::read_error_output(int timeout_ms) {
  struct pollfd p = {error_, POLLIN, 0};
  // A timeout counts as still open, so the deadline in the calling loop decides when to give up.
  if (poll(&p, 1, timeout_ms) <= 0) return true;
  char buffer[4096];
  ssize_t n = read(error_, buffer, sizeof buffer);
  if (n <= 0) return false;
  err_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool paused_run::wait_for_text(const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  while (err_.find(text) == std::string::npos) {
    if (error_ < 0 || !read_error_output(100)) return false;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(patience_ms))
      return false;
  }
  return true;
}

bool paused_run::wait_for_pause() { return wait_for_text("paused at "); }

void paused_run::send(int signal_number) {
  if (pid_ > 0 && !reaped_) kill(pid_, signal_number);
}

void paused_run::resume() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

run_ending paused_run::finish() {
  resume();
  run_ending ending;
  if (pid_ <= 0) return ending;
  const auto start = std::chrono::steady_clock::now();
  // Reads to the end before waitpid, as a child blocked on a full pipe would never exit.
  while (error_ >= 0 && read_error_output(100)) {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(patience_ms)) {
      kill(pid_, SIGKILL);  // a run that never ends fails its test rather than hanging it
      break;
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  reaped_ = true;
  ending.signalled = WIFSIGNALED(status);
  // Exit status 3 gives code 3; death by SIGTERM gives code 15 with signalled set.
  ending.code = WIFSIGNALED(status) ? WTERMSIG(status)
                : WIFEXITED(status) ? WEXITSTATUS(status)
                                    : -1;
  ending.err = err_;
  return ending;
}

}  // namespace testsupport
