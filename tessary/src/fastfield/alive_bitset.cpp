#include "tessary/src/fastfield/alive_bitset.h"
