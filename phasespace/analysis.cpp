// SPDX-License-Identifier: MIT
#include "marovex/analysis.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "marovex/matrix.h"
#include "phasespace/group_kernels.h"
#include "phasespace/particle_rules.h"
#include "phasespace/record_codec.h"

namespace {

const double pi = 3.14159265358979323846;
const double radians_per_degree = pi / 180;

const unsigned photon_bit = 1u << 1, electron_bit = 1u << 2, positron_bit = 1u << 3;
const unsigned neutron_bit = 1u << 4, proton_bit = 1u << 5;
const unsigned every_type_bit = photon_bit | electron_bit | positron_bit | neutron_bit | proton_bit;

// The file-name tags of particle_type_names, in the same order.
const char* const type_tags[] = {"photons",  "electrons", "positrons", "charged",
                                 "neutrons", "protons",   "all"};

const char* const latch_words[] = {"", "any", "all", "none"};

std::string number_text(double value) {
  char text[32];
  snprintf(text, sizeof text, "%g", value == 0 ? 0.0 : value);
  return text;
}

// A count of particles or histories, whole up to ten digits.
std::string count_text(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.10g", value);
  return text;
}

std::string window_text(const char* what, double low, double high, const char* unit) {
  return std::string(what) + " " + number_text(low) + " to " + number_text(high) + unit;
}

// Words joined as "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& words, const char* last_joint) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? last_joint : ", ";
    text += words[i];
  }
  return text;
}

// The entry of particle_type_names with exactly these bits, or -1.
int type_entry(unsigned bits) {
  for (int i = 0; i < 7; ++i)
    if (particle_type_names[i].bits == bits) return i;
  return -1;
}

// The single types of `bits`, by type code, as the table words them.
std::vector<std::string> single_types(unsigned bits, bool tags) {
  std::vector<std::string> words;
  for (int code = 1; code <= 5; ++code) {
    if ((bits >> code & 1u) == 0) continue;
    const int entry = type_entry(1u << code);
    words.push_back(tags ? type_tags[entry] : particle_type_names[entry].plural);
  }
  return words;
}

// The area of the disc of radius r about the origin inside [x0, x1] x [y0, y1].
// With x = r sin(phi) the disc's column at x spans [-h, h], h = r cos(phi),
// and meets [y0, y1] in min(y1, h) - max(y0, -h): on each piece between the
// angles where h = |y0| or |y1| that is a constant and some of h, whose
// integrals over phi (of r cos(phi) times it) are closed forms.
double disc_rectangle_area(double r, double x0, double x1, double y0, double y1) {
  if (!(r > 0) || !(x1 > x0) || !(y1 > y0)) return 0;
  const double a = std::max(x0, -r), b = std::min(x1, r);
  if (!(b > a)) return 0;
  std::vector<double> angles = {std::asin(a / r), std::asin(b / r)};
  for (double c : {std::fabs(y0), std::fabs(y1)}) {
    if (!(c > 0 && c < r)) continue;
    const double p = std::acos(c / r);
    for (double q : {-p, p})
      if (q > angles[0] && q < angles[1]) angles.push_back(q);
  }
  std::sort(angles.begin(), angles.end());
  double area = 0;
  for (size_t k = 0; k + 1 < angles.size(); ++k) {
    const double p = angles[k], q = angles[k + 1];
    const double h = r * std::cos(0.5 * (p + q));
    const bool top_is_h = h < y1;
    const bool bottom_is_h = -h > y0;
    if ((top_is_h ? h : y1) <= (bottom_is_h ? -h : y0)) continue;
    const double constant = (top_is_h ? 0 : y1) - (bottom_is_h ? 0 : y0);
    const int cosines = (top_is_h ? 1 : 0) + (bottom_is_h ? 1 : 0);
    area += constant * r * (std::sin(q) - std::sin(p)) +
            cosines * r * r * (0.5 * (q - p) + 0.25 * (std::sin(2 * q) - std::sin(2 * p)));
  }
  return area;
}

// -infinity, the edges, +infinity.
std::vector<double> padded_edges(const std::vector<double>& edges) {
  std::vector<double> padded = {-HUGE_VAL};
  padded.insert(padded.end(), edges.begin(), edges.end());
  padded.push_back(HUGE_VAL);
  return padded;
}

// log2(x) for x >= 1 within about 1e-4: the exponent, and a polynomial of
// the mantissa. Bins found with it are settled against their edges.
inline double approximate_log2(double x) {
  uint64_t bits;
  memcpy(&bits, &x, sizeof bits);
  const int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  bits = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
  double m;
  memcpy(&m, &bits, sizeof m);
  return exponent - 1.7417939 +
         (2.8212026 + (-1.4699568 + (0.44717955 - 0.056570851 * m) * m) * m) * m;
}

bool is_egs(const phspheader& h) { return h.phsp_type == egs_format_text; }

#define MAROVEX_ANALYSIS_INLINE __attribute__((always_inline)) inline

MAROVEX_ANALYSIS_INLINE double clamped(double value, double low, double high) {
  return value < low ? low : value > high ? high : value;
}

// The floor of a bin's guess from -1 (below the bins) to `count` (at or
// above them); a NaN guess gives 0.
MAROVEX_ANALYSIS_INLINE int floor_within(double guess, int count) {
  guess = guess == guess ? clamped(guess, -1.0, static_cast<double>(count)) : 0.0;
  return static_cast<int>(guess + 1.0) - 1;
}

// binning::settle, written once for every caller and inlined into the loops
// of a pass: i runs from -1 (below the bins) to count (at or above them),
// e[i] is the lower edge of bin i, and one step each way, without a branch,
// settles a guess within a bin of the right one.
MAROVEX_ANALYSIS_INLINE int settled_bin(const binning& b, double value, double guess,
                                        const double* padded_edges) {
  if (value != value) return binning::nan_bin;
  const int count = b.count;
  const double* e = padded_edges + 1;
  value = clamped(value, -DBL_MAX, DBL_MAX);  // within the padding
  int i = floor_within(guess, count);
  i -= e[i] > value ? 1 : 0;
  i += e[i + 1] <= value ? 1 : 0;
  if (__builtin_expect(!(e[i] <= value && value < e[i + 1]), 0)) {
    while (e[i] > value) --i;
    while (e[i + 1] <= value) ++i;
  }
  return i < 0 ? count : i == count ? count + 1 : i;
}

