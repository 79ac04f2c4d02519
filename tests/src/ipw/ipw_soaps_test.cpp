// tests/src/ipw/ipw_soaps_test.cpp — "ipw.soaps" against a spyne service on wsgiref (zeep, a
// second client, as the oracle), its faults, and replies that try to pull in a file by entity.
#include <chrono>
#include <regex>

#include "netkit/web/nk_soap.h"
#include "src/ipw/ipw_soaps.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// Takes the port and the path of a file as arguments. The path /xxe answers with a fixed envelope
// whose result is an external entity naming that file, so a client that resolved it would return
// the file's text; other paths go to the spyne service.
const char kSoapService[] = R"PY(
import sys
from spyne import Application, rpc, ServiceBase, Integer, Unicode, Fault
from spyne.protocol.soap import Soap11
from spyne.server.wsgi import WsgiApplication
from wsgiref.simple_server import make_server, WSGIRequestHandler

class Calc(ServiceBase):
    @rpc(Integer, Integer, _returns=Integer)
    def add(ctx, a, b):
        return a + b
    @rpc(Unicode, _returns=Unicode)
    def fail(ctx, why):
        raise Fault(faultcode='Client.Refused', faultstring=why)

soap = WsgiApplication(Application([Calc], tns='urn:qv.calc', in_protocol=Soap11(), out_protocol=Soap11()))
EVIL = ('<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file://%s">]>'
        '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
        '<m:addResponse xmlns:m="urn:qv.calc"><m:addResult>&x;</m:addResult></m:addResponse>'
        '</soap:Body></soap:Envelope>') % sys.argv[2]

def app(environ, start):
    if environ.get('PATH_INFO') == '/xxe':
        start('200 OK', [('Content-Type', 'text/xml')])
        return [EVIL.encode()]
    return soap(environ, start)

class Quiet(WSGIRequestHandler):
    def log_message(self, *a):
        pass

make_server('127.0.0.1', int(sys.argv[1]), app, handler_class=Quiet).serve_forever()
)PY";

// Starts the script host once with ipw.soaps registered, and checks the server requirement before
// each test. The tests go from packets built and parsed without a network to full requests against
// the Python service.
class IpwSoaps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_SOAPS_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
  void SetUp() override { QV_REQUIRE_SERVER(); }
};

// A plain TEST, since the member table comes from the static description and needs no running
// program; it therefore makes the server check itself.
TEST(IpwSoapsTable, MembersInOrder) {
  QV_REQUIRE_SERVER();
  const IPW_MemberTable& t = IPW_MembersOf(kSOAPSDescription);
  // Must hold before the loop below reads index 147. The counts also fit together: 81 getters and
  // 53 setters make 134, which leaves 14 other members at indexes 0 to 13.
  ASSERT_EQ(t.members.size(), 148u);
  EXPECT_EQ(t.getters.size(), 81u);
  EXPECT_EQ(t.setters.size(), 53u);
  // Samples the borders of those groups: Value is the last plain method at 13, GetLastErrorCode
  // the first accessor at 14, and GetXText the last member. A member added or moved in between
  // shifts one of them.
  const std::pair<size_t, const char*> at[] = {{0, "seteventhandler"}, {1, "AddCookie"}, {13, "Value"}, {14, "GetLastErrorCode"},
                                               {15, "GetAccept"}, {147, "GetXText"}};
  for (const auto& [index, name] : at) EXPECT_EQ(t.members[index].name, name) << index;
}

