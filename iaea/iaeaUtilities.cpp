// SPDX-License-Identifier: MIT
#include "marovex/iaeaUtilities.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/byteio.h"
#include "common/file_replace.h"

// Provides the helpers that phase-space code shares: byte swapping and binary float files, line
// input without comments, recorded and printed messages, terminal questions, and file-name and
// text clean-up. Float arrays pass in chunks through a local byte buffer, where any swap takes
// place, and whole files are written to a replacement that takes the target's place only on
// commit. Messages go two ways: eprintf gathers them silently until view_errors prints them, while
// pprintf prints at once and also appends to pbuffer, which allocate_pbuffer must create first.
// Both buffers are process-wide state. Most functions report failure by returning -1 rather than
// by throwing.
char* pbuffer = nullptr;

namespace {

// The error buffer: created by the first recorded message, grown to fit each
// later one, never freed.
char* ebuffer = nullptr;
// Counts the text without its terminator, so it is also the offset at which the next message is
// appended.
size_t ebuffer_length = 0;

// Floats moved per read or write in the binary-array functions: they go
// through a byte buffer of this many values rather than straight into memory.
constexpr int floats_per_chunk = 1024;
constexpr size_t float_size = 4;

// Block size of copy().
constexpr size_t copy_block_bytes = 1000;

const char* const end_of_comment = "*/";

// Formats into `message` (iaea_message_capacity characters); a longer text is
// cut at the capacity. Returns the length kept.
int format_message(char* message, const char* format, va_list arguments) {
  // vsnprintf returns the length the full text would have had, which can exceed the capacity, so
  // the length kept is measured with strlen below.
  int n = vsnprintf(message, iaea_message_capacity, format, arguments);
  if (n < 0) {
    message[0] = '\0';
    return 0;
  }
  return static_cast<int>(strlen(message));
}

// The cast matters where char is signed: isspace is undefined for negative values other than EOF,
// which bytes above 127 would become.
bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Reads one line of at most iaea_line_length - 1 characters from standard
// input; false at its end.
bool read_terminal_line(char* line) {
  if (fgets(line, iaea_line_length, stdin) == nullptr) {
    line[0] = '\0';
    return false;
  }
  return true;
}

// Position of a "*/" that closes a comment in `line` from `from` on, or -1.
// A match in the last two characters of a line does not count.
int find_comment_end(const char* line, int length, int from) {
  for (int p = from; p < length - 2; ++p) {
    if (line[p] == '*' && line[p + 1] == '/') return p;
  }
  return -1;
}

enum class strip_result { line, end_of_file, unterminated };

// Copies `line` into `out` (holding *out_length characters, capacity
// max_length + 1) without its comments, reading further physical lines into
// `line` while a "/*" comment is open.
strip_result strip_comments(char* line, int max_length, FILE* file, char* out, int* out_length) {
  int length = static_cast<int>(strlen(line));
  int i = 0;
  while (i < length && *out_length < max_length) {
    if (i < length - 2 && line[i] == '/' && line[i + 1] == '*') {
      int end = find_comment_end(line, length, i + 2);
      while (end < 0) {
        if (fgets(line, max_length, file) == nullptr) return strip_result::unterminated;
        length = static_cast<int>(strlen(line));
        end = find_comment_end(line, length, 0);
      }
      i = end + 2;
    } else if (line[i] == '/' && line[i + 1] == '/') {
      // A "//" ends the line early, so the newline it cuts off is put back and the result looks
      // like any other line.
      out[(*out_length)++] = '\n';
      break;
    } else {
      out[(*out_length)++] = line[i++];
    }
  }
  out[*out_length] = '\0';
  return strip_result::line;
}

// Returns 0 with the next line that has content, or -1 at the end of the file, inside an unclosed
// comment or for a line that is too long. `line` is scratch space of max_length bytes.
int fget_c_string_into(char* string, int max_length, FILE* file, char* line) {
  for (;;) {
    if (fgets(line, max_length, file) == nullptr) return -1;
    int length = 0;
    // A line of one character, such as a bare newline, is handed on as it is: blank lines in the
    // file reach the caller, whereas lines left blank by removing a comment are skipped below.
    if (strlen(line) < 2) {
      strcpy(string, line);
      length = static_cast<int>(strlen(string));
    } else {
      if (strip_comments(line, max_length, file, string, &length) == strip_result::unterminated) {
        printf("\nERROR: Reading File, looking for end of comment %s", end_of_comment);
        return -1;
      }
      if (length == 0 || (length == 1 && string[0] == '\n')) continue;
    }
    // One fgets cannot fill max_length characters, but the text before and after a multi-line
    // comment, joined together, can.
    if (length >= max_length) {
      printf("\nERROR: Input line too long");
      return -1;
    }
    return 0;
  }
}

// The values of a binary-array transfer are moved through this byte buffer.
void encode_floats(unsigned char* bytes, const float* values, int count, bool swap) {
  for (int i = 0; i < count; ++i) {
    if (swap) {
      marovex_io::store_f32_swapped(bytes + float_size * i, values[i]);
    } else {
      marovex_io::store_f32(bytes + float_size * i, values[i]);
    }
  }
}

void decode_floats(float* values, const unsigned char* bytes, int count, bool swap) {
  for (int i = 0; i < count; ++i) {
    values[i] = swap ? marovex_io::load_f32_swapped(bytes + float_size * i)
                     : marovex_io::load_f32(bytes + float_size * i);
  }
}

// Writes the values chunk by chunk; returns how many whole values were written.
int write_floats(FILE* file, int count, const float* data, bool swap) {
  // The buffer keeps the caller's array untouched when swapping and bounds the extra memory
  // whatever `count` is; 2500 values go out as 1024, 1024 and 452.
  unsigned char bytes[floats_per_chunk * float_size];
  int written = 0;
  while (written < count) {
    int n = count - written < floats_per_chunk ? count - written : floats_per_chunk;
    encode_floats(bytes, data + written, n, swap);
    size_t done = marovex_io::write_some(file, bytes, n * float_size);
    // The division rounds down, so a value written only in part is not counted: 10 bytes done make
    // 2 values.
    written += static_cast<int>(done / float_size);
    if (done != n * float_size) break;
  }
  return written;
}

// Reads the values chunk by chunk; returns how many whole values arrived.
int read_floats(FILE* file, int count, float* data, bool swap) {
  unsigned char bytes[floats_per_chunk * float_size];
  int got = 0;
  while (got < count) {
    int n = count - got < floats_per_chunk ? count - got : floats_per_chunk;
    size_t done = marovex_io::read_some(file, bytes, n * float_size);
    int whole = static_cast<int>(done / float_size);
    // Only complete values are decoded; the bytes of a value cut off by the end of the file are
    // dropped, and the array beyond `got` keeps its old content.
    decode_floats(data + got, bytes, whole, swap);
    got += whole;
    if (done != n * float_size) break;
  }
  return got;
}

// Writes `path` in the byte order `wanted` (1234 or 4321).
int write_in_byte_order(const char* path, int count, const float* data, int wanted) {
  int machine = check_byte_order();
  if (machine == 0) {
    eprintf("\n ERROR: Indeterminate Byte Order\n");
    return -1;
  }
  if (writeBinaryFile(path, count, data, machine != wanted) != 0) {
    printf("\n ERROR: Writing dose file %s", path);
    return -1;
  }
  return 0;
}

// strchr also matches the terminating zero, so a '\0' would count as dropped; clean_name stops
// before it. The same holds for needs_backslash below.
bool is_dropped_from_names(char c) {
  return !my_isascii(static_cast<unsigned char>(c)) || strchr("&,*/:", c) != nullptr;
}

// Text that TeX needs escaped: with a backslash, or between two "$".
bool needs_backslash(char c) { return strchr("#$%&_{}", c) != nullptr; }
bool needs_math_mode(char c) { return c == '<' || c == '>'; }

}  // namespace

