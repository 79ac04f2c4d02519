// tests/src/ipw/ipw_plain_test.cpp — the plain wrappers over the recording mock and the real
// components: members, order, argument checks, attribute and item access, value forms.
#include <cstring>

#include "netkit/nk_ldaps.h"
#include "netkit/nk_mock.h"
#include "tests/src/ipw/ipw_test_support.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/xpk/xpk_exception.h"

namespace {

// One statement whose exception of the class given is printed.
#define TRY(statement, cls) "try:\n    " statement "\nexcept " cls ", e:\n    print msg(e)\n"

// Pins how the plain wrappers present netkit components to scripts. Member tables are checked
// directly for size and order, and small scripts compare printed output for calls, attributes,
// items, lengths and event handlers. The mock tests leave the script layer out: they call a
// wrapper by member index and inspect what reached the library. A last test swaps the library's
// create function to see how a failed construction is reported.
class IpwPlain : public ipwtest::ProgramTest {};

// One row per module. The two name lists need not cover the whole table; they anchor its start and
// end, while the count catches a name added or lost in the middle.
struct ModuleCase {
  const char* module;
  // Supplies the description from which the member table is taken.
  const netkit::Library* library;
  // The exact size of the table, which is also used to find where the last names begin.
  size_t members;
  std::vector<std::string> first;  //!< the first members in order
  std::vector<std::string> last;   //!< the last members in order
};

TEST_F(IpwPlain, MemberCountsAndOrder) {
  QV_REQUIRE_SERVER();
  const ModuleCase cases[] = {
      {"ipw.ipport", &kIPPortLibrary, 47,
       {"seteventhandler", "Config", "Connect", "Disconnect", "DoEvents", "GetLine", "Interrupt", "Send", "SendFile",
        "SendLine", "GetLastErrorCode", "GetAcceptData", "SetAcceptData", "GetBytesSent", "GetConnected", "SetConnected",
        "SetDataToSend", "GetEOL", "SetEOL"},
       {"GetSingleLineMode", "SetSingleLineMode", "GetTimeout", "SetTimeout"}},
      {"ipw.ipports", &kIPPortSLibrary, 63,
       {"seteventhandler", "Config", "Connect", "Disconnect", "DoEvents", "GetLine", "Interrupt", "Send", "SendFile",
        "SendLine", "StartSSL", "GetLastErrorCode"},
       {"GetSSLServerCertEncoded", "GetSSLStartMode", "SetSSLStartMode", "GetTimeout", "SetTimeout"}},
      {"ipw.ipdaemon", &kIPDaemonLibrary, 49,
       {"seteventhandler", "Config", "Disconnect", "DoEvents", "Interrupt", "Send", "SendFile", "SendLine", "Shutdown",
        "GetLastErrorCode", "GetConnectionBacklog", "SetConnectionBacklog", "GetConnectionCount", "GetAcceptData",
        "SetAcceptData", "GetBytesSent", "GetConnected", "SetConnected", "GetConnectionId", "SetDataToSend"},
       {"GetLocalHost", "SetLocalHost", "GetLocalPort", "SetLocalPort"}},
      {"ipw.ldaps", &kLDAPSLibrary, 95,
       {"seteventhandler", "Abandon", "Add", "Attr", "Bind", "Compare", "Config", "CopyToDN", "Delete", "DoEvents",
        "ExtendedRequest", "Interrupt", "Modify", "ModifyRDN", "MoveToDN", "Search", "Unbind", "GetLastErrorCode",
        "GetAcceptData", "SetAcceptData"},
       {"GetSSLServerCertEncoded", "GetSSLStartMode", "SetSSLStartMode", "GetTimeout", "SetTimeout"}},
  };
  for (const ModuleCase& c : cases) {
    SCOPED_TRACE(c.module);
    const IPW_MemberTable& t = IPW_MembersOf(*c.library->description);
    // Stops this test on a wrong size, because the loops below index the table without a check of
    // their own.
    ASSERT_EQ(t.members.size(), c.members);
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(t.members[i].name, c.first[i]) << i;
    // Counts back from the end: with 47 members and four names, the positions are 43 to 46.
    for (size_t i = 0; i < c.last.size(); ++i) EXPECT_EQ(t.members[c.members - c.last.size() + i].name, c.last[i]);
  }
  // The daemon binds 24 names: 23 getters (LastErrorCode among them) and 17 setters.
  const IPW_MemberTable& d = IPW_MembersOf(kIPDaemonDescription);
  // With the nine names before GetLastErrorCode these counts fill the table: 9 + 23 + 17 = 49. A
  // property with both a getter and a setter takes two places.
  EXPECT_EQ(d.getters.size(), 23u);
  EXPECT_EQ(d.setters.size(), 17u);
}

// A script and its exact output. Errors a case expects are caught and printed by the script
// itself, so they are part of that output.
struct ScriptCase {
  const char* name;
  const char* script;
  const char* expected;
};

// An exception the script did not catch marks the case as failed and shows its class, text and
// line. The checks do not stop the loop, so the remaining cases still run.
void runCases(const std::vector<ScriptCase>& cases) {
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    AXO_ScriptOutcome outcome = ipwtest::RunScript(c.script);
    EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
    EXPECT_EQ(ipwtest::Lines(outcome.output), c.expected);
  }
}

