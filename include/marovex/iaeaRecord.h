// SPDX-License-Identifier: MIT
#ifndef MAROVEX_IAEARECORD_H
#define MAROVEX_IAEARECORD_H

// One particle of an IAEA phase-space file (".IAEAphsp") and the description
// of which variables every record stores.
//
// Record layout, no padding, every value in the byte order of the machine
// doing the reading or writing, or in the other order when `swap_bytes` asks
// for it (get_record_contents sets it from the header's BYTE_ORDER):
//   type    1 byte, signed: the particle code, negated when w < 0
//   energy  float: negative when the particle starts a new history
//   x, y, z, u, v, weight   float each, only where the flag is > 0
//   extra floats, then extra longs (signed 32-bit), n_extra_float/n_extra_long each
// w is never stored: it is derived from u and v on every read.

#include <cstdint>
#include <cstdio>

#include "marovex/export.h"

// The most extra floats and the most extra longs a record holds.
constexpr int iaea_max_extra = 3;

class MAROVEX_API iaea_record_type {
 public:
  FILE* phsp_file;  // open binary file, owned by the caller

  int16_t particle;  // 1 photon, 2 electron, 3 positron, 4 neutron, 5 proton
  float energy;      // kinetic energy, not negative after a read
  int16_t new_history;

  // Each value with its flag: > 0 stored in every record, 0 constant (the value
  // member then holds the header's constant).
  float x;
  int32_t ix;
  float y;
  int32_t iy;
  float z;
  int32_t iz;
  float u;
  int32_t iu;
  float v;
  int32_t iv;
  float w;
  int32_t iw;  // matters only to the header: w is never stored
  float weight;
  int32_t iweight;

  int32_t n_extra_float;  // 0..iaea_max_extra
  int32_t n_extra_long;   // 0..iaea_max_extra
  float extra_float[iaea_max_extra];
  int32_t extra_long[iaea_max_extra];

  // Non-zero when the file's records are in the other byte order than the
  // machine's: energy, the stored floats and the extra floats and longs are
  // then swapped on read and on write. 0 (as a value-initialised record has
  // it) reads and writes the machine's order.
  int32_t swap_bytes;

  // Sets every flag to 1 and one extra float and one extra long. -1 (message
  // on standard error) when phsp_file is null.
  int initialize();
  // Reads the next record. Returns the number of bytes read, or -1 with a
  // message on standard error (end of file included, and extra counts outside
  // 0..iaea_max_extra, refused before reading). A failed read leaves the
  // record partly updated.
  int read_particle();
  // Writes the record at the current position; a new history negates `energy`
  // in the record itself. 0, or -1 with a message on standard error (extra
  // counts outside 0..iaea_max_extra are refused before writing).
  int write_particle();
  // The bytes write_particle writes, into `bytes` (room for 1 + 4 * (7 +
  // 2 * iaea_max_extra) bytes), the record itself unchanged: for writers
  // that collect records into blocks. Returns the record's length, or -1
  // with a message for extra counts outside 0..iaea_max_extra.
  int encode_particle(unsigned char* bytes) const;
};

#endif
