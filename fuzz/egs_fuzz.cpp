// SPDX-License-Identifier: MIT
// An EGS source on arbitrary bytes: open, print the header, a full pass with
// the tool's default cuts (no viewers), then a rewrite.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "marovex/egsclass.h"
#include "marovex/iaeaHeader.h"
#include "marovex/iaeaRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::silence_stdout();
  // The pass writes its colour file into the working directory.
  if (chdir(fuzzing::scratch_dir().c_str()) != 0) return 0;
  std::string path = fuzzing::scratch_file("input.egsphsp1", data, size);
  int plot_mode = size > 0 ? data[size - 1] % 5 : 0;  // 4 is an unknown mode

  phspheader source(path);
  source.start_viewers = false;
  source.print_phspheader();
  if (source.set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100) != 0) return 0;
  source.load_particles(plot_mode, 0);
  source.write_EGSphsp(fuzzing::scratch_dir() + "/output.egsphsp1");
  return 0;
}

void write_seeds(const std::string& directory) {
  // Our own writers make the seed: IAEA records with every kind and a history
  // mark, rewritten as an EGS file by the library.
  std::string base = fuzzing::scratch_dir() + "/egs-seed";
  iaea_record_type record{};
  record.phsp_file = fopen((base + ".IAEAphsp").c_str(), "wb");
  record.initialize();
  record.n_extra_float = 0;
  record.n_extra_long = 0;
  record.iz = 0;
  auto header = std::make_unique<iaea_header_type>();
  header->initialize_counters();
  header->set_record_contents(&record);
  const float xs[] = {0.5f, -9.5f, 9.99f, 12.0f, -10.0f};
  for (int i = 0; i < 5; ++i) {
    record.particle = static_cast<int16_t>(1 + i % 3);
    record.energy = 0.5f + i;
    record.new_history = i % 2;
    record.x = xs[i];
    record.y = -xs[i];
    record.u = 0.6f;
    record.v = i == 2 ? 0.9f : 0.0f;
    record.w = 0.8f;
    record.weight = i == 4 ? 1.5f : 1.0f;
    record.write_particle();
    header->update_counters(&record);
  }
  fclose(record.phsp_file);
  header->orig_histories = 5;
  header->header_file = fopen((base + ".IAEAheader").c_str(), "w");
  header->write_header();
  fclose(header->header_file);

  phspheader source(base + ".IAEAheader");
  source.start_viewers = false;
  if (source.set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 2, 0, 100) != 0) return;
  std::string egs = base + ".egsphsp1";
  if (source.write_EGSphsp(egs) != 0) return;
  std::string bytes = fuzzing::read_whole(egs);
  fuzzing::write_seed(directory, "rewritten", bytes);
  fuzzing::write_seed(directory, "header-only", bytes.substr(0, 28));
  fuzzing::write_seed(directory, "truncated", bytes.substr(0, bytes.size() - 3));

  // Enough records for the pass's groups of eight (and a tail), with the
  // header's record count (NPPHSP, after the mode text) to match.
  const size_t mode0_record_bytes = 28;  // the header record and each particle
  const size_t npphsp_at = 5;
  std::string many = bytes.substr(0, mode0_record_bytes);
  const std::string records = bytes.substr(mode0_record_bytes);
  int32_t count = 0;
  for (int copies = 0; copies < 13; ++copies) {
    many += records;
    count += static_cast<int32_t>(records.size() / mode0_record_bytes);
  }
  memcpy(&many[npphsp_at], &count, sizeof count);
  fuzzing::write_seed(directory, "many-records", many);
}
