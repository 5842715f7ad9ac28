#include "common/messages.h"

#include <cstdio>

namespace marovex_messages {

void report_error(const char* what, const std::string& name) {
  fprintf(stderr, "ERROR: %s %s\n", what, name.c_str());
  fflush(stderr);
}

}  // namespace marovex_messages
