// SPDX-License-Identifier: MIT
#ifndef MAROVEX_FILE_PAIR_H
#define MAROVEX_FILE_PAIR_H

// Internal (not installed): two files that are one whole, an IAEA header and
// its data file, replaced so that a reader finds the old pair or the new
// one. Both are written to temporaries beside their names under the lock of
// the pair (common/output_lock.h), so that two writers of one name run one
// after the other. Once both are complete and synced the data are renamed
// into place, then the header, the commit of the pair; SIGINT, SIGTERM and
// SIGHUP wait until both renames are done. A failure before that leaves the
// earlier pair as it was.

#include <string>

#include "common/file_replace.h"
#include "common/output_lock.h"

struct replacing_pair {
  replacing_file data;
  replacing_file header;
  output_lock lock;
  ~replacing_pair();  // abandons what was not committed
};

// Takes the lock of the pair and opens both temporaries. Returns 0, or -1
// with a message on standard error (nothing is then left open or locked).
int pair_open(replacing_pair& pair, const std::string& data_name, const std::string& header_name);

// Completes both files, renames the data and then the header into place and
// releases the lock. Returns 0, or -1 with a message (the earlier pair stays
// unless the header's own rename failed after the data's).
int pair_commit(replacing_pair& pair);

// Removes both temporaries and releases the lock; the earlier pair stays.
void pair_abandon(replacing_pair& pair);

#endif
