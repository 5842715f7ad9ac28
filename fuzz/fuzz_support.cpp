#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzing {

const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/marovex-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    return pattern;
  }();
  return dir;
}

std::string scratch_file(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = scratch_dir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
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
  fflush(stdout);
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    close(null_fd);
  }
}

}  // namespace fuzzing
