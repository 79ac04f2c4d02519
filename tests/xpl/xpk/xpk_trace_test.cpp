// tests/xpl/xpk/xpk_trace_test.cpp — the trace stack and its limits.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/qv_test.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Exercises the per-thread trace stack through the values an exception carries. XPK_Trace opens a
// frame, values are added to it, and an XPK_Exception built afterwards picks up those still active
// on the thread. The tests probe the limits on text length, number of texts and total bytes, and
// the discarding of values when a frame closes. The last two use threads of their own, one without
// a thread record and one that makes its record itself.
std::string lastTraced(const char* value) {
  XPK_Trace t;
  XPK_ThreadGlobal::traceString("v", value);
  XPK_Exception e("", 0, "X", "", "");
  return e.findString("v");
}

TEST(Trace, LongValuesAreCutPerEdition) {
  std::string v300(300, 'a');
  size_t keep = XPK_IsServer() ? 255 : 300;  // the later revision keeps up to 510 characters
  EXPECT_EQ(lastTraced(v300.c_str()).size(), keep);
  std::string v600(600, 'b');
  EXPECT_EQ(lastTraced(v600.c_str()).size(), XPK_IsServer() ? 255u : 511u);
  std::string v254(254, 'c');
  // 254 characters lie below the limit of either edition and must come back unchanged.
  EXPECT_EQ(lastTraced(v254.c_str()), v254);
  if (XPK_IsServer()) {
    EXPECT_EQ(lastTraced(std::string(255, 'd').c_str()).size(), 255u);
  }
}

TEST(Trace, NullValueAndNullName) {
  EXPECT_EQ(lastTraced(nullptr), "[value==NULL!]");
  XPK_Trace t;
  // A text without a name is dropped and takes no slot.
  XPK_ThreadGlobal::traceString(nullptr, "ignored");
  EXPECT_EQ(XPK_ThreadGlobal::current()->traceTextCount(), 0);
}

TEST(Trace, The129thTextRaisesAndClosingFramesFreesSlots) {
  {
    XPK_Trace outer;
    for (int i = 0; i < 64; ++i) XPK_ThreadGlobal::traceString("a", "1");
    XPK_Trace inner;
    // 64 texts in each of two open frames make 128, so the limit counts across frames and not per
    // frame.
    for (int i = 0; i < 64; ++i) XPK_ThreadGlobal::traceString("b", "2");
    try {
      XPK_ThreadGlobal::traceString("c", "3");
      FAIL() << "no error";
    } catch (const XPK_Exception& e) {
      EXPECT_STREQ(e.getType(), "SystemError");
      EXPECT_STREQ(e.getShow(), "The trace system does not support > 128 active strings");
      EXPECT_STREQ(e.findString("b"), "2");  // the exception carries the values traced so far
    }
    // The refused text took no slot.
    EXPECT_EQ(XPK_ThreadGlobal::current()->traceTextCount(), 128);
    try {
      XPK_ThreadGlobal::traceNumber(1, "n");
    } catch (const XPK_Exception&) {
      ADD_FAILURE() << "numbers have their own 128 slots";
    }
  }
  // Both frames closed with the block above, which gave their 128 slots back.
  XPK_Trace again;
  EXPECT_NO_THROW(XPK_ThreadGlobal::traceString("d", "4"));
}

TEST(Trace, TextAreaOverflowRaises) {
  XPK_Trace t;
  // 250 characters escape the cut in either edition. 33 such values already exceed 8192 bytes, so
  // the error must come within the 40 rounds and well before the limit of 128 texts.
  std::string big(250, 'x');
  bool raised = false;
  for (int i = 0; i < 40 && !raised; ++i) {
    try {
      XPK_ThreadGlobal::traceString("k", big.c_str());
    } catch (const XPK_Exception& e) {
      raised = true;
      EXPECT_STREQ(e.getShow(), "The trace system does not support > 8192 bytes of trace data");
    }
  }
  EXPECT_TRUE(raised);
}

TEST(Trace, ClosingAFrameDiscardsItsValues) {
  XPK_Trace outer;
  XPK_ThreadGlobal::traceString("kept", "1");
  {
    XPK_Trace inner;
    XPK_ThreadGlobal::traceString("dropped", "2");
    XPK_ThreadGlobal::traceNumber(5, "dropped_n");
  }
  // Built after the inner frame closed, so it can see only the outer frame's value.
  XPK_Exception e("f", 1, "X", "", "");
  EXPECT_STREQ(e.findString("kept"), "1");
  EXPECT_EQ(e.findString("dropped"), nullptr);
  int64_t v;
  EXPECT_FALSE(e.findNumber("dropped_n", &v));
}

TEST(Trace, LaterRevisionIteratorsWalkTheCurrentFrame) {
  QV_REQUIRE_LATER();
  XPK_Trace t;
  XPK_Trace::addString("a", "1");
  XPK_Trace::addNumber("n", 9);
  std::string seen;
  // Texts and numbers are walked separately, each by its own index that is passed back to get the
  // next one.
  for (int i = XPK_Trace::firstString(); XPK_Trace::hasString(i); i = XPK_Trace::nextString(i)) {
    const char* n;
    const char* v;
    XPK_Trace::getString(i, &n, &v);
    seen += std::string(n) + "=" + v + ";";
  }
  for (int i = XPK_Trace::firstNumber(); XPK_Trace::hasNumber(i); i = XPK_Trace::nextNumber(i)) {
    const char* n;
    int64_t v;
    XPK_Trace::getNumber(i, &n, &v);
    seen += std::string(n) + "#" + std::to_string(v) + ";";
  }
  EXPECT_EQ(seen, "a=1;n#9;");
}

TEST(Trace, ThreadWithoutRecordTracesNothingAndStillRaises) {
  std::string type;
  // This thread never makes an XPK_ThreadGlobal, so tracing has nowhere to store its value and
  // must still do no harm.
  std::thread th([&type] {
    XPK_Trace t;
    XPK_ThreadGlobal::traceString("x", "y");
    XPK_Exception e("f", 2, "RuntimeError", "", "");
    type = e.getType() + std::string(":") + std::to_string(e.stringCount());
  });
  th.join();
  EXPECT_EQ(type, "RuntimeError:1");
}

TEST(ThreadRecord, NameAndLockAndSlots) {
  std::string name;
  bool lockMade = false;
  std::thread th([&] {
    // The record attaches itself to the thread that constructs it, which is how the static
    // getUserData finds it. 77 is only a marker and is never dereferenced.
    XPK_ThreadGlobal record(false, reinterpret_cast<void*>(intptr_t{77}));
    EXPECT_EQ(XPK_ThreadGlobal::getUserData(), reinterpret_cast<void*>(intptr_t{77}));
    // A new record has no lock yet; one exists once the name has been set and read.
    EXPECT_EQ(record.getLock(), nullptr);
    record.setName(std::string(100, 'p').c_str());
    name = record.getName();
    lockMade = record.getLock() != nullptr;
    EXPECT_EQ(record.getSlot(XPK_ThreadSlotKind::luaCode), nullptr);
  });
  th.join();
  // The 100 characters are cut to 63.
  EXPECT_EQ(name.size(), 63u);
  EXPECT_TRUE(lockMade);
}

}  // namespace
