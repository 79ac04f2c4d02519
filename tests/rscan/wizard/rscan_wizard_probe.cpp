// tests/rscan/wizard/rscan_wizard_probe.cpp — tfrscan with its wizard, driven by a test script.
//
// argv[1] is a script file of modules ("[name]" lines); its module "probe.step" runs on the
// user-interface thread every 100 ms once the message loop runs, until it sets the global
// "probe_done". The texts it appends to the global "probe_out" are printed one a line at the end.
// Boxes shown are printed as "box: kind / caption / text" lines. PROBE_OS=98 reports Windows 98;
// PROBE_SMB="port|user|password|client.conf" sets the SMB client's settings; PROBE_TIMEOUT (seconds, default 120) ends a run that hangs.
#include <QProgressBar>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rscan/rscan.h"
#include "src/qtui/qtui.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_tokenstream.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_type.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_osversion.h"

namespace {
std::string g_scriptText;
bool g_timedOut = false;

class Windows98Kit : public XPK_OSVersionKit {
 public:
  bool getVersion(XPK_OSVersionInfo& out, bool) override {
    out = XPK_OSVersionInfo{};
    out.platform = XPK_OSPlatform::windows9x;
    out.major = 4;
    out.minor = 10;
    out.build = 1998;
    return true;
  }
};

void probeModules(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  std::vector<AXO_BundleModule> modules;
  AXO_Bundle_SplitText(g_scriptText, modules);
  for (const AXO_BundleModule& m : modules)
    AXO_Module::registerModule(m.name.c_str(), AXO_Object(new AXO_ModuleSource(m.name, "probe.axs", m.firstLine + 1, m.lines)));
}

// "*": after the wizard's script file, so a probe module may stand in for a wizard module.
void probeRegistrar() { EPA_LifeCycle_Register(probeModules, "*", "probe.modules"); }

bool probeDone() {
  AXO_Object v;
  return AXO_Globals::getIfExists("probe_done", v);
}

void probeStep() {
  try {
    AXO_Interpreter interpreter;
    interpreter.runModule("probe.step");
  } catch (const XPK_Exception& e) {
    std::printf("probe_error=%s: %s\n", e.getType(), e.describe().c_str());
    std::fflush(stdout);
    AXO_Object one;
    AXO_Int_Set(one, 1);
    AXO_Globals::set("probe_done", one);
  }
}

// The store ends with the program: its output is printed while the loop still runs.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = '|';
  return text;
}

void probePrint() {
  for (const qtui::BoxRecord& r : qtui::takeRecords())
    std::printf("box: %s / %s / %s\n", r.kind.c_str(), oneLine(r.caption).c_str(), oneLine(r.text).c_str());
  AXO_Object out;
  if (!AXO_Globals::getIfExists("probe_out", out)) return;
  const int32_t n = out->__len__();
  for (int32_t i = 0; i < n; ++i) {
    AXO_Object index, item;
    AXO_Int_Set(index, i);
    out->__getitem__(item, index);
    std::string text;
    AXO_Object__str__(item, text);
    std::printf("%s\n", text.c_str());
  }
  std::fflush(stdout);
}

// The bars and Timer1 as the user sees them, when the script asks ("probe_bars" set).
void probeBars() {
  AXO_Object request;
  if (!AXO_Globals::getIfExists("probe_bars", request)) return;
  AXO_Globals::require().remove(request, AXO_String_New("probe_bars"));
  std::string line = "bars=";
  for (int i = 1; i <= 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "P%02d", i);
    const RScan_Control* c = FindControlByName(name);
    QProgressBar* bar = c == nullptr ? nullptr : qobject_cast<QProgressBar*>(c->object);
    line += (i > 1 ? "," : "") + std::to_string(bar == nullptr ? -1 : bar->value());
  }
  const RScan_Control* t = FindControlByName("Timer1");
  QTimer* timer = t == nullptr ? nullptr : qobject_cast<QTimer*>(t->object);
  std::printf("%s interval=%d\n", line.c_str(), timer == nullptr ? -1 : timer->interval());
  std::fflush(stdout);
}

void probeInLoop() {
  QWidget* form = RScan_Form("Form1");
  QTimer* poll = new QTimer(form);
  QObject::connect(poll, &QTimer::timeout, form, [poll] {
    if (!probeDone()) {
      probeStep();
      probeBars();
    }
    if (probeDone()) {
      poll->stop();
      probePrint();
      RScan_Form("Form1")->close();
    }
  });
  poll->start(100);
  const char* limit = std::getenv("PROBE_TIMEOUT");
  const int seconds = limit != nullptr ? std::atoi(limit) : 120;
  QTimer::singleShot(seconds * 1000, form, [] {
    g_timedOut = true;
    probePrint();
    RScan_Form("Form1")->close();
  });
}
}  // namespace

int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::remote_scanner);
  if (argc < 2) {
    std::fprintf(stderr, "usage: rscan_wizard_probe <script>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  g_scriptText = all.str();
  static Windows98Kit kit98;
  const char* os = std::getenv("PROBE_OS");
  if (os != nullptr && std::string(os) == "98") OSVersion_SetKit(&kit98);
  if (const char* smb = std::getenv("PROBE_SMB")) {
    std::vector<std::string> parts;
    std::stringstream fields(smb);
    for (std::string part; std::getline(fields, part, '|');) parts.push_back(part);
    if (parts.size() == 4) {
      plat::SmbSettings settings;
      settings.port = std::atoi(parts[0].c_str());
      settings.user = parts[1];
      settings.password = parts[2];
      settings.configFile = parts[3];
      plat::setSmbSettings(settings);
    }
  }
  RScan_EntryOptions options;
  options.extraModules.push_back(probeRegistrar);
  options.inLoop = probeInLoop;
  RemoteScanWinMain(argc, argv, options);
  // Boxes shown before the loop (a start-up that ends the program).
  for (const qtui::BoxRecord& r : qtui::takeRecords())
    std::printf("box: %s / %s / %s\n", r.kind.c_str(), oneLine(r.caption).c_str(), oneLine(r.text).c_str());
  std::printf("probe_timeout=%d\n", g_timedOut ? 1 : 0);
  std::fflush(stdout);
  return 0;
}
