// SPDX-License-Identifier: MIT
#ifndef MAROVEX_LANES_H
#define MAROVEX_LANES_H

// Internal (not installed): values of L particles side by side, so that each
// rule of the particle model and of the pass is written once, as code over
// lanes, and compiled both for one particle (L = 1: the record-at-a-time
// reader and the general step of a pass) and for groups of eight (the group
// kernels, which the compiler turns into vector instructions). The
// arithmetic is the same IEEE single precision lane by lane, so a group
// gives each particle exactly what one particle alone gives.
//
// Lanes are the compiler's generic vectors (GCC and Clang): +, -, *, / and
// comparisons work lane by lane, a comparison gives a mask lane of -1 or 0,
// and `mask ? a : b` chooses lane by lane. Functions take and give lanes by
// reference, so that no vector crosses a call of a target without them.

#include <cmath>
#include <cstdint>
#include <cstring>

#define MAROVEX_LANES_INLINE __attribute__((always_inline)) inline

namespace marovex_lanes {

template <int L>
struct lane_types {
  typedef float floats __attribute__((vector_size(4 * L)));
  typedef int32_t ints __attribute__((vector_size(4 * L)));
  typedef uint32_t words __attribute__((vector_size(4 * L)));
  typedef double doubles __attribute__((vector_size(8 * L)));
};
template <int L>
using floats = typename lane_types<L>::floats;
template <int L>
using ints = typename lane_types<L>::ints;  // also the masks: -1 true, 0 false
template <int L>
using words = typename lane_types<L>::words;
template <int L>
using doubles = typename lane_types<L>::doubles;

template <int L>
MAROVEX_LANES_INLINE floats<L> all(float value) {
  return floats<L>{} + value;
}
template <int L>
MAROVEX_LANES_INLINE ints<L> all_ints(int32_t value) {
  return ints<L>{} + value;
}

// The bits of a lane as another type of the same width.
template <int L>
MAROVEX_LANES_INLINE words<L> bits_of(const floats<L>& value) {
  return (words<L>)value;
}
template <int L>
MAROVEX_LANES_INLINE floats<L> float_of(const words<L>& bits) {
  return (floats<L>)bits;
}

template <int L>
MAROVEX_LANES_INLINE floats<L> magnitude(const floats<L>& value) {
  return float_of<L>(bits_of<L>(value) & 0x7FFFFFFFu);
}
template <int L>
MAROVEX_LANES_INLINE ints<L> sign_set(const floats<L>& value) {
  return (ints<L>)(bits_of<L>(value) >> 31) != 0;
}
template <int L>
MAROVEX_LANES_INLINE ints<L> is_nan(const floats<L>& value) {
  return value != value;
}

template <int L>
MAROVEX_LANES_INLINE void square_root(const floats<L>& value, floats<L>& root) {
  for (int k = 0; k < L; ++k) root[k] = std::sqrt(value[k]);
}

// Lanes truncated toward zero; the caller has brought them into the int range.
template <int L>
MAROVEX_LANES_INLINE ints<L> truncated(const floats<L>& value) {
  return __builtin_convertvector(value, ints<L>);
}

template <int L>
MAROVEX_LANES_INLINE doubles<L> widened(const floats<L>& value) {
  return __builtin_convertvector(value, doubles<L>);
}

// L consecutive values of an array as lanes, and lanes stored back into one.
template <int L>
MAROVEX_LANES_INLINE floats<L> load(const float* values) {
  floats<L> lanes;
  memcpy(&lanes, values, sizeof lanes);
  return lanes;
}
template <int L>
MAROVEX_LANES_INLINE doubles<L> load(const double* values) {
  doubles<L> lanes;
  memcpy(&lanes, values, sizeof lanes);
  return lanes;
}
template <class Lanes, class Value>
MAROVEX_LANES_INLINE void store(Value* values, const Lanes& lanes) {
  memcpy(values, &lanes, sizeof lanes);
}

// One bit a lane, lane 0 lowest.
// (The lanes go through an array: GCC's bounds sanitizer, unoptimised, takes
// the index of a vector subscript inlined into this loop for another.)
template <int L>
MAROVEX_LANES_INLINE unsigned lane_bits(const ints<L>& mask) {
  int32_t lanes[L];
  memcpy(lanes, &mask, sizeof lanes);
  unsigned bits = 0;
  for (int k = 0; k < L; ++k) bits |= (lanes[k] != 0 ? 1u : 0u) << k;
  return bits;
}
template <int L>
MAROVEX_LANES_INLINE int lane_count(const ints<L>& mask) {
  return __builtin_popcount(lane_bits<L>(mask));
}

}  // namespace marovex_lanes

#endif
