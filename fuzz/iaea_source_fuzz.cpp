// SPDX-License-Identifier: MIT
// An IAEA source on arbitrary bytes (a header text and a record file): open, a
// pass with the tool's default cuts (no viewers), a merge of its records with
// statistics, and the IAEA header export.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "marovex/egsclass.h"
#include "marovex/iaeaHeader.h"
#include "marovex/iaeaRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::silence_stdout();
  // Files opened by relative name during the run now land in the scratch directory and go away
  // with it.
  if (chdir(fuzzing::scratch_dir().c_str()) != 0) return 0;
  std::string header_text, record_bytes;
  fuzzing::split_header_and_records(data, size, header_text, record_bytes);
  std::string base = fuzzing::scratch_dir() + "/source";
  fuzzing::scratch_file("source.IAEAheader", header_text);
  fuzzing::scratch_file("source.IAEAphsp", record_bytes);

  // Only the header path is passed, so both files are written before this point.
  phspheader source(base + ".IAEAheader");
  source.start_viewers = false;
  source.print_phspheader();
  if (source.set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100) == 0) source.load_particles(0, 0);

  // The pass above may have read records, so the source is rewound before the merge goes through
  // them.
  source.rewind_source();
  headerstats stats;
  // The same stats object links the next steps: initialised here, handed to get_and_append, then
  // used for the exported header.
  stats.initialise();
  FILE* merged = fopen((fuzzing::scratch_dir() + "/merged.IAEAphsp").c_str(), "wb");
  source.get_and_append(merged, &stats);
  if (merged != nullptr) fclose(merged);
  source.write_IAEAheader(fuzzing::scratch_dir() + "/merged.IAEAheader", &stats);
  return 0;
}

// Builds one small source on disk and joins its two files into seeds. Each particle is both
// written and counted, and the header is written after the loop so that it can carry the final
// counters.
void write_seeds(const std::string& directory) {
  std::string base = fuzzing::scratch_dir() + "/iaea-seed";
  iaea_record_type record{};
  record.phsp_file = fopen((base + ".IAEAphsp").c_str(), "wb");
  record.initialize();
  auto header = std::make_unique<iaea_header_type>();
  header->initialize_counters();
  header->set_record_contents(&record);
  for (int i = 0; i < 4; ++i) {
    // Gives the codes 1, 2, 3, 1 over the four records.
    record.particle = static_cast<int16_t>(1 + i % 3);
    record.energy = 1.0f + i;
    record.new_history = i == 0;
    record.x = i - 1.5f;
    record.y = 1.5f - i;
    record.z = 100;
    record.u = 0.0f;
    record.v = 0.6f;
    // With u = 0 and v = 0.6 this keeps a unit direction (0.36 + 0.64 = 1); the last record points
    // backwards in z.
    record.w = i == 3 ? -0.8f : 0.8f;
    record.weight = 0.5f;
    record.extra_float[0] = 2;
    record.extra_long[0] = 7;
    record.write_particle();
    header->update_counters(&record);
  }
  fclose(record.phsp_file);
  header->orig_histories = 4;
  header->header_file = fopen((base + ".IAEAheader").c_str(), "w");
  header->write_header();
  fclose(header->header_file);
  std::string text = fuzzing::read_whole(base + ".IAEAheader");
  std::string records = fuzzing::read_whole(base + ".IAEAphsp");
  // Must equal the marker in split_header_and_records, or the seed would be taken as header text
  // alone.
  const std::string marker("\0REC", 4);
  fuzzing::write_seed(directory, "written", text + marker + records);
  // Half the record bytes under a header that counted all four particles, so the data end early.
  fuzzing::write_seed(directory, "short-data",
                      text + marker + records.substr(0, records.size() / 2));
}