// Shows that attribute and item access are different paths. Assigning p.BytesSent, which has no
// setter, leaves a plain attribute that reads 9, while p['BytesSent'] still asks the component and
// gives 0. Item assignment to the same name raises an error instead. A property whose setter takes
// a text and a length, such as DataToSend, cannot be assigned as an attribute, because only one
// argument arrives.
TEST_F(IpwPlain, ScriptSurfaceOfEachModule) {
  QV_REQUIRE_SERVER();
  // Several cases depend on order within one script. SendLine on an unconnected port gives 301 and
  // LastErrorCode repeats it, until SetFirewallType(99) replaces it with 105. The lengths are
  // checked against the bytes given: 3 for "ab" and -1 are refused, 2 is accepted. seteventhandler
  // with an empty event name loads source and answers 0; with an event name it ties that event to
  // a function loaded earlier and answers None.
  runCases({
      {"create with an argument",
       "import ipw.ipport\n"
       "try:\n    ipw.ipport.create(1)\nexcept TypeError, e:\n    print msg(e)\n",
       "create requires 0 arguments, 1 given\n"},
      {"lower-case checker names for each kind",
       "import ipw.ipports\np = ipw.ipports.create()\n"
       TRY("p.Connect('h')", "TypeError") TRY("p.GetRemoteHost(1)", "TypeError") TRY("p.SetRemotePort('x')", "TypeError")
       TRY("p.SetEOL('ab')", "TypeError") TRY("p.StartSSL(1)", "TypeError") TRY("p.GetLastErrorCode(2)", "TypeError")
       TRY("p.Send('a')", "TypeError"),
       "connect requires 2 arguments, 1 given\n"
       "getremotehost requires 0 arguments, 1 given\n"
       "Index 0 requires IntType arguments, StringType given\n"
       "seteol requires 2 arguments, 1 given\n"
       "startssl requires 0 arguments, 1 given\n"
       "getlasterrorcode requires 0 arguments, 1 given\n"
       "send requires 2 arguments, 1 given\n"},
      {"attribute and item matrix",
       "import ipw.ipport\np = ipw.ipport.create()\n"
       "p.RemotePort = 4321\nprint p.RemotePort, p['RemotePort'], p.GetRemotePort()\n"
       "p['RemoteHost'] = 'example'\nprint p.RemoteHost, p.LastErrorCode, p.GetLastErrorCode()\n"
       "try:\n    p['BytesSent'] = 3\nexcept RuntimeError, e:\n    print msg(e)\n"
       "try:\n    print p.NoSuch\nexcept RuntimeError, e:\n    print msg(e)\n"
       "p.NoSuch = 7\nprint p.NoSuch\n"
       "p.BytesSent = 9\nprint p.BytesSent, p['BytesSent']\n"
       "try:\n    p.DataToSend = 'x'\nexcept TypeError, e:\n    print msg(e)\n"
       "try:\n    print p['DataToSend']\nexcept RuntimeError, e:\n    print msg(e)\n"
       "e = p.EOL\nprint e[0], len(e[1]), e[2], ord(e[1][0]), ord(e[1][1]), len(p.GetEOL())\n",
       "4321 4321 4321\n"
       "example 0 0\n"
       "Property 'BytesSent' not found, or is read only.\n"
       "Property 'NoSuch' not found, or is write only.\n"
       "7\n"
       "9 0\n"
       "setdatatosend requires 2 arguments, 1 given\n"
       "Property 'DataToSend' not found, or is write only.\n"
       "0 2 2 13 10 3\n"},
      {"flags are integers, 2^32 + 5 reaches the library as 5",
       "import ipw.ipport\np = ipw.ipport.create()\n"
       "p.KeepAlive = 1\nprint repr(p.KeepAlive), repr(p.Linger)\n"
       "print p.SetTimeout(4294967301), p.Timeout\n",
       "1 1\n0 5\n"},
      {"two objects have their own components",
       "import ipw.ipport\na = ipw.ipport.create()\nb = ipw.ipport.create()\n"
       "a.RemotePort = 1\nb.RemotePort = 2\nprint a.RemotePort, b.RemotePort\n",
       "1 2\n"},
      {"a failing call answers its code and sets the last error",
       "import ipw.ipport\np = ipw.ipport.create()\n"
       "print p.SendLine('x'), p.LastErrorCode, p.SetFirewallType(99), p.GetLastErrorCode()\n",
       "301 301 105 105\n"},
      {"a length beyond the text is a ValueError before the library",
       "import ipw.ipdaemon\nd = ipw.ipdaemon.create()\n"
       TRY("d.SetDefaultEOL('ab', 3)", "ValueError") TRY("d.Send(1, 'abc', 4)", "ValueError")
       TRY("d.SetEOL(1, 'x', -1)", "ValueError")
       "print d.SetDefaultEOL('ab', 2), d.DefaultEOL\n",
       "Length 3 does not fit the 2 bytes given\n"
       "Length 4 does not fit the 3 bytes given\n"
       "Length -1 does not fit the 1 bytes given\n"
       "0 [0, \"ab\", 2]\n"},
      {"daemon: indexed properties need their index, unknown ids answer null",
       "import ipw.ipdaemon\nd = ipw.ipdaemon.create()\n"
       "try:\n    print d.RemoteHost\nexcept TypeError, e:\n    print msg(e)\n"
       "try:\n    d.DefaultEOL = 'x'\nexcept TypeError, e:\n    print msg(e)\n"
       "print repr(d.Listening), d.GetRemotePort(7), d.LastErrorCode\n"
       "try:\n    d.GetRemoteHost(7)\nexcept AssertionError, e:\n    print 'AssertionError'\n",
       "getremotehost requires 1 arguments, 0 given\n"
       "setdefaulteol requires 2 arguments, 1 given\n"
       "0 0 301\n"
       "AssertionError\n"},
      {"seteventhandler: source, handlers, a missing handler",
       "import ipw.ipdaemon\nd = ipw.ipdaemon.create()\n"
       "print d.seteventhandler('', 'function h(k, t) return {event_return = 1} end')\n"
       "print d.seteventhandler('', 'function g() end')\n"
       "print d.seteventhandler('Connected', 'h'), d.seteventhandler('DataIn', 'g')\n"
       "try:\n    d.seteventhandler('Connected', 'nothere')\nexcept IPW_MISSING_HANDLER, e:\n    print msg(e)\n",
       "0\n0\nNone None\nUnable to locate the handler in the Lua code\n"},
  });
}

