// The schema's IP address types live with the engine's common encodings,
// which the column storage shares without depending on the schema.
#pragma once

#include "tessary/common/ip_addr.h"
