#include <gtest/gtest.h>
TEST(DrennikCheck, Placeholder) {}