// A new object gets its members when it is assigned to a variable, so reading RemotePort straight
// from create() fails. In the second case q = p brings Connect back as a method, whose printed
// form starts with a parenthesis, while Mine keeps 6. RemotePort keeps 7 across a binding because
// the property is set through the component.
TEST_F(IpwPlain, AnUnassignedObjectHasNoMembers) {
  QV_REQUIRE_SERVER();
  runCases({{"members appear at binding",
             "import ipw.ipport\n"
             "try:\n    print ipw.ipport.create().RemotePort\nexcept RuntimeError, e:\n    print msg(e)\n"
             "p = ipw.ipport.create()\nq = p\nprint p.RemotePort, q.GetRemotePort()\n",
             "Property 'RemotePort' not found, or is write only.\n0 0\n"},
            // Each assignment registers the members again: a method a script stored over is the
            // method once more; an attribute of another name stays.
            {"members come back at every binding",
             "import ipw.ipport\np = ipw.ipport.create()\n"
             "p.Connect = 5\np.Mine = 6\nprint p.Connect\nq = p\nprint repr(p.Connect)[0:1], q.Mine\n"
             "p.RemotePort = 7\ns = p\nprint s.RemotePort\n",
             "5\n( 6\n7\n"}});
}

// ---- Over the recording mock ------------------------------------------------------------------

using ipwtest::argsOf;
using ipwtest::num;
using ipwtest::str;

// Finds the first member of that exact name, or -1. callMethod takes -1 without touching the
// result, so a misspelt name shows up as a call the mock did not record.
int memberIndex(const IPW_MemberTable& t, const std::string& name) {
  for (size_t i = 0; i < t.members.size(); ++i)
    if (t.members[i].name == name) return static_cast<int>(i);
  return -1;
}

