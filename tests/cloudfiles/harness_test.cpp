#include <gtest/gtest.h>
TEST(H, Dummy) {}
