#include "marovex/histogram.h"
