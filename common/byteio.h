// SPDX-License-Identifier: MIT
#ifndef MAROVEX_BYTEIO_H
#define MAROVEX_BYTEIO_H

// Internal (not installed): the one place where binary data meets the library.
// Every binary read and write goes through read_exact/write_exact, which check
// the byte count; every multi-byte value is decoded from or encoded into a
// byte buffer by the load_/store_ helpers, never by reading straight into a
// struct. Values are in the machine's byte order unless a *_swapped form is used.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace marovex_io {

// True when all n bytes were read. A null stream reads nothing.
inline bool read_exact(FILE* stream, void* destination, size_t n) {
  if (n == 0) return true;
  if (stream == nullptr) return false;
  return fread(destination, 1, n, stream) == n;
}

// True when all n bytes were written. A null stream writes nothing.
inline bool write_exact(FILE* stream, const void* source, size_t n) {
  if (n == 0) return true;
  if (stream == nullptr) return false;
  return fwrite(source, 1, n, stream) == n;
}

// Bytes actually transferred, for callers that must report how much arrived or
// left before a short read or write. A null stream transfers nothing.
inline size_t read_some(FILE* stream, void* destination, size_t n) {
  if (n == 0 || stream == nullptr) return 0;
  return fread(destination, 1, n, stream);
}
inline size_t write_some(FILE* stream, const void* source, size_t n) {
  if (n == 0 || stream == nullptr) return 0;
  return fwrite(source, 1, n, stream);
}

// Whether `stream` reads a regular file (which positioned reads can share
// between threads), not a pipe or a device.
inline bool is_regular_file(FILE* stream) {
  struct stat status;
  return fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode);
}

// Bytes read from byte `offset` of the open file `descriptor` without moving
// its position (threads reading one file each at their own place), up to n;
// fewer at the end of the file or on an error.
inline size_t read_some_at(int descriptor, void* destination, size_t n, long long offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(descriptor, static_cast<unsigned char*>(destination) + done,
                              n - done, static_cast<off_t>(offset + static_cast<long long>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// The running machine's byte order, 1234 (little-endian) or 4321 (big-endian),
// or 0 for a mixed order; found without a word (check_byte_order prints its
// verdict on every call).
inline int machine_byte_order() {
  const uint32_t probe = 0x01020304u;
  unsigned char first;
  memcpy(&first, &probe, 1);
  return first == 0x04 ? 1234 : first == 0x01 ? 4321 : 0;
}

// The byte order that is not the machine's.
inline int other_byte_order() { return machine_byte_order() == 1234 ? 4321 : 1234; }

inline uint32_t byteswap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

inline uint32_t load_u32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline int32_t load_i32(const unsigned char* p) { return static_cast<int32_t>(load_u32(p)); }
inline float load_f32(const unsigned char* p) {
  float v;
  memcpy(&v, p, 4);
  return v;
}

inline uint32_t load_u32_swapped(const unsigned char* p) { return byteswap32(load_u32(p)); }
inline int32_t load_i32_swapped(const unsigned char* p) {
  return static_cast<int32_t>(load_u32_swapped(p));
}
inline float load_f32_swapped(const unsigned char* p) {
  uint32_t bits = load_u32_swapped(p);
  float v;
  memcpy(&v, &bits, 4);
  return v;
}

inline void store_u32(unsigned char* p, uint32_t v) { memcpy(p, &v, 4); }
inline void store_i32(unsigned char* p, int32_t v) { memcpy(p, &v, 4); }
inline void store_f32(unsigned char* p, float v) { memcpy(p, &v, 4); }
inline void store_u32_swapped(unsigned char* p, uint32_t v) { store_u32(p, byteswap32(v)); }
inline void store_f32_swapped(unsigned char* p, float v) {
  uint32_t bits;
  memcpy(&bits, &v, 4);
  store_u32_swapped(p, bits);
}

}  // namespace marovex_io

#endif
