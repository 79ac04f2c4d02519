// tools/smfdump.cpp — prints a table file's tables, schemas and rows as text.
//   smfdump [--schema] [--rows N] FILE...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "xpl/smf/smf_dump.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::server);  // the server's reader reads both generations
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  XPK_InitGlobals();
  SMF_DumpOptions options;
  int files = 0;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--schema") {
      options.rows = false;
    } else if (arg == "--rows") {
      // A count of rows: decimal digits only; a negative, empty or partly numeric text is refused.
      const char* text = i + 1 < argc ? argv[++i] : "";
      char* end = nullptr;
      errno = 0;
      const long long n = std::strtoll(text, &end, 10);
      if (text[0] < '0' || text[0] > '9' || *end != 0 || errno == ERANGE || n < 0) {
        std::fprintf(stderr, "smfdump: --rows needs a count of rows (0 or more), not '%s'\n", text);
        return 2;
      }
      options.maxRows = n;
    } else if (arg == "-h" || arg == "--help") {
      std::printf("usage: smfdump [--schema] [--rows N] FILE...\n");
      return 0;
    } else {
      ++files;
      try {
        SMF_Reader reader;
        reader.open(arg);
        SMF_DumpFile(reader, std::cout, options);
      } catch (const XPK_Exception& e) {
        std::cout.flush();
        std::fprintf(stderr, "smfdump: %s: %s: %s\n", arg.c_str(), e.getType(), e.describe().c_str());
        status = 1;
      }
    }
  }
  if (files == 0) {
    std::fprintf(stderr, "usage: smfdump [--schema] [--rows N] FILE...\n");
    return 2;
  }
  return status;
}
