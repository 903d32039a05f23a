/*
 * Ties `TERMINATED` to the value the postings format fixes, at compile time.
 */
#include "tessary/common/doc_id.h"

namespace tessary {

static_assert(TERMINATED == 0x7FFFFFFFu, "the end-of-list id is fixed by the postings format");

}  // namespace tessary
