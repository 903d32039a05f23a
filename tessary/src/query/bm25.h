// The query types name this header; the type lives with the postings'
// scoring code (see tessary/src/scoring/bm25.h).
#pragma once

#include "tessary/src/scoring/bm25.h"
