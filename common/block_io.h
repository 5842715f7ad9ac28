// SPDX-License-Identifier: MIT
#ifndef MAROVEX_BLOCK_IO_H
#define MAROVEX_BLOCK_IO_H

// Internal (not installed): large-block reading and writing of fixed-length
// records. A pass reads its data file 1 MiB at a time into one reused
// buffer instead of one positioned read per record, and a rewrite collects its
// records into one block written in one call; memory stays one block whatever
// the file's size, and pipes work as well as files (no mmap).

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/byteio.h"

namespace marovex_io {

// Bytes read or written per call: large enough that the per-call cost
// vanishes, small enough that the records just read are still in the cache
// next to the core when they are scored (larger blocks measured no faster).
constexpr size_t block_bytes = size_t{1} << 20;

// Hands out whole records of `record_length` bytes from the stream's current
// position, reading at most `record_limit` records. The stream's own position
// runs ahead of the records handed out; `consumed()` says how many were.
// `prepare`, when given, is applied once to every whole record read, in
// place, before it is handed out (data of the other byte order are brought
// to the machine's there).
class block_reader {
 public:
  using record_transform = void (*)(unsigned char* records, size_t count, const void* context);

  block_reader(FILE* stream, size_t record_length, long long record_limit,
               record_transform prepare = nullptr, const void* context = nullptr)
      : stream_(stream), length_(record_length), prepare_(prepare), context_(context) {
    size_t records = record_length > 0 ? block_bytes / record_length : 0;
    if (records == 0) records = 1;
    capacity_ = records * record_length;
    remaining_ =
        record_limit > 0 ? static_cast<unsigned long long>(record_limit) * record_length : 0;
  }

  // The next whole record, or null when the data end (or fail) before one.
  const unsigned char* next() {
    if (static_cast<size_t>(end_ - at_) < length_ && !refill()) return nullptr;
    const unsigned char* record = at_;
    at_ += length_;
    ++consumed_;
    return record;
  }

  long long consumed() const { return consumed_; }

  // Forgets the records buffered and counts again from 0, reading at most
  // `record_limit` more from the stream's position (which the caller has set).
  void restart(long long record_limit) {
    at_ = end_ = buffer_.get();
    consumed_ = 0;
    remaining_ =
        record_limit > 0 ? static_cast<unsigned long long>(record_limit) * length_ : 0;
  }

  // Whole records already in the block, to be taken without a read.
  size_t buffered() const { return length_ > 0 ? static_cast<size_t>(end_ - at_) / length_ : 0; }

  // The first of the records buffered() counts, to be looked at before they are taken.
  const unsigned char* peek() const { return at_; }

  // The first of `count` (at most buffered()) consecutive records, taken at once.
  const unsigned char* take(size_t count) {
    const unsigned char* first = at_;
    at_ += count * length_;
    consumed_ += static_cast<long long>(count);
    return first;
  }

 private:
  bool refill() {
    // The block is taken on the first read (and not cleared: it is filled before use).
    if (!buffer_) buffer_.reset(new unsigned char[capacity_]);
    size_t tail = static_cast<size_t>(end_ - at_);
    if (tail > 0) memmove(buffer_.get(), at_, tail);
    size_t room = capacity_ - tail;
    if (room > remaining_) room = static_cast<size_t>(remaining_);
    size_t got = read_some(stream_, buffer_.get() + tail, room);
    remaining_ -= got;
    at_ = buffer_.get();
    end_ = at_ + tail + got;
    // Every whole record here is new: a refill comes only when none is left.
    if (prepare_ != nullptr && length_ > 0) prepare_(buffer_.get(), buffered(), context_);
    return tail + got >= length_ && length_ > 0;
  }

  FILE* stream_;
  size_t length_;
  record_transform prepare_;
  const void* context_;
  size_t capacity_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  const unsigned char* at_ = nullptr;
  const unsigned char* end_ = nullptr;
  unsigned long long remaining_ = 0;
  long long consumed_ = 0;
};

// Records of a regular file read by position, so that several threads read
// one file at once, each with a buffer of its own.
struct positioned_records {
  int descriptor;        // of a regular file
  long long first_byte;  // of record 0
  size_t length;         // of a record
  block_reader::record_transform to_machine_order;  // or null
  const void* context;                               // for to_machine_order

  // Reads records [first, first + count) into `buffer`, in the machine's
  // byte order; the whole records read (fewer where the data end or fail).
  long long read(unsigned char* buffer, long long first, long long count) const {
    const size_t got = read_some_at(descriptor, buffer, static_cast<size_t>(count) * length,
                                    first_byte + first * static_cast<long long>(length));
    const long long records = static_cast<long long>(got / length);
    if (records > 0 && to_machine_order != nullptr)
      to_machine_order(buffer, static_cast<size_t>(records), context);
    return records;
  }
};

// Collects records and writes them in block-sized calls. The first write goes
// to byte `first_offset` (after the header record that is written last).
// `inspect`, when given, sees every block just before it is written (a
// writer gathers what its header will say there).
class block_writer {
 public:
  using block_inspector = void (*)(const unsigned char* bytes, size_t size, void* context);

  block_writer(FILE* stream, long long first_offset, block_inspector inspect = nullptr,
               void* context = nullptr)
      : stream_(stream), first_offset_(first_offset), inspect_(inspect), context_(context) {}

  // Room for one record of `length` bytes (at most block_bytes) at the end of
  // the block, to be filled by the caller; a full block is written first.
  unsigned char* append(size_t length) {
    unsigned char* room = reserve(length);
    commit(length);
    return room;
  }

  // Room for up to `length` bytes (at most block_bytes), of which the caller
  // fills and then commits the first few; a full block is written first.
  unsigned char* reserve(size_t length) {
    if (!buffer_) buffer_.reset(new unsigned char[block_bytes]);  // taken on first use
    if (used_ + length > block_bytes) flush();
    return buffer_.get() + used_;
  }
  void commit(size_t length) { used_ += length; }

  // Writes what the block holds. False once any write or the first positioning failed.
  bool flush() {
    if (used_ == 0) return ok_;
    if (inspect_ != nullptr) inspect_(buffer_.get(), used_, context_);
    if (!started_) {
      started_ = true;
      ok_ = stream_ != nullptr && fseeko(stream_, first_offset_, SEEK_SET) == 0;
    }
    if (ok_) ok_ = write_exact(stream_, buffer_.get(), used_);
    used_ = 0;
    return ok_;
  }

 private:
  FILE* stream_;
  long long first_offset_;
  block_inspector inspect_;
  void* context_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t used_ = 0;
  bool started_ = false;
  bool ok_ = true;
};

}  // namespace marovex_io

#endif
