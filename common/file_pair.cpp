// SPDX-License-Identifier: MIT
#include "common/file_pair.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/pause_point.h"
#include "common/signal_cleanup.h"

namespace {

// A rename is lasting only once its directory is synced: the data's rename
// must reach the disk before the header's.
void sync_directory_of(const std::string& path) {
  int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

replacing_pair::~replacing_pair() { pair_abandon(*this); }

int pair_open(replacing_pair& pair, const std::string& data_name, const std::string& header_name) {
  // A pair used again first gives up its earlier files and lock, so pair_abandon must also accept
  // a pair that holds nothing.
  pair_abandon(pair);
  if (lock_output(pair.lock, data_name) != 0) return -1;
  if (replace_open(pair.data, data_name) != 0 || replace_open(pair.header, header_name) != 0) {
    pair_abandon(pair);
    return -1;
  }
  return 0;
}

int pair_commit(replacing_pair& pair) {
  // Both files are finished before either is renamed, so a failure here replaces neither target.
  if (replace_finish(pair.data) != 0 || replace_finish(pair.header) != 0) {
    pair_abandon(pair);
    return -1;
  }
  marovex_pause::at("pair_written", pair.header.target);
  int status = 0;
  {
    // Between the two renames the new data stand beside the old header, so one hold spans both.
    marovex_cleanup::signals_held held;
    if (replace_commit(pair.data) != 0) {
      status = -1;
    } else {
      sync_directory_of(pair.data.target);
      marovex_pause::at("pair_renaming", pair.header.target);
      status = replace_commit(pair.header);
      sync_directory_of(pair.header.target);
    }
  }
  // Needed after success too, to release the lock; replace_abandon must therefore leave a
  // committed file alone.
  pair_abandon(pair);
  return status;
}

void pair_abandon(replacing_pair& pair) {
  replace_abandon(pair.data);
  replace_abandon(pair.header);
  // The lock taken first in pair_open goes last, once both replacements are dropped.
  unlock_output(pair.lock);
}
