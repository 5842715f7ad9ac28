// SPDX-License-Identifier: MIT
#ifndef MAROVEX_TEST_SUPPORT_H
#define MAROVEX_TEST_SUPPORT_H

// Shared test helpers: a fresh temporary working directory per test, capture of
// stdout/stderr at the file-descriptor level, byte-by-byte fixture writing, and
// recording stand-ins for outside programs put first on PATH.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Every test deriving from this runs in its own new temporary directory, which
// is the working directory during the test and is removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir;  // absolute path of the test's directory

 private:
  std::string previous_;
};

// Redirects a file descriptor (1 or 2) into a temporary file until finish().
// Flushes C and C++ streams on both ends so nothing is lost or misattributed.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  std::string finish();

 private:
  int fd_;
  int saved_ = -1;
  FILE* sink_ = nullptr;
  bool done_ = false;
};

struct Captured {
  std::string out;
  std::string err;
};

// Runs fn with stdout and stderr captured.
Captured capture(const std::function<void()>& fn);

// Feeds `input` to standard input (through a pipe) while fn runs.
void with_stdin(const std::string& input, const std::function<void()>& fn);

// Builds binary fixtures byte by byte, little-endian (the x86-64 target).
class Bytes {
 public:
  Bytes& u8(uint8_t v);
  Bytes& i8(int8_t v) { return u8(static_cast<uint8_t>(v)); }
  Bytes& u32(uint32_t v);
  Bytes& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Bytes& f32(float v);
  Bytes& u32be(uint32_t v);
  Bytes& f32be(float v);
  Bytes& text(const std::string& s);  // characters, no terminator
  Bytes& zeros(size_t n);
  const std::vector<uint8_t>& data() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void write_file(const std::string& path, const Bytes& bytes);
void write_text(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);  // whole file; empty when missing
std::vector<uint8_t> read_bytes(const std::string& path);
bool file_exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);  // names, sorted, no . or ..

// A directory of stand-in programs put first on PATH for the object's life.
// add() writes an executable shell script; record() writes one that appends
// its arguments (one per line) to <name>.args and its standard input to
// <name>.stdin inside the stand-in directory, then runs `tail` (optional).
class StandIns {
 public:
  StandIns();
  ~StandIns();
  void add(const std::string& name, const std::string& script_body);
  void record(const std::string& name, const std::string& tail = "exit 0");
  std::string args(const std::string& name) const;
  std::string input(const std::string& name) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_path_;
};

// Runs a program with arguments (no shell), capturing its output.
struct RunResult {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;
  std::string err;
};
RunResult run(const std::vector<std::string>& argv, const std::string& stdin_text = "");

// True when the file is a PNG image; its width and height (from the IHDR chunk) are stored.
bool png_size(const std::string& path, int& width, int& height);

}  // namespace testsupport

#endif
