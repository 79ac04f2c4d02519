// bench/axo_xmlblock/axo_xmlblock_bench.cpp — a 1 MiB stanza fed to an XML block in 1 KiB pieces
// with getstanza after each, beside Python's pyexpat fed the same pieces (timed inside Python,
// so its start-up does not count). Prints both times (best of five) and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/qv_oracle.h"
#include "xpl/axo/modules/axo_xmlblock.h"
#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/xpk/xpk_threadglobal.h"

// Times how fast AXO_XMLBlock takes in one large stanza piece by piece, against pyexpat on the
// same bytes. The stanza is built once and also written to a file for the Python script, which
// does its own timing and prints its best round. Both files go to the working directory and are
// removed at the end. The exit code is 1 when a round does not find exactly one stanza.
int main() {
  XPK_ThreadGlobal record(true, nullptr);
  AXO_ObjectModel_Start();
  std::string stanza = "<message from='a@example.org' to='b@example.org'>";
  // The attribute holds a '>' inside its quotes, so a block that took it for the end of the tag
  // would misread the stanza.
  for (int i = 0; stanza.size() < (1u << 20) - 64; ++i)
    stanza += "<item id='" + std::to_string(i) + "' note=\"x>y\">text &amp; more <b>bold</b></item>";
  stanza += "</message>";
  const std::string file = "xmlblock-bench.xml";
  std::ofstream(file, std::ios::binary) << stanza;
  constexpr size_t kPiece = 1024;

  double ours = 1e9;
  for (int round = 0; round < 5; ++round) {
    // A new block for each round, so nothing buffered carries over.
    AXO_XMLBlock block(0);
    size_t found = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < stanza.size(); at += kPiece) {
      block.append(stanza.data() + at, std::min(kPiece, stanza.size() - at));
      AXO_Object r;
      block.getStanza(r);
      // None means the stanza is still incomplete, the expected answer until the piece with the
      // closing tag.
      if (!r.is(kAxoNoneType)) ++found;
    }
    ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (found != 1) return 1;
  }
  const std::string program =
      "import sys, time, xml.parsers.expat\n"
      "d = open(sys.argv[1], 'rb').read(); best = 1e9\n"
      "for r in range(5):\n"
      "  p = xml.parsers.expat.ParserCreate(); t = time.perf_counter()\n"
      "  for i in range(0, len(d), 1024): p.Parse(d[i:i + 1024], False)\n"
      "  best = min(best, time.perf_counter() - t)\n"
      "print(best)\n";
  std::ofstream("xmlblock-bench.py") << program;
  const double theirs = std::atof(qvtest::runOracle("/usr/bin/python3 xmlblock-bench.py " + file).c_str());
  std::printf("1 MiB stanza in 1 KiB pieces: ours %.4f s, pyexpat %.4f s, ratio %.2f\n", ours, theirs, ours / theirs);
  std::remove(file.c_str());
  std::remove("xmlblock-bench.py");
  return 0;
}
