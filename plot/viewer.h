#ifndef MAROVEX_PLOT_VIEWER_H
#define MAROVEX_PLOT_VIEWER_H

// Internal (not installed): how the grid and the histogram write the files an
// outside viewer (octave, gnuplot) reads, and hand it a script through a pipe
// to its standard input.

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/file_replace.h"

namespace marovex_viewer {

const char* const cannot_create_format = "Cannot create the file %s\n";
const char* const cannot_write_format = "Cannot write the file %s\n";

// Writes the file `name` through `write(FILE*)`. An earlier file of that name
// is replaced only once the new one is completely written and closed, so a
// full disk leaves the previous grid or histogram whole. Returns 0, or -1
// with a message naming the file when it cannot be created or written.
template <class Writer>
int save_file(const std::string& name, Writer write) {
  replacing_file file;
  if (replace_open(file, name, false) != 0) {
    fprintf(stderr, cannot_create_format, name.c_str());
    return -1;
  }
  write(file.stream);
  if (replace_commit(file) != 0) {
    fprintf(stderr, cannot_write_format, name.c_str());
    return -1;
  }
  return 0;
}

// The shell's status for a command it could not find or run.
const int shell_cannot_run = 127;

// File names go into viewer scripts unquoted (octave's command syntax) or in
// single quotes (gnuplot), so a name holding a separator, quote or line break
// would change what the viewer does. Only a portable file-name character set
// is passed on; anything else is refused with a message.
inline bool safe_name(const std::string& name) {
  bool plain = !name.empty();
  for (char c : name)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-' || c == '+' || c == '/');
  if (!plain)
    fprintf(stderr,
            "The file name \"%s\" cannot be passed to a viewer: use only letters, digits and "
            ". _ - + /\n",
            name.c_str());
  return plain;
}

// A text as a single-quoted gnuplot string: a quote inside is doubled and a
// line break (which would end the command) becomes a blank.
inline std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'')
      q += "''";
    else if (c == '\n' || c == '\r')
      q += ' ';
    else
      q += c;
  }
  return q + "'";
}

// A title as a double-quoted gnuplot string, where "\n" starts a new line;
// backslashes and double quotes inside are escaped, carriage returns dropped.
inline std::string title_text(const std::string& text) {
  std::string q = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"')
      q += '\\', q += c;
    else if (c == '\n')
      q += "\\n";
    else if (c != '\r')
      q += c;
  }
  return q + "\"";
}

// File names with a line break cannot be quoted for gnuplot without changing
// them, so they are refused with a message.
inline bool quotable_name(const std::string& name) {
  if (!name.empty() && name.find_first_of("\n\r") == std::string::npos) return true;
  fprintf(stderr, "The file name \"%s\" cannot be passed to gnuplot\n", name.c_str());
  return false;
}

// The pngcairo terminal line every rendered image starts with; text is taken
// literally (no enhanced-text markup), since titles carry file names.
inline std::string png_terminal(int width, int height, const std::string& png_file) {
  return "set terminal pngcairo size " + std::to_string(width) + "," + std::to_string(height) +
         " noenhanced\nset output " + quoted(png_file) + "\n";
}

// Starts `command` through the shell, writes `script` to its standard input
// and waits for it to end. Returns the status of closing the pipe, or -1 with
// a message naming the program (`program`, or else the command) when it
// cannot be started. A viewer that ends early must not kill the caller, so
// SIGPIPE is ignored while writing.
inline int run(const char* command, const std::string& script, const char* program = nullptr) {
  if (program == nullptr) program = command;
  fflush(stdout);
  fflush(stderr);
  FILE* pipe = popen(command, "w");
  if (pipe == nullptr) {
    fprintf(stderr, "Cannot start %s\n", program);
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
    fprintf(stderr, "Cannot start %s\n", program);
    return -1;
  }
  return status;
}

// Runs a pngcairo script through gnuplot without a window. Returns 0, or -1
// with a message when gnuplot cannot be started or reports a failure. An
// image whose file cannot be opened would go to gnuplot's standard output,
// the user's terminal, so that output is discarded.
inline int render(const std::string& script, const std::string& source, const std::string& png) {
  int status = run("gnuplot >/dev/null", script, "gnuplot");
  if (status == 0) return 0;
  if (status != -1)
    fprintf(stderr, "gnuplot could not draw %s into %s\n", source.c_str(), png.c_str());
  return -1;
}

}  // namespace marovex_viewer

#endif