// ---- Byte order and binary float arrays ----

short reverse_short_byte_order(short value) {
  // The shifts work on unsigned bits so that a negative value brings in no copies of its sign bit;
  // 0x1234 becomes 0x3412.
  uint16_t bits = static_cast<uint16_t>(value);
  return static_cast<short>(static_cast<uint16_t>((bits >> 8) | (bits << 8)));
}

int reverse_int_byte_order(int value) {
  return static_cast<int>(marovex_io::byteswap32(static_cast<uint32_t>(value)));
}

// The result is a bit pattern for storage, not a usable number, until it is swapped again.
float reverse_float_byte_order(float value) {
  unsigned char bytes[4];
  marovex_io::store_f32(bytes, value);
  return marovex_io::load_f32_swapped(bytes);
}

// Returns 1234, 4321 or 0 for any other order. Each call also prints its finding, so the two
// fixed-order writers print it once per file.
int check_byte_order() {
  switch (marovex_io::machine_byte_order()) {
    case 1234:
      printf("\n\n Byte order: INTEL / ALPHA,LINUX -> LITLE_ENDIAN \n");
      return 1234;
    case 4321:
      printf("\n\n Byte order: OTHER (SGI,SUN-SOLARIS) -> BIG_ENDIAN \n ");
      return 4321;
  }
  // The bytes of 1.0 show which mixed order this is.
  unsigned char bytes[4];
  marovex_io::store_f32(bytes, 1.0f);
  printf("\n\n ERROR: indeterminate byte order");
  // Going through signed char extends the sign, so a byte of 80 prints as ffffff80 where int has
  // 32 bits.
  printf("\n \t %x %x %x %x", static_cast<signed char>(bytes[0]),
         static_cast<signed char>(bytes[1]), static_cast<signed char>(bytes[2]),
         static_cast<signed char>(bytes[3]));
  return 0;
}

