// SPDX-License-Identifier: MIT
#ifndef MAROVEX_OUTPUT_LOCK_H
#define MAROVEX_OUTPUT_LOCK_H

// Internal (not installed): an exclusive lock on an output while it is
// written, so that two runs writing one name run one after the other instead
// of mixing their files. The lock is flock(2) on a lock file beside the
// output, "<directory>/.<name>.lock", which exists only while it is held
// (it is registered for removal on a signal, and a kill -9 may leave it;
// a later writer takes it over). Every writer of that name must take it.

#include <string>

struct output_lock {
  int fd = -1;
  std::string path;
  int cleanup_slot = -1;
};

// The lock file of the output `name`.
std::string lock_path_of(const std::string& name);

// Takes the lock of `name`, waiting (after a note on standard error) while
// another process holds it. Returns 0, or -1 with a message naming the lock
// file when it cannot be made.
int lock_output(output_lock& lock, const std::string& name);

// Removes the lock file and releases the lock. Safe to call twice.
void unlock_output(output_lock& lock);

#endif
