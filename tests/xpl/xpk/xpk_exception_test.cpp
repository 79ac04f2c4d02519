// tests/xpl/xpk/xpk_exception_test.cpp — exception blocks, named values and messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Checks what an exception gathers when it is built, how copies share that data and how its
// message is expanded. XPK_Trace objects open scopes on the thread, traceString and traceNumber
// add named values to them, and the XPK_Exception constructor takes the values up after its own
// source file and line. This helper returns its exception once all three scopes have closed, so
// the values must live in the exception's block and not in the trace. Message rules differ by
// edition, so those tests are limited to one edition or branch on it.
XPK_Exception raiseIn3Scopes() {
  XPK_Trace a;
  XPK_ThreadGlobal::traceString("outer", "1");
  XPK_Trace b;
  XPK_ThreadGlobal::traceString("middle", "2");
  XPK_Trace c;
  XPK_ThreadGlobal::traceString("inner", "3");
  XPK_ThreadGlobal::traceNumber(42, "count");
  try {
    throw XPK_Exception("xpk_test", 17, "RuntimeError", "outer", "text $outer");
  } catch (const XPK_Exception& e) {
    return e;
  }
}

TEST(Exception, NestedTraceTextsOldestFirstAfterCppFile) {
  XPK_Exception e = raiseIn3Scopes();
  ASSERT_EQ(e.stringCount(), 4);
  EXPECT_STREQ(e.stringName(0), "cpp_file");
  EXPECT_STREQ(e.stringValue(0), "xpk_test");
  EXPECT_STREQ(e.stringName(1), "outer");
  EXPECT_STREQ(e.stringName(2), "middle");
  EXPECT_STREQ(e.stringName(3), "inner");
  ASSERT_EQ(e.numberCount(), 2);
  EXPECT_STREQ(e.numberName(0), "src_line");
  EXPECT_EQ(e.numberValue(0), 17);
  EXPECT_STREQ(e.numberName(1), "count");
  EXPECT_EQ(e.numberValue(1), 42);
  EXPECT_STREQ(e.getType(), "RuntimeError");
  EXPECT_EQ(e.getLine(), 17);
  // The trace stack is left as it was: after the scopes closed, a new exception carries nothing.
  XPK_Exception later("f", 1, "X", "", "");
  // The one string and one number left are the source file and line, which come from the
  // constructor's arguments.
  EXPECT_EQ(later.stringCount(), 1);
  EXPECT_EQ(later.numberCount(), 1);
}

TEST(Exception, LineZeroAndEmptyFileGiveNoSourceValues) {
  XPK_Trace t;
  XPK_ThreadGlobal::traceString("dmp_file", "/tmp/x.dmp");
  XPK_Exception e("", 0, "ACCESS_VIOLATION", "", "Exception");
  ASSERT_EQ(e.stringCount(), 1);
  EXPECT_STREQ(e.stringName(0), "dmp_file");
  EXPECT_EQ(e.numberCount(), 0);
  EXPECT_EQ(e.findString("cpp_file"), nullptr);
  // Left unset on purpose: findNumber must report the miss through its result, and v must not be
  // read after false.
  int64_t v;
  EXPECT_FALSE(e.findNumber("src_line", &v));
}

TEST(Exception, NullArgumentsGetTheirDefaults) {
  XPK_Exception e("f", 1, nullptr, nullptr, nullptr);
  // Null type and show get marker texts while a null list becomes empty. The markers are compared
  // letter for letter, spelling included.
  EXPECT_STREQ(e.getType(), "DevlopmentErroreListIs0");
  EXPECT_STREQ(e.getList(), "");
  EXPECT_STREQ(e.getShow(), "Development Errror (eShow == 0)");
}

TEST(Exception, LongTextsAreCut) {
  std::string type(300, 't'), list(700, 'l'), show(700, 's');
  XPK_Exception e("f", 1, type.c_str(), list.c_str(), show.c_str());
  // 300 characters are cut to 127, and 700 to 511; strlen also relies on the cut texts still being
  // terminated.
  EXPECT_EQ(std::strlen(e.getType()), 127u);
  EXPECT_EQ(std::strlen(e.getList()), 511u);
  EXPECT_EQ(std::strlen(e.getShow()), 511u);
}

