#include "phasespace/batch_scoring.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/byteio.h"
#include "marovex/egsclass.h"
#include "phasespace/record_layout.h"
#include "phasespace/scoring.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define MAROVEX_VECTOR __attribute__((target("avx2")))
#endif

namespace marovex_batch {

#if defined(__x86_64__)

namespace {

using namespace marovex_layout;

// The four 32-bit values at `offset` of eight consecutive records, one
// vector a value, lane i holding record i: each half of the vectors is a
// 4 x 4 transposition of four records' values.
struct four_values {
  __m256 v[4];
};

MAROVEX_VECTOR inline __m256 two_quads(const unsigned char* low, const unsigned char* high) {
  return _mm256_insertf128_ps(
      _mm256_castps128_ps256(_mm_loadu_ps(reinterpret_cast<const float*>(low))),
      _mm_loadu_ps(reinterpret_cast<const float*>(high)), 1);
}

MAROVEX_VECTOR inline four_values load_values(const unsigned char* records, size_t length,
                                              size_t offset) {
  const unsigned char* r = records + offset;
  const __m256 a = two_quads(r, r + 4 * length), b = two_quads(r + length, r + 5 * length);
  const __m256 c = two_quads(r + 2 * length, r + 6 * length);
  const __m256 d = two_quads(r + 3 * length, r + 7 * length);
  const __m256d ab_low = _mm256_castps_pd(_mm256_unpacklo_ps(a, b));
  const __m256d ab_high = _mm256_castps_pd(_mm256_unpackhi_ps(a, b));
  const __m256d cd_low = _mm256_castps_pd(_mm256_unpacklo_ps(c, d));
  const __m256d cd_high = _mm256_castps_pd(_mm256_unpackhi_ps(c, d));
  return {{_mm256_castpd_ps(_mm256_unpacklo_pd(ab_low, cd_low)),
           _mm256_castpd_ps(_mm256_unpackhi_pd(ab_low, cd_low)),
           _mm256_castpd_ps(_mm256_unpacklo_pd(ab_high, cd_high)),
           _mm256_castpd_ps(_mm256_unpackhi_pd(ab_high, cd_high))}};
}

// The cuts in every lane, and where the scores go: the grid's cells, one
// block row after row, or a spare cell for each lane (records 0-3, 4-7).
struct vector_cuts {
  __m256 wmin, wmax, emin, emax, xmin, ymin, dx, dy, ny;
  __m256i rows, columns;
  __m256i cells;  // the first cell's address in all four 64-bit lanes
  __m256i spare_low, spare_high;
};

MAROVEX_VECTOR inline vector_cuts broadcast(const run_cuts& c, float* spare) {
  auto address = [](const float* p) {
    return static_cast<long long>(reinterpret_cast<uintptr_t>(p));
  };
  return {_mm256_set1_ps(c.wmin),
          _mm256_set1_ps(c.wmax),
          _mm256_set1_ps(c.emin),
          _mm256_set1_ps(c.emax),
          _mm256_set1_ps(c.xmin),
          _mm256_set1_ps(c.ymin),
          _mm256_set1_ps(c.dx),
          _mm256_set1_ps(c.dy),
          _mm256_set1_ps(c.ny),
          _mm256_set1_epi32(c.rows),
          _mm256_set1_epi32(c.columns),
          _mm256_set1_epi64x(address(c.cells[0])),
          _mm256_setr_epi64x(address(spare), address(spare + 1), address(spare + 2),
                             address(spare + 3)),
          _mm256_setr_epi64x(address(spare + 4), address(spare + 5), address(spare + 6),
                             address(spare + 7))};
}

// The addresses of four cells (int32 indexes in a half of `index`), or of
// the spare cells where `use` is 0.
MAROVEX_VECTOR inline __m256i cell_addresses(__m128i index, __m128i use, __m256i cells,
                                             __m256i spare) {
  const __m256i offset = _mm256_slli_epi64(_mm256_cvtepi32_epi64(index), 2);
  return _mm256_blendv_epi8(spare, _mm256_add_epi64(cells, offset), _mm256_cvtepi32_epi64(use));
}

MAROVEX_VECTOR inline __m256 in_window(__m256 value, __m256 low, __m256 high) {
  return _mm256_and_ps(_mm256_cmp_ps(value, low, _CMP_GE_OQ),
                       _mm256_cmp_ps(value, high, _CMP_LE_OQ));
}

// The scores of eight particles and where they go, as the one-record step
// computes them: the score of the mode inside both windows (weight in mode 1
// is what its double-precision product with 1 rounds back to), accepted when
// neither 0 nor a not-a-number, the cell floored from single-precision
// quotients and used when inside the grid.
struct group_scores {
  alignas(32) float score[group_records];
  alignas(32) float* cell[group_records];  // in the grid, or the record's spare cell
  int accepted;                            // one bit a record
};

template <int PlotMode>
MAROVEX_VECTOR inline void score_group(const vector_cuts& c, __m256 weight, __m256 energy, __m256 x,
                                       __m256 y, group_scores& out) {
  const __m256 windows =
      _mm256_and_ps(in_window(weight, c.wmin, c.wmax), in_window(energy, c.emin, c.emax));
  __m256 value;
  switch (PlotMode) {
    case 0:
      value = _mm256_set1_ps(1.0f);
      break;
    case 1:
      value = weight;
      break;
    case 2:
      value = energy;
      break;
    default:
      value = _mm256_mul_ps(energy, weight);
      break;
  }
  const __m256 zero = _mm256_setzero_ps();
  const __m256 score = _mm256_and_ps(value, windows);
  const __m256 accepted = _mm256_cmp_ps(score, zero, _CMP_NEQ_OQ);
  const __m256 row = _mm256_sub_ps(c.ny, _mm256_div_ps(_mm256_sub_ps(y, c.ymin), c.dy));
  const __m256 column = _mm256_div_ps(_mm256_sub_ps(x, c.xmin), c.dx);
  const __m256 int_limit = _mm256_set1_ps(static_cast<float>(INT_MAX));
  const __m256 castable =
      _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(row, zero, _CMP_GE_OQ),
                                  _mm256_cmp_ps(row, int_limit, _CMP_LT_OQ)),
                    _mm256_and_ps(_mm256_cmp_ps(column, zero, _CMP_GE_OQ),
                                  _mm256_cmp_ps(column, int_limit, _CMP_LT_OQ)));
  const __m256i castable_bits = _mm256_castps_si256(_mm256_and_ps(castable, accepted));
  const __m256i r = _mm256_and_si256(_mm256_cvttps_epi32(row), castable_bits);
  const __m256i col = _mm256_and_si256(_mm256_cvttps_epi32(column), castable_bits);
  const __m256i in_grid = _mm256_and_si256(
      castable_bits,
      _mm256_and_si256(_mm256_cmpgt_epi32(c.rows, r), _mm256_cmpgt_epi32(c.columns, col)));
  // Below 2^27 cells the index r * columns + col fits 32 bits.
  const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(r, c.columns), col);
  _mm256_store_ps(out.score, score);
  _mm256_store_si256(reinterpret_cast<__m256i*>(out.cell),
                     cell_addresses(_mm256_castsi256_si128(index), _mm256_castsi256_si128(in_grid),
                                    c.cells, c.spare_low));
  _mm256_store_si256(reinterpret_cast<__m256i*>(out.cell + 4),
                     cell_addresses(_mm256_extracti128_si256(index, 1),
                                    _mm256_extracti128_si256(in_grid, 1), c.cells, c.spare_high));
  out.accepted = _mm256_movemask_ps(accepted);
}

