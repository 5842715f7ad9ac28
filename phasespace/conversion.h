// SPDX-License-Identifier: MIT
#ifndef MAROVEX_CONVERSION_H
#define MAROVEX_CONVERSION_H

// Internal (not installed): a conversion between its start and its end, so
// that a plotting pass can hand it the records it reads (pass_conversion in
// marovex/convert.h) and the source is read once. The records it is not
// handed it reads itself when it ends.

#include <cstddef>
#include <memory>
#include <string>

class phspheader;

namespace marovex_convert {

struct egs_to_iaea;  // convert.cpp's
struct iaea_to_egs;

struct pending_conversion {
  phspheader* source = nullptr;  // null: not started, or finished
  std::string output;            // as the messages name it
  std::unique_ptr<egs_to_iaea> egs;
  std::unique_ptr<iaea_to_egs> iaea;
  // Whether records handed over are taken: the records converted are the
  // first ones, in order, and a conversion that has to hold back too many
  // of its lines (those the reader prints, which follow the pass's output)
  // takes no more, so that it holds a bounded few.
  bool feeding = false;
  bool passed = false;  // a pass handed over its records and ended well
  pending_conversion();
  ~pending_conversion();  // unfinished outputs are removed
};

// Start a conversion of `source` (its checks, its outputs opened); `beside`
// for one a pass is to feed. 0, or -1 with a message (nothing is then open).
int start_egs_to_iaea(pending_conversion& c, phspheader& source, const std::string& output_base,
                      float z, bool beside);
int start_iaea_to_egs(pending_conversion& c, phspheader& source, const std::string& output_name,
                      bool beside);

// Converts the `count` records at `records` (machine order) that follow
// those converted, when the conversion still takes what it is handed.
void convert_records(pending_conversion& c, const unsigned char* records, size_t count);

// Prints the lines held back, converts the records not handed over (read
// from the source's data file), and writes and puts the outputs in place.
// 0, or -1 with a message (the earlier outputs then stay).
int finish_conversion(pending_conversion& c);

// Removes the outputs unwritten.
void abandon_conversion(pending_conversion& c);

}  // namespace marovex_convert

#endif
