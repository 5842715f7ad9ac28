// SPDX-License-Identifier: MIT
#include "common/signal_cleanup.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace marovex_cleanup {

namespace {

const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

struct slot {
  volatile sig_atomic_t used;
  char path[PATH_MAX];
};

slot slots[max_files];
bool handlers_installed = false;

void all_cleanup_signals(sigset_t& set) {
  sigemptyset(&set);
  for (int signal_number : cleanup_signals) sigaddset(&set, signal_number);
}

// Removes the registered files, then lets the signal do what it would have
// done without this handler.
void on_signal(int signal_number) {
  for (const slot& s : slots) {
    if (s.used != 0) unlink(s.path);
  }
  struct sigaction default_action;
  memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // The signal is blocked while its handler runs: raised again it waits,
  // and is delivered, with its default action, once it is unblocked.
  raise(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

void install_handlers() {
  if (handlers_installed) return;
  handlers_installed = true;
  for (int signal_number : cleanup_signals) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    all_cleanup_signals(action.sa_mask);  // one cleanup at a time
    sigaction(signal_number, &action, nullptr);
  }
}

// `path` as an absolute path in `absolute` (PATH_MAX bytes); false when it
// does not fit.
bool absolute_path(const char* path, char* absolute) {
  const size_t length = strlen(path);
  size_t directory_length = 0;
  if (path[0] != '/') {
    if (getcwd(absolute, PATH_MAX) == nullptr) return false;
    directory_length = strlen(absolute);
    if (directory_length + 1 >= PATH_MAX) return false;
    absolute[directory_length++] = '/';
  }
  if (directory_length + length >= PATH_MAX) return false;
  memcpy(absolute + directory_length, path, length + 1);
  return true;
}

}  // namespace

int remember(const char* path) {
  install_handlers();
  char absolute[PATH_MAX];
  if (!absolute_path(path, absolute)) return -1;
  signals_held held;
  for (int i = 0; i < max_files; ++i) {
    if (slots[i].used != 0) continue;
    memcpy(slots[i].path, absolute, strlen(absolute) + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slots[i].used = 1;
    return i;
  }
  return -1;
}

void forget(int slot) {
  if (slot < 0 || slot >= max_files) return;
  slots[slot].used = 0;
}

signals_held::signals_held() {
  sigset_t held;
  all_cleanup_signals(held);
  sigprocmask(SIG_BLOCK, &held, &previous_);
}

signals_held::~signals_held() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace marovex_cleanup
