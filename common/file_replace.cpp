// SPDX-License-Identifier: MIT
#include "common/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/byteio.h"
#include "common/messages.h"
#include "common/pause_point.h"
#include "common/signal_cleanup.h"

namespace {

const char* const temporary_marker = ".marovex-tmp.XXXXXX";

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

void remove_temporary(replacing_file& file) {
  if (!file.temporary.empty()) unlink(file.temporary.c_str());
  marovex_cleanup::forget(file.cleanup_slot);
  file.cleanup_slot = -1;
  file.temporary.clear();
}

// Creates the temporary file from `pattern` and registers it for removal on
// a signal, with the signals held so that no file exists unregistered.
int create_temporary(replacing_file& file, std::string pattern) {
  marovex_cleanup::signals_held held;
  int fd = mkstemp(&pattern[0]);
  if (fd < 0) return -1;
  file.temporary = pattern;
  file.cleanup_slot = marovex_cleanup::remember(pattern.c_str());
  return fd;
}

// Files up to this size are compared with the target before they replace it:
// a file written again with the same bytes (the colour scale, a histogram of
// an unchanged run) is left as it was, costing no sync and no rename.
const off_t compared_size = 1 << 20;

bool read_whole(int fd, std::string& bytes, off_t size) {
  bytes.resize(static_cast<size_t>(size));
  return marovex_io::read_some_at(fd, &bytes[0], bytes.size(), 0) == bytes.size();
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

std::string hidden_beside(const std::string& target, const std::string& ending) {
  std::string name = file_part(target);
  const size_t room = NAME_MAX - 1 - ending.size();  // the leading dot
  if (name.size() > room) {
    size_t cut = room;
    // A UTF-8 character is not split: no continuation byte begins the rest.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  std::string directory = directory_of(target);
  if (directory != "/") directory += "/";
  return directory + "." + name + ending;
}

std::string temporary_pattern(const std::string& target, const char* tag) {
  return hidden_beside(target, tag != nullptr ? std::string(".") + tag + temporary_marker
                                              : std::string(temporary_marker));
}

int replace_open(replacing_file& file, const std::string& target, bool report_failures) {
  replace_abandon(file);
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
  int fd = create_temporary(file, temporary_pattern(target));
  if (fd < 0) {
    report(file, marovex_messages::cannot_create_beside_message, target);
    return -1;
  }
  // mkstemp makes the file private; give it the mode a plain fopen would:
  // the old file's, or the default less the umask.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, exists ? existing.st_mode & 07777 : 0666 & ~mask);
  file.stream = fdopen(fd, "wb");
  if (file.stream == nullptr) {
    report(file, "cannot open", file.temporary);
    close(fd);
    remove_temporary(file);
    return -1;
  }
  return 0;
}

int replace_finish(replacing_file& file) {
  if (file.finished) return 0;
  if (file.stream == nullptr) return -1;
  marovex_pause::at("written", file.target);
  bool ok = fflush(file.stream) == 0 && ferror(file.stream) == 0;
  if (ok && !file.temporary.empty() && same_as_target(file)) {
    replace_abandon(file);
    file.finished = true;  // nothing left to rename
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
  if (!ok) {
    remove_temporary(file);
    return -1;
  }
  file.finished = true;
  return 0;
}

int replace_commit(replacing_file& file) {
  if (replace_finish(file) != 0) return -1;
  file.finished = false;
  if (file.temporary.empty()) return 0;  // written in place, or unchanged
  if (rename(file.temporary.c_str(), file.target.c_str()) != 0) {
    report(file, "cannot replace", file.target);
    remove_temporary(file);
    return -1;
  }
  marovex_cleanup::forget(file.cleanup_slot);
  file.cleanup_slot = -1;
  file.temporary.clear();
  return 0;
}

void replace_abandon(replacing_file& file) {
  if (file.stream != nullptr) fclose(file.stream);
  file.stream = nullptr;
  file.finished = false;
  remove_temporary(file);
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