int writeBinaryDataToFile(FILE* file, int count, const float* data, int swap) {
  if (swap != 0 && count < 0) {
    eprintf("\n ERROR: Allocating memory for swabbedArray in writeBinaryFile");
    return -1;
  }
  if (count < 0) {
    eprintf("\n ERROR: writeBinaryDataToFile: nItemsToWrite= %d < 0", count);
    return -1;
  }
  // A null array counts as nothing written: that is success for a count of 0 and the mismatch
  // error below for a larger one.
  int written = data != nullptr ? write_floats(file, count, data, swap != 0) : 0;
  if (written != count) {
    eprintf("\n ERROR: Wrong number written to file (%d %d)\n", written, count);
    return -1;
  }
  return 0;
}

int writeBinaryFile(const char* path, int count, const float* data, int swap) {
  replacing_file out;
  // The failures are recorded, not printed: the replacement stays quiet.
  if (path == nullptr || replace_open(out, path, false) != 0) {
    eprintf("\n ERROR: Cannot open file %s for writing\n", path != nullptr ? path : "");
    return -1;
  }
  // The order matters: the commit is tried only once all values are written, and a failure of
  // either step ends in replace_abandon.
  if (writeBinaryDataToFile(out.stream, count, data, swap) != 0 || replace_commit(out) != 0) {
    replace_abandon(out);
    eprintf("\n ERROR: Writing Binary File");
    return -1;
  }
  return 0;
}

int readBinaryDataFromFile(FILE* file, int count, float* data, int swap) {
  // A count of 0 succeeds without touching the file. After a short read the values that did arrive
  // stay in `data` although -1 is returned.
  int got = count > 0 && data != nullptr ? read_floats(file, count, data, swap != 0) : 0;
  if (count < 0 || got != count) {
    eprintf("\n ERROR: Wrong number read from file (%d %d)\n", got, count);
    return -1;
  }
  return 0;
}

