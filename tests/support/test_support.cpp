// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

// Isolates tests from each other and shows what the code they run does, through temporary
// directories, redirected descriptors, child processes and scripts found on PATH. The working
// directory, PATH and standard descriptors belong to the whole process, so each helper that
// changes one saves the old value and puts it back, and nested uses must end in reverse order.
// StandIns writes its scripts with the file helpers here and reads back with them what the scripts
// recorded.
extern char** environ;

namespace testsupport {

namespace {

// A stand-in or child that stops reading must not kill the test process.
const bool sigpipe_ignored = [] {
  // With the signal ignored, writing to a pipe nobody reads returns -1, which the feeding loops
  // take as their end. Being the initializer of a namespace constant, this needs no call from a
  // test.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string make_temp_dir(const char* prefix) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
  // writable buffer.
  if (mkdtemp(&pattern[0]) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
    return "";
  }
  return pattern;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  chmod(path, 0700);
  return remove(path);
}

void remove_tree(const std::string& path) {
  // FTW_DEPTH visits a directory after its contents, since only an empty one can be removed, and
  // FTW_PHYS keeps the walk from following symbolic links. The path is empty when make_temp_dir
  // failed.
  if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string slurp_fd(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

void TempDirTest::SetUp() {
  char cwd[4096];
  previous_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
  dir = make_temp_dir("marovex-test-");
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(chdir(dir.c_str()), 0);
}

void TempDirTest::TearDown() {
  // Leaves the directory before it is deleted, so that the process does not stand in a removed
  // one.
  if (chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous_;
  remove_tree(dir);
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  sink_ = tmpfile();
  saved_ = dup(fd_);
  dup2(fileno(sink_), fd_);
}

std::string FdCapture::finish() {
  // The destructor calls this as well, so a second call must not restore and close the descriptors
  // again.
  if (done_) return "";
  done_ = true;
  fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  dup2(saved_, fd_);
  close(saved_);
  std::string text;
  // Writes through fd_ moved the file offset that this stream shares, so reading has to go back to
  // the start.
  rewind(sink_);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, sink_)) > 0) text.append(buffer, n);
  fclose(sink_);
  return text;
}

FdCapture::~FdCapture() { finish(); }

// Should fn throw, the destructors still put both descriptors back, standard error first.
Captured capture(const std::function<void()>& fn) {
  Captured result;
  FdCapture out(1);
  FdCapture err(2);
  fn();
  result.err = err.finish();
  result.out = out.finish();
  return result;
}

void with_stdin(const std::string& input, const std::function<void()>& fn) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A thread does the writing so that input may be larger than the pipe holds while fn reads it;
  // closing the write end then gives fn its end of file.
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  int saved = dup(0);
  dup2(fds[0], 0);
  close(fds[0]);
  // An end-of-file mark left on stdin by earlier reads would end the next ones at once, so it is
  // cleared here and again after fn.
  clearerr(stdin);
  fn();
  writer.join();
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
}

Bytes& Bytes::u8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}
Bytes& Bytes::u32(uint32_t v) {
  // Shifts out the lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
Bytes& Bytes::f32(float v) {
  uint32_t bits;
  // Copies the bit pattern instead of converting the value: 1.0f becomes 0x3F800000, stored as 00
  // 00 80 3F.
  memcpy(&bits, &v, 4);
  return u32(bits);
}
Bytes& Bytes::u32be(uint32_t v) {
  for (int i = 3; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
Bytes& Bytes::f32be(float v) {
  uint32_t bits;
  memcpy(&bits, &v, 4);
  return u32be(bits);
}
Bytes& Bytes::text(const std::string& s) {
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return *this;
}
Bytes& Bytes::zeros(size_t n) {
  bytes_.insert(bytes_.end(), n, 0);
  return *this;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write fixture " << path;
}
void write_file(const std::string& path, const Bytes& bytes) { write_file(path, bytes.data()); }
void write_text(const std::string& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::string text = read_file(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
  // gone.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

StandIns::StandIns() {
  dir_ = make_temp_dir("marovex-standins-");
  const char* path = getenv("PATH");
  old_path_ = path ? path : "";
  setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
}

StandIns::~StandIns() {
  setenv("PATH", old_path_.c_str(), 1);
  remove_tree(dir_);
}

void StandIns::add(const std::string& name, const std::string& script_body) {
  std::string path = dir_ + "/" + name;
  write_text(path, "#!/bin/sh\n" + script_body + "\n");
  chmod(path.c_str(), 0755);
}

void StandIns::record(const std::string& name, const std::string& tail) {
  std::string base = dir_ + "/" + name;
  // The quoted "$@" keeps arguments whole: a call with "a b" and "c" records two lines, not three.
  // Repeated calls add to the same files, and cat reads standard input to its end before the tail
  // runs.
  add(name, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + base + ".args'; done\n"
            "cat >> '" + base + ".stdin'\n" + tail);
}

std::string StandIns::args(const std::string& name) const { return read_file(dir_ + "/" + name + ".args"); }
std::string StandIns::input(const std::string& name) const { return read_file(dir_ + "/" + name + ".stdin"); }

RunResult run(const std::vector<std::string>& argv, const std::string& stdin_text) {
  RunResult result;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // These closes run after the dup2 steps. A child that kept in[1] open would never see the end of
  // its own standard input.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // A bare program name is looked up on PATH, which is how a script added by StandIns gets run.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  std::thread feeder([&] {
    size_t done = 0;
    while (done < stdin_text.size()) {
      ssize_t n = write(in[1], stdin_text.data() + done, stdin_text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  // Both outputs are drained at once; reading one to its end first could leave the child blocked
  // on the other's full pipe.
  std::thread err_reader([&] { result.err = slurp_fd(err[0]); });
  result.out = slurp_fd(out[0]);
  err_reader.join();
  feeder.join();
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool png_size(const std::string& path, int& width, int& height) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> b = read_bytes(path);
  // The 24 bytes are the 8-byte signature, the chunk's length and type at 8 and 12, and the width
  // and height at 16 and 20.
  if (b.size() < 24 || !std::equal(signature, signature + 8, b.begin())) return false;
  if (std::string(b.begin() + 12, b.begin() + 16) != "IHDR") return false;
  // PNG numbers are big-endian: 00 00 01 2C reads as 300.
  auto be32 = [&](size_t at) { return int(b[at]) << 24 | int(b[at + 1]) << 16 | int(b[at + 2]) << 8 | int(b[at + 3]); };
  width = be32(16);
  height = be32(20);
  return true;
}

}  // namespace testsupport
