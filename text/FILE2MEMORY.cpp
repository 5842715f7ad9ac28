#include "marovex/FILE2MEMORY.h"