int readBinaryDataFromFile(FILE* file, int count, float** array, int swap) {
  // Asking for at least one element keeps a count of 0 from giving a null pointer, which would
  // look like a failed allocation.
  float* values =
      count >= 0 ? static_cast<float*>(calloc(count > 0 ? count : 1, sizeof(float))) : nullptr;
  if (values == nullptr || array == nullptr) {
    free(values);
    printf("\n ERROR: Allocating memory for inputArray in readBinaryDataFromFile");
    return -1;
  }
  if (readBinaryDataFromFile(file, count, values, swap) != 0) {
    free(values);
    printf("\n ERROR: Reading binary data from file");
    return -1;
  }
  *array = values;
  // `*array` is set only on success and then belongs to the caller, who releases it with free();
  // on failure it keeps its old value.
  return 0;
}

int writeLittleEndianBinaryFile(const char* path, int count, const float* data) {
  return write_in_byte_order(path, count, data, 1234);
}

int writeBigEndianBinaryFile(const char* path, int count, const float* data) {
  return write_in_byte_order(path, count, data, 4321);
}

// ---- Text input ----

int fget_c_string(char* string, int max_length, FILE* file) {
  // `string` needs room for max_length + 1 characters, because text joined around a multi-line
  // comment can reach max_length before its terminator. Its content is meaningful only when 0 is
  // returned.
  if (string == nullptr || file == nullptr || max_length < 2) return -1;
  char* line = static_cast<char*>(calloc(max_length, 1));
  if (line == nullptr) {
    printf("\n ERROR: Allocating memory for input string if fget_c_string");
    return -1;
  }
  string[0] = '\0';
  int result = fget_c_string_into(string, max_length, file, line);
  free(line);
  return result;
}

int get_string(FILE* file, char* string) { return fget_c_string(string, iaea_line_length, file); }

// Moves `position` past the rest of the current word and the white space after it, to the start of
// the next word: in "12  7" it goes from 0 to 4. Reaching the end of the text is not an error, so
// callers must compare the position with the length.
int advance(const char* text, int* position, int length) {
  if (text == nullptr || position == nullptr || *position < 0 || *position > length) return -1;
  int p = *position;
  while (p < length && text[p] != '\0' && !is_space(text[p])) ++p;
  while (p < length && text[p] != '\0' && is_space(text[p])) ++p;
  *position = p;
  return 0;
}

// Cuts `text` up in place, so the caller's string is changed. The first token takes a slot even
// when it is no number (strtod then gives 0), while later ones that do not parse are skipped: "3,
// x 4.5" gives 3 and 4.5.
int array_read(char* text, float* values, int max_count) {
  if (text == nullptr || values == nullptr || max_count < 1) return 0;
  const char* separators = " ,\t";
  char* state = nullptr;
  char* token = strtok_r(text, separators, &state);
  if (token == nullptr) return 0;
  values[0] = static_cast<float>(strtod(token, nullptr));
  int count = 1;
  while (count < max_count && (token = strtok_r(nullptr, separators, &state)) != nullptr) {
    // `count` moves on only after a successful parse, so a skipped token's slot is reused. This
    // also disposes of a newline left as a token of its own, since it is not a separator.
    if (sscanf(token, "%f", &values[count]) == 1) ++count;
  }
  return count;
}

int array_read(FILE* file, float* values, int max_count) {
  char line[iaea_line_length];
  if (file == nullptr || fgets(line, sizeof line, file) == nullptr) return -1;
  const char* first = line;
  while (*first != '\0' && is_space(*first)) ++first;
  // Without this test a line of words would yield a first value of 0. The check for '\0' comes
  // first because strchr would find the terminator in the list.
  if (*first == '\0' || strchr("0123456789.+-", *first) == nullptr) return 0;
  return array_read(line, values, max_count);
}

// ---- Messages ----