TEST(Exception, CopiesShareTheBlockAcrossThreads) {
  // Allocated on the heap so that it can be deleted before its copy is read.
  XPK_Exception* first = new XPK_Exception("f", 3, "RuntimeError", "", "shared");
  XPK_Exception copy(*first);
  // This raw pointer holds no reference; it stays valid because copy or first always keeps the
  // block alive.
  const XPK_ExceptionBlock* block = first->block();
  EXPECT_EQ(copy.block(), block);
  EXPECT_EQ(block->refs.load(), 2);
  delete first;
  EXPECT_STREQ(copy.getShow(), "shared");
  EXPECT_EQ(block->refs.load(), 1);
  // Each round takes two references, assigns between exceptions that already share the block, and
  // releases both. After 8 times 1000 rounds the count must be back at 1; a counter that is not
  // atomic could lose updates.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&copy] {
      for (int n = 0; n < 1000; ++n) {
        XPK_Exception c(copy);
        XPK_Exception d = c;
        d = copy;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(block->refs.load(), 1);
  XPK_Exception assigned("g", 4, "TypeError", "", "other");
  // The assignment drops the TypeError block and takes a second reference to copy's block.
  assigned = copy;
  EXPECT_STREQ(assigned.getType(), "RuntimeError");
  EXPECT_EQ(block->refs.load(), 2);
}

TEST(Exception, ServerMessageIsTheRawTemplateWhenItFits) {
  QV_REQUIRE_SERVER();
  XPK_Trace t;
  XPK_ThreadGlobal::traceString("name", "x");
  XPK_Exception e("f", 1, "RuntimeError", "name", "abc $name");  // 9 characters
  char buf[64];
  e.getMessage(buf, sizeof buf);
  EXPECT_STREQ(buf, "abc $name");
  // The 9-character template needs a size of 11. With 10 the result is empty and not a shortened
  // text.
  e.getMessage(buf, 10);  // template length + 1: not copied
  EXPECT_STREQ(buf, "");
  e.getMessage(buf, 11);
  EXPECT_STREQ(buf, "abc $name");
  // describe replaces $name with the traced value, whereas getMessage above returned the template
  // as written.
  EXPECT_EQ(e.describe(), "abc x");
}

struct ExpandCase {
  const char* show;
  const char* expected;
};

TEST(Exception, LaterRevisionExpandsItsTemplate) {
  QV_REQUIRE_LATER();
  const ExpandCase cases[] = {
      {"plain", "plain"},
      {"Server %(name)s does not support NDS", "Server alpha does not support NDS"},
      {"n=%(n)i", "n=-12"},
      {"%(missing)s and %(gone)i", "?? missing ?? and ?? gone ??"},
      {"%(n)s", "?? n ??"},                 // n is a number, not a text
      {"%(name)x stays", "%(name)x stays"},  // neither s nor i
      {"100% sure", "100% sure"},
      {"%(unclosed", "%(unclosed"},
      {"a\\\\b\\nc\\td\\%(name)s", "a\\b\nc\td%(name)s"},
      {"keep \\q", "keep \\q"},
      {"trailing \\", "trailing \\"},
  };
  // The values must be traced before the exceptions below are built, since construction is when
  // they are gathered.
  XPK_Trace t;
  XPK_ThreadGlobal::traceString("name", "alpha");
  XPK_ThreadGlobal::traceNumber(-12, "n");
  for (const auto& c : cases) {
    XPK_Exception e("f", 1, "RuntimeError", "", c.show);
    char buf[256];
    e.getMessage(buf, sizeof buf);
    EXPECT_STREQ(buf, c.expected) << c.show;
  }
  XPK_Exception e("f", 1, "RuntimeError", "", "%(name)s%(name)s");
  // The full text would be the 10 characters "alphaalpha"; six bytes hold the first five and the
  // terminator. Here the message is cut, while the server edition returns nothing when short of
  // room.
  char small[6];
  e.getMessage(small, sizeof small);
  EXPECT_STREQ(small, "alpha");  // bounded by the buffer
}

TEST(Exception, AssertAndMemoryTemplatesFollowTheEdition) {
  XPK_AssertException a("xpk_test", 5);
  XPK_MemoryException m("xpk_test", 6);
  EXPECT_STREQ(a.getType(), "AssertionError");
  EXPECT_STREQ(m.getType(), "MemoryAllocError");
  if (XPK_IsServer()) {
    // The template asks for $src_file although the exception lists its file as cpp_file; the
    // described text shows that the name is still resolved.
    EXPECT_STREQ(a.getShow(), "Assertion Error $src_file $src_line");
    EXPECT_STREQ(m.getShow(), "Memory Allocation Error $src_file $src_line");
    // Both placeholders have values, so the message a user reads names the source.
    EXPECT_EQ(m.describe(), "Memory Allocation Error xpk_test 6");
    EXPECT_EQ(a.describe(), "Assertion Error xpk_test 5");
  } else {
    EXPECT_STREQ(a.getShow(), "The assertion has failed");
    EXPECT_STREQ(m.getShow(), "The call to allocate additional memory failed");
  }
}

// Formats a frame from two opaque pointers: the first is a text, the second a small integer
// carried in the pointer value and never dereferenced.
void describeFrame(void* first, void* second, char* out, size_t size) {
  std::snprintf(out, size, "%s:%d", static_cast<const char*>(first), static_cast<int>(reinterpret_cast<intptr_t>(second)));
}

TEST(Exception, LaterRevisionCarriesBackframes) {
  QV_REQUIRE_LATER();
  XPK_Trace t;
  XPK_Trace::addBackframe("frame one");
  // Passes the callback and its arguments instead of a finished text; "lazy" and 7 come out as
  // "lazy:7".
  XPK_Trace::addBacktrace(describeFrame, const_cast<char*>("lazy"), reinterpret_cast<void*>(intptr_t{7}));
  XPK_Exception e("f", 1, "RuntimeError", "", "x");
  std::vector<std::string> frames;
  for (int i = e.firstBackframe(); e.hasBackframe(i); i = e.nextBackframe(i)) frames.emplace_back(e.getBackframe(i));
  EXPECT_EQ(frames, (std::vector<std::string>{"frame one", "lazy:7"}));
  std::vector<std::string> names;
  for (int i = e.firstString(); e.hasString(i); i = e.nextString(i)) {
    const char* n;
    const char* v;
    e.getString(i, &n, &v);
    names.emplace_back(n);
  }
  // Backframes are kept apart from the named strings, so just the source file is listed here.
  EXPECT_EQ(names, (std::vector<std::string>{"cpp_file"}));
}

TEST(Exception, LaterRevisionPoolFallsBackToTheHeapWhenShort) {
  QV_REQUIRE_LATER();
  // Hold more blocks than the pool can give while staying above its reserve.
  std::vector<XPK_Exception> held;
  int pooled = 0;
  for (int i = 0; i < 40; ++i) {
    // When the vector grows, its exceptions share their blocks with the copies, so growth takes no
    // further blocks from the pool.
    held.emplace_back("f", i + 1, "RuntimeError", "", "held");
    if (held.back().block()->pooled) ++pooled;
  }
  // Pooling stops once only the reserve is left, and later blocks come from the heap. The equality
  // needs a pool from which no other live exception holds a block.
  EXPECT_EQ(pooled, kXpkExceptionPoolBlocks - kXpkExceptionPoolMinFree);
  for (const auto& e : held) EXPECT_STREQ(e.getShow(), "held");
  // Returns the pooled blocks, so the next exception must be served from the pool again.
  held.clear();
  XPK_Exception again("f", 1, "RuntimeError", "", "again");
  EXPECT_TRUE(again.block()->pooled);
}

TEST(Exception, RaiseThrowsACopy) {
  XPK_Exception e("f", 9, "ValueError", "", "v");
  try {
    e.raise();
    FAIL() << "raise returned";
  } catch (const XPK_Exception& caught) {
    // The caught object is a different exception on the same block, so raising does not duplicate
    // the texts.
    EXPECT_EQ(caught.block(), e.block());
  }
}

}  // namespace