TEST_F(IpwSoaps, PacketsAndEntities) {
  // No request is sent here. The parameter 1<2 must come out escaped as 1&lt;2. A packet that
  // declares an entity gives 802 and an empty ReturnValue even though this entity is internal and
  // names no file, while the unclosed <a><b> gives 401. The last call shows that a missing
  // argument raises TypeError with the method name in lower case.
  EXPECT_EQ(ipwtest::RunOk("import ipw.soaps\ns = ipw.soaps.create()\ns.Method = 'add'\ns.MethodURI = 'urn:x'\n"
                           "s.AddParam('a', '1<2')\nprint s.BuildPacket()\nprint s.SOAPPacket\n"
                           "s.SOAPPacket = '<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x \"boom\">]><r>&x;</r>'\n"
                           "print s.EvalPacket(), repr(s.ReturnValue)\n"
                           "s.SOAPPacket = '<a><b>'\nprint s.EvalPacket()\n"
                           "try:\n    print s.GetParamName()\nexcept TypeError, e:\n    print msg(e)\n"),
            "0\n"
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body>"
            "<m:add xmlns:m=\"urn:x\"><m:a>1&lt;2</m:a></m:add></SOAP-ENV:Body></SOAP-ENV:Envelope>\n"
            "802 ''\n"
            "401\n"
            "getparamname requires 1 arguments, 0 given\n");
}

TEST_F(IpwSoaps, AgainstSpyne) {
  if (std::system("/usr/bin/python3 -c 'import spyne, zeep' 2>/dev/null") != 0) GTEST_SKIP() << "python3-spyne or python3-zeep is missing";
  qvtest::TempDir tmp;
  std::ofstream(tmp.file("service.py")) << kSoapService;
  // The marker that the /xxe reply's entity points at; it must not turn up anywhere in the
  // script's output.
  std::ofstream(tmp.file("secret.txt")) << "TOPSECRET";
  int port = ipwtest::FreePort();
  ipwtest::Peer service({"/usr/bin/python3", tmp.file("service.py"), std::to_string(port), tmp.file("secret.txt")}, tmp.file("service.out"));
  ASSERT_TRUE(service.waitForPort(port)) << ipwtest::ReadFile(tmp.file("service.out"));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // zeep, from the service's own WSDL, is the oracle for the sum.
  std::string zeep = ipwtest::Shell("/usr/bin/python3 -c \"import zeep; print(zeep.Client('" + url + "?wsdl').service.add(2, 3))\" 2>&1");
  // One object makes three requests. After add, the parameters are those of the reply, so
  // ParamCount is 1 although two were sent. The XPath steps through Envelope, Body and addResponse
  // to addResult. Reset clears the first call before fail is set up, whereas the third request
  // changes only the URL, because /xxe ignores what is posted.
  std::string out = ipwtest::RunOk("import ipw.soaps\ns = ipw.soaps.create()\ns.URL = '" + url +
                                   "'\ns.MethodURI = 'urn:qv.calc'\ns.Method = 'add'\ns.AddParam('a', '2')\ns.AddParam('b', '3')\n"
                                   "print s.SendRequest(), s.ReturnValue, s.ParamCount, s.GetParamName(0), s.StatusLine\n"
                                   "print s.Value('addResult')\n"
                                   "s.XPath = '/*/*/*/*'\nprint s.XElement, s.XText, s.XParent\n"
                                   "s.Reset()\ns.URL = '" + url + "'\ns.MethodURI = 'urn:qv.calc'\ns.Method = 'fail'\n"
                                   "s.AddParam('why', 'not today')\nprint s.SendRequest(), s.FaultString\nprint s.FaultCode\n"
                                   "s.URL = '" + url + "xxe'\nprint s.SendRequest(), repr(s.ReturnValue)\n");
  std::vector<std::string> lines;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The script prints six lines, and the checks below index them directly.
  ASSERT_GE(lines.size(), 6u) << out;
  // Only the first line of zeep's output counts, so with a sum of 5 the expected text is "0 5 1
  // addResult HTTP/1.0 200 OK".
  EXPECT_EQ(lines[0], "0 " + zeep.substr(0, zeep.find('\n')) + " 1 addResult HTTP/1.0 200 OK");
  EXPECT_EQ(lines[1], "5");
  // The namespace prefixes are the service's choice, so the pattern accepts any or none.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(([a-z0-9]+:)?addResult 5 ([a-z0-9]+:)?addResponse)"))) << lines[2];
  EXPECT_EQ(lines[3], "801 not today");
  // A substring check, as the fault code may arrive with a prefix in front of the service's own
  // text.
  EXPECT_NE(lines[4].find("Client.Refused"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5], "802 ''");
  EXPECT_EQ(out.find("TOPSECRET"), std::string::npos);
}

}  // namespace
