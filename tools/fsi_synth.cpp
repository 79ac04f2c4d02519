// tools/fsi_synth.cpp — writes a synthesised scan file from the CSV files of gen_manifest.py.
//   fsi_synth [--gen-b] [--root] [--image NAME=VALUE]... CSV_FOLDER OUT.fsi
// Gen A (the default) is what the agent and the remote scanner write; --gen-b writes the
// server's generation; --root adds the "Root" table of scans that carry one; --image adds an
// "Image" row (the values a scanner's header holds, such as Machine, TStart and TStop).
#include <cstdio>
#include <memory>
#include <string>

#include "tools/fsi/fsi_synth.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

int main(int argc, char** argv) {
  SMF_GenerationKind generation = SMF_GenerationKind::genA;
  FSI_SynthScan scan;
  std::string folder, out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--gen-b") generation = SMF_GenerationKind::genB;
    else if (arg == "--root") scan.withRoot = true;
    else if (arg == "--image" && i + 1 < argc && std::string(argv[i + 1]).find('=') != std::string::npos) {
      const std::string row = argv[++i];
      const size_t at = row.find('=');
      scan.image.emplace_back(row.substr(0, at), row.substr(at + 1));
    }
    else if (folder.empty()) folder = arg;
    else if (out.empty()) out = arg;
    else folder.clear();
  }
  if (folder.empty() || out.empty()) {
    std::fprintf(stderr, "usage: fsi_synth [--gen-b] [--root] [--image NAME=VALUE]... CSV_FOLDER OUT.fsi\n");
    return 2;
  }
  // The runtime starts in the program's own folder: paths given relative to where the tool was
  // started are made whole first.
  const std::string started = plat::currentDirectory();
  for (std::string* path : {&folder, &out})
    if (!path->empty() && (*path)[0] != '/') {
      if (started.empty()) {
        std::fprintf(stderr, "fsi_synth: the current folder cannot be read, give %s as a full path\n", path->c_str());
        return 2;
      }
      *path = started + "/" + *path;
    }
  // Each generation is written by the edition that writes it in the field.
  XPK_SetEdition(generation == SMF_GenerationKind::genA ? XPK_EditionKind::agent : XPK_EditionKind::server);
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  XPK_InitGlobals();
  try {
    FSI_SynthReadCsv(folder, scan);
    FSI_SynthWrite(scan, out, generation);
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "fsi_synth: %s: %s\n", e.getType(), e.describe().c_str());
    return 1;
  }
  std::printf("%s: %zu folders, %zu files, %zu owners, %zu permission entries\n", out.c_str(), scan.folders.size(),
              scan.files.size(), scan.entities.size() + 1, scan.aces.size());
  return 0;
}
