#include "marovex/utilities.h"