// binning::bin_of: linear bins by arithmetic alone, logarithmic ones by an
// approximate log2 settled against the edges.
MAROVEX_ANALYSIS_INLINE int bin_in(const binning& b, double value) {
  if (b.logarithmic) {
    const double guess = value > b.low ? approximate_log2(value / b.low) * b.scale : -1.0;
    return settled_bin(b, value, guess, b.padded.data());
  }
  if (value != value) return binning::nan_bin;
  const int i = floor_within((value - b.low) * b.scale, b.count);
  return i < 0 ? b.count : i == b.count ? b.count + 1 : i;
}

// The tally index of a bin: a NaN's goes to the discard slot after the
// overflow, so the adding loop takes every particle without a branch.
MAROVEX_ANALYSIS_INLINE int slot_of(int bin, int count) { return bin < 0 ? count + 2 : bin; }

// ---- The analyses over lanes (marovex_lanes): the rules below are written
// once and run on groups of eight particles of a chunk, which the compiler
// turns into vector instructions, and on its last few one at a time.

using marovex_lanes::all;
using marovex_lanes::all_ints;
using marovex_lanes::doubles;
using marovex_lanes::floats;
using marovex_lanes::ints;
using marovex_lanes::magnitude;
using marovex_lanes::load;
using marovex_lanes::store;
using marovex_lanes::widened;

template <int L>
MAROVEX_LANES_INLINE doubles<L> all_doubles(double value) {
  return doubles<L>{} + value;
}
template <int L>
MAROVEX_LANES_INLINE doubles<L> widened_lanes(const floats<L>& value) {
  return widened<L>(value);
}
template <int L>
MAROVEX_LANES_INLINE doubles<L> widened_lanes(const doubles<L>& value) {
  return value;
}
template <int L>
MAROVEX_LANES_INLINE doubles<L> square_roots(const doubles<L>& value) {
  doubles<L> root;
  for (int k = 0; k < L; ++k) root[k] = std::sqrt(value[k]);
  return root;
}

// Runs body(lanes, i) for the groups of eight of [0, size), with lanes an
// integral_constant of 8, then for each particle left with one of 1.
template <class Body>
void over_chunk(size_t size, Body body) {
  size_t i = 0;
  for (; i + 8 <= size; i += 8) body(std::integral_constant<int, 8>(), i);
  for (; i < size; ++i) body(std::integral_constant<int, 1>(), i);
}

// What a particle counts with (its weight in the weighted plot modes, else
// 1), that over |w| (floored) for the particle fluence, and the pass's score
// of the grid (in its single precision) likewise.
template <int L>
MAROVEX_LANES_INLINE void factors(const analysis_scoring& s, const floats<L>& weight,
                                  const floats<L>& w, const floats<L>& energy, doubles<L>& counted,
                                  doubles<L>& fluence, doubles<L>& spatial) {
  const bool weighted = s.plot_mode == 1 || s.plot_mode == 3;
  const floats<L> counts = weighted ? weight : all<L>(1.0f);
  const floats<L> score = s.plot_mode >= 2 ? energy * counts : counts;
  doubles<L> cosine = all_doubles<L>(1.0);
  if (s.cosine) {
    const doubles<L> aw = widened<L>(magnitude<L>(w));
    cosine = 1.0 / (aw < cosine_floor ? all_doubles<L>(cosine_floor) : aw);
  }
  counted = widened<L>(counts);
  fluence = counted * cosine;
  spatial = widened<L>(score) * cosine;
}

// The tally slots of values in linear bins, by arithmetic alone (bin_in's):
// below, above, or the discard slot for a NaN.
template <int L>
MAROVEX_LANES_INLINE ints<L> linear_slots(const binning& b, const doubles<L>& value) {
  const int count = b.count;
  const double top = count;
  doubles<L> guess = (value - b.low) * b.scale;
  // Clamped to [-1, count], but a NaN, which no comparison takes, to
  // count + 1: the slots then follow from the whole lanes alone (a mask of
  // the doubles made as narrow as the whole lanes would cost more).
  guess = guess <= top ? guess : guess > top ? all_doubles<L>(top) : all_doubles<L>(top + 1.0);
  guess = guess >= -1.0 ? guess : all_doubles<L>(-1.0);
  const ints<L> bin = __builtin_convertvector(guess + 1.0, ints<L>) - 1;  // the floor
  return bin < 0 ? all_ints<L>(count) : bin >= count ? bin + 1 : bin;
}

// The polar angle's key tan(theta / 2), which grows with theta on [0, 180]
// degrees: rho / (d + w), or (d - w) / rho where w <= 0 (each exact where
// the other loses digits), d the direction's length: a direction a rounding
// longer than 1 (u^2 + v^2 just above 1 and w = 0, as a file may store it)
// keeps its angle; and the angle in degrees within about 1e-3 degrees, in
// single precision, to guess the bin from.
template <int L>
MAROVEX_LANES_INLINE void angle_lanes(const floats<L>& u, const floats<L>& v, const floats<L>& w,
                                      doubles<L>& key, floats<L>& degrees) {
  const doubles<L> ud = widened<L>(u), vd = widened<L>(v), wd = widened<L>(w);
  const doubles<L> rho2 = ud * ud + vd * vd;
  const doubles<L> rho = square_roots<L>(rho2), d = square_roots<L>(rho2 + wd * wd);
  key = wd > 0.0 ? rho / (d + wd) : (d - wd) / rho;
  const floats<L> r = __builtin_convertvector(rho, floats<L>);
  const floats<L> aw = magnitude<L>(w);
  const floats<L> high = r > aw ? r : aw, low = r > aw ? aw : r;
  const floats<L> t = high > 0.0f ? low / high : all<L>(0.0f);
  const floats<L> s = t * t;
  floats<L> angle =
      t * (0.99997726f +
           s * (-0.33262347f +
                s * (0.19354346f + s * (-0.11643287f + s * (0.05265332f - s * 0.01172120f)))));
  angle = r > aw ? 1.57079633f - angle : angle;
  angle = w < 0.0f ? 3.14159265f - angle : angle;
  degrees = angle * 57.2957795f;
}

