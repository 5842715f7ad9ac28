#ifndef MAROVEX_PLOT_VIEWER_H
#define MAROVEX_PLOT_VIEWER_H

// Internal (not installed): how the grid and the histogram hand a script to an
// outside viewer (octave, gnuplot) through a pipe to its standard input.

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace marovex_viewer {

// The shell's status for a command it could not find or run.
const int shell_cannot_run = 127;

// File names go into viewer scripts unquoted (octave's command syntax) or in
// single quotes (gnuplot), so a name holding a separator, quote or line break
// would change what the viewer does. Only a portable file-name character set
// is passed on; anything else is refused with a message.
inline bool safe_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-' || c == '+' || c == '/';
    if (!plain) {
      fprintf(stderr,
              "The file name \"%s\" cannot be passed to a viewer: use only letters, digits "
              "and . _ - + /\n",
              name.c_str());
      return false;
    }
  }
  return true;
}

// Starts `command` through the shell, writes `script` to its standard input
// and waits for it to end. Returns the status of closing the pipe, or -1 with
// a message naming the program when it cannot be started. A viewer that ends
// early must not kill the caller, so SIGPIPE is ignored while writing.
inline int run(const char* command, const std::string& script) {
  fflush(stdout);
  fflush(stderr);
  FILE* pipe = popen(command, "w");
  if (pipe == nullptr) {
    fprintf(stderr, "Cannot start %s\n", command);
    return -1;
  }
  struct sigaction ignore, previous;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous);
  fwrite(script.data(), 1, script.size(), pipe);
  fflush(pipe);
  int status = pclose(pipe);
  sigaction(SIGPIPE, &previous, nullptr);
  if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == shell_cannot_run)) {
    fprintf(stderr, "Cannot start %s\n", command);
    return -1;
  }
  return status;
}

}  // namespace marovex_viewer

#endif
