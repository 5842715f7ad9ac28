#include "marovex/general.h"

#include <locale.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "marovex/FILE2MEMORY.h"

namespace {

// Only the first character of a separator text separates; an empty text
// yields NUL, which no ordinary character matches.
char first_char(const std::string& text) { return text.empty() ? '\0' : text[0]; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_number_char(char c) { return is_digit(c) || c == '.' || c == '-'; }

// strtod in the classic locale, whatever locale the caller has set.
double classic_strtod(const std::string& text) {
  static locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (classic == static_cast<locale_t>(nullptr)) return strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, classic);
}

template <typename T>
T read_value(const std::string& input) {
  std::stringstream stream(input, std::ios::in | std::ios::out);
  T value = 0;  // a failed read leaves 0 (or clamps an out-of-range value)
  stream >> value;
  return value;
}

}  // namespace

std::string get_string(std::string input, std::string separator, int field) {
  const char c = first_char(separator);
  std::string result;
  int completed = 0;
  size_t start = std::string::npos;  // first character of the open field
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] != c) {
      if (start == std::string::npos) start = i;
      continue;
    }
    if (start == std::string::npos) continue;
    result = input.substr(start, i - start);
    if (++completed == field) return result;
    start = std::string::npos;
  }
  if (start != std::string::npos) result = input.substr(start);
  return result;
}

std::string put_string(std::string input, std::string separator, int field,
                       std::string replacement) {
  const char c = first_char(separator);
  int completed = 0;
  size_t start = std::string::npos;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] != c) {
      if (start == std::string::npos) start = i;
      continue;
    }
    if (start == std::string::npos) continue;
    if (++completed == field) return input.substr(0, start) + replacement + input.substr(i);
    start = std::string::npos;
  }
  if (start != std::string::npos && completed + 1 == field)
    return input.substr(0, start) + replacement;
  printf("Numero no encontrado \n incicio = %ld\n final   = %d\n",
         start == std::string::npos ? -1L : static_cast<long>(start), -1);
  fflush(stdout);
  return std::string();
}

std::string get_last_field(std::string input, std::string separator) {
  const char c = first_char(separator);
  long separators = 0;
  for (char ch : input)
    if (ch == c) ++separators;
  // One more than the most fields there can be: get_string then answers with
  // the last one. Clamped so that the field number stays an int.
  int beyond = separators + 2 > INT_MAX ? INT_MAX : static_cast<int>(separators + 2);
  std::string last = get_string(input, separator, beyond);
  if (last.empty()) return get_string(input, separator, beyond - 1);
  return last;
}

int get_num_of_field(std::string input, std::string separator) {
  const char c = first_char(separator);
  int count = 1;
  for (char ch : input)
    if (ch == c) ++count;
  return count;
}

std::string get_string_without_last_field(std::string input, std::string separator) {
  size_t last = input.rfind(first_char(separator));
  return last == std::string::npos ? std::string() : input.substr(0, last);
}

double get_num(std::string input, int ordinal) {
  // Where the scan stands inside an open number.
  enum class In { none, mantissa, exponent_sign, exponent_digits };
  In state = In::none;
  int completed = 0;
  size_t start = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    const char ch = input[i];
    bool stays = false;
    switch (state) {
      case In::none:
        if (is_number_char(ch)) {
          state = In::mantissa;
          start = i;
        }
        continue;
      case In::mantissa:
        if (ch == 'e' || ch == 'E') {
          state = In::exponent_sign;
          stays = true;
        } else {
          stays = is_number_char(ch);
        }
        break;
      case In::exponent_sign:
        stays = ch == '+' || ch == '-' || is_digit(ch);
        state = In::exponent_digits;
        break;
      case In::exponent_digits:
        stays = is_digit(ch);
        break;
    }
    if (stays) continue;
    // `ch` closes the number and is consumed with it.
    if (++completed == ordinal) return classic_strtod(input.substr(start, i - start));
    state = In::none;
  }
  if (state != In::none && completed + 1 == ordinal) return classic_strtod(input.substr(start));
  return 0;
}

std::string find_attribute(std::string input, std::string opening, std::string closing) {
  size_t open = input.find(opening);
  if (open == std::string::npos) return std::string();
  std::string rest = input.substr(open + opening.size());
  size_t close = rest.find(closing);
  return close == std::string::npos ? rest : rest.substr(0, close);
}

std::string clear_string_all(std::string input, std::string from_text, std::string to_text) {
  const char from = first_char(from_text);
  const char to = first_char(to_text);
  for (char& ch : input)
    if (ch == from) ch = to;
  return input;
}

double string2double(std::string input) { return read_value<double>(input); }
int string2int(std::string input) { return read_value<int>(input); }
long string2long(std::string input) { return read_value<long>(input); }

std::string num2string(double number) {
  if (std::fmod(number, 1.0) > 0) {
    std::ostringstream text;
    text << number;
    return text.str();
  }
  char text[32];
  snprintf(text, sizeof text, "%.3g", number);
  return text;
}

std::string num2string(int number) { return std::to_string(number); }

namespace {

// Truncation toward zero kept in double: the same as converting to int where an
// int holds the value, and still defined where it does not. Adding 0.0 turns
// the -0 of a small negative value into the 0 an int would give.
double whole_part(double value) { return std::trunc(value) + 0.0; }

}  // namespace

std::string seconds2timeformat(double duration) {
  double h = duration / 3600;
  double hours = whole_part(h);
  double m = (h - hours) * 60;
  double minutes = whole_part(m);
  double seconds = (m - minutes) * 60;
  return num2string(hours) + ":" + num2string(minutes) + ":" + num2string(seconds);
}

namespace {

// Truncation toward zero into an int, clamped at its range; nan gives 0.
int truncate_to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

void timeofcalc(long ticks, int& hours, int& minutes, int& seconds, double ticks_per_second) {
  double t = static_cast<double>(ticks) / (ticks_per_second * 3600);
  hours = truncate_to_int(t);
  t = (t - hours) * 60;
  minutes = truncate_to_int(t);
  t = (t - minutes) * 60;
  seconds = truncate_to_int(t);
}
