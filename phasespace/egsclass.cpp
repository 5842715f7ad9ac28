#include "marovex/egsclass.h"
