// tests/src/ipw/ipw_snpp_test.cpp — "ipw.snpps" against a Net::SNPP::Server script that logs
// every command, with stunnel in front for TLS.
#include "src/ipw/ipw_snpps.h"
#include "tests/src/ipw/ipw_mail_support.h"

namespace {

// Runs one script host for the whole suite, with ipw.snpps registered, so that the test can drive
// the component through scripts. Traffic goes from the script to stunnel over TLS and from there
// in plain text to the Perl server, whose log file shows the test which commands arrived. Each
// case is judged twice: by what the script prints and by what was added to that log.
class IpwSnpp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_SNPPS_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
};

// Pager ids are digits; CALLerid, which the module leaves out, is added as a custom command.
const char* kSnppServer = R"PL(
use strict; use warnings;
use Net::SNPP::Server;
my ($port, $log) = @ARGV;
open(my $fh, '>>', $log) or die; $fh->autoflush(1);
my $server = Net::SNPP::Server->new(Port => $port, BindTo => '127.0.0.1');
$server->callback('write_log', sub { my ($level, @m) = @_; my $t = "@m"; if ($t =~ /processing command '(.*?)\s*'$/) { print $fh "$1\n"; } });
$server->callback('validate_pager_id', sub { return $_[0] =~ /^\d+$/ ? $_[0] : undef; });
$server->callback('process_page', sub { my ($pgr, $page) = @_; print $fh "PAGED $pgr->[0]: $page->{mess}\n"; return 1; });
$server->custom_command('CALL', sub { return ('250 Caller ID Accepted', 1); });
while (my $client = $server->client()) { $server->handle_client($client); }
)PL";

// The settings text is pasted between other script lines, so it must use the variable s and end in
// a newline, or the print statement after it would join its last line.
struct PageCase {
  const char* name;
  const char* settings;
  const char* result;  //!< what the script prints: Send's code, LastErrorCode, LastReply's code
  const char* logged;  //!< the commands the server saw, and the page it made
};

TEST_F(IpwSnpp, PagesThroughStunnel) {
  QV_REQUIRE_SERVER();
  // The one-liner prints 1 only if perl can load Net::SNPP::Server, so a perl without the module
  // skips the test instead of failing it.
  if (!ipwtest::HaveProgram("perl") || !ipwtest::HaveProgram("stunnel4") || !ipwtest::HaveProgram("openssl") ||
      ipwtest::Shell("perl -MNet::SNPP::Server -e 'print 1' 2>/dev/null") != "1")
    GTEST_SKIP() << "perl's Net::SNPP, stunnel4 or openssl is missing";
  qvtest::TempDir tmp;
  ASSERT_TRUE(mailtest::MakeCertificates(tmp.path()));
  int plain = ipwtest::FreePort(), tls = ipwtest::FreePort();
  std::string log = tmp.file("snpp.log");
  mailtest::WriteText(tmp.file("snpp.pl"), kSnppServer);
  ipwtest::Peer server({"perl", tmp.file("snpp.pl"), std::to_string(plain), log});
  // Running in the foreground keeps stunnel as the process that the Peer started, and the empty
  // pid setting makes it write no pid file.
  mailtest::WriteText(tmp.file("stunnel.conf"), "foreground = yes\npid =\n[snpp]\naccept = 127.0.0.1:" + std::to_string(tls) +
                                                    "\nconnect = 127.0.0.1:" + std::to_string(plain) + "\ncert = " +
                                                    tmp.file("server.pem") + "\nkey = " + tmp.file("server.key") + "\n");
  ipwtest::Peer tunnel({"stunnel4", tmp.file("stunnel.conf")}, tmp.file("stunnel.out"));
  ASSERT_TRUE(tunnel.waitForPort(tls));
  // The Perl server takes one client at a time; waitForPort's probe was one. Wait for its end.
  for (int i = 0; i < 100 && ipwtest::ReadFile(log).find("QUIT") == std::string::npos; ++i) {
    if (ipwtest::PortOpen(plain)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A one-line message goes out as MESS and one with a line break as DATA. The DATA page ends in
  // its own newline and the server's print adds another, hence the blank line before QUIT. In the
  // last case the script turns \r\n into a real line break inside the pager id; Send then gives
  // 803, LastReply is empty, which leaves the trailing space, and no command reaches the server.
  const PageCase cases[] = {
      {"one line with a caller id", "s.PagerId = '5551234'\ns.Message = 'Disk full'\ns.CallerId = '42'\n", "0 0 250\n",
       "PAGE 5551234\nMESS Disk full\nCALL 42\nSEND\nPAGED 5551234: Disk full\nQUIT\n"},
      {"several lines through DATA, no caller id", "s.PagerId = '77'\ns.Message = 'Volume /srv\\n90% used'\n", "0 0 250\n",
       "PAGE 77\nDATA\nSEND\nPAGED 77: Volume /srv\n90% used\n\nQUIT\n"},
      {"a pager id the server refuses", "s.PagerId = 'abc'\ns.Message = 'x'\n", "801 801 550\n", "PAGE abc\nRESE\nQUIT\n"},
      {"an injected command", "s.PagerId = '1\\r\\nSEND'\ns.Message = 'x'\n", "803 803 \n", ""},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows across cases, so its size beforehand marks where this case's lines begin.
    size_t before = ipwtest::ReadFile(log).size();
    std::string script = "import ipw.snpps\ns = ipw.snpps.create()\ns.Config('SSLCAFile=" + tmp.file("ca.pem") +
                         "')\ns.ServerName = '127.0.0.1'\ns.ServerPort = " + std::to_string(tls) + "\ns.SSLStartMode = 1\n" +
                         c.settings + "print s.Send(), s.LastErrorCode, s.LastReply[:3]\n";
    EXPECT_EQ(ipwtest::RunOk(script), c.result);
    std::string seen;
    for (int i = 0; i < 100; ++i) {
      // The server writes its log in another process, so the test polls until QUIT, the last
      // command of a session. That also keeps late lines out of the next case's share.
      seen = ipwtest::ReadFile(log).substr(before);
      if (std::string(c.logged).empty() || seen.find("QUIT") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(seen, c.logged);
  }
  // Without TLS the tunnel's port gives a TLS failure, not a page.
  EXPECT_EQ(ipwtest::RunOk("import ipw.snpps\ns = ipw.snpps.create()\ns.ServerName = '127.0.0.1'\ns.ServerPort = " +
                           std::to_string(tls) + "\ns.SSLStartMode = 1\ns.Timeout = 10\ns.PagerId = '1'\ns.Message = 'x'\n"
                           "print s.Send()\n"),
            "307\n");
}

}  // namespace
