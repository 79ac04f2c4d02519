// tests/rscan/entry/rscan_entry_probe.cpp — tfrscan's entry with test script modules in place of
// the wizard. argv[1] picks the case; what the run saw is printed as "key=value" lines.
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "rscan/rscan.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Set in main before the entry starts, because the module registrar and the loop hook both branch
// on it; "normal" when no argument is given.
std::string g_case;
bool g_looped = false;

// Splits the text at newlines and registers it as a module that scripts and events can then run by
// name.
void probeDefine(const char* name, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  AXO_Module::registerModule(name, AXO_Object(new AXO_ModuleSource(name, "probe.axs", 1, lines)));
}

std::string probeGlobal(const char* name) {
  AXO_Object v;
  if (!AXO_Globals::getIfExists(name, v)) return "<none>";
  std::string out;
  AXO_Object_ToString(v, out, false);
  return out;
}

// Acts on the start call only. Each script sets its marker global first and then takes the case's
// extra step, so the marker shows that the script was reached even when it exits or raises.
void probeModules(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  std::string commandline = "global_set('commandline_ran', 1)\n";
  if (g_case == "shutdown") commandline += "shutdown()\n";
  probeDefine("system.commandline", commandline);
  std::string startup = "global_set('startup_ran', 1)\n";
  if (g_case == "exit") startup += "application('Exit')\n";
  if (g_case == "raise") startup += "raise ValueError, 'start-up failed'\n";
  probeDefine("system.startup", startup);
  // Every event's sender goes into "senders", the list that the click case polls for Button1.
  probeDefine("dispatch",
              "global_execute('list_append', 'senders', event['sender'])\n"
              "if event['sender'] == 'Button1':\n"
              "    application('SetText', 'TopHeader', 'clicked')\n");
  probeDefine("timer_status", "x = 1\n");
}

// "*": after the wizard's script file, whose modules these replace.
void probeRegistrar() { EPA_LifeCycle_Register(probeModules, "*", "probe.modules"); }

void probeInLoop() {
  g_looped = true;
  QWidget* form = RScan_Form("Form1");
  std::printf("window=%d\n", form != nullptr && form->isVisible() ? 1 : 0);
  std::printf("size=%dx%d\n", form->width(), form->height());
  std::printf("commandline_ran=%s\nstartup_ran=%s\n", probeGlobal("commandline_ran").c_str(), probeGlobal("startup_ran").c_str());
  std::printf("platform=%s\ndebug=%s\ncommand_line=%s\n", probeGlobal("platform").c_str(), probeGlobal("_debug").c_str(),
              probeGlobal("command_line").c_str());
  std::printf("running=%d\n", XPK_IsRunning() ? 1 : 0);
  std::printf("cwd=%s\n", plat::currentDirectory().c_str());
  std::printf("senders=%s\n", probeGlobal("senders").c_str());
  // Output to a pipe is block-buffered, so without this flush a waiting parent process would not
  // see the lines before the window closes.
  std::fflush(stdout);
  if (g_case == "click") {
    // The test clicks; the window closes after the click has been handled, or after a while.
    QTimer* poll = new QTimer(form);
    // The form is the context object, so the callback is dropped once the form is destroyed.
    QObject::connect(poll, &QTimer::timeout, form, [] {
      if (probeGlobal("senders").find("Button1") == std::string::npos) return;
      std::printf("clicked_senders=%s\n", probeGlobal("senders").c_str());
      std::fflush(stdout);
      RScan_Form("Form1")->close();
    });
    poll->start(50);
    // Ends the run after 60 seconds without a click; the clicked_senders line is then missing.
    QTimer::singleShot(60000, form, [] { RScan_Form("Form1")->close(); });
    return;
  }
  // click() emits synchronously, so the counter can be compared at once: exactly one more event
  // must have been counted.
  if (g_case == "shutdown") {
    // Clicks still dispatch with the running flag cleared.
    const uint64_t before = RScan_EventCount();
    form->findChild<QPushButton*>("Button2")->click();
    std::printf("click_dispatched=%d\n", RScan_EventCount() == before + 1 ? 1 : 0);
  }
  form->close();
}

bool failingInitGlobals() { return false; }
}  // namespace

// The return code is both printed and returned; looped=0 shows that the entry came back without
// calling the loop hook.
int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::remote_scanner);
  g_case = argc > 1 ? argv[1] : "normal";
  RScan_EntryOptions options;
  options.extraModules.push_back(probeRegistrar);
  options.inLoop = probeInLoop;
  if (g_case == "initfail") options.initGlobals = failingInitGlobals;
  const int rc = RemoteScanWinMain(argc, argv, options);
  std::printf("looped=%d\nrc=%d\n", g_looped ? 1 : 0, rc);
  return rc;
}
