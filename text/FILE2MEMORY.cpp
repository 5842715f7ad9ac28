// SPDX-License-Identifier: MIT
#include "marovex/FILE2MEMORY.h"

#include <cstdlib>

#include "common/file_replace.h"
#include "marovex/general.h"

namespace {

// Keeps a text in memory as a list of lines that can be searched, edited, printed and saved by
// zero-based index. Loading empties the object and then appends through push_back. push_back and
// clear change the parallel lists and last_index together, and holds checks indexes against that
// shared bound. The searches all go through scan and differ only in what they return and which
// failures they print.
const char* const index_too_big_message = "Index more big than possible";
const char* const line_out_of_file_message = "line out of file";
const char* const no_results_message = "No Results";
// The failure text of every operation that answers with a line.
const char* const no_line_text = "1";

void say(const char* message) {
  fputs(message, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// True when `index` names a stored line. `last_index` is the bound the class
// keeps; the size check only guards against callers editing the public lists.
bool holds(const FILE2MEMORY& file, long index) {
  return index >= 0 && index <= file.last_index && index < static_cast<long>(file.line.size());
}

// past_end and no_match stay apart because the callers print different messages for them, and
// find_texto silences only no_match.
enum class scan_result { found, past_end, no_match };

// The search shared by find_line, find_text and find_texto: the line `offset`
// after the `occurrence`-th line from `start` on that contains `text`.
scan_result scan(const FILE2MEMORY& file, const std::string& text, int offset, int occurrence,
                 int start, long& target) {
  // Counts matching lines, not hits within a line. With lines "a", "b", "a", "c", text "a",
  // occurrence 2 and offset 1, the match is index 2 and the target 3; offset 2 gives 4, which is
  // past_end. An occurrence below 1 ends in no_match.
  int count = 0;
  for (long j = start < 0 ? 0 : start; holds(file, j); ++j) {
    if (file.line[j].find(text) == std::string::npos) continue;
    if (++count != occurrence) continue;
    target = j + offset;  // in long, so a huge offset cannot wrap around
    return target > file.last_index ? scan_result::past_end : scan_result::found;
  }
  return scan_result::no_match;
}

}  // namespace

FILE2MEMORY::FILE2MEMORY() : last_index(-1) {}

FILE2MEMORY::FILE2MEMORY(std::string file_name) : last_index(-1) { load_file(file_name); }

FILE2MEMORY::FILE2MEMORY(const char* file_name) : last_index(-1) {
  // A std::string must not be built from a null pointer, so null leaves the object empty.
  if (file_name != nullptr) load_file(file_name);
}

FILE2MEMORY::~FILE2MEMORY() {}

void FILE2MEMORY::load_file(std::string file_name) {
  FILE* stream = fopen(file_name.c_str(), "r");
  // Called even when fopen failed: a null stream still empties the object, so no lines of an
  // earlier load remain.
  load_stream(stream);
  if (stream != nullptr) fclose(stream);
}

void FILE2MEMORY::load_stream(FILE* stream) {
  line.clear();
  line_number.clear();
  line_length.clear();
  last_index = -1;
  if (stream == nullptr) return;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  // getline reuses and grows one buffer, so it is freed once, after the loop. The stream stays
  // open for the caller to close.
  while ((length = getline(&buffer, &capacity, stream)) > 0) {
    size_t kept = static_cast<size_t>(length);
    // The last line may lack a newline and is then kept whole.
    if (buffer[kept - 1] == '\n') --kept;
    push_back(std::string(buffer, kept));
  }
  free(buffer);
}

std::string FILE2MEMORY::get_line(int index) {
  if (!holds(*this, index)) {
    say(index_too_big_message);
    return no_line_text;
  }
  return line[index];
}

int FILE2MEMORY::find_line(std::string text, int offset, int occurrence) {
  return find_line(text, offset, occurrence, 0);
}

int FILE2MEMORY::find_line(std::string text, int offset, int occurrence, int start) {
  long target = -1;
  switch (scan(*this, text, offset, occurrence, start, target)) {
    case scan_result::found:
      return static_cast<int>(target);
    case scan_result::past_end:
      say(line_out_of_file_message);
      return -1;
    case scan_result::no_match:
      break;
  }
  say(no_results_message);
  return -1;
}

namespace {

std::string text_of_match(FILE2MEMORY& file, const std::string& text, int offset, int occurrence,
                          bool report_no_match) {
  long target = -1;
  scan_result result = scan(file, text, offset, occurrence, 0, target);
  if (result == scan_result::no_match) {
    if (report_no_match) say(no_results_message);
    return no_line_text;
  }
  // A negative target lies outside the file as much as one past its end.
  if (result == scan_result::past_end || !holds(file, target)) {
    say(line_out_of_file_message);
    return no_line_text;
  }
  return file.line[target];
}

}  // namespace

std::string FILE2MEMORY::find_text(std::string text, int offset, int occurrence) {
  return text_of_match(*this, text, offset, occurrence, true);
}

std::string FILE2MEMORY::find_texto(std::string text, int offset, int occurrence) {
  return text_of_match(*this, text, offset, occurrence, false);
}

// An index outside the file gives an empty string without a message, unlike get_line. get_string
// skips empty fields and answers a too large field number with the last field: "a::b" split at ":"
// gives "b" for field 2 and for field 5.
std::string FILE2MEMORY::get_stringFromLine(int index, std::string separator, int field) {
  if (!holds(*this, index)) return std::string();
  return get_string(line[index], separator, field);
}

void FILE2MEMORY::push_back(std::string text) {
  line.push_back(text);
  ++last_index;
  line_length.push_back(static_cast<int>(text.size()));
  // last_index has already grown, so numbers count from 1: the first line has index 0 and number
  // 1.
  line_number.push_back(last_index + 1);
}

void FILE2MEMORY::clear(int index) {
  if (!holds(*this, index)) return;
  line.erase(line.begin() + index);
  line_length.erase(line_length.begin() + index);
  line_number.erase(line_number.begin() + index);
  --last_index;
}

void FILE2MEMORY::clear_empty_at_the_biginning() {
  while (last_index >= 1 && holds(*this, 0) && line[0].empty()) clear(0);
}

// Each line is written with a newline, so a loaded file whose last line had none gains one.
int FILE2MEMORY::save_as(std::string file_name) {
  replacing_file out;
  if (replace_open(out, file_name) != 0) return -1;
  for (long i = 0; holds(*this, i); ++i) {
    fwrite(line[i].data(), 1, line[i].size(), out.stream);
    fputc('\n', out.stream);
  }
  return replace_commit(out);
}

void FILE2MEMORY::print() {
  if (last_index <= 0) return;
  for (long i = 0; holds(*this, i); ++i) {
    fwrite(line[i].data(), 1, line[i].size(), stdout);
    fputc('\n', stdout);
  }
  fflush(stdout);
}
