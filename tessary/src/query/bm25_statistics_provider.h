// The query types name this header; the type lives with the postings'
// scoring code (see tessary/src/scoring/bm25_statistics_provider.h).
#pragma once

#include "tessary/src/scoring/bm25_statistics_provider.h"
