#include "tessary/src/query/query_parser.h"
