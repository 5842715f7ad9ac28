// SPDX-License-Identifier: MIT
#ifndef MAROVEX_RELIABILITY_FIXTURES_H
#define MAROVEX_RELIABILITY_FIXTURES_H

// Sources and checks the reliability tests share: small EGS and IAEA phase
// spaces, and what a run left in the working directory.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace relfix {

// An EGS file of `count` photons spread over the default grid.
void write_egs_source(const std::string& name, int count);
// BASE.IAEAheader and BASE.IAEAphsp of `count` photons; a different `seed`
// gives different records.
void write_iaea_source(const std::string& base, int count, int seed = 0);

// Every file of the working directory with its bytes.
using files = std::map<std::string, std::vector<uint8_t>>;
files snapshot();
// The files of `before` that changed or are gone.
std::vector<std::string> changed_since(const files& before);
// The hidden files of the working directory: temporaries and locks left behind.
std::vector<std::string> hidden_files();

// Writes text that a writer must keep unless it replaces the file whole.
void write_previous(const std::string& name);
extern const char* const previous_contents;

}  // namespace relfix

#endif
