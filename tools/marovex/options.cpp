// SPDX-License-Identifier: MIT
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

// More threads than this gain nothing and each holds a grid of its own.
const int most_threads = 256;

// True when the whole text is a finite number.
bool read_float(const std::string& text, float& value) {
  // On an empty text strtod converts nothing and leaves end at the terminating zero, so the test
  // of *end below would accept it as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double parsed = strtod(text.c_str(), &end);
  // A trailing unit, as in "1.5cm", leaves end at the "c". The finite test turns away "inf" and
  // "nan", which strtod itself accepts.
  if (*end != '\0' || errno == ERANGE || !std::isfinite(parsed)) return false;
  // Keeps the narrowing to float in range: the largest float is about 3.4028e38, so 1e39, a valid
  // double, is refused here.
  if (std::fabs(parsed) > 3.4e38) return false;
  value = static_cast<float>(parsed);
  return true;
}

// True when the whole text is a whole number that fits an int.
bool read_int(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long parsed = strtol(text.c_str(), &end, 10);
  // Where long has 64 bits, 3000000000 parses without ERANGE and is caught by the INT_MAX test;
  // where it has 32 bits, ERANGE catches it.
  if (*end != '\0' || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

// An argument as a problem text shows it: in single quotes, with every control
// character written as an escape, so that the problem stays one line.
std::string quoted(const std::string& text) {
  std::string shown = "'";
  for (char c : text) {
    // Plain char may be signed, and the bytes of non-ASCII text would then be negative and count
    // as below 0x20. As unsigned values they are 0x80 or more and are shown unchanged.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Room for the backslash, the x, two hex digits and the terminating zero: byte 0x1b becomes
      // \x1b.
      char escape[5];
      snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown + "'";
}

// A cursor over the command line that the option functions share. Each function takes its own
// arguments and leaves the cursor on the first one it does not use, which is then read as the next
// option. take() does not test for the end, so more() or one of the next_is_ tests must have
// succeeded first.
class parser {
 public:
  parser(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  bool more() const { return next_ < argc_; }
  std::string take() { return argv_[next_++]; }
  // Merge inputs run up to the next option.
  bool next_is_option() const { return more() && argv_[next_][0] == '-'; }
  std::string next_text() const { return more() ? argv_[next_] : ""; }
  // Looks ahead without taking anything. Because the text is really parsed, "-5" counts as a
  // number while "-n" does not, so optional numbers may be negative.
  bool next_is_number() const {
    float ignored;
    return more() && read_float(argv_[next_], ignored);
  }

  // The `count` arguments of `option`, or a problem text.
  std::string arguments(const std::string& option, int count, const char* meaning,
                        std::vector<std::string>& out) {
    out.clear();
    // Takes whatever follows, even with a leading dash, so that negative numbers work. It also
    // means that "-file -n" reads "-n" as the file name.
    for (int i = 0; i < count; ++i) {
      if (!more()) return option + " needs " + meaning;
      out.push_back(take());
    }
    return "";
  }

  std::string numbers(const std::string& option, int count, const char* meaning,
                      std::vector<float>& out) {
    std::vector<std::string> texts;
    // All the arguments are taken before any is converted, so a missing argument is reported ahead
    // of a malformed one.
    std::string problem = arguments(option, count, meaning, texts);
    if (!problem.empty()) return problem;
    // Sized to count up front, so after an empty problem text callers may index v[0] to v[count -
    // 1] without a further check.
    out.assign(count, 0.0f);
    for (int i = 0; i < count; ++i)
      if (!read_float(texts[i], out[i]))
        return option + ": " + quoted(texts[i]) + " is not a number";
    return "";
  }

 private:
  int argc_;
  const char* const* argv_;
  // Starts at 1 because argv[0] is the program name.
  int next_ = 1;
};

std::string grid_axis(parser& p, const std::string& option, float& low, float& high,
                      float& spacing) {
  std::vector<float> v;
  std::string problem = p.numbers(option, 3, "3 numbers: minimum, maximum and grid spacing", v);
  if (!problem.empty()) return problem;
  // Strict, unlike the windows below: an axis of no width is refused. The comparison is between
  // floats, so bounds that differ only beyond float precision count as equal.
  if (!(v[0] < v[1])) return option + ": the minimum must be below the maximum";
  if (!(v[2] > 0)) return option + ": the grid spacing must be greater than 0";
  low = v[0], high = v[1], spacing = v[2];
  return "";
}

// Equal bounds are allowed and give a window of a single value. low and high are written only once
// both numbers have passed, so a refused option leaves them as they were.
std::string window(parser& p, const std::string& option, float& low, float& high) {
  std::vector<float> v;
  std::string problem = p.numbers(option, 2, "2 numbers: minimum and maximum", v);
  if (!problem.empty()) return problem;
  if (v[0] > v[1]) return option + ": the minimum must not be above the maximum";
  low = v[0], high = v[1];
  return "";
}

// A histogram option takes its three numbers, or none for the defaults.
std::string histogram_option(parser& p, const std::string& option, histogram_request& request) {
  // Set before looking for numbers, so that a bare option still asks for the histogram and keeps
  // the request's existing limits.
  request.wanted = true;
  // One number commits the option to all three: "-ehist 0 20 -png" takes "-png" as the bin size
  // and reports that it is not a number.
  if (!p.next_is_number()) return "";
  std::vector<float> v;
  std::string problem =
      p.numbers(option, 3, "3 numbers (minimum, maximum and bin size) or none", v);
  if (!problem.empty()) return problem;
  if (!(v[2] > 0)) return option + ": the bin size must be greater than 0";
  if (v[0] > v[1]) return option + ": the minimum must not be above the maximum";
  request.minimum = v[0], request.maximum = v[1], request.binsize = v[2];
  return "";
}

std::string one_text(parser& p, const std::string& option, const char* meaning,
                     std::string& value) {
  std::vector<std::string> texts;
  std::string problem = p.arguments(option, 1, meaning, texts);
  // value changes only on success, so a default survives a missing argument.
  if (problem.empty()) value = texts[0];
  return problem;
}

// A name of a file to write: not empty, and not a directory's name (a last
// part that is empty, "." or ".."), which would give hidden files or none.
std::string output_name(parser& p, const std::string& option, const char* meaning,
                        std::string& value) {
  std::string problem = one_text(p, option, meaning, value);
  if (!problem.empty()) return problem;
  if (value.empty()) return option + ": the file name is empty";
  const size_t slash = value.rfind('/');
  // "out/run" gives "run", and a name without a slash is its own last part. "out/" gives an empty
  // last part and is refused below.
  const std::string last = slash == std::string::npos ? value : value.substr(slash + 1);
  if (last.empty() || last == "." || last == "..")
    return option + ": " + quoted(value) + " names a directory, not a file";
  return "";
}

// The output name is taken by position, then the inputs run up to the next argument with a leading
// dash. A repeated -merge replaces the output name but adds to the inputs already listed.
std::string merge_option(parser& p, tool_options& o) {
  std::string problem =
      output_name(p, "-merge", "an output base name and input headers", o.merge_output);
  if (!problem.empty()) return problem;
  while (p.more() && !p.next_is_option()) o.merge_inputs.push_back(p.take());
  if (o.merge_inputs.empty()) return "-merge needs an output base name and input headers";
  return "";
}

// Files of an option that run up to the next option, at least one.
std::string file_list(parser& p, const std::string& option, const char* meaning,
                      std::string* output, std::vector<std::string>& files) {
  // output is null for an option that only reads files, such as -check; otherwise the first
  // argument is the output name and the rest are inputs.
  if (output != nullptr) {
    std::string problem = one_text(p, option, meaning, *output);
    if (!problem.empty()) return problem;
  }
  while (p.more() && !p.next_is_option()) files.push_back(p.take());
  // files is not cleared first, so repeating the option extends the list.
  return files.empty() ? option + " needs " + meaning : "";
}

// A whole number of 1 or more.
std::string count_option(parser& p, const std::string& option, const char* meaning,
                         const char* kind, int& value) {
  std::string text;
  std::string problem = one_text(p, option, meaning, text);
  if (!problem.empty()) return problem;
  // read_int runs first, so the range test sees the number just read. "2.5" fails in read_int at
  // the point, and "0" fails the range test.
  if (!read_int(text, value) || value < 1)
    return option + ": " + quoted(text) + " is not " + kind + " (a whole number of 1 or more)";
  return "";
}

std::string seed_option(parser& p, tool_options& o) {
  std::string text;
  std::string problem = one_text(p, "-seed", "a seed (a whole number)", text);
  if (!problem.empty()) return problem;
  char* end = nullptr;
  errno = 0;
  o.seed = strtoull(text.c_str(), &end, 10);
  // strtoull accepts leading spaces and signs, and would wrap "-1" round to the largest value.
  // Allowing digits alone rules that out, and ERANGE catches numbers above ULLONG_MAX.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || errno == ERANGE)
    return "-seed: " + quoted(text) + " is not a seed (a whole number of 0 to " +
           std::to_string(ULLONG_MAX) + ")";
  o.seed_given = true;
  return "";
}

// The transforms: -translate DX DY [DZ], -rotate DEG, -reflect x|y.
std::string transform_option(parser& p, const std::string& option, tool_options& o) {
  o.transform_given = true;
  std::vector<float> v;
  if (option == "-translate") {
    std::string problem = p.numbers(option, 2, "2 or 3 numbers: dx, dy and dz (cm)", v);
    if (!problem.empty()) return problem;
    // dz is reset each time, so a later -translate with two numbers also clears the dz of an
    // earlier one.
    o.transform.dx = v[0], o.transform.dy = v[1], o.transform.dz = 0;
    // The third number is optional and may be negative: "-translate 1 2 -3" sets dz to -3, while
    // in "-translate 1 2 -n 5" the "-n" is left as the next option.
    if (p.next_is_number()) {
      problem = p.numbers(option, 1, "2 or 3 numbers: dx, dy and dz (cm)", v);
      if (!problem.empty()) return problem;
      o.transform.dz = v[0];
    }
    return "";
  }
  if (option == "-rotate") {
    std::string problem = p.numbers(option, 1, "an angle in degrees", v);
    if (problem.empty()) o.transform.rotate_degrees = v[0];
    return problem;
  }
  // Each -reflect sets one flag and leaves the other alone, so giving the option twice, with x and
  // with y, reflects both.
  std::string axis;
  std::string problem = one_text(p, option, "an axis (x or y)", axis);
  if (!problem.empty()) return problem;
  if (axis != "x" && axis != "y") return option + ": " + quoted(axis) + " is not an axis (x or y)";
  (axis == "x" ? o.transform.reflect_x : o.transform.reflect_y) = true;
  return "";
}

// What a group of options' parser answers for an option not of its group.
const char* const not_this_group = "not this group";

// The doctor's and the file operations' options; not_this_group when `option`
// is none of them.
std::string operation_option(parser& p, const std::string& option, tool_options& o) {
  if (option == "-check") {
    return file_list(p, option, "phase-space files to check", nullptr, o.check_files);
  }
  if (option == "-json") {
    o.json = true;
    return "";
  }
  if (option == "-fixheader") return one_text(p, option, "an output name", o.fixheader);
  if (option == "-combine") {
    return file_list(p, option, "an output file and the EGS files to combine", &o.combine_output,
                     o.combine_inputs);
  }
  if (option == "-split") {
    std::string problem = count_option(p, option, "a number of parts and an output base name",
                                       "a number of parts", o.split_parts);
    if (!problem.empty()) return problem;
    return one_text(p, option, "a number of parts and an output base name", o.split_output);
  }
  if (option == "-sample") {
    return count_option(p, option, "a number of histories (keep one in N)", "a number of histories",
                        o.sample_every);
  }
  if (option == "-seed") return seed_option(p, o);
  if (option == "-translate" || option == "-rotate" || option == "-reflect") {
    return transform_option(p, option, o);
  }
  // A signal to one_option, not a problem to show. Nothing has been taken from p on this path, so
  // the next group can still read the option's arguments.
  return not_this_group;
}

// ---- The selection and the analyses

// The names -type takes, as "photon, electron, ... or all".
std::string type_names_text() {
  std::string text;
  const size_t count = sizeof particle_type_names / sizeof particle_type_names[0];
  for (size_t i = 0; i < count; ++i)
    text += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + particle_type_names[i].name;
  return text;
}

// -type NAME[,NAME...]: each name one group of types, analysed apart.
std::string type_option(parser& p, analysis_options& a) {
  std::string names;
  std::string problem = one_text(p, "-type", "a particle type", names);
  if (!problem.empty()) return problem;
  size_t start = 0;
  // The <= lets the piece after the last comma be examined even when it is empty. For
  // "photon,electron" (15 characters) the first comma is at 6, the second search stops at 15, and
  // start becomes 16, which ends the loop.
  while (start <= names.size()) {
    const size_t comma = std::min(names.find(',', start), names.size());
    const std::string name = names.substr(start, comma - start);
    unsigned bits = 0;
    if (!particle_types_named(name, bits))
      return "-type: " + quoted(name) + " is not a particle type (" + type_names_text() + ")";
    // A known name with no bits stands for every type. It is kept as a flag, so type_groups holds
    // only masks with at least one bit; repeated -type options add to it.
    if (bits == 0) a.every_type = true;
    if (bits != 0) a.type_groups.push_back(bits);
    start = comma + 1;
  }
  return "";
}

// -latch any|all|none BITS: bit numbers 0 to 31, comma separated.
std::string latch_option(parser& p, analysis_options& a) {
  std::vector<std::string> texts;
  std::string problem = p.arguments(
      "-latch", 2, "a test (any, all or none) and bit numbers (0 to 31, comma separated)", texts);
  if (!problem.empty()) return problem;
  // modes and tests are matched by position, so an entry added to one needs its partner at the
  // same index in the other.
  const char* const modes[] = {"any", "all", "none"};
  const particle_selection::latch_test tests[] = {
      particle_selection::latch_any, particle_selection::latch_all, particle_selection::latch_none};
  int mode = -1;
  for (int i = 0; i < 3; ++i)
    if (texts[0] == modes[i]) mode = i;
  if (mode < 0) return "-latch: " + quoted(texts[0]) + " is not a test (any, all or none)";
  uint32_t bits = 0;
  size_t start = 0;
  // Splits at commas as type_option does. "0,5" gives 1 | 32 = 33, a repeated number changes
  // nothing, and "3," is refused because read_int rejects the empty last piece.
  while (start <= texts[1].size()) {
    const size_t comma = std::min(texts[1].find(',', start), texts[1].size());
    const std::string text = texts[1].substr(start, comma - start);
    int bit = -1;
    if (!read_int(text, bit) || bit < 0 || bit > 31)
      return "-latch: " + quoted(text) + " is not a bit number (0 to 31)";
    // The unsigned 1u keeps the shift well defined up to bit 31.
    bits |= 1u << bit;
    start = comma + 1;
  }
  // Stored only after every number has passed, so a refused list changes nothing. A later -latch
  // replaces both the test and the bits.
  a.selection.latch_mode = tests[mode];
  a.selection.latch_bits = bits;
  return "";
}

std::string radius_option(parser& p, analysis_options& a) {
  std::vector<float> v;
  std::string problem = p.numbers("-r", 2, "2 numbers: minimum and maximum radius (cm)", v);
  if (!problem.empty()) return problem;
  // With the minimum at 0 or more and not above the maximum, neither radius can be negative. Equal
  // radii are accepted.
  if (!(v[0] >= 0 && v[0] <= v[1])) return "-r: the radii must satisfy 0 <= minimum <= maximum";
  a.selection.radius_window = true;
  a.selection.rmin = v[0], a.selection.rmax = v[1];
  return "";
}

std::string region_option(parser& p, analysis_options& a) {
  std::vector<float> v;
  std::string problem = p.numbers("-region", 4,
                                  "4 numbers: x minimum, x maximum, y minimum and "
                                  "y maximum (cm)",
                                  v);
  if (!problem.empty()) return problem;
  if (v[0] > v[1] || v[2] > v[3]) return "-region: a minimum must not be above its maximum";
  // The four numbers pair up by axis, x first, and each pair may be equal. The flag is set only
  // after both pairs have passed.
  particle_selection& s = a.selection;
  s.region = true;
  s.region_xmin = v[0], s.region_xmax = v[1], s.region_ymin = v[2], s.region_ymax = v[3];
  return "";
}

std::string histories_option(parser& p, analysis_options& a) {
  std::string text;
  std::string problem = one_text(p, "-histories", "a number of incident particles", text);
  if (!problem.empty()) return problem;
  char* end = nullptr;
  errno = 0;
  // Kept as a double rather than going through read_int or read_float, so counts beyond an int,
  // such as 2.5e9, are accepted.
  const double count = text.empty() ? 0 : strtod(text.c_str(), &end);
  // The empty test must come first: for an empty text strtod is not called and end is still null,
  // so *end could not be read.
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(count) || !(count > 0))
    return "-histories: " + quoted(text) + " is not a number of incident particles (above 0)";
  a.histories = count;
  return "";
}

// -NAME MIN MAX N [log] [WIDTH]: a distribution of the kind NAME; a later
// one of the same kind replaces it.
std::string distribution_option(parser& p, const std::string& option,
                                const distribution_kind_info& kind, analysis_options& a) {
  std::vector<std::string> texts;
  std::string problem =
      p.arguments(option, 3, "3 arguments: minimum, maximum and number of bins", texts);
  if (!problem.empty()) return problem;
  distribution_request r;
  r.kind = kind.kind;
  // A kind that exists only on a logarithmic scale starts out logarithmic and needs no "log" word.
  r.logarithmic = kind.log_only;
  float low = 0, high = 0;
  if (!read_float(texts[0], low)) return option + ": " + quoted(texts[0]) + " is not a number";
  if (!read_float(texts[1], high)) return option + ": " + quoted(texts[1]) + " is not a number";
  if (!read_int(texts[2], r.count) || r.count < 1)
    return option + ": " + quoted(texts[2]) + " is not a number of bins";
  r.low = low, r.high = high;
  // "log" is taken only where the kind leaves the choice open. Elsewhere it stays on the command
  // line and is then reported as an unknown option.
  if (kind.log_allowed && !kind.log_only && p.more() && p.next_text() == "log") {
    p.take();
    r.logarithmic = true;
  }
  if (kind.strip && p.next_is_number()) {
    float width = 0;
    // The result can be ignored because next_is_number has just parsed this same text
    // successfully.
    read_float(p.take(), width);
    r.strip_width = width;
  }
  // Called only once the scale and width are known, so that the request is judged as a whole. The
  // order of low and high is not tested in this function.
  problem = request_problem(r);
  if (!problem.empty()) return problem;
  // Overwriting in place keeps at most one request per kind, at the position where that kind was
  // first asked for.
  for (distribution_request& earlier : a.distributions) {
    if (earlier.kind != r.kind) continue;
    earlier = r;
    return "";
  }
  a.distributions.push_back(r);
  return "";
}

// The options of the selection and the analyses; not_this_group when `option`
// is none of them.
std::string analysis_option(parser& p, const std::string& option, analysis_options& a) {
  if (option == "-type") return type_option(p, a);
  if (option == "-latch") return latch_option(p, a);
  if (option == "-r") return radius_option(p, a);
  if (option == "-region") return region_option(p, a);
  if (option == "-histories") return histories_option(p, a);
  // Switches without arguments share one table of pointers into the options, so a new one needs
  // only a row here.
  const std::pair<const char*, bool*> flags[] = {{"-fluence", &a.fluence},
                                                 {"-cosine", &a.cosine},
                                                 {"-errors", &a.errors},
                                                 {"-csv", &a.csv},
                                                 {"-log", &a.log_axes}};
  for (const auto& flag : flags) {
    if (option != flag.first) continue;
    *flag.second = true;
    return "";
  }
  // Distribution kinds are looked up by the option's name without its dash, and only after the
  // fixed names. A kind named like an option tested earlier could therefore not be reached.
  const distribution_kind_info* kind =
      option.size() > 1 && option[0] == '-' ? kind_named(option.substr(1)) : nullptr;
  if (kind != nullptr) return distribution_option(p, option, *kind, a);
  return not_this_group;
}

// Handles one option whose name has already been taken from p. The names tested here come first,
// then the file operations, then the analyses; an option counts as unknown only when both groups
// have declined it.
std::string one_option(parser& p, const std::string& option, tool_options& o) {
  if (option == "-help" || option == "--help" || option == "-h") {
    o.help = true;
    return "";
  }
  if (option == "--version") {
    o.version = true;
    return "";
  }
  if (option == "-file") return one_text(p, option, "a phase-space file name", o.file);
  if (option == "-n") {
    std::string text;
    std::string problem = one_text(p, option, "a number of events", text);
    if (!problem.empty()) return problem;
    // 0 is accepted here, unlike in count_option, because it asks for all events.
    if (!read_int(text, o.events) || o.events < 0)
      return "-n: " + quoted(text) + " is not a number of events (a whole number, 0 for all)";
    return "";
  }
  if (option == "-j") {
    std::string text;
    std::string problem = one_text(p, option, "a number of threads", text);
    if (!problem.empty()) return problem;
    if (!read_int(text, o.threads) || o.threads < 1 || o.threads > most_threads)
      return "-j: " + quoted(text) + " is not a number of threads (a whole number from 1 to " +
             std::to_string(most_threads) + ")";
    return "";
  }
  if (option == "-x") return grid_axis(p, option, o.xmin, o.xmax, o.dx);
  if (option == "-y") return grid_axis(p, option, o.ymin, o.ymax, o.dy);
  if (option == "-plot") {
    std::string text;
    std::string problem = one_text(p, option, "a plot mode (0, 1, 2 or 3)", text);
    if (!problem.empty()) return problem;
    if (!read_int(text, o.plot_mode) || o.plot_mode < 0 || o.plot_mode > 3)
      return "-plot: " + quoted(text) + " is not a plot mode (0, 1, 2 or 3)";
    return "";
  }
  if (option == "-w") {
    // Records that the option was given, which the limits cannot show when the values typed equal
    // the defaults.
    o.weight_window_given = true;
    return window(p, option, o.wmin, o.wmax);
  }
  if (option == "-e") {
    o.energy_window_given = true;
    return window(p, option, o.emin, o.emax);
  }
  if (option == "-color") return output_name(p, option, "a colour map file name", o.colormap);
  if (option == "-matrix") return output_name(p, option, "a grid file name", o.matrix);
  if (option == "-whist") return histogram_option(p, option, o.weight_histogram);
  if (option == "-ehist") return histogram_option(p, option, o.energy_histogram);
  if (option == "-rewrite") {
    o.rewrite = true;
    return "";
  }
  if (option == "-o") return output_name(p, option, "an output file name", o.output);
  if (option == "-png") return output_name(p, option, "an image file name", o.png);
  if (option == "-noplot") {
    o.noplot = true;
    return "";
  }
  if (option == "-iaeaheader")
    return output_name(p, option, "an IAEA header file name", o.iaeaheader);
  if (option == "-merge") return merge_option(p, o);
  if (option == "-toiaea") return output_name(p, option, "an output base name", o.toiaea);
  if (option == "-toegs") return output_name(p, option, "an output file name", o.toegs);
  if (option == "-z") {
    std::string text;
    std::string problem = one_text(p, option, "a z position in cm", text);
    if (!problem.empty()) return problem;
    if (!read_float(text, o.z)) return "-z: " + quoted(text) + " is not a number";
    // 0 is a valid position, so a flag of its own tells a given z from an absent one.
    o.z_given = true;
    return "";
  }
  std::string problem = operation_option(p, option, o);
  // Compares the text, not the pointer, so no real problem text may ever read the same as
  // not_this_group. An empty text means the option was handled and is returned like a problem.
  if (problem != not_this_group) return problem;
  problem = analysis_option(p, option, o.analyses);
  if (problem != not_this_group) return problem;
  return "unknown option " + quoted(option);
}

}  // namespace

// Applies the options from left to right and stops at the first problem, leaving in options
// whatever the earlier ones stored. -help and --version only set flags, so a bad option after them
// is still reported.
std::string parse_options(int argc, const char* const* argv, tool_options& options) {
  parser p(argc, argv);
  while (p.more()) {
    std::string problem = one_option(p, p.take(), options);
    if (!problem.empty()) return problem;
  }
  return "";
}
