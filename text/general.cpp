#include "marovex/general.h"
