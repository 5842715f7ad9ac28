// SPDX-License-Identifier: MIT
#include "marovex/general.h"

#include <fcntl.h>
#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
  enum class number_part { none, mantissa, exponent_sign, exponent_digits };
  number_part state = number_part::none;
  int completed = 0;
  size_t start = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    const char ch = input[i];
    bool stays = false;
    switch (state) {
      case number_part::none:
        if (is_number_char(ch)) {
          state = number_part::mantissa;
          start = i;
        }
        continue;
      case number_part::mantissa:
        if (ch == 'e' || ch == 'E') {
          state = number_part::exponent_sign;
          stays = true;
        } else {
          stays = is_number_char(ch);
        }
        break;
      case number_part::exponent_sign:
        stays = ch == '+' || ch == '-' || is_digit(ch);
        state = number_part::exponent_digits;
        break;
      case number_part::exponent_digits:
        stays = is_digit(ch);
        break;
    }
    if (stays) continue;
    // `ch` closes the number and is consumed with it.
    if (++completed == ordinal) return classic_strtod(input.substr(start, i - start));
    state = number_part::none;
  }
  if (state != number_part::none && completed + 1 == ordinal)
    return classic_strtod(input.substr(start));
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

extern char** environ;

namespace {

// The capture file a shell redirection would use. It is only named in the
// trace: the output is read through a pipe and no such file is made.
const char* const capture_file_name = "get_ssh_remote_string_vector_system.tmp";
const char* const refused_target_message =
    "Refused: a user or host must not be empty, begin with '-' (it would be an ssh option) "
    "or hold a blank or a control character";
const char* const refused_variable_message = "Refused: not a shell variable name: ";
const char* const no_script_message = "Cannot create a script under /tmp: ";
// The script of get_remote_env; mkstemp fills in the Xs.
const char* const script_pattern = "/tmp/temp_exe_XXXXXX";

void trace(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

void complain(const std::string& text) {
  fprintf(stderr, "%s\n", text.c_str());
  fflush(stderr);
}

// ssh puts the user and host into commands of the user's configuration
// (%u and %h of ProxyCommand or Match exec), where a blank or a control
// character would split or end the command; a leading '-' makes an option.
bool usable_name(const std::string& name) {
  if (name.empty() || name[0] == '-') return false;
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// The one check of every helper that takes a user and a host: on refusal the
// message is written and nothing may be started.
bool usable_target(const std::string& user, const std::string& host) {
  if (usable_name(user) && usable_name(host)) return true;
  complain(refused_target_message);
  return false;
}

bool is_shell_identifier(const std::string& name) {
  if (name.empty() || is_digit(name[0])) return false;
  for (char c : name)
    if (!(is_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return false;
  return true;
}

// scp takes any argument with a ':' before its first '/' for host:path, so
// such a local name is made to read as a path.
std::string as_local_path(const std::string& path) {
  size_t colon = path.find(':');
  if (colon != std::string::npos && colon < path.find('/')) return "./" + path;
  return path;
}

// Moves a descriptor above the standard ones, so that it cannot stand in for
// a closed standard stream of the child. Returns the descriptor to use.
int above_standard(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Starts the program argv[0], found through PATH, with standard output on
// `out_fd` (-1 keeps ours). Returns its process id, or -1 when it could not be
// started.
pid_t start(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  fflush(nullptr);  // what we wrote must come out before what the child writes
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The wait status of a started program, as system() reports it; -1 for none.
int finish(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

int run_program(const std::vector<std::string>& argv) { return finish(start(argv, -1)); }

// Runs the program and loads what it writes to standard output into `output`.
int run_capturing(const std::vector<std::string>& argv, FILE2MEMORY& output) {
  output.load_stream(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  int read_end = above_standard(fds[0]);
  int write_end = above_standard(fds[1]);
  pid_t pid = read_end < 0 || write_end < 0 ? -1 : start(argv, write_end);
  if (write_end >= 0) close(write_end);
  FILE* stream = read_end >= 0 ? fdopen(read_end, "r") : nullptr;
  if (stream != nullptr) {
    output.load_stream(stream);
    fclose(stream);
  } else if (read_end >= 0) {
    close(read_end);
  }
  return finish(pid);
}

enum class list_form { text, list };

// The steps all cssh forms share: trace, run, tidy the output and echo it.
int run_remote(const std::string& user, const std::string& host, const std::string& command,
               list_form form, FILE2MEMORY& output) {
  trace("ssh " + user + "@" + host + " '" + command + "' > " + capture_file_name);
  int status = run_capturing({"ssh", "--", user + "@" + host, command}, output);
  if (form == list_form::list)
    trace("FILE2MEMORY line.size()=" + std::to_string(output.line.size()));
  output.clear_empty_at_the_biginning();
  trace("Just to print ");
  output.print();
  if (output.line.size() >= 2) {
    trace(" End Print");
    trace(" Size[0] " + std::to_string(output.line[0].size()));
    trace(" Size[1] " + std::to_string(output.line[1].size()));
  }
  trace("EXE_READY");
  return status;
}

std::string first_line(const FILE2MEMORY& output) {
  return output.line.empty() ? std::string() : output.line[0];
}

// The copy steps of mscp and mscp2h: the arguments, the command line, the verdict.
int run_copy(const std::vector<std::string>& arguments, const std::string& command_line,
             const std::vector<std::string>& argv) {
  std::string listing;
  for (const std::string& argument : arguments) listing += argument + "\n";
  trace("\n" + listing);
  trace(command_line);
  int status = run_program(argv);
  trace(status == 0 ? "CP_READY" : "CP Error");
  return status;
}

// The number the trace of get_remote_env shows: the leading digits of the
// clock, from 1 to 100.
long clock_digits() {
  long n = static_cast<long>(time(nullptr)) / 10;
  while (n > 100) n /= 10;
  return n;
}

}  // namespace

std::string cssh(std::string user, std::string host, std::string command) {
  std::string output;
  cssh(user, host, command, output);
  return output;
}

int cssh(std::string user, std::string host, std::string command, std::string& output) {
  output.clear();
  if (!usable_target(user, host)) return -1;
  FILE2MEMORY captured;
  int status = run_remote(user, host, command, list_form::text, captured);
  output = first_line(captured);
  return status;
}

int cssh(std::string user, std::string host, std::string command,
         std::vector<std::string>& output) {
  output.clear();
  if (!usable_target(user, host)) return -1;
  FILE2MEMORY captured;
  int status = run_remote(user, host, command, list_form::list, captured);
  output = captured.line;
  return status;
}

int mscp(std::string user, std::string host, std::string local_path, std::string remote_path) {
  if (!usable_target(user, host)) return -1;
  const std::string target = user + "@" + host + ":" + remote_path;
  return run_copy({user, host, local_path, remote_path}, "scp " + local_path + " " + target,
                  {"scp", "--", as_local_path(local_path), target});
}

int mscp2h(std::string user, std::string host, std::string remote_file, std::string remote_dir) {
  if (!usable_target(user, host)) return -1;
  const std::string source = user + "@" + host + ":" + remote_dir + "//" + remote_file;
  return run_copy({user, host, remote_file, remote_dir}, "scp " + source + " .",
                  {"scp", "--", source, "."});
}

std::string get_remote_env(std::string user, std::string host, std::string variable) {
  if (!usable_target(user, host)) return std::string();
  if (!is_shell_identifier(variable)) {
    complain(refused_variable_message + variable);
    return std::string();
  }
  trace(" N = " + num2string(static_cast<int>(clock_digits())));
  std::string script = script_pattern;
  int fd = mkstemp(&script[0]);
  if (fd < 0) {
    complain(no_script_message + std::string(strerror(errno)));
    return std::string();
  }
  close(fd);
  FILE2MEMORY lines;
  lines.push_back("echo $" + variable);
  std::string value;
  if (lines.save_as(script) == 0) {
    mscp(user, host, script, "/tmp/");
    cssh(user, host, "chmod u+x " + script);
    value = cssh(user, host, script);
    cssh(user, host, "rm -f " + script);
  }
  unlink(script.c_str());
  return value;
}

std::string get_pwd() {
  char* directory = getcwd(nullptr, 0);
  if (directory == nullptr) return FILE2MEMORY().get_line(0);
  std::string result = directory;
  free(directory);
  return result;
}
