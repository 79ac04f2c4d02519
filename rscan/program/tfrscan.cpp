// rscan/program/tfrscan.cpp — main of tfrscan.
#include "rscan/rscan.h"
#include "xpl/xpk/xpk_edition.h"

// Selects the remote scanner edition first, then runs the entry and returns its answer.
int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::remote_scanner);
  return RemoteScanWinMain(argc, argv);
}