// Adds the scores in record order. A score that is refused or falls outside
// the grid goes to a spare cell of its lane, chosen without a branch: cuts
// that refuse particles at random defeat branch prediction.
inline void add_scores(const group_scores& s) {
#pragma GCC unroll 8
  for (int k = 0; k < group_records; ++k) *s.cell[k] += s.score[k];
}

inline int count_bits(int bits) { return __builtin_popcount(static_cast<unsigned>(bits)); }

// Appends the accepted records of a group as the one-record step writes them:
// the stored bytes, with u and v normalised where u^2 + v^2 > 1. Lanes whose
// square sum may come near 1 (`near_unit`, a generous bound) are left to
// direction_w, which decides exactly.
template <size_t Length>
void append_accepted(const unsigned char* records, int accepted, int near_unit,
                     marovex_io::block_writer& output) {
  unsigned char* out = output.reserve(group_records * Length);
  size_t used = 0;
#pragma GCC unroll 8
  for (int k = 0; k < group_records; ++k) {
    memcpy(out + used, records + k * Length, Length);
    used += static_cast<size_t>((accepted >> k) & 1) * Length;
  }
  for (int bits = near_unit; bits != 0; bits &= bits - 1) {
    const int k = __builtin_ctz(static_cast<unsigned>(bits));
    unsigned char* record = out + count_bits(accepted & ((1 << k) - 1)) * Length;
    float u = marovex_io::load_f32(record + egs_u_at);
    float v = marovex_io::load_f32(record + egs_v_at);
    float w;
    direction_w(u, v, w);
    marovex_io::store_f32(record + egs_u_at, u);
    marovex_io::store_f32(record + egs_v_at, v);
  }
  output.commit(used);
}

