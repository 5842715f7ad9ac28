#include "marovex/iaeaRecord.h"
