// tests/xpl/platform/plat_dirlist_test.cpp — folder handles: a duplicate outlives the handle it
// came from, a link is opened only when asked to follow it.
#include "xpl/platform/plat_dirlist.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"

namespace {

// Lists real temporary folders through folder handles and checks what survives closing,
// duplicating and following links. namesIn gathers the names in a callback that gets the vector
// back as an untyped context pointer, then sorts them, since a folder has no fixed order. A
// SysError counts as true when a call failed, so ASSERT_FALSE around a call means it must succeed.
std::vector<std::string> namesIn(const plat::DirHandle& dir) {
  std::vector<std::string> names;
  std::string buffer;
  const plat::SysError e = plat::listFolder(
      dir, buffer, [](void* context, const char* name, int) { static_cast<std::vector<std::string>*>(context)->push_back(name); },
      &names);
  EXPECT_FALSE(e) << e.api;
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PlatDirHandle, ADuplicateListsTheFolderAfterTheFirstHandleIsClosed) {
  qvtest::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("b").c_str(), 0755), 0);
  plat::DirHandle first, second;
  ASSERT_FALSE(first.open(dir.path()));
  ASSERT_FALSE(second.duplicate(first));
  EXPECT_NE(second.fd(), first.fd());
  first.close();
  EXPECT_EQ(namesIn(second), (std::vector<std::string>{"a", "b"}));
  plat::DirHandle child;
  EXPECT_FALSE(child.openAt(second, "a"));

  // Neither handle was ever opened: duplicating a closed one is an error, and the receiver must
  // stay closed too.
  plat::DirHandle closed, none;
  const plat::SysError e = none.duplicate(closed);
  EXPECT_TRUE(e);
  EXPECT_STREQ(e.api, "DuplicateHandle");
  EXPECT_FALSE(none.isOpen());
}

TEST(PlatDirHandle, ALinkToAFolderOpensOnlyWhenFollowed) {
  qvtest::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("real/inside").c_str(), 0755), 0);
  // The target is relative, so it resolves from the link's own folder, not from the test's working
  // directory.
  ASSERT_EQ(::symlink("real", dir.file("link").c_str()), 0);
  const struct {
    const char* path;
    bool follow;
    bool opens;
  } cases[] = {
      {"real", false, true}, {"real", true, true}, {"link", true, true}, {"link", false, false}, {"gone", true, false},
  };
  // For "link" without follow the open must fail although the target exists, with the same call
  // name as the missing "gone".
  for (const auto& c : cases) {
    plat::DirHandle h;
    const plat::SysError e = h.open(dir.file(c.path), c.follow);
    EXPECT_EQ(!e, c.opens) << c.path << " follow " << c.follow;
    EXPECT_EQ(h.isOpen(), c.opens) << c.path;
    if (c.opens) EXPECT_EQ(namesIn(h), (std::vector<std::string>{"inside"})) << c.path;
    else EXPECT_STREQ(e.api, "FindFirstFile") << c.path;
  }
}

}  // namespace
