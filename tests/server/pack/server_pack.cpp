// tests/server/pack/server_pack.cpp — writes a script package for the server's tests:
//   server_pack OUT.dat [--no-resources] [--no-source-field] [SOURCE.py | --resource NAME HASH BASE]...
// Every module of each source file becomes one row of "modules" (the text form of its
// description, as the registry loads it); each --resource one row of "resources".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/object/axo_format.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_program.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Loads each source through the module registry, renders every module it names as text, and writes
// those texts as rows of one table and the resource triples as rows of another. All texts are
// gathered before the output is opened, so a source that fails to load stops the run before
// OUT.dat is touched. The exit code is 2 for a missing output path, 1 for an XPK_Exception and 0
// otherwise.
struct ServerPackResource {
  std::string name, hash, base;
};
}  // namespace

int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::server);
  XPK_ThreadGlobal record(true, nullptr);
  XPK_InitGlobals();
  if (argc < 2) {
    std::fprintf(stderr, "usage: server_pack OUT.dat [--no-resources] [--no-source-field] [SOURCE.py | --resource NAME HASH BASE]...\n");
    return 2;
  }
  bool resourcesTable = true, sourceField = true;
  std::vector<std::string> sources;
  std::vector<ServerPackResource> resources;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-resources") == 0) resourcesTable = false;
    else if (std::strcmp(argv[i], "--no-source-field") == 0) sourceField = false;
    else if (std::strcmp(argv[i], "--resource") == 0 && i + 3 < argc) {
      // With --resource at index 2 and argc 6, arguments 3, 4 and 5 are taken; i then stands at 5
      // and the loop moves on to 6.
      resources.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 3;
    } else {
      sources.push_back(argv[i]);
    }
  }
  const EPA_LifeCycleRegistrar modules[] = {AXO_Globals::registerLifecycle, AXO_Module::registerLifecycle};
  int status = 0;
  try {
    // The 2 is the length of the array above and has to change with it.
    EPA_Program_StartGateClosed(modules, 2);
    std::vector<std::string> texts;
    for (const std::string& file : sources) {
      AXO_Object names;
      AXO_Module_Registry()->loadSource({}, file.c_str(), names);
      auto* list = static_cast<AXO_ListType*>(names.get());
      for (int32_t n = 0; n < list->count(); ++n) {
        AXO_Object node;
        AXO_Module_Registry()->findModule(AXO_Object_AsString(AXO_Object(list->itemAt(n))), node);
        AXO_TextSink sink(false);
        node->writeRepr(sink);
        texts.push_back(std::string(sink.text()));
      }
    }
    SMF_Writer writer;
    writer.open(argv[1]);
    SMF_WriterTable moduleTable, resourceTable;
    // The reduced form keeps the same text under another column name. The choice has to match the
    // one made for the SMF_String below.
    moduleTable.addField(kSmfTypeString, sourceField ? "source" : "text", {});
    moduleTable.connect(writer, "modules", 0, 0);
    if (resourcesTable) {
      resourceTable.addField(kSmfTypeString, "name", {});
      resourceTable.addField(kSmfTypeString, "hash", {});
      resourceTable.addField(kSmfTypeString, "base", {});
      resourceTable.connect(writer, "resources", 0, 0);
    }
    SMF_String source(moduleTable, sourceField ? "source" : "text");
    for (const std::string& text : texts) {
      // The value goes into the current record first; append then adds that record as a row.
      source.set(text.c_str());
      moduleTable.append();
    }
    // Without any --resource the table still exists, with no rows. With --no-resources it is left
    // out and resources given are ignored.
    if (resourcesTable) {
      SMF_String name(resourceTable, "name"), hash(resourceTable, "hash"), base(resourceTable, "base");
      for (const ServerPackResource& r : resources) {
        name.set(r.name.c_str());
        hash.set(r.hash.c_str());
        base.set(r.base.c_str());
        resourceTable.append();
      }
    }
    writer.close();
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.getType(), e.describe().c_str());
    status = 1;
  }
  // Reached after a failure too, because the handler only records the status.
  EPA_Program_Stop();
  return status;
}
