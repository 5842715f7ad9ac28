// SPDX-License-Identifier: MIT
#ifndef MAROVEX_SIGNAL_CLEANUP_H
#define MAROVEX_SIGNAL_CLEANUP_H

// Internal (not installed): files that must not outlive an interrupted run,
// such as the temporary file of an output being written and the lock of a
// pair of files. Each is registered while it exists. SIGINT, SIGTERM or
// SIGHUP then removes every registered file and ends the process by the
// same signal, so its exit status is what the signal alone would give.
// The handler is installed only for a signal whose action is the default:
// a caller's own handler, or a signal ignored (as under nohup), is kept.
// SIGKILL cannot be caught: the files of a run killed by it remain.
//
// The table has a fixed size and the handler only calls unlink, sigaction,
// sigprocmask and raise, which are safe in a signal handler.

#include <csignal>

namespace marovex_cleanup {

// Most files registered at one time; a run writes a few at once.
constexpr int max_files = 32;

// Registers `path`, made absolute so that a change of the working directory
// does not matter. Returns its slot, or -1 when the table is full or the
// path too long (the file then remains after a signal).
int remember(const char* path);

// Forgets the file of `slot` (it was renamed into place or removed); -1 is
// ignored.
void forget(int slot);

// Keeps SIGINT, SIGTERM and SIGHUP waiting while it lives: one that arrives
// meanwhile is delivered when it ends, so the steps in between run whole.
class signals_held {
 public:
  signals_held();
  ~signals_held();
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace marovex_cleanup

#endif
