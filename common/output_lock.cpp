// SPDX-License-Identifier: MIT
#include "common/output_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_replace.h"
#include "common/messages.h"
#include "common/signal_cleanup.h"

namespace {

const char* const lock_ending = ".lock";
const char* const waiting_note = "NOTE: another process is writing %s; waiting for it to finish\n";
const char* const cannot_lock_message = "cannot lock";

void report(const char* what, const std::string& name) {
  fprintf(stderr, "ERROR: %s %s: %s\n", what, name.c_str(), strerror(errno));
  fflush(stderr);
}

int lock_exclusively(int fd, const std::string& name) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK) return -1;
  fprintf(stderr, waiting_note, name.c_str());
  fflush(stderr);
  int result;
  while ((result = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  return result;
}

// True when the open lock file is still the one at `path`: a holder removes
// the file before it releases it, so a waiter may get the lock of a file
// that no longer has a name, and must then try again.
bool still_named(int fd, const std::string& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

std::string lock_path_of(const std::string& name) { return hidden_beside(name, lock_ending); }

int lock_output(output_lock& lock, const std::string& name) {
  unlock_output(lock);
  const std::string path = lock_path_of(name);
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      report(marovex_messages::cannot_create_beside_message, name);
      return -1;
    }
    if (lock_exclusively(fd, name) != 0) {
      report(cannot_lock_message, name);
      close(fd);
      return -1;
    }
    marovex_cleanup::signals_held held;
    if (!still_named(fd, path)) {
      close(fd);
      continue;
    }
    lock.fd = fd;
    lock.path = path;
    lock.cleanup_slot = marovex_cleanup::remember(path.c_str());
    return 0;
  }
}

void unlock_output(output_lock& lock) {
  if (lock.fd >= 0) {
    marovex_cleanup::signals_held held;
    unlink(lock.path.c_str());
    marovex_cleanup::forget(lock.cleanup_slot);
    close(lock.fd);
  }
  lock = output_lock{};
}
