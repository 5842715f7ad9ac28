// An outside program built against the installed library.
#include <marovex/marovex.h>

#include <cstdio>

int main() {
  printf("marovex %s\n", MAROVEX_VERSION);
  return 0;
}
