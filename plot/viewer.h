// SPDX-License-Identifier: MIT
#ifndef MAROVEX_PLOT_VIEWER_H
#define MAROVEX_PLOT_VIEWER_H

// Internal (not installed): how the grid and the histogram write the files an
// outside viewer (octave, gnuplot) reads, hand it a script through a pipe to
// its standard input, and put the images it draws in place.
//
// No text reaches a viewer as command text. Titles, labels and file names go
// into the scripts as string expressions built from single-quoted pieces
// (in which neither gnuplot nor octave expands anything; a quote is doubled)
// and character codes for the bytes a one-line quoted piece cannot hold. File
// names that a viewer reads specially by their first character (gnuplot runs
// '<cmd' and writes to '|cmd', reads '-' from the script, '$name' from a data
// block, expands '~'; octave's load takes '-x' as an option) get "./" in front.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/byteio.h"
#include "common/file_replace.h"
#include "common/signal_cleanup.h"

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

// A text for a "#" line of a file the viewers read: a line break inside
// continues on a new "# " line, so no text can become a data line.
inline std::string comment_text(const std::string& text) {
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\r')
      line += "\n# ";
    else
      line += c;
  }
  return line;
}

// A file name can be passed to a viewer unless it is empty or holds a NUL
// byte (no program can open such a name); otherwise false, with a message.
inline bool passable_name(const char* name, size_t length) {
  if (name != nullptr && length > 0 && memchr(name, '\0', length) == nullptr) return true;
  fprintf(stderr, "The file name \"%s\" cannot be passed to a viewer: it is empty or holds a NUL\n",
          name == nullptr ? "" : name);
  return false;
}
inline bool passable_name(const std::string& name) {
  return passable_name(name.c_str(), name.size());
}
inline bool passable_name(const char* name) {
  return passable_name(name, name == nullptr ? 0 : strlen(name));
}

// The name as a path no viewer reads specially (see the top of this file).
inline std::string plain_path(const std::string& name) {
  if (!name.empty() && strchr("-+<|~$", name[0]) != nullptr) return "./" + name;
  return name;
}

// True for the bytes a single-quoted piece on one script line holds as they are.
inline bool printable(unsigned char c) { return c >= 0x20 && c != 0x7f; }

// A text as a gnuplot string expression: 'single-quoted pieces' joined by
// "." with "\ooo" escapes, in double quotes written here, for control bytes.
// A NUL cannot be in a gnuplot string and is left out.
inline std::string gnuplot_text(const std::string& text) {
  std::string expression;
  bool open = false;  // a single-quoted piece is open
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0) continue;
    if (printable(c)) {
      if (!open) expression += expression.empty() ? "'" : " . '";
      open = true;
      expression += c == '\'' ? std::string("''") : std::string(1, ch);
      continue;
    }
    if (open) expression += "'";
    open = false;
    char code[8];
    snprintf(code, sizeof code, "\"\\%03o\"", c);
    expression += (expression.empty() ? "" : " . ") + std::string(code);
  }
  if (open) expression += "'";
  return expression.empty() ? "''" : expression;
}

// A text as an octave string expression: ['single-quoted pieces' char(n)],
// with char(n) for control bytes and for every byte above 127 (which octave
// might otherwise read as part of a multi-byte character).
inline std::string octave_text(const std::string& text) {
  std::string parts;
  int count = 0;
  bool open = false;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      if (!open) parts += count++ == 0 ? "'" : " '";
      open = true;
      parts += c == '\'' ? std::string("''") : std::string(1, ch);
      continue;
    }
    if (open) parts += "'";
    open = false;
    parts += (count++ == 0 ? "char(" : " char(") + std::to_string(c) + ")";
  }
  if (open) parts += "'";
  if (count == 0) return "''";
  return count == 1 && parts[0] == '\'' ? parts : "[" + parts + "]";
}

// A number for a gnuplot script, with every digit a float needs.
inline std::string gnuplot_number(double value) {
  if (value == 0) value = 0;  // no "-0"
  char text[40];
  snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// A file name for a gnuplot or octave script.
inline std::string gnuplot_name(const std::string& name) { return gnuplot_text(plain_path(name)); }
inline std::string octave_name(const std::string& name) { return octave_text(plain_path(name)); }

// The shell's status for a command it could not find or run.
const int shell_cannot_run = 127;

// Starts `command` through the shell, writes `script` to its standard input
// and waits for it to end. Returns the status of closing the pipe, or -1 with
// a message naming `program` when it cannot be started. A viewer that ends
// early must not kill the caller, so SIGPIPE is ignored while writing.
inline int run(const char* command, const std::string& script, const char* program) {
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
  marovex_io::write_exact(pipe, script.data(), script.size());  // a short write shows in the status
  fflush(pipe);
  int status = pclose(pipe);
  sigaction(SIGPIPE, &previous, nullptr);
  if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == shell_cannot_run)) {
    fprintf(stderr, "Cannot start %s\n", program);
    return -1;
  }
  return status;
}