template <int PlotMode, bool Rewrite, size_t Length>
MAROVEX_VECTOR long long egs_groups(const unsigned char* records, long long count,
                                    const run_cuts& cuts, run_tally& tally,
                                    marovex_io::block_writer* output) {
  const run_cuts c = cuts;  // a copy of its own, which the stores into the cells cannot alias
  float spare[group_records] = {};
  const vector_cuts v = broadcast(c, spare);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256i charged = _mm256_set1_epi32(static_cast<int>(latch_electron | latch_positron));
  const __m256 near_unit_bound = _mm256_set1_ps(0.5f);
  group_scores s;
  long long scored = 0, accepted = 0, photons = 0;
  for (; count - scored >= group_records;
       scored += group_records, records += group_records * Length) {
    const four_values first = load_values(records, Length, egs_latch_at);  // LATCH, E, x, y
    const four_values second = load_values(records, Length, egs_y_at);     // y, u, v, weight
    const __m256 energy = _mm256_and_ps(first.v[1], magnitude);
    const __m256 x = first.v[2], y = first.v[3];
    const __m256 u = second.v[1], v_cosine = second.v[2], weight = second.v[3];
    const __m256 ordered = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(x, y, _CMP_ORD_Q), _mm256_cmp_ps(u, v_cosine, _CMP_ORD_Q)),
        _mm256_cmp_ps(weight, energy, _CMP_ORD_Q));
    if (_mm256_movemask_ps(ordered) != 0xFF) break;  // the one-record step reports it
    score_group<PlotMode>(v, weight, energy, x, y, s);
    add_scores(s);
    const __m256i latch = _mm256_castps_si256(first.v[0]);
    const int photon = _mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpeq_epi32(_mm256_and_si256(latch, charged), _mm256_setzero_si256())));
    accepted += count_bits(s.accepted);
    photons += count_bits(s.accepted & photon);
    if (Rewrite) {
      const __m256 square = _mm256_add_ps(_mm256_mul_ps(u, u), _mm256_mul_ps(v_cosine, v_cosine));
      const int near_unit = _mm256_movemask_ps(_mm256_cmp_ps(square, near_unit_bound, _CMP_NLE_UQ));
      append_accepted<Length>(records, s.accepted, near_unit & s.accepted, *output);
    }
  }
  tally.accepted += accepted;
  tally.photons += photons;
  return scored;
}

