// server/program/qvserver.cpp — main of qvserver.
#include "server/server_main.h"
#include "xpl/xpk/xpk_edition.h"

// Sets the server edition before ServerWinMain runs and supplies the exit code.
int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::server);
  return ServerWinMain(argc, argv);
}
