// tests/xpl/axo/axo_type_test.cpp — placeholder
#include "tests/xpl/axo/axo_test_support.h"
// Boxes the integer 5 and expects its repr "5".
TEST(AxoType, Builds) { EXPECT_EQ(axotest::Repr(axotest::I(5)), "5"); }