// Which records of a group of IAEA records are photons, with the charge
// held updated, as charge_of_type tells them: where every type is a photon,
// electron or positron (kinds 1 to 3), each record's charge is its own; else
// each keeps the one before, record by record.
MAROVEX_VECTOR inline int photon_bits(const unsigned char* records, size_t length, float& held) {
  auto type_of = [records, length](int k) { return static_cast<signed char>(records[k * length]); };
  const __m256i kind =
      _mm256_abs_epi32(_mm256_setr_epi32(type_of(0), type_of(1), type_of(2), type_of(3), type_of(4),
                                         type_of(5), type_of(6), type_of(7)));
  const __m256i charged = _mm256_and_si256(_mm256_cmpgt_epi32(kind, _mm256_setzero_si256()),
                                           _mm256_cmpgt_epi32(_mm256_set1_epi32(4), kind));
  if (_mm256_movemask_ps(_mm256_castsi256_ps(charged)) == 0xFF) {
    held = charge_of_type(type_of(group_records - 1), held);
    return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(kind, _mm256_set1_epi32(1))));
  }
  int photons = 0;
  for (int k = 0; k < group_records; ++k) {
    held = charge_of_type(type_of(k), held);
    photons |= (held == 0 ? 1 : 0) << k;
  }
  return photons;
}

// Appends the accepted records of a group of IAEA records as EGS records,
// as encode_egs_record writes the decoded particle: LATCH and NPASS 0, the
// charge as the records before tell it (`charge`, that before the group).
void append_accepted_iaea(const unsigned char* records, const iaea_run_layout& layout, int accepted,
                          float charge, marovex_io::block_writer& output) {
  const size_t length = layout.record_length, egs_length = layout.egs_record_length;
  const bool mode2 = egs_length == egs_mode2_record_bytes;
  unsigned char* out = output.reserve(group_records * egs_length);
  size_t used = 0;
  for (int k = 0; k < group_records; ++k) {
    const unsigned char* r = records + k * length;
    charge = charge_of_type(static_cast<signed char>(r[0]), charge);
    float u = marovex_io::load_f32(r + layout.u_at), v = marovex_io::load_f32(r + layout.v_at), w;
    direction_w(u, v, w);
    const float weight =
        layout.weight_at >= 0 ? marovex_io::load_f32(r + layout.weight_at) : layout.kept_weight;
    const float energy = marovex_io::load_f32(r + iaea_energy_at);
    const egs_fields f{stored_latch(0, charge, 0),
                       energy_as_stored(energy, layout.new_history),
                       marovex_io::load_f32(r + iaea_x_at),
                       marovex_io::load_f32(r + iaea_x_at + 4),
                       u,
                       v,
                       weight,
                       layout.zlast};
    store_egs(out + used, f, mode2);
    used += static_cast<size_t>((accepted >> k) & 1) * egs_length;
  }
  output.commit(used);
}

template <int PlotMode, bool Rewrite>
MAROVEX_VECTOR long long iaea_groups(const iaea_run_layout& layout, const unsigned char* records,
                                     long long count, const run_cuts& cuts, float& charge,
                                     run_tally& tally, marovex_io::block_writer* output) {
  const run_cuts c = cuts;
  float spare[group_records] = {};
  const vector_cuts v = broadcast(c, spare);
  const size_t length = layout.record_length;
  const __m256 kept_weight = _mm256_set1_ps(layout.kept_weight);
  float held = charge;
  group_scores s;
  long long scored = 0, accepted = 0, photons = 0;
  for (; count - scored >= group_records;
       scored += group_records, records += group_records * length) {
    const four_values first = load_values(records, length, iaea_energy_at);  // E, x, y, -
    // The weight ends a quad that starts three values before it.
    const __m256 weight = layout.weight_at >= 0
                              ? load_values(records, length, layout.weight_at - 12).v[3]
                              : kept_weight;
    score_group<PlotMode>(v, weight, first.v[0], first.v[1], first.v[2], s);
    add_scores(s);
    accepted += count_bits(s.accepted);
    if (Rewrite) append_accepted_iaea(records, layout, s.accepted, held, *output);
    photons += count_bits(s.accepted & photon_bits(records, length, held));
  }
  charge = held;
  tally.accepted += accepted;
  tally.photons += photons;
  return scored;
}

