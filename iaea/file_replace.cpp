/*
 * Writes a file by way of a hidden temporary beside it, so that the target keeps its old content
 * until the new one is complete. replace_open creates the temporary and its stream, and the caller
 * writes to that stream. Then replace_commit renames the temporary over the target, or
 * replace_abandon deletes it.
 */
#include "iaea/file_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the part before the slash is empty, so the root is named explicitly.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_part(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void report(const char* what, const std::string& target) {
  fprintf(stderr, "ERROR: %s %s: %s\n", what, target.c_str(), strerror(errno));
  fflush(stderr);
}

}  // namespace

int replace_open(replacing_file& file, const std::string& target) {
  file = replacing_file{};
  file.target = target;
  // Same directory as the target, because rename cannot cross file systems: "out/a" gives
  // "out/.a.XXXXXX".
  std::string pattern = directory_of(target) + "/." + file_part(target) + ".XXXXXX";
  int fd = mkstemp(&pattern[0]);
  if (fd < 0) {
    report("cannot create a file beside", target);
    return -1;
  }
  // mkstemp makes the file private; give it the mode a plain fopen would.
  mode_t mask = umask(0);
  // umask can be read only by setting it, so the old value is put back at once.
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  file.temporary = pattern;
  file.stream = fdopen(fd, "wb");
  if (file.stream == nullptr) {
    // Reported before the cleanup calls, which could change errno.
    report("cannot open", file.temporary);
    close(fd);
    unlink(file.temporary.c_str());
    file.temporary.clear();
    return -1;
  }
  return 0;
}

int replace_commit(replacing_file& file) {
  if (file.stream == nullptr) return -1;
  bool ok = fflush(file.stream) == 0 && ferror(file.stream) == 0;
  if (!ok) report("cannot write", file.target);
  // The stream is closed even after a failed flush, but only the first error is reported.
  if (fclose(file.stream) != 0 && ok) {
    report("cannot write", file.target);
    ok = false;
  }
  file.stream = nullptr;
  if (ok && rename(file.temporary.c_str(), file.target.c_str()) != 0) {
    report("cannot replace", file.target);
    ok = false;
  }
  if (!ok) {
    unlink(file.temporary.c_str());
    file.temporary.clear();
    return -1;
  }
  file.temporary.clear();
  return 0;
}

// Does nothing after a commit or a failed open, as both leave stream null and temporary empty.
void replace_abandon(replacing_file& file) {
  if (file.stream != nullptr) fclose(file.stream);
  file.stream = nullptr;
  if (!file.temporary.empty()) unlink(file.temporary.c_str());
  file.temporary.clear();
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  // Device and inode together identify a file, so links to it match under different names.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
