#include "marovex/iaeaHeader.h"
