// SPDX-License-Identifier: MIT
#include "reliability_fixtures.h"

#include "phsp_fixtures.h"
#include "test_support.h"

namespace relfix {

using namespace testsupport;

// Writes small phase-space sources whose positions follow from the record index, and compares the
// working directory before and after a run. snapshot keeps the bytes of each entry by name, and
// changed_since reads those names again; a file that is new since then is not reported there.
const char* const previous_contents = "earlier contents, kept unless replaced whole\n";

void write_egs_source(const std::string& name, int count) {
  std::vector<phspfix::egs_record> records(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Positions walk a 19 by 19 grid with steps of 1 from -9.5 to 8.5, x fastest: record 20 gets x
    // = y = -8.5, and record 361 is back at the first point.
    records[static_cast<size_t>(i)].x = -9.5f + static_cast<float>(i % 19);
    records[static_cast<size_t>(i)].y = -9.5f + static_cast<float>((i / 19) % 19);
  }
  phspfix::egs_header header;
  header.incident = 1000.0f;
  phspfix::write_egs(name, records, header);
}

void write_iaea_source(const std::string& base, int count, int seed) {
  phspfix::iaea_header_values values;
  values.particles = values.photons = count;
  // Widened before multiplying, so that a large count does not overflow int.
  values.checksum = static_cast<long long>(count) * values.contents.record_length();
  values.rows = {"  1.00 1.00000 1.00 1.00    1.00000  1.00   PHOTONS"};
  write_text(base + ".IAEAheader", phspfix::iaea_header_text(values));
  std::vector<phspfix::iaea_record> records(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    phspfix::iaea_record& r = records[static_cast<size_t>(i)];
    r.x = -9.5f + static_cast<float>((i + seed) % 19);
    r.y = -9.5f + static_cast<float>((i / 19 + seed) % 19);
    r.z = 100.0f;
    // Seeds 0 and 19 give the same positions, but the energy, 1.0 against 5.75, still tells them
    // apart.
    r.energy = 1.0f + 0.25f * static_cast<float>(seed);
  }
  phspfix::write_iaea_data(base + ".IAEAphsp", records, values.contents);
}

files snapshot() {
  files all;
  for (const std::string& name : list_dir(".")) all[name] = read_bytes(name);
  return all;
}

std::vector<std::string> changed_since(const files& before) {
  std::vector<std::string> changed;
  for (const auto& file : before) {
    // Existence is tested first because a missing file reads as no bytes, which would match a file
    // that was empty before.
    if (!file_exists(file.first) || read_bytes(file.first) != file.second)
      changed.push_back(file.first);
  }
  return changed;
}

std::vector<std::string> hidden_files() {
  std::vector<std::string> hidden;
  for (const std::string& name : list_dir("."))
    if (name[0] == '.') hidden.push_back(name);
  return hidden;
}

void write_previous(const std::string& name) { write_text(name, previous_contents); }

}  // namespace relfix
