// agent/program/tfagent.cpp — main of tfagent.
#include "agent/duv_agent.h"
#include "agent/duv_tray.h"
#include "xpl/xpk/xpk_edition.h"
#ifdef QV_AGENT_QT
#include "src/qtui/qtui_tray.h"
#endif

// Sets the edition and, in Qt builds, the tray backend before AgentWinMain, so AgentTray::run can
// find it.
int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::agent);
#ifdef QV_AGENT_QT
  AgentTray::setBackend(qtui::makeTrayBackend());
#endif
  return AgentWinMain(argc, argv);
}
