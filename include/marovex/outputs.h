// SPDX-License-Identifier: MIT
#ifndef MAROVEX_OUTPUTS_H
#define MAROVEX_OUTPUTS_H

// The check a program makes before it writes anything: no file it is about
// to write may be a file of a phase space it reads.

#include <string>
#include <vector>

#include "marovex/export.h"

// The files of the phase space named `name`: an EGS file itself; an IAEA
// header and its data file beside it (BASE.IAEAheader, BASE.IAEAphsp). A
// name of neither format is its own only file.
MAROVEX_API std::vector<std::string> phase_space_files(const std::string& name);

// The index of the first of `outputs` that is one of `inputs`: the same
// text, or the same existing file however it is reached (symbolic links,
// hard links, another spelling of its path). -1 when none is.
MAROVEX_API int output_over_input(const std::vector<std::string>& outputs,
                                  const std::vector<std::string>& inputs);

#endif
