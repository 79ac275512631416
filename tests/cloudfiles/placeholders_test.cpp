#include <gtest/gtest.h>
TEST(P2, Dummy) {}
