#include <gtest/gtest.h>

TEST(HnswParams, Placeholder) { SUCCEED(); }
