// The factory that opens `EngineTextIndex`es: what every store that may need
// a text index is given (the Python module passes it to every store it
// opens).
//
// Stateless; safe from any thread.
#pragma once

#include "src/text/text_index.h"

namespace quorvex::text {

// One shared instance for the whole process.
[[nodiscard]] TextIndexFactoryPtr engine_text_index_factory();

}  // namespace quorvex::text
