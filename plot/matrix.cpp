#include "marovex/matrix.h"
