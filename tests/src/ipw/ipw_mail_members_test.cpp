// tests/src/ipw/ipw_mail_members_test.cpp — the member tables of the nine mail and paging
// modules (counts, order, library numbers, formats) and their script surface: argument checks,
// attribute and item access, indexed and binary properties, the low 32 bits of integers.
#include "src/ipw/ipw_imaps.h"
#include "src/ipw/ipw_mailers.h"
#include "src/ipw/ipw_mime.h"
#include "src/ipw/ipw_pops.h"
#include "src/ipw/ipw_snpps.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// Fixture for both tests. The program is started once for the suite, not once per test, so the
// table checks and the scripts run against the same set of registered modules.
class IpwMailMembers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both resets come before registration, so the start below does not build on life cycle or
    // process state left by a suite that ran earlier in the same binary.
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    // The nine modules under test go in after the host's own modules and IPW_Install; a tenth mail
    // module would need its registrar here as well as a row in the tables below.
    for (EPA_LifeCycleRegistrar r : {IPW_FileMailer_Register, IPW_HTMLMailer_Register, IPW_HTMLMailerS_Register, IPW_IMAPS_Register,
                                     IPW_MIME_Register, IPW_POPS_Register, IPW_SMTP_Register, IPW_SMTPS_Register, IPW_SNPPS_Register})
      modules.push_back(r);
    // The array pointer is taken only after the last push_back, because a growing vector may move
    // its elements.
    EPA_Program_Start(modules.data(), modules.size());
  }
  // Undoes the setup in reverse: the running program is stopped first, and only then is the life
  // cycle reset for whichever suite follows.
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
};

// One expected entry at a fixed position in a module's member table. Checking a few positions
// along with the total catches an insertion or reordering without listing the whole table.
struct Spot {
  int index;
  const char* name;
  int libraryId;       //!< -1: not checked
  const char* format;  //!< null: not checked
};

// Expected shape of one module's table. The three counts are positional and share a type, so
// swapping two in a row still compiles and shows up only as a failed check.
struct TableCase {
  const char* module;
  const netkit::ComponentDescription* description;
  size_t members, getters, setters;
  std::vector<Spot> spots;
};