// Calls go in by member index, as the wrapper receives them, and the mock's record shows the
// arguments after conversion.
TEST_F(IpwPlain, MockRecordsWhatTheLibrarySees) {
  QV_REQUIRE_SERVER();
  AXO_Object holder(new IPW_IPDaemon(kIPDaemonMockLibrary));
  // Borrowed from holder, which must stay alive as long as d and the mock behind it are used.
  auto* d = static_cast<IPW_IPDaemon*>(holder.get());
  const IPW_MemberTable& t = d->memberTable();
  netkit::MockComponent* mock = netkit::mockOf(d->handle());
  ASSERT_NE(mock, nullptr);
  // Drops whatever was recorded while the object was made, so that entry 0 is the call under test.
  mock->clearCalls();
  AXO_Object result;
  // Three script arguments become two library values: the text and its length are merged, so
  // "abcde" with 2 arrives as "ab" with length 2. The connection number travels as an integer
  // whose length is 0.
  d->callMethod(result, memberIndex(t, "Send"), argsOf({num(3), str("abcde"), num(2)}), AXO_Dictionary());
  ASSERT_EQ(mock->calls().size(), 1u);
  const netkit::MockCall& send = mock->calls()[0];
  EXPECT_EQ(send.op, "do");
  EXPECT_EQ(send.id, IPDaemon_Ids::kSend);
  ASSERT_EQ(send.values.size(), 2u);
  EXPECT_EQ(send.values[0].integer, 3);
  EXPECT_EQ(send.values[0].length, 0);
  EXPECT_EQ(send.values[1].bytes, "ab");
  EXPECT_EQ(send.values[1].length, 2);
  EXPECT_EQ(result.toInt(), 0);

  // Indexed setter: index and value; binary getter: the list cut at a zero with the full length.
  mock->clearCalls();
  // The index is recorded apart from the value. The value is cut to its low 32 bits, so 2^32 + 5
  // arrives as 5.
  d->callMethod(result, memberIndex(t, "SetMaxLineLength"), argsOf({num(4), num((int64_t{1} << 32) + 5)}), AXO_Dictionary());
  ASSERT_EQ(mock->calls().size(), 1u);
  EXPECT_EQ(mock->calls()[0].index, 4);
  EXPECT_EQ(mock->calls()[0].values[0].integer, 5);
  AXO_Object zeroText;
  // The length is given because the text contains a zero byte: four bytes, of which a C string
  // would show only the first two.
  AXO_String_SetN(zeroText, "ab\0c", 4);
  d->callMethod(result, memberIndex(t, "SetDefaultEOL"), argsOf({zeroText, num(4)}), AXO_Dictionary());
  d->callMethod(result, memberIndex(t, "GetDefaultEOL"), argsOf({}), AXO_Dictionary());
  // A binary getter answers a list of code, text and length. The text ends at the zero byte, but
  // the length still says 4, so a script can tell that something is missing from it.
  AXO_List list(result);
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list.get(0).toInt(), 0);
  EXPECT_STREQ(list.get(1).cString(), "ab");
  EXPECT_EQ(list.get(2).toInt(), 4);

  // A text method answers the library's text; a member index past the end leaves the result.
  mock->setTextAnswer("answered");
  d->callMethod(result, memberIndex(t, "Config"), argsOf({str("x=1")}), AXO_Dictionary());
  EXPECT_STREQ(result.cString(), "answered");
  AXO_Object untouched = str("kept");
  // The daemon has 49 members with indices 0 to 48, so 49 is the first one past the end. It must
  // move if the table grows, or this would call a real member.
  d->callMethod(untouched, 49, argsOf({}), AXO_Dictionary());
  d->callMethod(untouched, -1, argsOf({}), AXO_Dictionary());
  EXPECT_STREQ(untouched.cString(), "kept");
}

// Has the signature of a library's create function, so it can be put in its place. The null handle
// it returns stands for a component that could not be made.
struct CreateFails {
  static netkit::Handle create(netkit::EventSink, void*) { return nullptr; }
};

TEST_F(IpwPlain, ACreateFailureIsMemoryAllocError) {
  QV_REQUIRE_SERVER();
  // Works on a copy, so the shared mock library keeps its own create function for other tests.
  netkit::Library failing = kIPPortMockLibrary;
  failing.create = CreateFails::create;
  try {
    // The constructor itself throws, so holder never takes an object.
    AXO_Object holder(new IPW_IPPort(failing));
    FAIL() << "made an object without a component";
  } catch (const XPK_Exception& e) {
    // The type is compared by name, because the handler above accepts every XPK_Exception and
    // would let another kind pass.
    EXPECT_STREQ(e.getType(), "MemoryAllocError");
  }
}

}  // namespace