int eprintf(const char* format, ...) {
  char message[iaea_message_capacity];
  va_list arguments;
  va_start(arguments, format);
  int length = format_message(message, format, arguments);
  va_end(arguments);
  if (length == 0) return 0;
  // realloc acts as malloc for the first message. Its result is held apart so that, when memory
  // runs out, the earlier messages survive and only this one is lost.
  char* grown = static_cast<char*>(realloc(ebuffer, ebuffer_length + length + 1));
  if (grown == nullptr) {
    printf("\n ERROR: ebuffer cannot be allocated in eprintf");
    return length;
  }
  ebuffer = grown;
  // The copy starts on the old terminator and brings its own, so the buffer stays one string.
  memcpy(ebuffer + ebuffer_length, message, length + 1);
  ebuffer_length += length;
  return length;
}

int view_errors() {
  printf("\n%s\n", ebuffer != nullptr ? ebuffer : "");
  return 0;
}

int pprintf(const char* format, ...) {
  char message[iaea_message_capacity];
  va_list arguments;
  va_start(arguments, format);
  int length = format_message(message, format, arguments);
  va_end(arguments);
  if (length == 0) return 0;
  fputs(message, stdout);
  // A message is appended whole or not at all, with one byte kept for the terminator; it has
  // reached standard output either way.
  if (pbuffer != nullptr && strlen(pbuffer) + length <= pbuffer_capacity - 1) {
    strcat(pbuffer, message);
  } else {
    printf("\n ERROR: pbuffer is full");
  }
  return length;
}

// The zeroed memory starts out as an empty string, which pprintf's strlen and strcat depend on.
void allocate_pbuffer() { pbuffer = static_cast<char*>(calloc(pbuffer_capacity, 1)); }

// ---- Terminal questions ----

int ok_check() {
  char line[iaea_line_length];
  // End of input counts as a no, so a program run without a terminal does not go ahead by default.
  if (!read_terminal_line(line)) return 0;
  return line[0] == 'Y' || line[0] == 'y' ? 1 : 0;
}

int ok_checks(const char* question) {
  printf("\n %s", question != nullptr ? question : "");
  fflush(stdout);
  return ok_check();
}

// `extension` includes its dot. An empty `name` is filled from the terminal and so must have room
// for 120 characters; the name is left there without the added extension. The caller closes the
// returned stream.
FILE* open_file(char* name, const char* extension, const char* mode) {
  if (name == nullptr || extension == nullptr || mode == nullptr) return nullptr;
  if (name[0] == '\0') {
    printf("\n INPUT FILENAME (%s) > ", mode);
    fflush(stdout);
    char line[iaea_line_length];
    read_terminal_line(line);
    if (sscanf(line, "%119s", name) != 1) name[0] = '\0';
    printf(" FILE %s opened \n", name);
  }
  size_t name_length = strlen(name);
  // The extension is counted even when the name already ends in it, so the limit is slightly
  // stricter than needed there.
  if (name_length + strlen(extension) > iaea_line_length - 1) {
    printf("\n ERROR: String Length  of %s.%s Exceeds Maximum", name, extension);
    return nullptr;
  }
  char full_name[iaea_line_length];
  const char* dot = strrchr(name, '.');
  // The dot must not be the first character, so a name of just ".dat" still gets the extension.
  // With ".dat", "a.dat" stays as it is and "a.txt" becomes "a.txt.dat".
  bool has_extension = dot != nullptr && dot > name && strcmp(dot, extension) == 0;
  // Fits: the two lengths were checked above.
  strcpy(full_name, name);
  if (!has_extension) strcat(full_name, extension);
  FILE* file = fopen(full_name, mode);
  if (file == nullptr) printf("\n ERROR OPENING FILE %s (mode %s)", full_name, mode);
  return file;
}

// ---- File and string helpers ----

