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

// Copies `count` records of `length` bytes from `from` to `writer`, as
// many at a time as its block holds, then applies `change_run` to each run
// of copies in the writer's block (a callable taking the first copy and
// their count).
template <typename run_change>
void copy_runs(marovex_io::block_writer& writer, const unsigned char* from, size_t count,
               size_t length, run_change change_run) {
  const size_t most = std::max<size_t>(1, marovex_io::block_bytes / length);
  while (count > 0) {
    const size_t run = std::min(count, most);
    unsigned char* to = writer.reserve(run * length);
    memcpy(to, from, run * length);
    change_run(to, run);
    writer.commit(run * length);
    from += run * length;
    count -= run;
  }
}

// The same, applying `change` to each copy (a transform's move, a header's
// statistics; a callable taking unsigned char*).
template <typename record_change>
void copy_run(marovex_io::block_writer& writer, const unsigned char* from, size_t count,
              size_t length, record_change change) {
  copy_runs(writer, from, count, length, [&change, length](unsigned char* to, size_t run) {
    for (size_t i = 0; i < run; ++i) change(to + i * length);
  });
}

// Copies every record `reader` still hands out (`length` bytes each) to
// `writer`, applying `change_run` to each run of copies.
template <typename run_change>
void copy_record_runs(marovex_io::block_reader& reader, marovex_io::block_writer& writer,
                      size_t length, run_change change_run) {
  while (const unsigned char* first = reader.next()) {
    const size_t run = 1 + reader.buffered();
    reader.take(run - 1);
    copy_runs(writer, first, run, length, change_run);
  }
}

// The same, applying `change` to each copy.
template <typename record_change>
void copy_records(marovex_io::block_reader& reader, marovex_io::block_writer& writer, size_t length,
                  record_change change) {
  copy_record_runs(reader, writer, length, [&change, length](unsigned char* to, size_t run) {
    for (size_t i = 0; i < run; ++i) change(to + i * length);
  });
}

// No change to the records.
inline void keep_record(unsigned char*) {}

}  // namespace marovex_copy

#endif
