// tests/support/test_main_probe.cpp — a test whose body lets an XPK_Exception escape: its ctest
// entry reads the failure text the tests' main prints for it.
#include <gtest/gtest.h>

#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

TEST(TestMainProbe, AnExceptionEscapesTheBody) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("probe_folder", "/nowhere/probe");
  XPK_ThreadGlobal::traceNumber(7, "probe_count");
  throw XPK_Exception("test_main_probe", 12, "IOError", "probe_folder", "cannot open $probe_folder");
}
