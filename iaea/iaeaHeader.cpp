// SPDX-License-Identifier: MIT
#include "marovex/iaeaHeader.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/byteio.h"
#include "iaea/header_counters.h"
#include "iaea/record_variables.h"
#include "marovex/iaeaUtilities.h"

namespace {

// Room for one line from get_string and its terminator.
constexpr int line_capacity = iaea_line_length + 1;
// The text of a numeric block, newlines included, and its terminator.
constexpr int number_capacity = 128;
// The six statistics of a STATISTICAL_INFORMATION_PARTICLES row.
constexpr int row_values = 6;

// Name and count member of each particle type, in type-index order.
struct type_entry {
  const char* name;
  int64_t iaea_header_type::*count;
};
// A row's position doubles as the index into sum_weight, min_energy and the other per-type arrays,
// so reordering the rows would attach statistics to the wrong type. print_statistics also gives
// the last row a line format of its own.
const type_entry particle_types[iaea_type_count] = {{"PHOTONS", &iaea_header_type::photons},
                                                    {"ELECTRONS", &iaea_header_type::electrons},
                                                    {"POSITRONS", &iaea_header_type::positrons},
                                                    {"NEUTRONS", &iaea_header_type::neutrons},
                                                    {"PROTONS", &iaea_header_type::protons}};

// The seven record variables as the header names them, in record order.
struct header_variable {
  // A printf format that takes record_contents[k]. When the line is read back, strtol stops at the
  // slashes, so "    1     // X is stored ?" gives 1.
  const char* stored_line;    // RECORD_CONTENTS line
  const char* constant_line;  // RECORD_CONSTANT line
};
// The index of an entry must agree with record_contents, record_constant and the array filled by
// record_variables, because the same k is used for all of them.
const header_variable variable_lines[record_variable_count] = {
    {"   %2i     // X is stored ?\n", "   %8.4f     // Constant X\n"},
    {"   %2i     // Y is stored ?\n", "   %8.4f     // Constant Y\n"},
    {"   %2i     // Z is stored ?\n", "   %8.4f     // Constant Z\n"},
    {"   %2i     // U is stored ?\n", "   %8.5f     // Constant U\n"},
    {"   %2i     // V is stored ?\n", "   %8.5f     // Constant V\n"},
    {"   %2i     // W is stored ?\n", "   %8.5f     // Constant W\n"},
    {"   %2i     // Weight is stored ?\n", "   %8.4f     // Constant Weight\n"},
};
const char* const extra_floats_line = "   %2i     // Extra floats stored ?\n";
const char* const extra_longs_line = "   %2i     // Extra longs stored ?\n";
const char* const extra_float_type_line = "   %2i     // Type of extra float %i\n";
const char* const extra_long_type_line = "   %2i     // Type of extra long %i\n";
constexpr int contents_entries = 9;  // in record_contents: the variables, then the extra counts
constexpr int extra_floats_entry = 7;
constexpr int extra_longs_entry = 8;

// The optional text blocks with the message printed when one is missing or
// empty, in reading order.
struct optional_text {
  const char* name;
  char (iaea_header_type::*member)[iaea_text_capacity];
  const char* missing;
};
// get_blockname rewinds for each lookup, so the order here sets the order of the printed messages
// but not where a block must stand in the header.
const optional_text optional_texts[] = {
    {"BEAM_NAME", &iaea_header_type::beam_name, "ERROR reading BEAM_NAME"},
    {"FIELD_SIZE", &iaea_header_type::field_size, "ERROR reading FIELD_SIZE"},
    {"NOMINAL_SSD", &iaea_header_type::nominal_ssd, "ERROR reading NOMINAL_SSD"},
    {"VARIANCE_REDUCTION_TECHNIQUES", &iaea_header_type::variance_reduction_techniques,
     "VARIANCE_REDUCTION_TECHNIQUES"},
    {"INITIAL_SOURCE_DESCRIPTION", &iaea_header_type::initial_source_description,
     "INITIAL_SOURCE_DESCRIPTION:"},
    {"MC_INPUT_FILENAME", &iaea_header_type::mc_input_filename, "MC_INPUT_FILENAME"},
    {"PUBLISHED_REFERENCE", &iaea_header_type::published_reference, "PUBLISHED_REFERENCE"},
    {"AUTHORS", &iaea_header_type::authors, "AUTHORS"},
    {"INSTITUTION", &iaea_header_type::institution, "INSTITUTION"},
    {"LINK_VALIDATION", &iaea_header_type::link_validation, "LINK_VALIDATION"},
    {"ADDITIONAL_NOTES", &iaea_header_type::additional_notes, "ADDITIONAL_NOTES"},
};

// The empty optional blocks write_header puts out, in writing order.
const char* const written_optional_blocks[] = {"BEAM_NAME",
                                               "FIELD_SIZE",
                                               "NOMINAL_SSD",
                                               "MC_INPUT_FILENAME",
                                               "VARIANCE_REDUCTION_TECHNIQUES",
                                               "INITIAL_SOURCE_DESCRIPTION",
                                               "PUBLISHED_REFERENCE",
                                               "AUTHORS",
                                               "INSTITUTION",
                                               "LINK_VALIDATION"};

const char* const mandatory_missing_format = "\nMandatory keyword %s is not defined in input\n";
const char* const truncated_format = "\n WARNING: block %s truncated to %d characters\n";
const char* const statistics_columns_line =
    "//    Weight     Wmin    Wmax       <E>       Emin        Emax    Particle\n";
// The name must stay the last token, because type_named_by pairs a row with its type by that
// token. The two blanks in front remain even when a weight fills its twelve columns, so a row
// starts with blanks and numbers_of_line begins at the weight.
const char* const statistics_row_format = "  %12.2f %6.5f %6.2f %10.2f    %6.5f  %10.2f  %s\n";
const char* const stars_line = " *************************************** ";

// missing means that no name line matched; empty means that the name line was followed at once by
// another name line or the end of the file. A single line from get_string, whatever it holds,
// makes a block found.
enum class block_state { found, missing, empty };

// Just the first character counts, so a body line that begins with $ ends its block, while a $
// further along the line does not.
bool is_name_line(const char* line) { return line[0] == '$'; }

// True when `line` is the name line "$name:...".
bool names_block(const char* line, const char* name) {
  if (!is_name_line(line)) return false;
  const char* colon = strchr(line + 1, ':');
  if (colon == nullptr) return false;
  // For "$PARTICLES:" the length is 9. Comparing it with the length of the name, and not just the
  // characters, keeps a name from matching a longer one that begins with it. Text after the colon
  // is ignored.
  size_t length = static_cast<size_t>(colon - (line + 1));
  return strlen(name) == length && strncmp(line + 1, name, length) == 0;
}

// Reads the block body at the current position into `text` (capacity
// characters, terminator included), up to the next name line or the end of
// the file. Lines that do not fit are consumed and *truncated is set.
bool collect_block(FILE* file, char* text, size_t capacity, bool* truncated) {
  char line[line_capacity];
  size_t length = 0;
  bool any = false;
  *truncated = false;
  text[0] = '\0';
  // The name line that ends the block has been consumed when the loop stops. The following block
  // can therefore not be found by reading on; a search has to start from the top, as get_blockname
  // does.
  while (get_string(file, line) == 0 && !is_name_line(line)) {
    any = true;
    size_t n = strlen(line);
    // One character is kept back for the terminator. With a capacity of 128 and 120 characters
    // held, a 20-character line is cut to 7; further lines then add 0 characters but are still
    // read through to the end of the block.
    if (length + n > capacity - 1) {
      n = capacity - 1 - length;
      *truncated = true;
    }
    memcpy(text + length, line, n);
    length += n;
    text[length] = '\0';
  }
  return any;
}

// Finds the named block anywhere in the file and copies its body. A missing block leaves text as
// it was, while an empty one sets it to the empty string, so a caller that carries on after a
// failure can meet either.
block_state find_block(iaea_header_type& header, char* text, size_t capacity, const char* name) {
  char line[line_capacity];
  if (header.get_blockname(line, name) != 0) return block_state::missing;
  bool truncated = false;
  if (!collect_block(header.header_file, text, capacity, &truncated)) return block_state::empty;
  if (truncated) printf(truncated_format, name, static_cast<int>(capacity - 1));
  return block_state::found;
}

bool read_mandatory_text(iaea_header_type& header, char* text, const char* name) {
  if (find_block(header, text, iaea_text_capacity, name) == block_state::found) return true;
  printf(mandatory_missing_format, name);
  return false;
}

// Reads an integer block; false when it is missing or empty.
bool read_integer(iaea_header_type& header, const char* name, int64_t* value) {
  // strtoll skips leading blanks and newlines and stops at the first character that is not part of
  // the number, so "1   // Test header" gives 1. A body without a number gives 0 and still counts
  // as read.
  char text[number_capacity];
  if (find_block(header, text, sizeof text, name) != block_state::found) return false;
  *value = strtoll(text, nullptr, 10);
  return true;
}

bool read_float(iaea_header_type& header, const char* name, float* value) {
  char text[number_capacity];
  if (find_block(header, text, sizeof text, name) != block_state::found) return false;
  *value = static_cast<float>(strtod(text, nullptr));
  return true;
}

bool read_mandatory_integer(iaea_header_type& header, const char* name, int64_t* value) {
  if (read_integer(header, name, value)) return true;
  printf(mandatory_missing_format, name);
  return false;
}

bool read_mandatory_int32(iaea_header_type& header, const char* name, int32_t* value) {
  int64_t wide = 0;
  if (!read_mandatory_integer(header, name, &wide)) return false;
  *value = static_cast<int32_t>(wide);
  return true;
}

bool read_mandatory_float(iaea_header_type& header, const char* name, float* value) {
  if (read_float(header, name, value)) return true;
  printf(mandatory_missing_format, name);
  return false;
}

// On success the file stands at the first line of the block's body, which read_record_contents and
// read_record_constant go on to read line by line. No other read of the file may come between.
bool find_mandatory_name(iaea_header_type& header, const char* name) {
  char line[line_capacity];
  if (header.get_blockname(line, name) == 0) return true;
  printf(mandatory_missing_format, name);
  return false;
}

// A block cut short by the next keyword counts as done. end_of_file is returned when the file runs
// out while a required line is still expected, and read_header then fails.
enum class lines_result { done, end_of_file };

// Limits a count from the header to the room in the type arrays: -3 gives 0, and a count above
// iaea_max_extra gives iaea_max_extra. The count in record_contents stays as read, and
// get_record_contents rejects one that is too large.
int extra_count(int32_t count) {
  return count < 0 ? 0 : (count > iaea_max_extra ? iaea_max_extra : count);
}

// The nine values, then the type of each extra value where the header gives
// one (the lines stop at the next keyword or the end of the file).
lines_result read_record_contents(iaea_header_type& header) {
  char line[line_capacity];
  // Cleared up front because the type lines are optional: a type whose line is absent stays 0
  // instead of keeping a value from an earlier header.
  for (int32_t& type : header.extra_float_types) type = 0;
  for (int32_t& type : header.extra_long_types) type = 0;
  for (int k = 0; k < contents_entries; ++k) {
    header.record_contents[k] = 0;
    if (get_string(header.header_file, line) != 0) return lines_result::end_of_file;
    if (is_name_line(line)) return lines_result::done;
    header.record_contents[k] = static_cast<int32_t>(strtol(line, nullptr, 10));
  }
  // Destinations in line order, floats before longs, as write_header puts them out. With 2 extra
  // floats and 1 extra long, n is 3 and the lines go to float 0, float 1 and long 0.
  int32_t* types[2 * iaea_max_extra];
  int n = 0;
  for (int i = 0; i < extra_count(header.record_contents[extra_floats_entry]); ++i) {
    types[n++] = &header.extra_float_types[i];
  }
  for (int i = 0; i < extra_count(header.record_contents[extra_longs_entry]); ++i) {
    types[n++] = &header.extra_long_types[i];
  }
  for (int i = 0; i < n; ++i) {
    if (get_string(header.header_file, line) != 0 || is_name_line(line)) break;
    *types[i] = static_cast<int32_t>(strtol(line, nullptr, 10));
  }
  return lines_result::done;
}

lines_result read_record_constant(iaea_header_type& header) {
  char line[line_capacity];
  for (int k = 0; k < record_variable_count; ++k) {
    header.record_constant[k] = iaea_unset;
    // A stored variable has no line in this block, so record_contents must have been read already.
    // With contents 1 1 0 1 1 1 0 the first line goes to index 2 and the second to index 6; the
    // stored ones hold iaea_unset.
    if (header.record_contents[k] > 0) continue;
    if (get_string(header.header_file, line) != 0) return lines_result::end_of_file;
    if (is_name_line(line)) break;
    header.record_constant[k] = static_cast<float>(strtod(line, nullptr));
  }
  return lines_result::done;
}

// The numbers of a statistics line, each found by stepping over a token and
// the blanks after it: a line starting with blanks gives its first tokens, a
// line starting with a token has that token passed over. Missing numbers are 0.
void numbers_of_line(const char* line, float* values, int count) {
  int length = static_cast<int>(strlen(line));
  int position = 0;
  for (int i = 0; i < count; ++i) {
    advance(line, &position, length);
    values[i] = static_cast<float>(strtod(line + position, nullptr));
  }
}

bool is_blank(const char* line) {
  for (const char* c = line; *c != '\0'; ++c) {
    // isspace is undefined for negative values other than EOF, and a plain char can be negative,
    // hence the cast. An empty line counts as blank.
    if (!isspace(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

// The type a row names by its last token, or -1.
int type_named_by(const char* line) {
  // Works backwards: trailing blanks and the newline are skipped, then start moves to the
  // beginning of the last token. For a row ending in "  PHOTONS\n" the token has length 7 and
  // index 0 is returned. A blank line gives length 0, which matches no name.
  const char* end = line + strlen(line);
  while (end > line && isspace(static_cast<unsigned char>(end[-1]))) --end;
  const char* start = end;
  while (start > line && !isspace(static_cast<unsigned char>(start[-1]))) --start;
  size_t length = static_cast<size_t>(end - start);
  for (int j = 0; j < iaea_type_count; ++j) {
    if (strlen(particle_types[j].name) == length &&
        strncmp(start, particle_types[j].name, length) == 0)
      return j;
  }
  return -1;
}

// The index of the n-th type (0-based) whose count is not 0, or -1.
int nth_counted_type(const iaea_header_type& header, int n) {
  for (int j = 0; j < iaea_type_count; ++j) {
    // n is counted down only at types with particles, because && skips the decrement otherwise.
    // With counts 100, 0, 5, 0, 0 and n = 1, photons bring n to 0, electrons are passed over and
    // positrons return 2.
    if (header.*particle_types[j].count != 0 && n-- == 0) return j;
  }
  return -1;
}

// Rows are paired with types by the name they end with, else by position
// among the types that have particles: the writer leaves out empty types.
lines_result read_particle_statistics(iaea_header_type& header) {
  char line[line_capacity];
  int rows = 0;
  while (rows < iaea_type_count) {
    if (get_string(header.header_file, line) != 0) return lines_result::end_of_file;
    // A table with fewer than five rows has to be ended by the name line of a following block;
    // running into the end of the file instead makes read_header fail.
    if (is_name_line(line)) break;
    if (is_blank(line)) continue;
    int type = type_named_by(line);
    // The fallback depends on the particle counts, which read_header loads before the statistics.
    // rows still holds the number of rows before this one, so the first row asks for the first
    // type that has particles.
    if (type < 0) type = nth_counted_type(header, rows);
    // Counted even when no type is found, so that later rows keep their position and the loop
    // stops after five rows.
    ++rows;
    if (type < 0) continue;
    float v[row_values];
    numbers_of_line(line, v, row_values);
    header.sum_weight[type] = v[0];
    header.min_weight[type] = v[1];
    header.max_weight[type] = v[2];
    // The column is <E>, so after a read this member holds a mean energy, and print_statistics
    // prints it under that heading without dividing.
    header.sum_energy[type] = v[3];
    header.min_energy[type] = v[4];
    header.max_energy[type] = v[5];
  }
  return lines_result::done;
}

lines_result read_geometry_statistics(iaea_header_type& header) {
  header.min_x = header.min_y = header.min_z = iaea_unset;
  header.max_x = header.max_y = header.max_z = 0.0f;
  float* bounds[3][2] = {{&header.min_x, &header.max_x},
                         {&header.min_y, &header.max_y},
                         {&header.min_z, &header.max_z}};
  char line[line_capacity];
  for (int k = 0; k < 3; ++k) {
    // The test must match the one in write_statistics_blocks, which writes a line only for a
    // stored axis. With X constant and Y and Z stored, the first line belongs to Y, and X keeps
    // the starting values set above.
    if (header.record_contents[k] != 1) continue;
    if (get_string(header.header_file, line) != 0) return lines_result::end_of_file;
    if (is_name_line(line)) break;
    float v[2];
    numbers_of_line(line, v, 2);
    *bounds[k][0] = v[0];
    *bounds[k][1] = v[1];
  }
  return lines_result::done;
}

// Bytes of one record: the type byte, the energy, each stored x, y, z, u, v
// and weight, and the extra values (w is never stored). A caller's extra
// counts can make a length no record can have: it comes back as 0.
int32_t compute_record_length(const int32_t contents[contents_entries]) {
  int64_t values = 1;
  for (int k = 0; k < record_variable_count; ++k) {
    if (k != record_w_index && contents[k] == 1) ++values;
  }
  // Summed in 64 bits, since two large 32-bit counts could overflow. 600,000,000 extra floats
  // alone give more than 2,400,000,000 bytes, which is above INT32_MAX and so returns 0, a length
  // the callers refuse.
  values += static_cast<int64_t>(contents[extra_floats_entry]) + contents[extra_longs_entry];
  int64_t length = 1 + 4 * values;
  return length <= INT32_MAX ? static_cast<int32_t>(length) : 0;
}

void write_statistics_blocks(iaea_header_type& header) {
  FILE* out = header.header_file;
  header.write_blockname("STATISTICAL_INFORMATION_PARTICLES");
  fputs(statistics_columns_line, out);
  for (int j = 0; j < iaea_type_count; ++j) {
    if (header.*particle_types[j].count == 0) continue;
    float mean = 0.0f;
    // A type whose weights add up to 0 is written with a mean of 0, which avoids a division by
    // zero.
    if (header.sum_weight[j] > 0.0f) {
      // The member itself becomes the mean, so sum_energy no longer holds a sum once the header is
      // written.
      header.sum_energy[j] /= header.sum_weight[j];
      mean = header.sum_energy[j];
    }
    char name[16];
    snprintf(name, sizeof name, " %s", particle_types[j].name);
    fprintf(out, statistics_row_format, header.sum_weight[j], header.min_weight[j],
            header.max_weight[j], mean, header.min_energy[j], header.max_energy[j], name);
  }
  fputs("\n", out);
  header.write_blockname("STATISTICAL_INFORMATION_GEOMETRY");
  if (header.record_contents[0] == 1) fprintf(out, " %f  %f\n", header.min_x, header.max_x);
  if (header.record_contents[1] == 1) fprintf(out, " %f  %f\n", header.min_y, header.max_y);
  if (header.record_contents[2] == 1) fprintf(out, " %f  %f\n\n", header.min_z, header.max_z);
}

// The byte order that is not the machine's: records in it are swapped.
void write_empty_block(iaea_header_type& header, const char* name) {
  header.write_blockname(name);
  fputs("\n", header.header_file);
}

void write_count_block(iaea_header_type& header, const char* name, int64_t count) {
  header.write_blockname(name);
  fprintf(header.header_file, "%" PRId64 "\n\n", count);
}

}  // namespace

// Scans from the top and stops at the first matching name line, which it leaves in line; the next
// read then gives the first line of the body. line needs room for iaea_line_length + 1 characters.
// Blocks can therefore stand in any order, and of two with the same name the first is used.
int iaea_header_type::get_blockname(char* line, const char* name) {
  if (header_file == nullptr) {
    printf("\n ERROR: Opening header file to Get Block \n");
    return -1;
  }
  if (line == nullptr || name == nullptr) return -1;
  rewind(header_file);
  while (get_string(header_file, line) == 0) {
    if (names_block(line, name)) return 0;
  }
  return -1;
}

// Reads from where the file stands, so get_blockname has to succeed first. text needs room for
// iaea_text_capacity characters, and a body that had to be cut is not reported here, unlike in
// read_block.
int iaea_header_type::get_block(char* text) {
  bool truncated = false;
  return collect_block(header_file, text, iaea_text_capacity, &truncated) ? 0 : -1;
}

int iaea_header_type::read_block(char* text, const char* name) {
  return find_block(*this, text, iaea_text_capacity, name) == block_state::found ? 0 : -1;
}

// Success is not 0 here: the result is the number of characters fprintf wrote, 8 for TITLE with
// its $, colon and newline.
int iaea_header_type::write_blockname(const char* name) {
  if (header_file == nullptr) return -1;
  return fprintf(header_file, "%c%s%c\n", '$', name, ':');
}

// The leading :: selects the free function; without it the member would call itself.
int iaea_header_type::check_byte_order() { return ::check_byte_order(); }

// The order of the reads matters although the order of the blocks in the file does not. file_type
// decides which blocks are required, record_contents decides which lines the constants and the
// geometry have, and the particle counts help to pair unnamed statistics rows. A failure returns
// at once and leaves the members read so far changed.
int iaea_header_type::read_header() {
  if (header_file == nullptr) {
    printf("\n ERROR: Unable to open header file \n");
    return -1;
  }
  if (!read_mandatory_int32(*this, "FILE_TYPE", &file_type) ||
      !read_mandatory_integer(*this, "CHECKSUM", &checksum) ||
      !read_mandatory_int32(*this, "RECORD_LENGTH", &record_length) ||
      !read_mandatory_int32(*this, "BYTE_ORDER", &byte_order)) {
    return -1;
  }
  if (!find_mandatory_name(*this, "RECORD_CONTENTS")) return -1;
  if (read_record_contents(*this) != lines_result::done) return -1;
  if (!find_mandatory_name(*this, "RECORD_CONSTANT")) return -1;
  if (read_record_constant(*this) != lines_result::done) return -1;
  if (!read_mandatory_text(*this, coordinate_system_description, "COORDINATE_SYSTEM_DESCRIPTION")) {
    return -1;
  }
  if (file_type == 1 && !read_mandatory_text(*this, input_file_for_event_generator,
                                             "INPUT_FILE_FOR_EVENT_GENERATOR")) {
    return -1;
  }
  if (file_type == 0) {
    if (!read_mandatory_integer(*this, "ORIG_HISTORIES", &orig_histories) ||
        !read_mandatory_integer(*this, "PARTICLES", &particles)) {
      return -1;
    }
    for (const type_entry& type : particle_types) {
      // Cleared first, with the result of the read ignored, because write_header leaves out the
      // block of a type without particles: an absent block means 0.
      this->*type.count = 0;
      read_integer(*this, type.name, &(this->*type.count));
    }
  }
  if (!read_mandatory_int32(*this, "IAEA_INDEX", &iaea_index) ||
      !read_mandatory_text(*this, title, "TITLE") ||
      !read_mandatory_text(*this, machine_type, "MACHINE_TYPE") ||
      !read_mandatory_text(*this, monte_carlo_code_version, "MONTE_CARLO_CODE_VERSION") ||
      !read_mandatory_float(*this, "GLOBAL_PHOTON_ENERGY_CUTOFF", &global_photon_energy_cutoff) ||
      !read_mandatory_float(*this, "GLOBAL_PARTICLE_ENERGY_CUTOFF",
                            &global_particle_energy_cutoff) ||
      !read_mandatory_text(*this, transport_parameters, "TRANSPORT_PARAMETERS")) {
    return -1;
  }
  for (const optional_text& block : optional_texts) {
    // A missing or empty optional block is reported but does not fail the read.
    if (find_block(*this, this->*block.member, iaea_text_capacity, block.name) !=
        block_state::found) {
      printf("%s\n", block.missing);
    }
  }
  char line[line_capacity];
  // The block may be absent, but one that is present and breaks off at the end of the file fails
  // the whole read.
  if (get_blockname(line, "STATISTICAL_INFORMATION_PARTICLES") == 0 &&
      read_particle_statistics(*this) != lines_result::done) {
    return -1;
  }
  if (get_blockname(line, "STATISTICAL_INFORMATION_GEOMETRY") == 0 &&
      read_geometry_statistics(*this) != lines_result::done) {
    return -1;
  }
  printf(" HEADER RETURN OK \n");
  fflush(stdout);
  return 0;
}

// Takes record_contents, record_constant and record_length as they stand, so set_record_contents
// has to run first when the layout comes from a record. Writing starts at the current position of
// the file; nothing is rewound here.
int iaea_header_type::write_header() {
  if (header_file == nullptr) {
    printf("\n ERROR: Opening header file to write \n");
    return -1;
  }
  FILE* out = header_file;
  write_blockname("IAEA_INDEX");
  fprintf(out, "%i   // Test header\n\n", iaea_index);
  write_blockname("TITLE");
  fprintf(out, "%s \n\n", title);
  write_blockname("FILE_TYPE");
  fputs("0\n\n", out);
  // The bytes that the records take up: 1000 records of 37 bytes give 37000. The member is updated
  // as well, so print_header then shows the same figure.
  checksum = static_cast<int64_t>(record_length) * particles;
  write_blockname("CHECKSUM");
  fprintf(out, "%" PRId64 " \n\n", checksum);

  write_blockname("RECORD_CONTENTS");
  for (int k = 0; k < record_variable_count; ++k)
    fprintf(out, variable_lines[k].stored_line, record_contents[k]);
  fprintf(out, extra_floats_line, record_contents[extra_floats_entry]);
  fprintf(out, extra_longs_line, record_contents[extra_longs_entry]);
  for (int i = 0; i < extra_count(record_contents[extra_floats_entry]); ++i) {
    fprintf(out, extra_float_type_line, extra_float_types[i], i + 1);
  }
  for (int i = 0; i < extra_count(record_contents[extra_longs_entry]); ++i) {
    fprintf(out, extra_long_type_line, extra_long_types[i], i + 1);
  }
  fputs("\n", out);
  write_blockname("RECORD_CONSTANT");
  for (int k = 0; k < record_variable_count; ++k) {
    // The reader assigns constant lines to the variables that are not stored by their sequence,
    // not by the text after the slashes, so the order of this loop must stay that of
    // read_record_constant.
    if (record_contents[k] == 0) fprintf(out, variable_lines[k].constant_line, record_constant[k]);
  }
  fputs("\n", out);
  write_blockname("RECORD_LENGTH");
  fprintf(out, "%i\n\n", record_length);
  // The machine's order, announced as always; records described in the other
  // order (read from such a file, or set from a swapping record) keep it.
  int order = check_byte_order();
  // Any other value in byte_order is passed over in favour of the machine's order. The member
  // itself is not changed.
  if (byte_order == marovex_io::other_byte_order()) order = byte_order;
  write_blockname("BYTE_ORDER");
  fprintf(out, "%i\n\n", order);

  write_count_block(*this, "ORIG_HISTORIES", orig_histories);
  write_count_block(*this, "PARTICLES", particles);
  for (const type_entry& type : particle_types) {
    if (this->*type.count != 0) write_count_block(*this, type.name, this->*type.count);
  }
  write_empty_block(*this, "TRANSPORT_PARAMETERS");
  write_empty_block(*this, "MACHINE_TYPE");
  write_empty_block(*this, "MONTE_CARLO_CODE_VERSION");
  write_blockname("GLOBAL_PHOTON_ENERGY_CUTOFF");
  fputs("0.001\n", out);
  write_blockname("GLOBAL_PARTICLE_ENERGY_CUTOFF");
  fputs("0.100\n", out);
  write_empty_block(*this, "COORDINATE_SYSTEM_DESCRIPTION");
  fputs("//  OPTIONAL INFORMATION\n\n", out);
  for (const char* name : written_optional_blocks) write_empty_block(*this, name);
  write_blockname("ADDITIONAL_NOTES");
  fprintf(out, "%s\n", "This is IAEA header as defined in the technical ");
  fprintf(out, "%s\n", "report IAEA(NDS)-0484, Vienna, 2006");
  fputs("\n", out);
  write_statistics_blocks(*this);
  return 0;
}

// Carries the layout from the header to the record, the reverse of set_record_contents. It has to
// come before read_particle, which takes its flags, counts and byte order from the record.
// record_length is computed anew and replaces the value read from the file.
int iaea_header_type::get_record_contents(iaea_record_type* record) {
  if (record == nullptr) return -1;
  // A negative extra count is read as none, as the header reader reads it;
  // the record length then counts no extra values for it either.
  int32_t described[contents_entries];
  std::copy(record_contents, record_contents + contents_entries, described);
  for (int k : {extra_floats_entry, extra_longs_entry}) described[k] = std::max(described[k], 0);
  const int32_t floats = described[extra_floats_entry];
  const int32_t longs = described[extra_longs_entry];
  // Reading with a smaller count would make each later record start at the wrong byte, so an
  // excess is refused here instead of being cut down.
  if (floats > iaea_max_extra || longs > iaea_max_extra) {
    printf(
        "\nWRONG DEFINED HEADER BLOCK RECORD_CONTENTS: %d extra floats and %d extra longs"
        " (0 to %d of each)\n",
        floats, longs, iaea_max_extra);
    return -1;
  }
  record_variable variables[record_variable_count];
  record_variables(*record, variables);
  for (int k = 0; k < record_variable_count; ++k) {
    // read_particle loads no bytes for a variable whose flag is 0, so its constant is put into the
    // record here, ahead of the particles.
    if (record_contents[k] == 1) {
      *variables[k].flag = 1;
    } else {
      *variables[k].flag = 0;
      *variables[k].value = record_constant[k];
    }
  }
  record->n_extra_float = floats;
  record->n_extra_long = longs;
  record->swap_bytes = byte_order == marovex_io::other_byte_order() ? 1 : 0;
  record_length = compute_record_length(described);
  if (record_length <= 0) {
    printf("\nWRONG DEFINED HEADER BLOCK RECORD_CONTENTS\n");
    return -1;
  }
  return 0;
}

// Describes the layout of the record in the header. A positive flag is stored as 1, the value that
// the length and geometry code tests for. Call it before write_header, which derives the checksum
// from record_length.
int iaea_header_type::set_record_contents(iaea_record_type* record) {
  if (record == nullptr) return -1;
  record_variable variables[record_variable_count];
  record_variables(*record, variables);
  for (int k = 0; k < contents_entries; ++k) record_contents[k] = 0;
  for (int k = 0; k < record_variable_count; ++k) {
    record_constant[k] = iaea_unset;
    if (*variables[k].flag > 0) {
      record_contents[k] = 1;
    } else {
      record_constant[k] = *variables[k].value;
    }
  }
  // A negative count is not copied and stays 0 from the loop above.
  if (record->n_extra_float > 0) record_contents[extra_floats_entry] = record->n_extra_float;
  if (record->n_extra_long > 0) record_contents[extra_longs_entry] = record->n_extra_long;
  byte_order =
      record->swap_bytes ? marovex_io::other_byte_order() : marovex_io::machine_byte_order();
  record_length = compute_record_length(record_contents);
  if (record_length <= 0) {
    printf("\nRECORD LENGTH IS ZERO, CHECK HEADER BLOCK RECORD_CONTENTS\n");
    return -1;
  }
  return 0;
}

// Call it before the first update_counters of a new set of particles. The layout members are left
// alone, so it can run before or after set_record_contents.
void iaea_header_type::initialize_counters() {
  orig_histories = 0;
  particles = 0;
  for (const type_entry& type : particle_types) this->*type.count = 0;
  for (int j = 0; j < iaea_type_count; ++j) {
    sum_weight[j] = max_energy[j] = sum_energy[j] = max_weight[j] = 0.0f;
    min_energy[j] = min_weight[j] = iaea_unset;
  }
  min_x = min_y = min_z = iaea_unset;
  max_x = max_y = max_z = 0.0f;
}

void iaea_header_type::update_counters(iaea_record_type* record) {
  if (record == nullptr) return;
  marovex_iaea_counters::count_record(*this, record->particle, record->energy, record->weight,
                                      record->x, record->y, record->z);
}

int iaea_header_type::print_statistics() {
  printf("\n%s\n", stars_line);
  printf("           IAEA PHSP STATISTICS          \n");
  printf("%s\n", stars_line);
  printf("\n Original number of histories: %" PRId64 "\n", orig_histories);
  printf(" Total number of particles: %" PRId64 "\n\n", particles);
  for (int j = 0; j < iaea_type_count; ++j) {
    int64_t count = this->*particle_types[j].count;
    if (count == 0) continue;
    if (j == iaea_type_count - 1) {
      printf(" %s: %" PRId64 " \t\t: Sum of Weights %15.4f", particle_types[j].name, count,
             sum_weight[j]);
    } else {
      printf(" %s: %" PRId64 "\n", particle_types[j].name, count);
    }
    printf("  <E> = %7.2f,", sum_energy[j]);
    printf(" Min.KE = %8.5f, Max.KE = %7.2f\n", min_energy[j], max_energy[j]);
    printf("  Total Weight = %15.1f,", sum_weight[j]);
    printf(" Min.Weight = %7.5f, Max.Weight = %7.5f\n", min_weight[j], max_weight[j]);
    printf("\n");
  }
  printf(" GEOMETRY STATISTICS\n");
  const char* const letters[3] = {"X", "Y", "Z"};
  const float bounds[3][2] = {{min_x, max_x}, {min_y, max_y}, {min_z, max_z}};
  for (int k = 0; k < 3; ++k) {
    if (record_contents[k] == 1) {
      printf("  %7.3f < %s coordinate < %7.3f\n", bounds[k][0], letters[k], bounds[k][1]);
    } else {
      printf("  %s (constant) = %7.3f", letters[k], record_constant[k]);
    }
  }
  // The result is the character count of this last printf, not a status.
  return printf("\n%s\n\n", stars_line);
}

int iaea_header_type::print_header() {
  printf("IAEA_INDEX: %i\n", iaea_index);
  printf("TITLE: %s \n", title);
  if (file_type == 0) printf("FILE TYPE: PHASESPACE \n");
  if (file_type == 1) printf("FILE TYPE: GENERATOR \n");
  printf("CHECKSUM: %" PRId64 "\n", checksum);
  printf("RECORD LENGTH: %i\n", record_length);
  printf("BYTE_ORDER: %i\n", byte_order);

  printf("\nRECORD_CONTENTS:\n");
  for (int k = 0; k < record_variable_count; ++k) {
    // Variables are numbered from 1 in record order: 1 is X and 7 is the weight.
    if (record_contents[k] == 0) printf(" // Variable %1i is constant\n", k + 1);
  }
  if (record_contents[extra_floats_entry] > 0) {
    printf(" // %1i extra FLOAT variable(s) defined\n", record_contents[extra_floats_entry]);
  }
  if (record_contents[extra_longs_entry] > 0) {
    printf(" // %1i extra LONG variable(s) defined\n", record_contents[extra_longs_entry]);
  }
  printf("\nRECORD_CONSTANT:\n");
  for (int k = 0; k < record_variable_count; ++k) {
    if (record_contents[k] <= 0) {
      printf(" %8.4f // Constant variable # %1i\n", record_constant[k], k + 1);
    }
  }
  printf("\nCOORDINATE_SYSTEM_DESCRIPTION: \n%s\n", coordinate_system_description);
  // The same split by file type as in read_header: the generator input is shown for type 1 and the
  // counts for type 0, the types for which they are read.
  if (file_type == 1) {
    printf("INPUT FILE for event generator: %s \n", input_file_for_event_generator);
  }
  if (file_type == 0) {
    printf("ORIG_HISTORIES: %" PRId64 " \n", orig_histories);
    printf("PARTICLES: %" PRId64 " \n", particles);
    for (const type_entry& type : particle_types) {
      if (this->*type.count != 0) printf("%s: %" PRId64 " \n", type.name, this->*type.count);
    }
  }
  printf("MACHINE_TYPE: %s\n", machine_type);
  printf("MONTE_CARLO_CODE_VERSION: %s \n", monte_carlo_code_version);
  printf("GLOBAL_PHOTON_ENERGY_CUTOFF: %8.5f \n", global_photon_energy_cutoff);
  printf("GLOBAL_PARTICLE_ENERGY_CUTOFF: %8.5f \n", global_particle_energy_cutoff);
  printf("\nTRANSPORT_PARAMETERS:\n%s\n", transport_parameters);
  printf("BEAM_NAME: %s\n", beam_name);
  printf("FIELD_SIZE: %s\n", field_size);
  printf("NOMINAL_SSD: %s\n", nominal_ssd);
  printf("VARIANCE_REDUCTION_TECHNIQUES:\n%s\n", variance_reduction_techniques);
  printf("INITIAL_SOURCE_DESCRIPTION: \n%s\n", initial_source_description);
  printf("MC_INPUT_FILENAME: %s\n", mc_input_filename);
  printf("PUBLISHED_REFERENCE: \n%s\n", published_reference);
  printf("AUTHORS: \n%s\n", authors);
  printf("INSTITUTION: \n%s\n", institution);
  printf("LINK_VALIDATION: \n%s\n", link_validation);
  printf("ADDITIONAL_NOTES: \n%s\n", additional_notes);
  print_statistics();
  return 0;
}