int copy(const char* source, const char* destination) {
  FILE* in = source != nullptr ? fopen(source, "rb") : nullptr;
  if (in == nullptr) {
    perror("\n ERROR: copy: ");
    printf("\n ERROR: copy: Opening Source File %s", source != nullptr ? source : "");
    return -1;
  }
  // Writing a file onto itself would destroy it before it is read.
  replacing_file out;
  // This has to be settled before replace_open touches the destination.
  bool onto_itself = destination != nullptr && same_file(source, destination);
  // perror and the messages below say what failed; the replacement stays quiet.
  if (destination == nullptr || onto_itself || replace_open(out, destination, false) != 0) {
    // Refusing a copy onto itself is no system error, so errno would have nothing to say about it.
    if (!onto_itself) perror("\n ERROR: copy:");
    printf("\n ERROR: copy: Opening Destination File %s",
           destination != nullptr ? destination : "");
    fclose(in);
    return -1;
  }
  unsigned char block[copy_block_bytes];
  bool failed = false;
  size_t n;
  while (!failed && (n = marovex_io::read_some(in, block, sizeof block)) > 0) {
    failed = !marovex_io::write_exact(out.stream, block, n);
  }
  // The loop ends alike at the end of the file and on a read error; ferror tells them apart and
  // must be asked before the stream is closed. Otherwise a truncated copy would be committed.
  failed = failed || ferror(in) != 0;
  fclose(in);
  if (failed || replace_commit(out) != 0) {
    perror("ERROR: Copy: ");
    printf("\n ERROR: source %s, destination %s", source, destination);
    replace_abandon(out);
    return -1;
  }
  return 0;
}

// Turns each run of white space into one "_", drops it at the start and leaves out the unwanted
// characters: " a  b&c:" becomes "a_bc". The result is no longer than the input, so a buffer of
// the input's size is enough.
int clean_name(const char* input, char* output) {
  size_t n = 0;
  for (const char* c = input; *c != '\0'; ++c) {
    if (is_space(*c)) {
      // Looking at the last character written, not read, also merges spaces around a dropped
      // character: "a & b" gives "a_b".
      if (n > 0 && output[n - 1] != '_') output[n++] = '_';
    } else if (!is_dropped_from_names(*c)) {
      output[n++] = *c;
    }
  }
  output[n] = '\0';
  return 0;
}

int clean_name(char* text) {
  char* original = strdup(text);
  if (original == nullptr) {
    eprintf("\n ERROR: memory allocation error");
    return -1;
  }
  clean_name(original, text);
  free(original);
  return 0;
}

// Trims white space at both ends and escapes the rest: "a<5%" becomes "a$<$5\%". A character can
// grow to three, so `output` needs up to three times the input's length plus one.
int latex_string(const char* input, char* output) {
  const char* begin = input;
  while (*begin != '\0' && is_space(*begin)) ++begin;
  const char* end = begin + strlen(begin);
  while (end > begin && is_space(end[-1])) --end;
  char* out = output;
  for (const char* c = begin; c < end; ++c) {
    if (needs_backslash(*c)) {
      *out++ = '\\';
      *out++ = *c;
    } else if (needs_math_mode(*c)) {
      *out++ = '$';
      *out++ = *c;
      *out++ = '$';
    } else {
      *out++ = *c;
    }
  }
  *out = '\0';
  return 0;
}

// Overwrites at most the first n characters and leaves the terminator alone: "hello" with '*' and
// 3 becomes "***lo".
char* strnset(char* text, int c, unsigned n) {
  size_t count = strlen(text);
  if (count > n) count = n;
  memset(text, c, count);
  return text;
}

int my_isascii(int c) { return c >= 0 && c <= 127 ? 1 : 0; }

// Follows the straight line through (x1, y1) and (x2, y2), also beyond the two points; x1 and x2
// must differ. For x = 4 between (0, 20) and (10, 30): 20 - 0.4 * (-10) = 24.
float interpolate(float x1, float x2, float x, float y1, float y2) {
  return y1 - (x1 - x) / (x1 - x2) * (y1 - y2);
}

void print_runtime_info(int argc, char** argv) {
  printf("\n Command Line: ");
  for (int i = 0; i < argc; ++i) printf(" %s", argv[i]);
  time_t now = time(nullptr);
  // ctime's text ends in a newline of its own, so a blank line follows the date.
  const char* when = ctime(&now);
  printf("\n Run on %s\n", when != nullptr ? when : "");
}