// The sums' standard error of a total over n histories.
double standard_error(double sum, double sum2, double n) {
  if (!(n >= 2)) return 0;
  const double spread = sum2 - sum * sum / n;
  return spread > 0 ? std::sqrt(n / (n - 1) * spread) : 0;
}

}  // namespace

const particle_type_name particle_type_names[7] = {
    {"photon", "photons", photon_bit},
    {"electron", "electrons", electron_bit},
    {"positron", "positrons", positron_bit},
    {"charged", "charged particles", electron_bit | positron_bit},
    {"neutron", "neutrons", neutron_bit},
    {"proton", "protons", proton_bit},
    {"all", "all particles", 0},
};

bool particle_types_named(const std::string& name, unsigned& bits) {
  for (const particle_type_name& type : particle_type_names) {
    if (name != type.name) continue;
    bits = type.bits;
    return true;
  }
  return false;
}

std::string particle_types_text(unsigned bits) {
  bits &= every_type_bit;
  const int entry = type_entry(bits);
  if (entry >= 0) return particle_type_names[entry].plural;
  return listed(single_types(bits, false), " and ");
}

std::string particle_types_tag(unsigned bits) {
  bits &= every_type_bit;
  const int entry = type_entry(bits);
  if (entry >= 0) return type_tags[entry];
  std::string tag;
  for (const std::string& word : single_types(bits, true)) tag += (tag.empty() ? "" : "_") + word;
  return tag;
}

