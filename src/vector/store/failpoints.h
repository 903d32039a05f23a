// Failpoints of the store: named places in flush and compaction at which a
// crash test stops the process. They exist only in builds with the C++ tests
// (QUORVEX_FAILPOINTS, set by CMake); elsewhere a failpoint is nothing.
//
// A reached failpoint calls the one process-wide crash hook
// (src/common/crash_points.h), so one handler installed by a test's helper process sees
// the index's points and the store's alike. Nothing here reads the
// environment.
#pragma once

#if defined(QUORVEX_FAILPOINTS)
#include "src/common/crash_points.h"
#define QUORVEX_FAILPOINT(name) ::quorvex::crash_points::reach(name)
#else
#define QUORVEX_FAILPOINT(name) static_cast<void>(0)
#endif