// Runs a viewer (`command`, named `program` in messages) on `script`.
// Returns 0 when it ended with status 0; otherwise its status (non-zero),
// with a message saying how it failed.
inline int show(const char* command, const std::string& script, const char* program) {
  int status = run(command, script, program);
  if (status == 0 || status == -1) return status;
  if (WIFEXITED(status))
    fprintf(stderr, "%s failed with exit status %d\n", program, WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    fprintf(stderr, "%s was ended by signal %d\n", program, WTERMSIG(status));
  else
    fprintf(stderr, "%s failed\n", program);
  return status;
}

// The first lines of every window script: without a window terminal
// (gnuplot-nox has none) gnuplot would draw nothing and still end with
// status 0, so it stops with a message and status 1. Text is taken
// literally (no enhanced-text markup), since titles carry file names.
const char* const window_lines =
    "if (strstrt(' qt wxt x11 aqua windows ', ' ' . GPVAL_TERM . ' ') == 0) "
    "{ print 'gnuplot has no window terminal (it has ' . GPVAL_TERM . '): install gnuplot-qt or "
    "gnuplot-x11'; exit status 1 }\n"
    "set termoption noenhanced\n";

// The pngcairo terminal lines every rendered image starts with, writing to
// `output` (a path of the library's own, see open_image).
inline std::string png_terminal(int width, int height, const std::string& output) {
  return "set terminal pngcairo size " + std::to_string(width) + "," + std::to_string(height) +
         " noenhanced\nset output " + gnuplot_name(output) + "\n";
}

// Opens the PNG `png_file` is to receive: gnuplot draws into a temporary file
// beside it, which replaces it only once the image is complete (finish_image),
// so a full disk or a failed gnuplot leaves the previous image. Returns 0, or
// -1 with a message naming the file.
inline int open_image(replacing_file& image, const std::string& png_file) {
  if (!passable_name(png_file)) return -1;
  if (replace_open(image, png_file, false) == 0) return 0;
  fprintf(stderr, cannot_create_format, png_file.c_str());
  return -1;
}

// The path gnuplot writes the image to: the temporary file, or the target
// itself when that is no regular file (a device, a pipe) and is written in place.
inline std::string image_path(const replacing_file& image) {
  return image.temporary.empty() ? image.target : image.temporary;
}

// True when the file holds a whole PNG as far as its frame shows: the
// signature, an IHDR chunk first and an IEND chunk at the very end.
inline bool complete_png(const std::string& path) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static const unsigned char ihdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  static const unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  unsigned char head[16], tail[12];
  bool whole = marovex_io::read_exact(file, head, sizeof head) && memcmp(head, signature, 8) == 0 &&
               memcmp(head + 8, ihdr, 8) == 0 &&
               fseeko(file, -static_cast<off_t>(sizeof tail), SEEK_END) == 0 &&
               ftello(file) >= static_cast<off_t>(8 + 25) &&
               marovex_io::read_exact(file, tail, sizeof tail) && memcmp(tail, iend, 12) == 0;
  fclose(file);
  return whole;
}

// Runs a pngcairo script through gnuplot without a window and puts the image
// in place: gnuplot must end with status 0 and leave a complete PNG, which
// then replaces the target. Returns 0, or -1 with a message naming the files;
// on failure the target is as it was. An image whose file cannot be opened
// would go to gnuplot's standard output, the user's terminal, so that output
// is discarded.
inline int finish_image(replacing_file& image, const std::string& script,
                        const std::string& source) {
  int status = run("gnuplot >/dev/null", script, "gnuplot");
  if (status != 0) {
    if (status != -1)
      fprintf(stderr, "gnuplot could not draw %s into %s\n", source.c_str(), image.target.c_str());
    replace_abandon(image);
    return -1;
  }
  if (!image.temporary.empty() && !complete_png(image.temporary)) {
    fprintf(stderr, "gnuplot did not complete the image %s (is the disk full?); it is unchanged\n",
            image.target.c_str());
    replace_abandon(image);
    return -1;
  }
  if (replace_commit(image) != 0) {
    fprintf(stderr, cannot_write_format, image.target.c_str());
    return -1;
  }
  return 0;
}

// A private temporary file beside `target`, removed when the object ends
// (or on SIGINT, SIGTERM and SIGHUP, see common/signal_cleanup.h).
class temporary_file {
 public:
  FILE* stream = nullptr;
  std::string path;

  temporary_file() = default;
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  // Creates ".<name>.<tag>.marovex-tmp.XXXXXX" beside target; false when it cannot.
  bool create(const std::string& target, const char* tag) {
    std::string pattern = temporary_pattern(target, tag);
    int fd;
    {
      marovex_cleanup::signals_held held;
      fd = mkstemp(&pattern[0]);
      if (fd < 0) return false;
      path = pattern;
      cleanup_slot_ = marovex_cleanup::remember(path.c_str());
    }
    stream = fdopen(fd, "wb");
    if (stream == nullptr) close(fd);
    return stream != nullptr;
  }
  // Flushes and closes the stream; false when a write failed.
  bool close_stream() {
    if (stream == nullptr) return false;
    bool ok = fflush(stream) == 0 && ferror(stream) == 0;
    ok = fclose(stream) == 0 && ok;
    stream = nullptr;
    return ok;
  }
  ~temporary_file() {
    if (stream != nullptr) fclose(stream);
    if (!path.empty()) unlink(path.c_str());
    marovex_cleanup::forget(cleanup_slot_);
  }

 private:
  int cleanup_slot_ = -1;
};

}  // namespace marovex_viewer

#endif
