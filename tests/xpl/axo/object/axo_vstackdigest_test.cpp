// tests/xpl/axo/object/axo_vstackdigest_test.cpp — the digest value stack inside a gang.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/object/axo_vstackdigest.h"

namespace {
using axotest::I;
using axotest::S;

// Checks that the digest of a gang's current level depends on the pairs added and not on their
// order, and that its code can be computed independently. The digest joins the gang first; then
// push opens a level, add fills it and pop discards it. With no level open the digest answers an
// empty string.
TEST(VStackDigest, SamePairsInAnyOrderGiveOneCode) {
  QV_REQUIRE_SERVER();
  EPA_VStackGang gang;
  EPA_VStackDigest digest;
  gang.add(&digest);
  EXPECT_STREQ(digest.getDigest().cString(), "");  // empty level

  gang.push();
  digest.add(I(1), S("x"));
  digest.add(I(2), S("y"));
  std::string first = digest.getDigest().cString();
  gang.pop();

  gang.push();
  digest.add(I(2), S("y"));
  digest.add(I(1), S("x"));
  std::string second = digest.getDigest().cString();
  EXPECT_EQ(first, second);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Joins the two pairs of the level still open, so a third pair has to change the code.
  digest.add(I(3), S("z"));
  EXPECT_NE(digest.getDigest().cString(), first);
  gang.pop();
  EXPECT_EQ(digest.getDepth(), 0);
  EXPECT_STREQ(digest.getDigest().cString(), "");
}

TEST(VStackDigest, CodeIsTheTailOfTheSha1OfTheSortedRepr) {
  QV_REQUIRE_SERVER();
  EPA_VStackGang gang;
  EPA_VStackDigest digest;
  gang.add(&digest);
  gang.push();
  // Added in descending order on purpose, since the expected repr below has them ascending.
  digest.add(S("b"), I(2));
  digest.add(S("a"), I(1));
  std::string code = digest.getDigest().cString();
  // The repr the code is built from: the pairs in ascending order.
  AXO_List sorted = axotest::L({axotest::T({S("a"), I(1)}).getObject(), axotest::T({S("b"), I(2)}).getObject()});
  std::string repr = axotest::Repr(sorted.getObject());
  std::string sha = qvtest::runOracle("/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.sha1(bytes.fromhex(sys.argv[1])).hexdigest())' " +
                                      qvtest::hexOf(repr));
  ASSERT_GE(sha.size(), 40u);
  // A SHA-1 in hex has 40 digits, so the eight from position 32 are its end.
  EXPECT_EQ(code, sha.substr(32, 8));
}

}  // namespace
