// SPDX-License-Identifier: MIT
#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzing {

namespace {

// A nonzero return stops nftw, so the first entry that cannot be removed ends the walk and leaves
// the rest in place.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Removes the scratch directory with what the targets left in it.
void remove_scratch_dir() { nftw(scratch_dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The string must be writable because mkdtemp replaces the X
    // characters in place, which turns it into the real path.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/marovex-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    return pattern;
  }();
  // Registered only after dir is constructed: exit handlers and static destructors run in reverse
  // order, so the removal can still read the path.
  static const bool removed_at_exit = atexit(remove_scratch_dir) == 0;
  (void)removed_at_exit;
  return dir;
}

std::string scratch_file(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = scratch_dir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  // Empty input skips fwrite, so data may be null then, and still leaves an empty file.
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  return path;
}

std::string scratch_file(const std::string& name, const std::string& text) {
  return scratch_file(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void silence_stdout() {
  static bool done = false;
  if (done) return;
  done = true;
  // Text already buffered must go to the old standard output before descriptor 1 is redirected.
  fflush(stdout);
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    close(null_fd);
  }
}

void split_header_and_records(const uint8_t* data, size_t size, std::string& header,
                              std::string& records) {
  std::string all(reinterpret_cast<const char*>(data), size);
  // The explicit length is needed because the literal starts with a NUL, where a plain C string
  // would end.
  static const std::string marker("\0REC", 4);
  size_t at = all.find(marker);
  // Without a marker, at is npos and the whole input becomes the header. "ab\0RECxy" gives "ab"
  // and "xy".
  header = all.substr(0, at);
  records = at == std::string::npos ? std::string() : all.substr(at + marker.size());
}

void write_seed(const std::string& directory, const std::string& name, const std::string& bytes) {
  FILE* f = fopen((directory + "/" + name).c_str(), "wb");
  if (f == nullptr) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string read_whole(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  fclose(f);
  return bytes;
}

std::vector<std::string> arguments_of(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  if (size == 0) return words;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (;;) {
    size_t end = all.find('\0', start);
    // For the last word end is npos, and substr cuts the oversized count at the end of the text.
    // "a\0b" gives "a" and "b".
    words.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return words;
}

void write_argument_seeds(const std::string& directory,
                          const std::vector<std::vector<std::string>>& command_lines) {
  int n = 0;
  for (const auto& words : command_lines) {
    std::string bytes;
    for (size_t i = 0; i < words.size(); ++i) {
      // NUL goes between words, not after the last, or arguments_of would return an extra empty
      // argument.
      if (i > 0) bytes.push_back('\0');
      bytes += words[i];
    }
    write_seed(directory, "seed" + std::to_string(n++), bytes);
  }
}

}  // namespace fuzzing