using egs_kernel = long long (*)(const unsigned char*, long long, const run_cuts&, run_tally&,
                                 marovex_io::block_writer*);
using iaea_kernel = long long (*)(const iaea_run_layout&, const unsigned char*, long long,
                                  const run_cuts&, float&, run_tally&, marovex_io::block_writer*);

template <bool Rewrite, size_t Length>
struct egs_kernels {
  template <int PlotMode>
  static constexpr egs_kernel of = egs_groups<PlotMode, Rewrite, Length>;
};

template <bool Rewrite>
struct iaea_kernels {
  template <int PlotMode>
  static constexpr iaea_kernel of = iaea_groups<PlotMode, Rewrite>;
};

egs_kernel egs_kernel_for(int plot_mode, size_t record_length, bool rewrite) {
  using marovex_scoring::instance_for_mode;
  constexpr size_t mode0 = egs_record_bytes, mode2 = egs_mode2_record_bytes;
  if (record_length == mode0) {
    return rewrite ? instance_for_mode<egs_kernel, egs_kernels<true, mode0>>(plot_mode)
                   : instance_for_mode<egs_kernel, egs_kernels<false, mode0>>(plot_mode);
  }
  if (record_length == mode2) {
    return rewrite ? instance_for_mode<egs_kernel, egs_kernels<true, mode2>>(plot_mode)
                   : instance_for_mode<egs_kernel, egs_kernels<false, mode2>>(plot_mode);
  }
  return nullptr;
}

iaea_kernel iaea_kernel_for(int plot_mode, bool rewrite) {
  using marovex_scoring::instance_for_mode;
  return rewrite ? instance_for_mode<iaea_kernel, iaea_kernels<true>>(plot_mode)
                 : instance_for_mode<iaea_kernel, iaea_kernels<false>>(plot_mode);
}

}  // namespace

bool available() {
  // Initialised here too, for a pass run from another library's constructor.
  static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return supported;
}

long long score_egs_groups(int plot_mode, size_t record_length, const unsigned char* records,
                           long long count, const run_cuts& cuts, run_tally& tally,
                           marovex_io::block_writer* rewrite) {
  const egs_kernel kernel =
      available() && cuts.one_block ? egs_kernel_for(plot_mode, record_length, rewrite) : nullptr;
  return kernel != nullptr ? kernel(records, count, cuts, tally, rewrite) : 0;
}

long long score_iaea_groups(int plot_mode, const iaea_run_layout& layout,
                            const unsigned char* records, long long count, const run_cuts& cuts,
                            float& charge, run_tally& tally, marovex_io::block_writer* rewrite) {
  const iaea_kernel kernel =
      available() && cuts.one_block ? iaea_kernel_for(plot_mode, rewrite != nullptr) : nullptr;
  return kernel != nullptr ? kernel(layout, records, count, cuts, charge, tally, rewrite) : 0;
}

#else  // no vector kernels: the caller's scalar step scores everything

bool available() { return false; }

long long score_egs_groups(int, size_t, const unsigned char*, long long, const run_cuts&,
                           run_tally&, marovex_io::block_writer*) {
  return 0;
}

long long score_iaea_groups(int, const iaea_run_layout&, const unsigned char*, long long,
                            const run_cuts&, float&, run_tally&, marovex_io::block_writer*) {
  return 0;
}

#endif

}  // namespace marovex_batch