TEST_F(IpwMailMembers, TablesAsEachModuleCountsThem) {
  QV_REQUIRE_SERVER();
  // In each row the last spot sits at members - 1, which pins the end of the table. Taking getters
  // and setters from the total gives the index where the property accessors begin: 89 - 40 - 38 =
  // 11 for ipw.filemailer, where GetLastErrorCode is expected. A getter and setter of one property
  // share a library number, while methods are numbered apart from properties: in ipw.smtp both
  // Verify and GetImportance have 16. Formats hold one letter per argument, so an indexed string
  // setter is "is" and a binary setter, which also takes a length, is "si".
  const TableCase cases[] = {
      {"ipw.filemailer", &kFileMailerDescription, 89, 40, 38,
       {{0, "seteventhandler", -1, "so"}, {1, "AddAttachment", -1, "s"}, {8, "Queue", -1, "s"}, {11, "GetLastErrorCode", -1, ""},
        {12, "GetAttachmentCount", -1, ""}, {14, "GetAttachmentFile", -1, "i"}, {15, "SetAttachmentFile", -1, "is"},
        {88, "SetUser", -1, "s"}}},
      {"ipw.htmlmailer", &kHTMLMailerDescription, 103, 47, 45, {{11, "GetLastErrorCode", -1, ""}, {102, "SetUser", -1, "s"}}},
      {"ipw.htmlmailers", &kHTMLMailerSDescription, 118, 55, 52,
       {{11, "GetLastErrorCode", -1, ""}, {117, "SetUser", -1, "s"}}},
      {"ipw.smtp", &kSMTPDescription, 95, 43, 37,
       {{14, "Verify", 16, "s"}, {15, "GetLastErrorCode", -1, ""}, {16, "GetAllowExtensions", 1, ""}, {17, "SetAllowExtensions", 1, "i"},
        {24, "SetCommand", 5, "s"}, {25, "GetConnected", 6, ""}, {43, "GetIdle", 15, ""}, {44, "GetImportance", 16, ""},
        {89, "GetSubject", 41, ""}, {93, "GetUser", 43, ""}, {94, "SetUser", 43, "s"}}},
      {"ipw.smtps", &kSMTPSDescription, 110, 51, 44,
       {{88, "SetSensitivity", 40, "i"}, {89, "GetSSLAcceptServerCertEncoded", 41, ""}, {92, "SetSSLCertEncoded", 42, "si"},
        {101, "GetSSLServerCertEncoded", 47, ""}, {102, "GetSSLStartMode", 48, ""}, {104, "GetSubject", 49, ""},
        {106, "GetTimeout", 50, ""}, {108, "GetUser", 51, ""}, {109, "SetUser", 51, "s"}}},
      {"ipw.mime", &kMIMEDescription, 49, 22, 20,
       {{1, "Config", 2, "s"}, {2, "DecodeFromFile", 3, ""}, {3, "DecodeFromString", 5, ""}, {4, "EncodeToFile", 6, ""},
        {5, "EncodeToString", 8, ""}, {6, "ResetData", 9, ""}, {7, "GetLastErrorCode", -1, ""}, {8, "GetBoundary", 1, ""},
        {9, "SetBoundary", 1, "s"}, {15, "SetMessage", 4, "si"}, {46, "GetPartName", 20, "i"}, {47, "SetPartName", 20, "is"},
        {48, "GetPartSize", 21, "i"}}},
      {"ipw.pops", &kPOPSDescription, 88, 49, 26,
       {{9, "LocalizeDate", 10, "s"}, {13, "GetLastErrorCode", -1, ""}, {14, "GetAuthMechanism", 1, ""},
        {86, "GetUser", 49, ""}, {87, "SetUser", 49, "s"}}},
      {"ipw.snpps", &kSNPPSDescription, 55, 25, 22,
       {{7, "Send", 8, ""}, {8, "GetLastErrorCode", -1, ""}, {9, "GetCallerId", 1, ""}, {54, "SetTimeout", 25, "i"}}},
      {"ipw.imaps", &kIMAPSDescription, 152, 80, 37,
       {{1, "AddMessageFlags", -1, "s"}, {31, "SetMailboxACL", -1, "ss"}, {35, "GetLastErrorCode", -1, ""},
        {36, "GetAuthMechanism", -1, ""}, {151, "SetUser", -1, "s"}}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.module);
    const IPW_MemberTable& t = IPW_MembersOf(*c.description);
    // A wrong total ends the whole test here, since every index after a missing or extra member
    // would be off and the spot checks would only add noise.
    ASSERT_EQ(t.members.size(), c.members);
    EXPECT_EQ(t.getters.size(), c.getters);
    EXPECT_EQ(t.setters.size(), c.setters);
    for (const Spot& s : c.spots) {
      SCOPED_TRACE(s.name);
      // Guards the subscript below, so a short table fails instead of being read past its end. A
      // negative index would fail too, because the cast turns it into a huge value.
      ASSERT_LT(static_cast<size_t>(s.index), t.members.size());
      const IPW_Member& m = t.members[static_cast<size_t>(s.index)];
      EXPECT_EQ(m.name, s.name);
      // Zero would still be compared; only a negative number skips the check.
      if (s.libraryId >= 0) { EXPECT_EQ(m.libraryId, s.libraryId); }
      if (s.format != nullptr) { EXPECT_EQ(m.format, s.format); }
    }
  }
  // The MIME module's indexed binary property and the POP module's 64-bit one.
  const IPW_MemberTable& mime = IPW_MembersOf(kMIMEDescription);
  // Found by name rather than position. The setter's "isi" is the part index, the data and its
  // length.
  for (const IPW_Member& m : mime.members) {
    if (m.name == "GetPartDecodedString") { EXPECT_EQ(m.format, "i"); }
    if (m.name == "SetPartDecodedString") { EXPECT_EQ(m.format, "isi"); }
    if (m.name == "SetPartEncoding") { EXPECT_EQ(m.format, "ii"); }
  }
  for (const IPW_Member& m : IPW_MembersOf(kPOPSDescription).members)
    if (m.name == "GetTotalSize") { EXPECT_EQ(m.kind, IPW_MemberKind::getInt64); }
  // The plain HTML mailer has none of the TLS properties.
  for (const IPW_Member& m : IPW_MembersOf(kHTMLMailerDescription).members) EXPECT_EQ(m.name.find("SSL"), std::string::npos) << m.name;
}

