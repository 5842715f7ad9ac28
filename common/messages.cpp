// SPDX-License-Identifier: MIT
#include "common/messages.h"

#include <cstdio>

namespace marovex_messages {

// Adds no errno text, unlike the writers' own report helpers, so `what` must carry the whole
// reason.
void report_error(const char* what, const std::string& name) {
  fprintf(stderr, "ERROR: %s %s\n", what, name.c_str());
  fflush(stderr);
}

void report_data_end(const std::string& name, long long records, long long counted) {
  fprintf(stderr, "ERROR: the data of %s end after %lld of the %lld records counted\n",
          name.c_str(), records, counted);
  // Matters only where stderr has been given a buffer; by default it has none.
  fflush(stderr);
}

}  // namespace marovex_messages
