// SPDX-License-Identifier: MIT
#ifndef MAROVEX_TESTS_PHSP_FIXTURES_H
#define MAROVEX_TESTS_PHSP_FIXTURES_H

// Phase-space fixtures written byte by byte, independently of the library's
// own record code: EGS files (header record and 28-byte records), IAEA record
// files and IAEA header texts in the keyword order the writers use.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "marovex/egsclass.h"
#include "test_support.h"

namespace phspfix {

constexpr uint32_t npass_bit = 1u << 31;
constexpr uint32_t electron_bit = 1u << 30;
constexpr uint32_t positron_bit = 1u << 29;

struct egs_record {
  uint32_t latch = 0;
  float energy = 1.0f;
  float x = 0, y = 0, u = 0, v = 0;
  float weight = 1.0f;
  float zlast = 0;  // written only in 32-byte (MODE2) records
};

struct egs_header {
  char mode_digit = '0';
  int32_t total = 0;
  int32_t photons = 0;
  float max_energy = 0;
  float min_energy = 0;
  float incident = 0;
  // 32 writes the mode text "MODE2" (whatever `mode_digit` says) with a header
  // padded to 32 bytes and records that end in ZLAST.
  int record_length = 28;
  bool big_endian = false;  // every number of the file in the other byte order
};

testsupport::Bytes& append(testsupport::Bytes& bytes, const egs_header& header);
testsupport::Bytes& append(testsupport::Bytes& bytes, const egs_record& record);
testsupport::Bytes& append(testsupport::Bytes& bytes, const egs_record& record,
                           const egs_header& layout);
// An EGS file whose header counts the records (unless `header.total` is set).
void write_egs(const std::string& path, const std::vector<egs_record>& records,
               egs_header header = egs_header());

struct iaea_record {
  int8_t type = 1;
  float energy = 1.0f;
  float x = 0, y = 0, z = 0, u = 0, v = 0, weight = 1.0f;
  std::vector<float> extra_floats;
  std::vector<int32_t> extra_longs;
};

// Which values the records store (1) and how many extras they carry.
struct iaea_contents {
  int x = 1, y = 1, z = 1, u = 1, v = 1, w = 1, weight = 1;
  int extra_floats = 0, extra_longs = 0;
  bool big_endian = false;  // the records' numbers in the other byte order
  int record_length() const;
};

testsupport::Bytes& append(testsupport::Bytes& bytes, const iaea_record& record,
                           const iaea_contents& contents);
void write_iaea_data(const std::string& path, const std::vector<iaea_record>& records,
                     const iaea_contents& contents);

struct iaea_header_values {
  int iaea_index = 1000;
  std::string title = "Test beam";
  std::string file_type = "0";
  long long checksum = 0;
  iaea_contents contents;
  float record_constant = 100.0f;
  int byte_order = 1234;
  long long orig_histories = 5000;
  long long particles = 0, photons = 0, electrons = 0, positrons = 0;
  float photon_cutoff = 0.01f, particle_cutoff = 0.7f;
  // Statistics rows as written: Emin and Emax are fields 5 and 6.
  std::vector<std::string> rows;
};

// A header text in the keyword order of the IAEA header writers.
std::string iaea_header_text(const iaea_header_values& values);
// The header text with the types of one extra float (ZLAST) and one extra
// long (LATCH) named after the stored flags.
std::string with_zlast_and_latch_types(std::string header_text);

// Folds a value of `size` (at most 8) bytes into `hash` (FNV-1a by
// values); with `any_nan`, every NaN float folds as one, whatever its sign
// and payload.
void fold_value(uint64_t& hash, const void* value, size_t size, bool any_nan);

// The documented transform: reflections, the rotation about z in single
// precision, then the translation.
void move(phspparticle& p, const phsp_transform& t);

// Constructs the source with its opening output captured (into *output when given).
std::unique_ptr<phspheader> open_source(const std::string& name,
                                        testsupport::Captured* output = nullptr);

}  // namespace phspfix

#endif
