// bench/axo_zip/axo_zip_bench.cpp — adding 1 MiB to a 512 MiB archive of 2000 entries, beside
// Info-ZIP's `zip -q` making the same update. Both rewrite the whole archive through a temporary
// file; ours copies the kept entries raw and syncs before the rename, zip does not sync (so it is
// also timed followed by a sync of its archive). Prints the times (best of three, alternating),
// the ratios and our peak resident size (this process does nothing else).
//
//   axo_zip_bench [work folder]      (default: the current folder; needs about 1.6 GB)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "xpl/platform/plat_zip.h"

namespace {
double zipBenchSeconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long zipBenchPeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int zipBenchRun(const std::string& command) { return std::system(command.c_str()); }
}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const std::string base = dir + "/bench-base.zip", ours = dir + "/bench-ours.zip", theirs = dir + "/bench-theirs.zip";
  const std::string added = dir + "/bench-added.bin";
  // 2000 entries of 256 KiB of random bytes (they do not compress): 512 MiB.
  const std::string make =
      "/usr/bin/python3 -c \"import zipfile, os\n"
      "z = zipfile.ZipFile('" + base + "', 'w', zipfile.ZIP_DEFLATED, compresslevel=1)\n"
      "for i in range(2000): z.writestr('data/entry%04d.bin' % i, os.urandom(262144))\n"
      "z.close()\nopen('" + added + "', 'wb').write(os.urandom(1 << 20))\"";
  if (zipBenchRun(make) != 0) return 1;
  // [0] ours (synced before its rename), [1] zip -q, [2] zip -q and a sync of its archive.
  double best[3] = {1e9, 1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    if (zipBenchRun("cp " + base + " " + ours + " && cp " + base + " " + theirs + " && sync") != 0) return 1;
    auto start = std::chrono::steady_clock::now();
    const uint32_t code = plat::zipRewrite(ours, "bench-added.bin", &added);
    best[0] = std::min(best[0], zipBenchSeconds(start));
    if (code != plat::kZipOk) {
      std::fprintf(stderr, "rewrite failed: %s\n", plat::zipResultText(code));
      return 1;
    }
    start = std::chrono::steady_clock::now();
    if (zipBenchRun("cd " + dir + " && zip -q " + theirs + " bench-added.bin") != 0) return 1;
    best[1] = std::min(best[1], zipBenchSeconds(start));
    if (zipBenchRun("cp " + base + " " + theirs + " && sync") != 0) return 1;
    start = std::chrono::steady_clock::now();
    if (zipBenchRun("cd " + dir + " && zip -q " + theirs + " bench-added.bin && sync " + theirs) != 0) return 1;
    best[2] = std::min(best[2], zipBenchSeconds(start));
  }
  if (zipBenchRun("unzip -tq " + ours + " >/dev/null") != 0) return 1;
  std::printf("add 1 MiB to 512 MiB / 2000 entries: ours %.3f s, zip -q %.3f s (ratio %.2f), zip -q + sync %.3f s (ratio %.2f), "
              "our peak RSS %.1f MiB\n",
              best[0], best[1], best[0] / best[1], best[2], best[0] / best[2], zipBenchPeakKiB() / 1024.0);
  zipBenchRun("rm -f " + base + " " + ours + " " + theirs + " " + added);
  return 0;
}
