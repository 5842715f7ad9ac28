// SPDX-License-Identifier: MIT
#ifndef MAROVEX_RECORD_COPY_H
#define MAROVEX_RECORD_COPY_H

// Internal (not installed): records copied from a block reader to a block
// writer a run at a time, as many as both blocks hold, for the operations
// that write records as they were read (a header fixed, files combined).

#include <algorithm>
#include <cstring>

#include "common/block_io.h"

namespace marovex_copy {

// Copies every record `reader` still hands out (`length` bytes each) to
// `writer`, then applies `change` to each copy in the writer's block (a
// transform's move; a callable taking unsigned char*).
template <typename record_change>
void copy_records(marovex_io::block_reader& reader, marovex_io::block_writer& writer, size_t length,
                  record_change change) {
  const size_t most = std::max<size_t>(1, marovex_io::block_bytes / length);
  for (;;) {
    size_t run = std::min(reader.buffered(), most);
    const unsigned char* from = nullptr;
    if (run == 0) {
      from = reader.next();  // the next block, or the end
      if (from == nullptr) return;
      run = 1;
    } else {
      from = reader.take(run);
    }
    unsigned char* to = writer.reserve(run * length);
    memcpy(to, from, run * length);
    for (size_t i = 0; i < run; ++i) change(to + i * length);
    writer.commit(run * length);
  }
}

// No change to the records.
inline void keep_record(unsigned char*) {}

}  // namespace marovex_copy

#endif
