// tests/src/ipw/ipw_certmgr_test.cpp — "ipw.certmgr": the member table and script surface, keys,
// self-signed and CA-signed certificates in a folder store under a temporary root, checked
// with the openssl command: thumbprints, the issued chain, a PKCS#12 export, a signed request.
#include <cstdlib>

#include "netkit/nk_certmgr.h"
#include "src/ipw/ipw_certmgr.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// Runs short scripts against the certificate manager and compares what they print, with the
// openssl command as independent judge of the files they write. The suite starts one program for
// its tests, so process state is shared, and an environment variable set by one test has to be
// cleared again. Within a script the object carries a current certificate from call to call, so
// the order of the script lines decides which certificate signs, is saved or is deleted. The last
// test also drives the library's handle functions directly.
class IpwCertMgr : public ::testing::Test {
 protected:
  // Both resets come before the start, because life cycle and process state outlast a suite when
  // several run in one binary. The registrars are the script host's own, then IPW_Install, then
  // this module, so that the scripts can import it.
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_CertMgr_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  // The program is stopped first and the life cycle reset after it, so the next suite can register
  // its own modules.
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
};

TEST_F(IpwCertMgr, MemberTableAndScriptSurface) {
  QV_REQUIRE_SERVER();
  const IPW_MemberTable& t = IPW_MembersOf(kCertMgrDescription);
  // The total is the sum of three blocks: 20 methods at 0 to 19, then 28 getters and 11 setters,
  // 20 + 28 + 11 = 59. The names checked below sit at the block borders, where an inserted or
  // dropped member shows as a shift.
  ASSERT_EQ(t.members.size(), 59u);
  EXPECT_EQ(t.members[1].name, "Config");
  EXPECT_EQ(t.members[19].name, "SignCSR");
  EXPECT_EQ(t.members[20].name, "GetLastErrorCode");
  EXPECT_EQ(t.members[21].name, "GetCertEffectiveDate");
  EXPECT_EQ(t.members[58].name, "SetCertStoreType");
  EXPECT_EQ(t.getters.size(), 28u);
  EXPECT_EQ(t.setters.size(), 11u);
  // Attribute access goes through the getter and setter methods, so the errors name those:
  // assigning CertStore passes one argument to a setter that needs two. CertPublicKeyLength has no
  // setter, so the plain assignment just leaves a value on the object, while the item form raises.
  // The third 601 is LastErrorCode still holding the code of the call before it.
  EXPECT_EQ(ipwtest::RunOk("import ipw.certmgr\nc = ipw.certmgr.create()\n"
                    "try:\n    c.ImportSignedCSR('a', 1)\nexcept TypeError, e:\n    print msg(e)\n"
                    "try:\n    c.CertStore = 'x'\nexcept TypeError, e:\n    print msg(e)\n"
                    "try:\n    print c.CertExtensionOID\nexcept TypeError, e:\n    print msg(e)\n"
                    "c.CertPublicKeyLength = 3\nprint c.CertPublicKeyLength\n"
                    "try:\n    c['CertPublicKeyLength'] = 3\nexcept RuntimeError, e:\n    print msg(e)\n"
                    "print c.ImportSignedCSR('junk', 4, 'k'), c.SetCertEncoded('junk', 4), c.LastErrorCode\n"
                    "print c.GetCertEncoded(), c.CertPrivateKeyAvailable, c.SetCertStore('s', 1)\n"),
            "importsignedcsr requires 3 arguments, 2 given\n"
            "setcertstore requires 2 arguments, 1 given\n"
            "getcertextensionoid requires 1 arguments, 0 given\n"
            "3\n"
            "Property 'CertPublicKeyLength' not found, or is read only.\n"
            "601 601 601\n"
            "[0, \"\", 0] 0 0\n");
}

