#include "common/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_part(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void report(const replacing_file& file, const char* what, const std::string& target) {
  if (!file.reports) return;
  fprintf(stderr, "ERROR: %s %s: %s\n", what, target.c_str(), strerror(errno));
  fflush(stderr);
}

int open_in_place(replacing_file& file) {
  file.stream = fopen(file.target.c_str(), "wb");
  if (file.stream != nullptr) return 0;
  report(file, "cannot open", file.target);
  return -1;
}

// Files up to this size are compared with the target before they replace it:
// a file rewritten with the same bytes (the colour scale, a histogram of an
// unchanged run) is left as it was, costing no sync.
const off_t compared_size = 1 << 20;

bool read_whole(int fd, std::string& bytes, off_t size) {
  bytes.resize(static_cast<size_t>(size));
  off_t done = 0;
  while (done < size) {
    ssize_t got = pread(fd, &bytes[static_cast<size_t>(done)], static_cast<size_t>(size - done), done);
    if (got <= 0) return false;
    done += got;
  }
  return true;
}

// True when the flushed temporary file holds exactly the target's bytes.
bool same_as_target(const replacing_file& file) {
  const int fd = fileno(file.stream);
  struct stat written, target;
  if (fstat(fd, &written) != 0 || written.st_size > compared_size) return false;
  if (stat(file.target.c_str(), &target) != 0 || !S_ISREG(target.st_mode) ||
      target.st_size != written.st_size)
    return false;
  const int target_fd = open(file.target.c_str(), O_RDONLY);
  if (target_fd < 0) return false;
  std::string new_bytes, old_bytes;
  const bool same = read_whole(fd, new_bytes, written.st_size) &&
                    read_whole(target_fd, old_bytes, target.st_size) && new_bytes == old_bytes;
  close(target_fd);
  return same;
}

}  // namespace

int replace_open(replacing_file& file, const std::string& target, bool report_failures) {
  file = replacing_file{};
  file.target = target;
  file.reports = report_failures;
  struct stat existing;
  bool exists = stat(target.c_str(), &existing) == 0;
  if (exists) {
    if (!S_ISREG(existing.st_mode)) return open_in_place(file);
    if (access(target.c_str(), W_OK) != 0) {
      report(file, "cannot write", target);
      return -1;
    }
  }
  std::string pattern = directory_of(target) + "/." + file_part(target) + ".XXXXXX";
  int fd = mkstemp(&pattern[0]);
  if (fd < 0) {
    report(file, "cannot create a file beside", target);
    return -1;
  }
  // mkstemp makes the file private; give it the mode a plain fopen would:
  // the old file's, or the default less the umask.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, exists ? existing.st_mode & 07777 : 0666 & ~mask);
  file.temporary = pattern;
  file.stream = fdopen(fd, "wb");
  if (file.stream == nullptr) {
    report(file, "cannot open", file.temporary);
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
  if (ok && !file.temporary.empty() && same_as_target(file)) {
    replace_abandon(file);
    return 0;
  }
  // Some file systems (NFS, quotas) report a full disk only when the data
  // reach it; the old target must not be replaced before that.
  if (ok && !file.temporary.empty()) ok = fsync(fileno(file.stream)) == 0;
  if (!ok) report(file, "cannot write", file.target);
  if (fclose(file.stream) != 0 && ok) {
    report(file, "cannot write", file.target);
    ok = false;
  }
  file.stream = nullptr;
  if (file.temporary.empty()) return ok ? 0 : -1;  // written in place
  if (ok && rename(file.temporary.c_str(), file.target.c_str()) != 0) {
    report(file, "cannot replace", file.target);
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
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