// Builds a Python 2 try block by joining adjacent literals, so both arguments must be string
// literals and the statement must fit on one line, as the indent is added once. The closing
// newline lets blocks follow one another directly. A statement that does not raise leaves its
// message out of the output, and an exception of another class is not caught here.
#define TRY(statement, cls) "try:\n    " statement "\nexcept " cls ", e:\n    print msg(e)\n"

// A script and the exact text it must print, in order, including the messages of the exceptions it
// catches.
struct SurfaceCase {
  const char* name;
  const char* script;
  const char* output;
};

// Covers the routes to a property: Get and Set methods, attributes and items. Reading an indexed
// property as an attribute calls its getter without the index, hence the "requires 1 arguments, 0
// given" messages. Assigning a read-only property as an item raises RuntimeError, but as an
// attribute it merely stores a value on the object that hides the property: after p.MessageCount =
// 7 the attribute reads 7 while GetMessageCount() still returns 0.
TEST_F(IpwMailMembers, ScriptSurface) {
  QV_REQUIRE_SERVER();
  // Integers keep their low 32 bits: 4294967297 is 2^32 + 1, so Timeout reads 1, and 4294967306
  // reads 10. Binary setters store only as many bytes as the length says: 'abcdef' with 3 comes
  // back as "abc" with length 3, and GetPartSize then gives 3. Indexes start at 0, and the scripts
  // set the count before using an indexed property, as with MessageRecipientCount = 2 before index
  // 1. A failing library call does not raise: Connect() returns 310 and LastErrorCode holds the
  // same number.
  const SurfaceCase cases[] = {
      {"create takes no argument", "import ipw.smtps\n" TRY("ipw.smtps.create(1)", "TypeError") "print ipw.smtps.create()\n",
       "create requires 0 arguments, 1 given\n<IPW_SMTPS>\n"},
      {"the file mailer's attribute and method forms",
       "import ipw.filemailer\nm = ipw.filemailer.create()\nm.Subject = 'a'\nprint m.GetSubject(), m.SetSubject('b'), m.Subject\n"
       "m.MessageRecipientCount = 2\nprint m.SetMessageRecipientType(1, 2), m.GetMessageRecipientType(1), m.GetMessageRecipientType(0)\n"
       "m.AttachmentCount = 1\nprint repr(m.GetAttachmentFile(0))\n" TRY("print m.AttachmentFile", "TypeError")
           TRY("print m.Command", "RuntimeError") "print m.SetTimeout(4294967297), m.Timeout\n"
           "print repr(m.Config('Nothing=1')), m.LastErrorCode, m.GetLastErrorCode()\n",
       "a 0 b\n0 2 0\n''\ngetattachmentfile requires 1 arguments, 0 given\nProperty 'Command' not found, or is write only.\n0 1\n'' 316 316\n"},
      {"the SMTPS binary and indexed properties",
       "import ipw.smtps\nm = ipw.smtps.create()\n" TRY("m.SSLCertEncoded = 'x'", "TypeError")
           TRY("m.GetSSLCertEncoded(1)", "TypeError") TRY("m['SSLServerCertEncoded'] = 'x'", "RuntimeError")
           "m.SSLServerCertEncoded = 'kept'\nprint m.SSLServerCertEncoded, m.GetSSLServerCertEncoded()\n"
           TRY("print m.MessageRecipientType", "TypeError") TRY("m.SetMessageRecipientType('a', 1)", "TypeError")
           TRY("m.Verify()", "TypeError") TRY("m.Verify(1)", "TypeError") "print m.SetSSLCertStore('abc', 2), m.GetSSLCertStore()\n",
       "setsslcertencoded requires 2 arguments, 1 given\ngetsslcertencoded requires 0 arguments, 1 given\n"
       "Property 'SSLServerCertEncoded' not found, or is read only.\nkept [0, \"\", 0]\n"
       "getmessagerecipienttype requires 1 arguments, 0 given\nIndex 0 requires IntType arguments, StringType given\n"
       "verify requires 1 arguments, 0 given\nIndex 0 requires StringType arguments, IntType given\n0 [0, \"ab\", 2]\n"},
      {"the pager's checks and shadowed names",
       "import ipw.snpps\ns = ipw.snpps.create()\n" TRY("s.Send(1)", "TypeError") TRY("s.SetPagerId(1)", "TypeError")
           TRY("s.SetServerPort('x')", "TypeError") TRY("s['LastReply'] = 'x'", "RuntimeError")
           "s.LastReply = 'mine'\nprint s.LastReply, repr(s.GetLastReply())\ns.Message = 'hi'\nprint s.GetMessage(), s.ServerPort\n",
       "send requires 0 arguments, 1 given\nIndex 0 requires StringType arguments, IntType given\n"
       "Index 0 requires IntType arguments, StringType given\nProperty 'LastReply' not found, or is read only.\nmine ''\nhi 444\n"},
      {"the POP module's checks",
       "import ipw.pops\np = ipw.pops.create()\n" TRY("p.LocalizeDate()", "TypeError") TRY("p.LocalizeDate(1)", "TypeError")
           TRY("print p.MessageHeaderField", "TypeError") TRY("p['MessageCount'] = 1", "RuntimeError")
           "p.MessageCount = 7\nprint p.MessageCount, p.GetMessageCount(), p.TotalSize\n",
       "localizedate requires 1 arguments, 0 given\nIndex 0 requires StringType arguments, IntType given\n"
       "getmessageheaderfield requires 1 arguments, 0 given\nProperty 'MessageCount' not found, or is read only.\n7 0 0\n"},
      {"the MIME module's indexed binary part",
       "import ipw.mime\nm = ipw.mime.create()\nm.PartCount = 1\n" TRY("m.GetPartDecodedString()", "TypeError")
           TRY("m.SetPartDecodedString(0, 'x')", "TypeError") "print m.SetPartDecodedString(0, 'abcdef', 3), m.GetPartDecodedString(0)\n"
           "print m.SetPartEncoding(0, 2), m.GetPartEncoding(0), m.GetPartSize(0)\n" TRY("m['PartSize'] = 1", "RuntimeError")
           TRY("print m.PartName", "TypeError") TRY("m.EncodeToString(1)", "TypeError"),
       "getpartdecodedstring requires 1 arguments, 0 given\nsetpartdecodedstring requires 3 arguments, 2 given\n0 [0, \"abc\", 3]\n"
       "0 2 3\nProperty 'PartSize' not found, or is read only.\ngetpartname requires 1 arguments, 0 given\n"
       "encodetostring requires 0 arguments, 1 given\n"},
      {"the IMAP module's checks",
       "import ipw.imaps\nm = ipw.imaps.create()\n" TRY("m.AddMessageFlags()", "TypeError") TRY("m.SetMailboxACL('a')", "TypeError")
           TRY("print m.MailboxListName", "TypeError") TRY("m.SetMessageHeaderField('a', 0)", "TypeError")
           "m.MessageCount = 5\nprint m.MessageCount, m.GetMessageCount()\n" TRY("m['MessageCount'] = 1", "RuntimeError")
           "print m.Connect(), m.LastErrorCode, m.SetTimeout(4294967306), m.Timeout\n",
       "addmessageflags requires 1 arguments, 0 given\nsetmailboxacl requires 2 arguments, 1 given\n"
       "getmailboxlistname requires 1 arguments, 0 given\nIndex 0 requires IntType arguments, StringType given\n5 0\n"
       "Property 'MessageCount' not found, or is read only.\n310 310 0 10\n"},
  };
  for (const SurfaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every script imports its module and creates its own object, so no case relies on properties
    // set by an earlier one. A mismatch is recorded and the remaining cases still run.
    EXPECT_EQ(ipwtest::RunOk(c.script), c.output);
  }
}

}  // namespace
