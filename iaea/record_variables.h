// SPDX-License-Identifier: MIT
#ifndef MAROVEX_RECORD_VARIABLES_H
#define MAROVEX_RECORD_VARIABLES_H

// Internal (not installed): the seven variables of an IAEA record in the order
// the header describes them (x, y, z, u, v, w, weight), each with its flag.
// The record's reader and writer and the header's record description all walk
// this one list.

#include <cstdint>

#include "marovex/iaeaRecord.h"

constexpr int record_variable_count = 7;
constexpr int record_w_index = 5;  // w is never stored in a record

struct record_variable {
  int32_t* flag;
  float* value;
};

inline void record_variables(iaea_record_type& record, record_variable out[record_variable_count]) {
  out[0] = {&record.ix, &record.x};
  out[1] = {&record.iy, &record.y};
  out[2] = {&record.iz, &record.z};
  out[3] = {&record.iu, &record.u};
  out[4] = {&record.iv, &record.v};
  out[5] = {&record.iw, &record.w};
  out[6] = {&record.iweight, &record.weight};
}

#endif
