// SPDX-License-Identifier: MIT
// The IAEA header object and record reader: read_header, get_record_contents,
// write_header and read_particle over the record bytes, with the counters and
// printers on whatever was read.
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "marovex/iaeaHeader.h"
#include "marovex/iaeaRecord.h"

namespace {

// Enough records to reach every reader state; the record file is at most the
// fuzzer's input size anyway.
constexpr int max_records = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::silence_stdout();
  std::string header_text, record_bytes;
  fuzzing::split_header_and_records(data, size, header_text, record_bytes);
  std::string header_path = fuzzing::scratch_file("routines.IAEAheader", header_text);
  std::string records_path = fuzzing::scratch_file("routines.IAEAphsp", record_bytes);

  auto header = std::make_unique<iaea_header_type>();
  iaea_record_type record{};
  header->header_file = fopen(header_path.c_str(), "r");
  int read_result = header->read_header();
  fclose(header->header_file);
  if (read_result != 0 || header->get_record_contents(&record) != 0) return 0;

  header->initialize_counters();
  record.phsp_file = fopen(records_path.c_str(), "rb");
  for (int i = 0; i < max_records && record.read_particle() > 0; ++i)
    header->update_counters(&record);
  fclose(record.phsp_file);

  header->header_file = fopen((fuzzing::scratch_dir() + "/routines.out").c_str(), "w");
  header->write_header();
  fclose(header->header_file);
  header->print_header();
  return 0;
}

void write_seeds(const std::string& directory) {
  // A small phase space written by our own writers: header text, marker, records.
  auto header = std::make_unique<iaea_header_type>();
  iaea_record_type record{};
  std::string records_path = fuzzing::scratch_dir() + "/seed.IAEAphsp";
  record.phsp_file = fopen(records_path.c_str(), "wb");
  record.initialize();
  record.n_extra_float = 1;
  record.n_extra_long = 1;
  header->initialize_counters();
  header->set_record_contents(&record);
  for (int i = 0; i < 4; ++i) {
    record.particle = static_cast<int16_t>(1 + i % 3);
    record.energy = 1.5f + i;
    record.new_history = i == 0;
    record.x = 0.5f * i;
    record.y = -0.5f * i;
    record.z = 100;
    record.u = 0.1f;
    record.v = 0.2f;
    record.w = i % 2 ? -0.97f : 0.97f;
    record.weight = 1;
    record.extra_float[0] = 3;
    record.extra_long[0] = i;
    record.write_particle();
    header->update_counters(&record);
  }
  fclose(record.phsp_file);
  header->orig_histories = 10;
  std::string header_path = fuzzing::scratch_dir() + "/seed.IAEAheader";
  header->header_file = fopen(header_path.c_str(), "w");
  header->write_header();
  fclose(header->header_file);
  std::string text = fuzzing::read_whole(header_path);
  fuzzing::write_seed(directory, "written",
                      text + std::string("\0REC", 4) + fuzzing::read_whole(records_path));
  fuzzing::write_seed(directory, "header-only", text);
}
