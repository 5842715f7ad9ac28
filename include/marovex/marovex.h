// SPDX-License-Identifier: MIT
#ifndef MAROVEX_MAROVEX_H
#define MAROVEX_MAROVEX_H

// Umbrella header: the whole exported interface of libmarovex.
#include "marovex/FILE2MEMORY.h"
#include "marovex/check.h"
#include "marovex/analysis.h"
#include "marovex/analysis_output.h"
#include "marovex/convert.h"
#include "marovex/egsclass.h"
#include "marovex/general.h"
#include "marovex/histogram.h"
#include "marovex/iaeaHeader.h"
#include "marovex/iaeaRecord.h"
#include "marovex/iaeaUtilities.h"
#include "marovex/matrix.h"
#include "marovex/merge.h"
#include "marovex/outputs.h"
#include "marovex/operations.h"
#include "marovex/pass_statistics.h"
#include "marovex/reader.h"
#include "marovex/utilities.h"
#include "marovex/version.h"
#include "marovex/writers.h"

#endif