TEST_F(IpwCertMgr, KeysCertificatesAndStoresAgainstOpenssl) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("openssl")) GTEST_SKIP() << "openssl is missing";
  qvtest::TempDir tmp;
  // The store root has to be in place before the script creates its first key, since keys and
  // stores are written below it. The final 1 replaces a value that is already set.
  setenv("QV_CERTSTORE_ROOT", tmp.path().c_str(), 1);
  const std::string dir = tmp.path();
  std::string out = ipwtest::RunOk(
      "import ipw.certmgr\nc = ipw.certmgr.create()\n"
      "c.SetCertStore('MY', 2)\nc.CertStoreType = 0\n"
      "print c.CreateKey('k1'), len(c.ListKeys()), c.CertPrivateKeyContainer\n"
      "c.CertUsageFlags = 6\n"  // keyCertSign, cRLSign
      "print c.CreateCertificate('CN=Test CA, O=QV', 4294967297)\n"
      "print c.CertSubject, '|', c.CertIssuer, '|', c.CertSerialNumber, c.CertVersion, c.CertPublicKeyLength\n"
      "print c.CertPrivateKeyAvailable, c.CertUsage, repr(c.CertPrivateKey)\n"
      "print c.SaveCertificate('" + dir + "/ca.pem'), c.CertThumbprintSHA1\n"
      "print c.CertThumbprintMD5\n"
      "c.CertUsageFlags = 0\nc.CertExtendedKeyUsage = 'serverAuth'\n"
      "print c.IssueCertificate('CN=leaf.test', 7), c.CertIssuer, c.CertExtendedKeyUsage\n"
      "print c.SaveCertificate('" + dir + "/leaf.pem'), c.ExportCertificate('" + dir + "/leaf.p12', 'pw')\n"
      "print c.ShowCertificateChain()\n"
      "listing = c.ListStoreCertificates()\n"
      "if listing.find('CN=leaf.test\\tCN=Test CA, O=QV\\t07\\t') >= 0 and listing.find('CN=Test CA, O=QV\\tCN=Test CA, O=QV\\t01\\t') >= 0:\n"
      "    print 'listed'\n"
      "print c.ListCertificateStores()\n"
      "csr = c.GenerateCSR('CN=req.test, O=QV', 'k2')\n"
      "print csr[:35]\n"
      "print c.ReadCertificate('Test CA'), c.CertSubject\n"
      "signed = c.SignCSR(csr, len(csr), 9)\n"
      "print signed[:27]\n"
      "print c.ImportSignedCSR(signed, len(signed), 'k2'), c.CertSubject, c.CertPrivateKeyAvailable\n"
      "print c.ImportSignedCSR(signed, len(signed), 'k1')\n"
      "print c.DeleteCertificate(), c.ReadCertificate('req.test')\n"
      "c.ReadCertificate('Test CA')\ne = c.GetCertEncoded()\nprint e[0], e[1][:27], e[2] - len(e[1])\n");
  // One entry per printed line, so that a print statement can be checked by its index. A print may
  // fill several entries: the chain takes 8 to 10 and the store list 12 and 13.
  std::vector<std::string> lines;
  {
    std::stringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // Guards the reads of entries 0 to 19 and shows the whole output when the script stopped early.
  // Entry 20 is read after the exact count has been checked further down.
  ASSERT_GE(lines.size(), 20u) << out;
  EXPECT_EQ(lines[0], "0 4 k1");
  EXPECT_EQ(lines[1], "0");
  // The script passes 4294967297, which is 2^32 + 1, so the low 32 bits leave 1 and the serial
  // prints as 01.
  EXPECT_EQ(lines[2], "CN=Test CA, O=QV | CN=Test CA, O=QV | 01 3 2048") << "serial takes the low 32 bits";
  EXPECT_EQ(lines[3], "1 keyCertSign,cRLSign ''") << "no key text without CertKeyPassword";
  // openssl prints a label, an equals sign and then the bytes as colon-separated hex. SHA-1 has 20
  // bytes, 40 digits and 19 colons, so 59 characters; MD5 has 16 bytes, 32 digits and 15 colons,
  // so 47. Without an equals sign, npos + 1 wraps to 0 and the comparison simply fails.
  std::string caSha1 = ipwtest::Shell("openssl x509 -noout -fingerprint -sha1 -in " + dir + "/ca.pem");
  std::string caMd5 = ipwtest::Shell("openssl x509 -noout -fingerprint -md5 -in " + dir + "/ca.pem");
  EXPECT_EQ("0 " + caSha1.substr(caSha1.find('=') + 1, 59), lines[4]);
  EXPECT_EQ(caMd5.substr(caMd5.find('=') + 1, 47), lines[5]);
  // Issuing makes the new leaf the current certificate, as its issuer shows. That is why the
  // script reads the CA back in before it signs the request.
  EXPECT_EQ(lines[6], "0 CN=Test CA, O=QV serverAuth");
  EXPECT_EQ(lines[7], "0 0");
  // Standard error is merged in, so a reason for refusal appears in the failed comparison.
  EXPECT_EQ(ipwtest::Shell("openssl verify -CAfile " + dir + "/ca.pem " + dir + "/leaf.pem 2>&1"), dir + "/leaf.pem: OK\n");
  // With -nodes the key is printed unencrypted, which is what the search for its PEM header relies
  // on. The spaces around the equals sign are openssl's way of printing a subject, not the
  // library's.
  std::string p12 = ipwtest::Shell("openssl pkcs12 -in " + dir + "/leaf.p12 -passin pass:pw -nodes 2>&1");
  EXPECT_NE(p12.find("subject=CN = leaf.test"), std::string::npos) << p12;
  EXPECT_NE(p12.find("BEGIN PRIVATE KEY"), std::string::npos) << p12;
  EXPECT_EQ(lines[8], "CN=leaf.test");
  EXPECT_EQ(lines[9], "CN=Test CA, O=QV");
  EXPECT_EQ(lines[11], "listed");
  EXPECT_EQ(lines[12], "MY");
  EXPECT_EQ(lines[14], "-----BEGIN CERTIFICATE REQUEST-----");
  EXPECT_EQ(lines[15], "0 CN=Test CA, O=QV");
  EXPECT_EQ(lines[16], "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(lines[17], "0 CN=req.test, O=QV 1");
  // The request was made with k2, so k1 cannot belong to the signed certificate.
  EXPECT_EQ(lines[18], "603") << "a key that does not match is refused";
  // The refused import left req.test current: the delete removes that one, and reading it by name
  // then gives 602.
  EXPECT_EQ(lines[19], "0 602");
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[20], "0 -----BEGIN CERTIFICATE----- 0") << "the current certificate reads as whole PEM text";
  // Key files are not readable by others.
  struct stat st{};
  // Must succeed before the mode is looked at, since st is all zero until then and would pass the
  // check.
  ASSERT_EQ(stat((dir + "/keys/k1.pem").c_str(), &st), 0);
  // The mask covers the group and other bits: 0600 gives 0, while 0640 would give 040.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // A store name cannot leave the root.
  EXPECT_EQ(ipwtest::RunOk("import ipw.certmgr\nc = ipw.certmgr.create()\nc.SetCertStore('../x', 4)\n"
                    "print c.CreateCertificate('CN=x', 1), c.ReadCertificate('x'), c.CreateKey('../k')\n"),
            "105 105 105\n");
  // The variable belongs to the process, so it would otherwise point later tests at a folder that
  // is removed with tmp.
  unsetenv("QV_CERTSTORE_ROOT");
}

