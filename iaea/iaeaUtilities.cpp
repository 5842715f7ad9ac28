#include "marovex/iaeaUtilities.h"
