// SPDX-License-Identifier: MIT
#ifndef MAROVEX_EGS_OUTPUT_H
#define MAROVEX_EGS_OUTPUT_H

// Internal (not installed): an EGS file being written. Its records go in
// blocks to a temporary file beside the target, what its header says is
// gathered from each block as it is written (counts, EKMAX, EKMINE), and the
// header record is written last, before the file replaces the target.

#include <memory>
#include <string>

#include "common/block_io.h"
#include "common/file_replace.h"
#include "marovex/egsclass.h"

namespace marovex_egs {

// What the header record of an EGS file says of its records.
struct egs_header_values {
  long long records = 0;  // NPPHSP
  long long photons = 0;  // NPHOT
  // EKMAX: the largest kinetic energy of any particle; EKMINE: the smallest
  // kinetic energy of an electron or positron (0 when there is none).
  float max_kinetic = 0;
  float min_charged_kinetic = 0;
  bool any_charged = false;
  float incident = 0;  // NINC
  bool mode2 = false;
};

// Gathers the header values of `count` records (machine order).
void gather(egs_header_values& values, const unsigned char* records, size_t count);

// The header record: 28 bytes for MODE0, 32 for MODE2.
int encode_header(const egs_header_values& values, unsigned char* bytes);

class egs_output {
 public:
  egs_header_values header;

  // Opens a temporary file beside `file_name`. Returns 0, or -1 with a
  // message on standard error.
  int open(const std::string& file_name, bool mode2);
  size_t record_length() const;
  bool is_open() const { return writer_ != nullptr; }
  // Where the records go, in order.
  marovex_io::block_writer& records() { return *writer_; }
  // Writes what is left of the records and the header record (NINC as
  // `header.incident` holds it), then replaces the target. Returns 0, or -1
  // with a message naming the file (the target then stays as it was).
  int finish();
  void abandon();
  ~egs_output() { abandon(); }

 private:
  static void inspect(const unsigned char* bytes, size_t size, void* context);
  replacing_file file_;
  std::unique_ptr<marovex_io::block_writer> writer_;
};

}  // namespace marovex_egs

#endif
