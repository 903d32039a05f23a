// Failpoints of the store: named places in flush and compaction at which a
// crash test stops the process. They exist only in builds with the C++ tests
// (QUORVEX_FAILPOINTS, set by CMake); elsewhere a failpoint is nothing.
//
// A reached failpoint calls the process-wide handler of the vector index's
// crash points, so one handler installed by a test's helper process sees
// the index's points and the store's alike. Nothing here reads the
// environment.
#pragma once

#if defined(QUORVEX_FAILPOINTS)
#include "src/vector/hnsw/crash_points.h"
#define QUORVEX_FAILPOINT(name) ::quorvex::hnsw::crash_points::reach(name)
#else
#define QUORVEX_FAILPOINT(name) static_cast<void>(0)
#endif