TEST_F(IpwCertMgr, Pkcs12AndPemStores) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("openssl")) GTEST_SKIP() << "openssl is missing";
  qvtest::TempDir tmp;
  const std::string dir = tmp.path();
  // The exit status is not looked at; a failed openssl shows as a mismatch in the checks below.
  std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=ext.test -days 2 -keyout " + dir + "/k.pem -out " + dir +
               "/c.pem 2>/dev/null && openssl pkcs12 -export -passout pass:secret -in " + dir + "/c.pem -inkey " + dir +
               "/k.pem -out " + dir + "/s.p12 2>/dev/null")
                  .c_str());
  std::string sha1 = ipwtest::Shell("openssl x509 -noout -fingerprint -sha1 -in " + dir + "/c.pem");
  std::string fingerprint = sha1.substr(sha1.find('=') + 1, 59);
  // The wrong password gives 601, and setting the right one is enough to read the same store
  // without naming it again. Type 2 takes a file path, while type 3 is handed seven bytes that are
  // no store.
  EXPECT_EQ(ipwtest::RunOk("import ipw.certmgr\nc = ipw.certmgr.create()\n"
                    "c.CertStoreType = 2\np = '" + dir + "/s.p12'\nc.SetCertStore(p, len(p))\nc.CertStorePassword = 'wrong'\n"
                    "print c.ReadCertificate('ext.test')\n"
                    "c.CertStorePassword = 'secret'\n"
                    "print c.ReadCertificate('ext.test'), c.CertPrivateKeyAvailable, c.CertThumbprintSHA1\n"
                    "c.CertStoreType = 3\nc.SetCertStore('garbage', 7)\nprint c.ReadCertificate('*')\n"),
            "601\n0 1 " + fingerprint + "\n601\n");
  // PEM bytes with certificate and key, through the library's own interface.
  std::string pem = ipwtest::ReadFile(dir + "/c.pem") + ipwtest::ReadFile(dir + "/k.pem");
  netkit::Handle h = CertMgr_Create(nullptr, nullptr);
  EXPECT_EQ(CertMgr_Set(h, CertMgr_Ids::kCertStoreType, 0, 5, 0), 0);
  // The pointer travels as an integer with its length beside it. pem stays alive until the handle
  // is destroyed.
  EXPECT_EQ(CertMgr_Set(h, CertMgr_Ids::kCertStore, 0, reinterpret_cast<intptr_t>(pem.data()), static_cast<int>(pem.size())), 0);
  char any[] = "*";
  void* values[2] = {any, nullptr};
  int lengths[2] = {0, 0};
  EXPECT_EQ(CertMgr_Do(h, CertMgr_Ids::kReadCertificate, 1, values, lengths), 0);
  EXPECT_EQ(CertMgr_Get(h, CertMgr_Ids::kCertPrivateKeyAvailable, 0, nullptr), 1);
  int len = 0;
  // The same return type carries a number for one property and a text pointer for another, hence
  // the cast. The text is compared before the handle goes.
  EXPECT_STREQ(reinterpret_cast<const char*>(CertMgr_Get(h, CertMgr_Ids::kCertSubject, 0, &len)), "CN=ext.test");
  // The checks since the handle was made are EXPECTs, so a failure among them still reaches this
  // call.
  CertMgr_Destroy(h);
}

}  // namespace