std::string selection_text(const particle_selection& s) {
  if (s.takes_all()) return particle_type_names[6].plural;
  std::vector<std::string> parts;
  if (s.types != 0) parts.push_back(particle_types_text(s.types));
  if (s.latch_mode != particle_selection::latch_untested) {
    std::vector<std::string> bits;
    for (int bit = 0; bit < 32; ++bit)
      if ((s.latch_bits >> bit & 1u) != 0) bits.push_back(std::to_string(bit));
    parts.push_back(std::string("LATCH ") + latch_words[s.latch_mode] + " of bit" +
                    (bits.size() == 1 ? " " : "s ") + listed(bits, ", ") + " set");
  }
  if (s.radius_window) parts.push_back(window_text("radius", s.rmin, s.rmax, " cm"));
  if (s.region) {
    parts.push_back(window_text("x", s.region_xmin, s.region_xmax, " cm") + " and " +
                    window_text("y", s.region_ymin, s.region_ymax, " cm"));
  }
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

double annulus_rectangle_area(double rmin, double rmax, double xmin, double xmax, double ymin,
                              double ymax) {
  return disc_rectangle_area(rmax, xmin, xmax, ymin, ymax) -
         disc_rectangle_area(rmin, xmin, xmax, ymin, ymax);
}

double selection_area(const particle_selection& s) {
  if (s.radius_window && s.region) {
    return annulus_rectangle_area(s.rmin, s.rmax, s.region_xmin, s.region_xmax, s.region_ymin,
                                  s.region_ymax);
  }
  if (s.radius_window) {
    return pi * (static_cast<double>(s.rmax) * s.rmax - static_cast<double>(s.rmin) * s.rmin);
  }
  if (s.region) {
    return (static_cast<double>(s.region_xmax) - s.region_xmin) *
           (static_cast<double>(s.region_ymax) - s.region_ymin);
  }
  return 0;
}

bool source_has_zlast(const phspheader& h) {
  if (is_egs(h))
    return h.particle != nullptr && h.particle->egs_record_length == egs_mode2_record_bytes;
  return marovex_codec::egs_extras_of(h).zlast >= 0;
}

bool source_has_latch(const phspheader& h) {
  return is_egs(h) || marovex_codec::egs_extras_of(h).latch >= 0;
}

// ---- Bins

const char* make_bins(binning& b, double low, double high, int count, bool logarithmic) {
  b.edges.clear();
  static_assert(binning::max_count == 1000000, "the message below names the limit");
  if (!(count >= 1 && count <= binning::max_count))
    return "the number of bins must be 1 to 1000000";
  if (!std::isfinite(low) || !std::isfinite(high) || !(low < high))
    return "the minimum must be below the maximum";
  if (logarithmic && !(low > 0)) return "logarithmic bins need a minimum above 0";
  b.low = low, b.high = high, b.count = count, b.logarithmic = logarithmic;
  b.edges.resize(static_cast<size_t>(count) + 1);
  const double ratio = high / low;
  for (int i = 0; i < count; ++i) {
    const double f = static_cast<double>(i) / count;
    b.edges[i] = logarithmic ? low * std::pow(ratio, f) : low + (high - low) * f;
  }
  b.edges[count] = high;
  b.padded = padded_edges(b.edges);
  b.scale = logarithmic ? count / std::log2(ratio) : count / (high - low);
  return nullptr;
}

int binning::settle(double value, double guess, const double* padded_edges) const {
  return settled_bin(*this, value, guess, padded_edges);
}

int binning::bin_of(double value) const { return bin_in(*this, value); }

// ---- Sums history by history

void history_tally::close() {
  for (bin& b : bins) {
    b.sum += b.open;
    b.sum2 += b.open * b.open;
    b.open = 0;
    b.history = -1;
  }
}

void history_tally::merge(history_tally& part, long long before) {
  const bool heads = !part.head.empty();
  for (size_t i = 0; i < bins.size(); ++i) {
    bin& b = bins[i];
    bin& p = part.bins[i];
    const double head = heads ? part.head[i] : 0.0;
    if (p.history < 0 && head == 0) continue;  // (adding nothing changes no sum)
    // The history in progress where the part's chunk starts is number `before`.
    if (head != 0) {
      if (b.history != before) {
        b.sum += b.open;
        b.sum2 += b.open * b.open;
        b.open = 0;
        b.history = before;
      }
      b.open += head;
    }
    if (p.history >= 0) {  // it ended in the chunk, where later histories began
      b.sum += b.open;
      b.sum2 += b.open * b.open;
      b.sum += p.sum;
      b.sum2 += p.sum2;
      b.open = p.open;
      b.history = before + p.history;
    }
    p = bin();
    if (heads) part.head[i] = 0;
  }
}

double history_tally::total_error(size_t index, double histories) const {
  return standard_error(bins[index].sum, bins[index].sum2, histories);
}

void ratio_tally::close() {
  for (bin& s : bins) {
    s.a += s.open_a, s.b += s.open_b;
    s.aa += s.open_a * s.open_a, s.bb += s.open_b * s.open_b, s.ab += s.open_a * s.open_b;
    s.open_a = s.open_b = 0;
    s.history = -1;
  }
}

void ratio_tally::merge(ratio_tally& part, long long before) {
  const bool heads = !part.head_a.empty();
  auto close_open = [](bin& s) {
    s.a += s.open_a, s.b += s.open_b;
    s.aa += s.open_a * s.open_a, s.bb += s.open_b * s.open_b, s.ab += s.open_a * s.open_b;
    s.open_a = s.open_b = 0;
  };
  for (size_t i = 0; i < bins.size(); ++i) {
    bin& s = bins[i];
    bin& p = part.bins[i];
    const double head_of_a = heads ? part.head_a[i] : 0.0;
    const double head_of_b = heads ? part.head_b[i] : 0.0;
    if (p.history < 0 && head_of_a == 0 && head_of_b == 0) continue;
    if (head_of_a != 0 || head_of_b != 0) {
      if (s.history != before) close_open(s);
      s.history = before;
      s.open_a += head_of_a;
      s.open_b += head_of_b;
    }
    if (p.history >= 0) {
      close_open(s);
      s.a += p.a, s.b += p.b, s.aa += p.aa, s.bb += p.bb, s.ab += p.ab;
      s.open_a = p.open_a, s.open_b = p.open_b;
      s.history = before + p.history;
    }
    p = bin();
    if (heads) part.head_a[i] = part.head_b[i] = 0;
  }
}

double ratio_tally::ratio(size_t index) const {
  const bin& s = bins[index];
  return s.b != 0 ? s.a / s.b : 0;
}

double ratio_tally::ratio_error(size_t index, double n) const {
  const bin& s = bins[index];
  if (!(n >= 2) || s.b == 0) return 0;
  const double r = s.a / s.b;
  const double spread = s.aa - 2 * r * s.ab + r * r * s.bb;
  return spread > 0 ? std::sqrt(n / (n - 1) * spread) / std::fabs(s.b) : 0;
}

// ---- The distributions

const distribution_kind_info distribution_kinds[9] = {
    {spectrum_distribution, "spectrum", "energy spectrum", "E", "MeV", true, false, false},
    {energy_fluence_distribution, "efluence", "energy fluence spectrum", "E", "MeV", true, false,
     false},
    {mean_energy_distribution, "meanenergy", "mean energy against radius", "r", "cm", false, false,
     false},
    {radial_fluence_distribution, "radial", "fluence against radius", "r", "cm", false, false,
     false},
    {x_fluence_distribution, "xprofile", "fluence along x", "x", "cm", false, false, true},
    {y_fluence_distribution, "yprofile", "fluence along y", "y", "cm", false, false, true},
    {angular_distribution, "angular", "angular distribution", "theta", "degrees", false, false,
     false},
    {zlast_distribution, "zlast", "ZLAST distribution", "ZLAST", "cm", false, false, false},
    {weight_distribution, "weights", "weight distribution", "weight", "", true, true, false},
};

const distribution_kind_info& kind_info(distribution_kind kind) {
  for (const distribution_kind_info& info : distribution_kinds)
    if (info.kind == kind) return info;
  return distribution_kinds[0];
}

const distribution_kind_info* kind_named(const std::string& name) {
  for (const distribution_kind_info& info : distribution_kinds)
    if (name == info.name) return &info;
  return nullptr;
}

std::string request_problem(const distribution_request& r) {
  const distribution_kind_info& info = kind_info(r.kind);
  binning bins;
  const char* reason = make_bins(bins, r.low, r.high, r.count, r.logarithmic);
  if (reason == nullptr && r.logarithmic && !info.log_allowed)
    reason = "its bins cannot be logarithmic";
  if (reason == nullptr && info.log_only && !r.logarithmic) reason = "its bins are logarithmic";
  if (reason == nullptr && r.kind == angular_distribution && !(r.low >= 0 && r.high <= 180))
    reason = "the angles must lie within 0 to 180 degrees";
  if (reason == nullptr &&
      (r.kind == radial_fluence_distribution || r.kind == mean_energy_distribution) &&
      !(r.low >= 0))
    reason = "the radii must not be negative";
  if (reason == nullptr && info.strip && !(r.strip_width > 0 && std::isfinite(r.strip_width)))
    reason = "the strip width must be greater than 0";
  if (reason == nullptr) return "";
  return std::string("-") + info.name + ": " + reason;
}

incident_count incident_of(const phspheader& h, double given, const std::string& given_name) {
  incident_count n;
  const double file = is_egs(h) ? h.incident_particles : static_cast<double>(h.orig_histories);
  n.file = std::isfinite(file) && file > 0 ? file : 0;
  n.given = given > 0 && std::isfinite(given) ? given : 0;
  n.used = n.given > 0 ? n.given : n.file;
  n.from = n.given > 0 ? given_name : n.file > 0 ? (is_egs(h) ? "NINC" : "ORIG_HISTORIES") : "";
  n.records = h.record_count();
  n.records_read = std::min(h.nread, n.records);
  if (n.used > 0 && n.records > 0 && n.records_read < n.records)
    n.used *= static_cast<double>(n.records_read) / static_cast<double>(n.records);
  return n;
}

std::string beam_analysis::prepare(const phspheader& h, const std::string& name,
                                   const std::vector<distribution_request>& requests,
                                   const std::vector<unsigned>& type_groups) {
  source_name = name;
  fastest_ = h.pass_kernels == marovex_groups::kernels_fastest;
  if (h.grid == nullptr) return "no cuts set for the analyses of " + name;
  if (scoring.per_incident && !(incident.used > 0))
    return "no count of incident particles for the fluence of " + name;
  rows = h.grid->rows, columns = h.grid->columns;
  xmin = h.xmin, ymin = h.ymin, dx = h.dx, dy = h.dy, ny = h.ny;
  // The cells, and a slot for the particles off the grid.
  cells = history_tally(static_cast<size_t>(rows) * static_cast<size_t>(columns) + 1);
  scoring_area = selection_area(h.selection);
  distributions.clear();
  group_types_ = {0u};  // the grid's: every type the selection takes
  group_of_.clear();
  auto group_index = [&](unsigned types) {
    for (size_t g = 0; g < group_types_.size(); ++g)
      if (group_types_[g] == types) return g;
    group_types_.push_back(types);
    return group_types_.size() - 1;
  };
  const std::vector<unsigned> groups =
      type_groups.empty() ? std::vector<unsigned>{0u} : type_groups;
  for (const distribution_request& r : requests) {
    const std::string problem = request_problem(r);
    if (!problem.empty()) return problem;
    if (r.kind == zlast_distribution && !source_has_zlast(h)) {
      return "-zlast: " + name +
             " holds no ZLAST (an EGS MODE2 file, or an IAEA file with a ZLAST extra float, does)";
    }
    for (unsigned types : groups) {
      distribution d;
      d.request = r;
      d.types = types & every_type_bit;
      make_bins(d.bins, r.low, r.high, r.count, r.logarithmic);
      const size_t sums = static_cast<size_t>(r.count) + 3;  // and the discard slot
      if (r.kind == mean_energy_distribution) {
        d.energies = ratio_tally(sums);
      } else {
        d.first = history_tally(sums);
      }
      if (r.kind == spectrum_distribution && scoring.cosine) d.second = history_tally(sums);
      if (r.kind == angular_distribution) {
        std::vector<double> keys;
        for (double edge : d.bins.edges) keys.push_back(std::tan(0.5 * edge * radians_per_degree));
        d.angle_keys = padded_edges(keys);
      }
      group_of_.push_back(group_index(d.types));
      distributions.push_back(std::move(d));
    }
  }
  return "";
}

// The chunk's work compiled for AVX2 as a whole (every call inlined), for
// processors that have it; the arithmetic is the same either way.
__attribute__((target("avx2"), flatten)) void consume_with_avx2(beam_analysis& analysis,
                                                                const particle_chunk& chunk) {
  analysis.consume_chunk(chunk);
}

void beam_analysis::consume(const particle_chunk& chunk) {
  if (fastest_ && marovex_groups::avx2_available()) {
    consume_with_avx2(*this, chunk);
  } else {
    consume_chunk(chunk);
  }
}

void beam_analysis::consume_chunk(const particle_chunk& chunk) {
  const size_t size = chunk.size;
  if (size == 0) return;
  particles_seen += static_cast<long long>(size);
  if (chunk.history[0] == 0) unmarked_start = true;  // only particles before the first mark have 0
  last_history = std::max(last_history, chunk.history[size - 1]);
  const particle_columns& p = *chunk.particles;
  // Every particle of the chunk: what it counts with, that over |w|, the
  // grid's score; each particle counts once in the plot modes without
  // weights and without the cosine weighting (all are 1 then).
  if (ones_.size() < size) ones_.assign(size, 1.0);
  if (scoring.plot_mode == 0 && !scoring.cosine) {
    counted_at_ = fluence_at_ = spatial_at_ = ones_.data();
  } else {
    counted_.resize(size);
    fluence_.resize(size);
    spatial_.resize(size);
    over_chunk(size, [&](auto lanes, size_t i) {
      constexpr int L = decltype(lanes)::value;
      doubles<L> counted, fluence, spatial;
      factors<L>(scoring, load<L>(&p.weight[i]), load<L>(&p.w[i]), load<L>(&p.kinetic_energy[i]),
                 counted, fluence, spatial);
      store(&counted_[i], counted);
      store(&fluence_[i], fluence);
      store(&spatial_[i], spatial);
    });
    counted_at_ = counted_.data(), fluence_at_ = fluence_.data(), spatial_at_ = spatial_.data();
  }
  // The accepted particles of each type group, gathered without a branch.
  group_particles_.resize(group_types_.size());
  for (size_t g = 0; g < group_types_.size(); ++g) {
    std::vector<unsigned>& list = group_particles_[g];
    list.resize(size);
    const unsigned types = group_types_[g];
    size_t n = 0;
    if (types == 0) {
      for (size_t i = 0; i < size; ++i) {
        list[n] = static_cast<unsigned>(i);
        n += chunk.accepted[i] != 0 ? 1 : 0;
      }
    } else {
      for (size_t i = 0; i < size; ++i) {
        const unsigned type = static_cast<uint8_t>(p.type[i]);
        const bool taken = type < 32 && (types >> type & 1u) != 0;
        list[n] = static_cast<unsigned>(i);
        n += chunk.accepted[i] != 0 && taken ? 1 : 0;
      }
    }
    list.resize(n);
  }
  slots_.resize(size);
  score_grid(chunk, group_particles_[0]);
  for (size_t k = 0; k < distributions.size(); ++k)
    score(distributions[k], chunk, group_particles_[group_of_[k]]);
}

namespace {

// The particles of `list` that a part keeps apart: those of its chunk's
// first history (history 0), which come first; none where `part` is false.
size_t first_history_end(bool part, const std::vector<unsigned>& list, const long long* history) {
  size_t k = 0;
  if (part)
    while (k < list.size() && history[list[k]] == 0) ++k;
  return k;
}

// Adds value[i] to slot[i] of `t` for every particle i of `list`.
void add_all(history_tally& t, const std::vector<unsigned>& list, const int* slot,
             const double* value, const long long* history) {
  const size_t head_end = first_history_end(!t.head.empty(), list, history);
  for (size_t k = 0; k < head_end; ++k) t.head[slot[list[k]]] += value[list[k]];
  for (size_t k = head_end; k < list.size(); ++k) {
    const unsigned i = list[k];
    t.add(static_cast<size_t>(slot[i]), history[i], value[i]);
  }
}

// The same for the two sums of a ratio.
void add_all(ratio_tally& t, const std::vector<unsigned>& list, const int* slot, const double* a,
             const double* b, const long long* history) {
  const size_t head_end = first_history_end(!t.head_a.empty(), list, history);
  for (size_t k = 0; k < head_end; ++k) {
    const unsigned i = list[k];
    t.head_a[slot[i]] += a[i];
    t.head_b[slot[i]] += b[i];
  }
  for (size_t k = head_end; k < list.size(); ++k) {
    const unsigned i = list[k];
    t.add(static_cast<size_t>(slot[i]), history[i], a[i], b[i]);
  }
}

// The slots of the particles of `list` (by particle index): linear bins
// for the whole chunk at once, logarithmic ones particle by particle.
template <class Value>
void slots_of(const binning& b, const Value* values, size_t size, const std::vector<unsigned>& list,
              int* slot) {
  if (!b.logarithmic) {
    over_chunk(size, [&](auto lanes, size_t i) {
      constexpr int L = decltype(lanes)::value;
      store(slot + i, linear_slots<L>(b, widened_lanes<L>(load<L>(values + i))));
    });
    return;
  }
  for (unsigned i : list) slot[i] = slot_of(bin_in(b, values[i]), b.count);
}

}  // namespace

void beam_analysis::score_grid(const particle_chunk& chunk, const std::vector<unsigned>& list) {
  using namespace marovex_rules;
  if (cells.bins.empty()) return;
  const particle_columns& p = *chunk.particles;
  const size_t size = chunk.size;
  const int off_grid = rows * columns;  // the discard slot after the cells
  pass_cuts<8> cuts{};
  cuts.xmin = all<8>(xmin), cuts.ymin = all<8>(ymin), cuts.dx = all<8>(dx), cuts.dy = all<8>(dy);
  cuts.ny = all<8>(ny), cuts.rows = all_ints<8>(rows), cuts.columns = all_ints<8>(columns);
  int* slot = slots_.data();
  // The pass's own rule for a particle's cell, eight particles at a time.
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    floats<8> x, y;
    memcpy(&x, &p.x[i], sizeof x);
    memcpy(&y, &p.y[i], sizeof y);
    grid_cell<8> cell;
    cell_of<8>(x, y, cuts, cell);
    const ints<8> index = cell.inside ? cell.row * columns + cell.column : all_ints<8>(off_grid);
    memcpy(slot + i, &index, sizeof index);
  }
  for (; i < size; ++i) {
    pass_cuts<1> one{};
    one.xmin = all<1>(xmin), one.ymin = all<1>(ymin), one.dx = all<1>(dx), one.dy = all<1>(dy);
    one.ny = all<1>(ny), one.rows = all_ints<1>(rows), one.columns = all_ints<1>(columns);
    grid_cell<1> cell;
    cell_of<1>(floats<1>{p.x[i]}, floats<1>{p.y[i]}, one, cell);
    slot[i] = cell.inside[0] != 0 ? cell.row[0] * columns + cell.column[0] : off_grid;
  }
  add_all(cells, list, slot, spatial_at_, chunk.history);
}

