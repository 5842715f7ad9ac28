// SPDX-License-Identifier: MIT
#include "common/pause_point.h"

namespace marovex_pause {

hook_function hook = nullptr;

}  // namespace marovex_pause
