// src/duv/program/tfagent.cpp — main of tfagent.
#include "src/duv/duv_agent.h"
#include "xpl/xpk/xpk_edition.h"

// Sets the edition before AgentWinMain, so the agent's code sees it.
int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::agent);
  return AgentWinMain(argc, argv);
}