void beam_analysis::score(distribution& d, const particle_chunk& chunk,
                          const std::vector<unsigned>& list) {
  const particle_columns& p = *chunk.particles;
  const binning& b = d.bins;
  const long long* history = chunk.history;
  const size_t size = chunk.size;
  const int count = b.count;
  int* slot = slots_.data();
  const float* x = p.x.data();
  const float* y = p.y.data();
  const float* energy = p.kinetic_energy.data();
  auto radii = [&] {
    radii_.resize(size);
    over_chunk(size, [&](auto lanes, size_t i) {
      constexpr int L = decltype(lanes)::value;
      const doubles<L> xi = widened<L>(load<L>(x + i)), yi = widened<L>(load<L>(y + i));
      store(&radii_[i], square_roots<L>(xi * xi + yi * yi));
    });
    return radii_.data();
  };
  auto energies_times = [&](const double* factor) {
    values_.resize(size);
    over_chunk(size, [&](auto lanes, size_t i) {
      constexpr int L = decltype(lanes)::value;
      store(&values_[i], load<L>(factor + i) * widened<L>(load<L>(energy + i)));
    });
    return values_.data();
  };
  switch (d.request.kind) {
    case spectrum_distribution:
      slots_of(b, energy, size, list, slot);
      add_all(d.first, list, slot, counted_at_, history);
      if (!d.second.bins.empty()) add_all(d.second, list, slot, fluence_at_, history);
      break;
    case energy_fluence_distribution:
      slots_of(b, energy, size, list, slot);
      add_all(d.first, list, slot, energies_times(fluence_at_), history);
      break;
    case mean_energy_distribution: {
      slots_of(b, radii(), size, list, slot);
      const double* weighted_energy = energies_times(fluence_at_);
      add_all(d.energies, list, slot, weighted_energy, fluence_at_, history);
      break;
    }
    case radial_fluence_distribution:
      slots_of(b, radii(), size, list, slot);
      add_all(d.first, list, slot, spatial_at_, history);
      break;
    case x_fluence_distribution:
    case y_fluence_distribution: {
      // Particles off the strip go to the discard slot.
      const bool along_x = d.request.kind == x_fluence_distribution;
      const float* across = along_x ? y : x;
      slots_of(b, along_x ? x : y, size, list, slot);
      const double half_strip = 0.5 * d.request.strip_width;
      over_chunk(size, [&](auto lanes, size_t i) {
        constexpr int L = decltype(lanes)::value;
        ints<L> slots;
        memcpy(&slots, slot + i, sizeof slots);
        const ints<L> on = __builtin_convertvector(
            widened<L>(magnitude<L>(load<L>(across + i))) <= half_strip, ints<L>);
        store(slot + i, on != 0 ? slots : all_ints<L>(count + 2));
      });
      add_all(d.first, list, slot, spatial_at_, history);
      break;
    }
    case angular_distribution: {
      // The key tan(theta / 2) and a guess of the bin from an approximate
      // angle, for the whole chunk; each accepted particle's bin settled
      // exactly on the key.
      radii_.resize(size);
      guesses_.resize(size);
      over_chunk(size, [&](auto lanes, size_t i) {
        constexpr int L = decltype(lanes)::value;
        doubles<L> key;
        floats<L> degrees;
        angle_lanes<L>(load<L>(&p.u[i]), load<L>(&p.v[i]), load<L>(&p.w[i]), key, degrees);
        store(&radii_[i], key);
        store(&guesses_[i], (widened<L>(degrees) - b.low) * b.scale);
      });
      for (unsigned i : list)
        slot[i] = slot_of(settled_bin(b, radii_[i], guesses_[i], d.angle_keys.data()), count);
      add_all(d.first, list, slot, counted_at_, history);
      break;
    }
    case zlast_distribution:
      slots_of(b, p.zlast.data(), size, list, slot);
      add_all(d.first, list, slot, counted_at_, history);
      break;
    case weight_distribution:
      slots_of(b, p.weight.data(), size, list, slot);
      add_all(d.first, list, slot, ones_.data(), history);
      break;
  }
}

