// SPDX-License-Identifier: MIT
#ifndef MAROVEX_FILE2MEMORY_H
#define MAROVEX_FILE2MEMORY_H

#include <cstdio>
#include <string>
#include <vector>

#include "marovex/export.h"

// A text file held in memory as a 0-based list of lines, each without its
// newline. Misses are answered with a short message on standard output and a
// fixed result (-1 for an index, the text "1" for a line), never an exception.
class MAROVEX_API FILE2MEMORY {
 public:
  int last_index;                // number of lines minus one; -1 when empty
  std::vector<int> line_number;  // 1-based position of each line when it was added
  std::vector<int> line_length;  // byte length of each line when it was added
  std::vector<std::string> line;

  // An empty object.
  FILE2MEMORY();
  // The lines of the named file; an empty object when it cannot be read.
  FILE2MEMORY(std::string file_name);
  FILE2MEMORY(const char* file_name);
  ~FILE2MEMORY();

  // Replaces the whole content with the lines of the named file (nothing
  // when it cannot be opened, without a message).
  void load_file(std::string file_name);
  // Replaces the whole content with the lines read from an open stream, up to
  // its end. The stream stays open. A null stream gives an empty object.
  void load_stream(FILE* stream);

  // Copy of line `index`; "1" and "Index more big than possible" when there
  // is no such line (negative indexes included).
  std::string get_line(int index);

  // Index of the line `offset` lines after the `occurrence`-th line (counted
  // from 1) containing `text`, searching from line 0, or from line `start`
  // (a negative start searches from line 0). -1 with "No Results" when there
  // are too few matches, -1 with "line out of file" when the target lies past
  // the end. A negative target is returned as it is.
  int find_line(std::string text, int offset, int occurrence);
  int find_line(std::string text, int offset, int occurrence, int start);
  // Text of the line the three-argument find_line names; "1" on failure, also
  // for a negative target ("line out of file"). find_texto is silent when
  // nothing matches.
  std::string find_text(std::string text, int offset, int occurrence);
  std::string find_texto(std::string text, int offset, int occurrence);

  // Run field `field` of line `index`, cut by get_string(); empty when there
  // is no line `index`.
  std::string get_stringFromLine(int index, std::string separator, int field);

  // Appends a new last line.
  void push_back(std::string text);
  // Removes line `index`; any other index is ignored.
  void clear(int index);
  // Removes empty lines from the front, keeping at least one line.
  void clear_empty_at_the_biginning();
  // Writes every line followed by a newline to the named file, replacing it
  // only once everything is written. Returns 0, or -1 (message on standard
  // error, the file untouched) when it cannot be written.
  int save_as(std::string file_name);
  // Writes the lines to standard output, but only when there are two or more.
  void print();
};

#endif
