// SPDX-License-Identifier: MIT
#ifndef MAROVEX_IAEA_KEYWORDS_H
#define MAROVEX_IAEA_KEYWORDS_H

// Internal (not installed): how the keywords of an IAEA header are found and
// their values read, for the source that opens a header and for the check
// that examines one as written. Nothing here prints.

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "marovex/FILE2MEMORY.h"
#include "marovex/egsclass.h"
#include "marovex/iaeaHeader.h"

namespace marovex_keywords {

// A header larger than this is not an IAEA header a code wrote (a few
// kilobytes); it is refused before it is loaded.
constexpr int max_header_mebibytes = 16;

// A line `$NAME:` (or `$NAME` alone, as some writers leave out the colon)
// opens the block of NAME; true with `name` set for such a line.
inline bool keyword_of(const std::string& line, std::string& name) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '$') return false;
  size_t end = line.find_first_of(": \t\r", at + 1);
  name = line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  return !name.empty();
}

// A header's keywords: each keyword line opens the block of its name, which
// runs to the next keyword line. A keyword is found only by its own line.
class keyword_blocks {
 public:
  explicit keyword_blocks(const FILE2MEMORY& text) {
    for (int i = 0; i <= text.last_index; ++i) {
      const std::string& line = text.line[static_cast<size_t>(i)];
      std::string name;
      if (keyword_of(line, name)) {
        blocks_.push_back({name, {}});
      } else if (!blocks_.empty()) {
        blocks_.back().lines.push_back(line);
      }
    }
  }

  // The lines of the first block of `name`, or null when there is none.
  const std::vector<std::string>* find(const char* name) const {
    for (const block& b : blocks_) {
      if (b.name == name) return &b.lines;
    }
    return nullptr;
  }

 private:
  struct block {
    std::string name;
    std::vector<std::string> lines;
  };
  std::vector<block> blocks_;
};

// A value line without its comment ("//" to the end), without surrounding
// blanks; empty for a line that holds nothing else.
inline std::string value_text(const std::string& line) {
  std::string text = line.substr(0, line.find("//"));
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The lines of a block that hold a value, in order.
inline std::vector<std::string> value_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> values;
  for (const std::string& line : lines) {
    std::string text = value_text(line);
    if (!text.empty()) values.push_back(text);
  }
  return values;
}

// The first value line of a block, or empty.
inline std::string first_value(const std::vector<std::string>* lines) {
  if (lines == nullptr) return std::string();
  std::vector<std::string> values = value_lines(*lines);
  return values.empty() ? std::string() : values[0];
}

// The leading decimal integer of a value (0 when there is none).
inline long long leading_integer(const std::string& text) {
  return strtoll(text.c_str(), nullptr, 10);
}

// The leading floating-point number of a value (0 when there is none); a
// value beyond the float range becomes an infinity rather than undefined.
inline float leading_real(const std::string& text) {
  double value = strtod(text.c_str(), nullptr);
  if (value > FLT_MAX) return HUGE_VALF;
  if (value < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(value);
}

// Field `number` (from 1) of a line, the fields being runs of non-blanks.
inline std::string field_of(const std::string& line, int number) {
  size_t at = 0;
  for (int k = 1;; ++k) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string::npos) return std::string();
    size_t end = line.find_first_of(" \t\r", at);
    if (k == number) return line.substr(at, end == std::string::npos ? end : end - at);
    if (end == std::string::npos) return std::string();
    at = end;
  }
}

// ORIG_HISTORIES as the unsigned 64-bit count some writers give. False for
// a negative count (`value` 0) or one past the range (`value` ULLONG_MAX).
inline bool histories_count(const std::string& text, unsigned long long& value) {
  errno = 0;
  value = strtoull(text.c_str(), nullptr, 10);
  const bool negative =
      text.find('-') != std::string::npos && text.find('-') < text.find_first_of("0123456789");
  const bool beyond = errno == ERANGE;
  if (negative || beyond) value = negative ? 0 : ULLONG_MAX;
  return !negative && !beyond;
}

// RECORD_CONTENTS: nine flags (x, y, z, u, v, w, weight stored; the extra
// float and extra long counts), then one type line per extra float and per
// extra long where the header gives them all.
struct record_description {
  int flags[9] = {};
  std::vector<int> extra_float_types, extra_long_types;
};

// False for a block of fewer than nine values.
inline bool describe_records(const std::vector<std::string>& block, record_description& out) {
  std::vector<std::string> values = value_lines(block);
  if (values.size() < 9) return false;
  out = record_description();
  for (size_t i = 0; i < 9; ++i) out.flags[i] = static_cast<int>(leading_integer(values[i]));
  const int extra_floats = out.flags[7] > 0 ? out.flags[7] : 0;
  const int extra_longs = out.flags[8] > 0 ? out.flags[8] : 0;
  size_t next = 9;
  if (values.size() >= next + static_cast<size_t>(extra_floats + extra_longs) &&
      extra_floats <= max_extra_values && extra_longs <= max_extra_values) {
    for (int i = 0; i < extra_floats; ++i) {
      out.extra_float_types.push_back(static_cast<int>(leading_integer(values[next++])));
    }
    for (int i = 0; i < extra_longs; ++i) {
      out.extra_long_types.push_back(static_cast<int>(leading_integer(values[next++])));
    }
  }
  return true;
}

// RECORD_CONSTANT (`block`, null when the header has none): one line per
// variable of x, y, z, u, v, w and weight whose flag says it is not stored,
// in that order. `constants` receives each unstored variable's constant (an
// unstored weight without one is 1, anything else 0) and iaea_unset where
// the variable is stored; `first` the first line's value, or 0.
inline void record_constants_of(const std::vector<std::string>* block, const int flags[7],
                                float constants[7], float& first) {
  std::vector<std::string> values =
      block != nullptr ? value_lines(*block) : std::vector<std::string>();
  first = values.empty() ? 0.0f : leading_real(values[0]);
  size_t next = 0;
  for (int k = 0; k < 7; ++k) {
    constants[k] = iaea_unset;
    if (flags[k] > 0) continue;
    const bool given = next < values.size();
    constants[k] = given ? leading_real(values[next++]) : (k == 6 ? 1.0f : 0.0f);
  }
}

// What a record holds for a variable it does not store: its constant, or
// where the header gives none (iaea_unset), 1 for the weight and 0 else.
inline float unstored_value(float constant, bool is_weight) {
  return constant != iaea_unset ? constant : (is_weight ? 1.0f : 0.0f);
}

}  // namespace marovex_keywords

#endif