void beam_analysis::close() {
  cells.close();
  for (distribution& d : distributions) {
    d.first.close();
    d.second.close();
    d.energies.close();
  }
}

namespace {

// Empty sums, with the heads of a part's first history where `heads`.
void empty_sums(history_tally& t, bool heads) {
  t.bins.assign(t.bins.size(), history_tally::bin());
  t.head.assign(heads ? t.bins.size() : 0, 0.0);
}

void empty_sums(ratio_tally& t, bool heads) {
  t.bins.assign(t.bins.size(), ratio_tally::bin());
  t.head_a.assign(heads ? t.bins.size() : 0, 0.0);
  t.head_b.assign(heads ? t.bins.size() : 0, 0.0);
}

}  // namespace

bool beam_analysis::make_part(beam_analysis& part) const {
  try {
    part = *this;
    empty_sums(part.cells, true);
    for (distribution& d : part.distributions) {
      empty_sums(d.first, true);
      empty_sums(d.second, true);
      empty_sums(d.energies, true);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  part.last_history = 0;
  part.unmarked_start = false;
  part.particles_seen = 0;
  return true;
}

void beam_analysis::merge(beam_analysis& part, long long before) {
  cells.merge(part.cells, before);
  for (size_t k = 0; k < distributions.size(); ++k) {
    distribution& d = distributions[k];
    distribution& p = part.distributions[k];
    d.first.merge(p.first, before);
    d.second.merge(p.second, before);
    d.energies.merge(p.energies, before);
  }
  if (part.particles_seen > 0) {
    // A part's history 0 is the pass's history `before`: particles before
    // the first mark only where no mark came before the chunk.
    if (part.unmarked_start && before == 0) unmarked_start = true;
    last_history = std::max(last_history, before + part.last_history);
    particles_seen += part.particles_seen;
  }
  part.last_history = 0;
  part.unmarked_start = false;
  part.particles_seen = 0;
}

long long beam_analysis::histories_marked() const {
  if (last_history == 0) return 0;
  return last_history + (unmarked_start ? 1 : 0);
}

double beam_analysis::error_histories() const {
  if (histories_marked() == 0) return 0;
  const double n = incident.used > 0 ? incident.used : static_cast<double>(histories_marked());
  return n >= 2 ? n : 0;
}

double beam_analysis::normaliser() const {
  return scoring.per_incident && incident.used > 0 ? incident.used : 1.0;
}

// ---- Results

namespace {

const char* const per_incident_words = " per incident particle";

// A column of a tally's totals, each divided by `measure(i)` and the normaliser.
template <class Measure>
table_column tally_column(const char* name, const std::string& unit, const history_tally& t,
                          int count, double normaliser, double histories, Measure measure) {
  table_column c;
  c.name = name;
  c.unit = unit;
  for (int i = 0; i < count; ++i) {
    const double divisor = normaliser * measure(i);
    c.value.push_back(t.total(i) / divisor);
    c.error.push_back(t.total_error(i, histories) / divisor);
  }
  return c;
}

}  // namespace

distribution_table table_of(const beam_analysis& a, const distribution& d) {
  const distribution_kind_info& info = kind_info(d.request.kind);
  const binning& bins = d.bins;
  const int count = bins.count;
  const double n = a.error_histories();
  const double norm = a.normaliser();
  const std::string per = a.scoring.per_incident ? per_incident_words : "";
  const bool energy_scores = a.scoring.plot_mode >= 2;
  const double area = a.scoring_area;
  distribution_table t;
  t.title = info.title;
  if (d.types != 0) t.title += " of " + particle_types_text(d.types);
  t.variable = info.variable;
  t.unit = info.unit;
  t.errors = n > 0;
  t.logarithmic = bins.logarithmic;
  for (int i = 0; i < count; ++i) {
    t.low.push_back(bins.edges[i]);
    t.high.push_back(bins.edges[i + 1]);
  }
  auto width = [&](int i) { return bins.width(i); };
  auto one = [](int) { return 1.0; };
  // Spectra are per MeV, and per cm^2 of the selection's area where it has one.
  auto per_mev = [&](const char* numerator) {
    return std::string(numerator) + (area > 0 ? "/(MeV cm^2)" : "/MeV") + per;
  };
  auto spectral = [&](int i) { return width(i) * (area > 0 ? area : 1.0); };
  const history_tally* outside = &d.first;
  t.outside_quantity = score_text(a.scoring, false);
  switch (d.request.kind) {
    case spectrum_distribution:
      t.columns.push_back(
          tally_column("count", score_text(a.scoring, false), d.first, count, 1.0, n, one));
      t.columns.push_back(tally_column("fluence", per_mev("1"),
                                       d.second.bins.empty() ? d.first : d.second, count, norm, n,
                                       spectral));
      break;
    case energy_fluence_distribution:
      t.outside_quantity = score_text(a.scoring, true);
      t.columns.push_back(
          tally_column("energy fluence", per_mev("MeV"), d.first, count, norm, n, spectral));
      break;
    case mean_energy_distribution: {
      table_column c;
      c.name = "mean energy";
      c.unit = "MeV";
      for (int i = 0; i < count; ++i) {
        c.value.push_back(d.energies.ratio(i));
        c.error.push_back(d.energies.ratio_error(i, n));
      }
      t.columns.push_back(c);
      outside = nullptr;
      const ratio_tally::bin& under = d.energies.bins[count];
      const ratio_tally::bin& over = d.energies.bins[count + 1];
      t.underflow = under.b, t.overflow = over.b;
      t.underflow_error = standard_error(under.b, under.bb, n);
      t.overflow_error = standard_error(over.b, over.bb, n);
      break;
    }
    case radial_fluence_distribution:
    case x_fluence_distribution:
    case y_fluence_distribution: {
      t.outside_quantity = score_text(a.scoring, energy_scores);
      const std::string unit = std::string(energy_scores ? "MeV" : "1") + "/cm^2" + per;
      const double strip = d.request.strip_width;
      const bool radial = d.request.kind == radial_fluence_distribution;
      t.columns.push_back(tally_column("fluence", unit, d.first, count, norm, n, [&](int i) {
        const double r1 = bins.edges[i], r2 = bins.edges[i + 1];
        return radial ? pi * (r2 * r2 - r1 * r1) : width(i) * strip;
      }));
      break;
    }
    case angular_distribution:
      t.columns.push_back(
          tally_column("per steradian", "1/sr" + per, d.first, count, norm, n, [&](int i) {
            return 2 * pi *
                   (std::cos(bins.edges[i] * radians_per_degree) -
                    std::cos(bins.edges[i + 1] * radians_per_degree));
          }));
      t.columns.push_back(
          tally_column("per degree", "1/degree" + per, d.first, count, norm, n, width));
      break;
    case zlast_distribution:
      t.columns.push_back(tally_column("per cm", "1/cm" + per, d.first, count, norm, n, width));
      break;
    case weight_distribution:
      t.outside_quantity = "number of particles";
      t.columns.push_back(
          tally_column("particles", "particles" + per, d.first, count, norm, n, one));
      break;
  }
  if (outside != nullptr) {
    t.underflow = outside->total(count), t.overflow = outside->total(count + 1);
    t.underflow_error = outside->total_error(count, n);
    t.overflow_error = outside->total_error(count + 1, n);
  }
  return t;
}

int grid_results(const beam_analysis& a, matrix* values, matrix* errors) {
  for (const matrix* m : {values, errors}) {
    if (m != nullptr && (m->rows != a.rows || m->columns != a.columns)) return -1;
  }
  const double n = a.error_histories();
  const double divisor =
      a.scoring.per_incident ? a.normaliser() * std::fabs(static_cast<double>(a.dx) * a.dy) : 1.0;
  const bool new_values = a.scoring.per_incident || a.scoring.cosine;
  for (int r = 0; r < a.rows; ++r) {
    for (int c = 0; c < a.columns; ++c) {
      const size_t k = static_cast<size_t>(r) * static_cast<size_t>(a.columns) + c;
      if (values != nullptr && new_values)
        values->cells[r][c] = static_cast<float>(a.cells.total(k) / divisor);
      if (errors != nullptr && n > 0)
        errors->cells[r][c] = static_cast<float>(a.cells.total_error(k, n) / divisor);
    }
  }
  return 0;
}

std::string score_text(const analysis_scoring& s, bool energy) {
  const bool weighted = s.plot_mode == 1 || s.plot_mode == 3;
  if (energy) return weighted ? "weighted energy (MeV)" : "energy (MeV)";
  return weighted ? "weighted number of particles" : "number of particles";
}

std::string fluence_kind_text(const analysis_scoring& s) {
  if (!s.cosine) return "planar fluence";
  char text[160];
  snprintf(text, sizeof text,
           "particle fluence: each particle weighted by 1/|w|, |w| taken as at least %.6g (cos "
           "%g degrees)",
           cosine_floor, cosine_floor_degrees);
  return text;
}

std::string normalisation_text(const beam_analysis& a) {
  if (!a.scoring.per_incident) return "none: sums over the particles read";
  const incident_count& n = a.incident;
  std::string text =
      "per incident particle: divided by " + count_text(n.used) + " incident particles (" + n.from;
  if (n.records_read < n.records) {
    text += " " + count_text(n.given > 0 ? n.given : n.file) + " times the " +
            std::to_string(n.records_read) + " of " + std::to_string(n.records) + " records read";
  }
  return text + ")";
}

std::string histories_text(const beam_analysis& a) {
  const long long marks = a.histories_marked();
  if (marks == 0) return "no history marks in the particles read: no errors";
  const std::string counted = std::to_string(marks) + " histories marked in the records read";
  if (a.error_histories() == 0) return counted + ": too few for errors";
  const std::string standard = "; errors are one standard error, history by history";
  if (a.incident.used > 0) {
    return count_text(a.incident.used) + " histories (" + a.incident.from + "), " + counted +
           standard;
  }
  return counted + " (no incident count: the errors are over these)" + standard;
}
