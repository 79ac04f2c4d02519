// nwsim/nwsim_fixture.cpp — reads and checks a server fixture ("<SERVER>.json").
//
// Every value is checked on load: its JSON type, its range (the width of the field it fills),
// and that no object carries a key the format does not know, so a misspelt key fails instead of
// being ignored. The first problem ends the load with "<file>: <json path>: <what>". Sizes are
// bounded before they drive an allocation: the file, the folder depth, the counts of items.
#define NWSIM_INTERNAL
#include "nwsim/nwsim_model.h"

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using NWSimJson = nlohmann::ordered_json;

// The constant starts as a size_t so that the shift is done in that type: 64 << 20 is 67,108,864
// bytes. Both load functions compare against it, and a body of exactly that size still passes.
constexpr size_t kNWSimMaxFixtureBytes = size_t{64} << 20;
// The volume root counts as depth 0, so entries at depth 128 still load and one at depth 129
// fails. loadEntry calls itself per level, so this also bounds the stack it uses.
constexpr int kNWSimMaxFolderDepth = 128;
// Applied by array() to one array at a time; there is no total over the whole fixture.
constexpr size_t kNWSimMaxItems = 1000000;
//! Names may be longer than the client's buffers (so callers meet the overflow code), not endless.
constexpr size_t kNWSimMaxTextBytes = 4096;
constexpr size_t kNWSimMaxTreeChars = 32;

// Holds the state of one load: the name that starts the messages and the first problem found. The
// methods return false as soon as something fails, and callers pass that false up, so the text in
// `error` names the innermost place that refused the value.
struct NWSimFxLoader {
  std::string file;
  std::string error;

  // Returns false so that a check can record the problem and leave in one statement.
  bool fail(const std::string& path, const std::string& what) {
    // The first message wins. Callers rely on this when they fold "absent" and "bad" into one
    // condition: for a "name" holding 5, text() records "expected a string" and the caller's later
    // "missing" message is dropped.
    if (error.empty()) error = file + ": " + path + ": " + what;
    return false;
  }

  // Also proves that j is an object, so the loaders call it before they use contains() or look up
  // members by key. A new key in the format must be added to the caller's list here as well as
  // read by the caller.
  bool keys(const NWSimJson& j, const std::string& path, std::initializer_list<const char*> allowed) {
    if (!j.is_object()) return fail(path, "expected an object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      bool known = false;
      // The comparison is exact, so "Name" is refused where "name" is expected.
      for (const char* k : allowed) known = known || it.key() == k;
      if (!known) return fail(path, "unknown key \"" + it.key() + "\"");
    }
    return true;
  }

  // `out` is written before the checks, so after a failure it may hold the refused text. That does
  // no harm as a failed load discards the server being filled.
  bool text(const NWSimJson& j, const std::string& path, std::string& out, bool allowEmpty = true) {
    if (!j.is_string()) return fail(path, "expected a string");
    out = j.get<std::string>();
    if (out.size() > kNWSimMaxTextBytes) return fail(path, "longer than 4096 bytes");
    if (!allowEmpty && out.empty()) return fail(path, "must not be empty");
    if (out.find('\0') != std::string::npos) return fail(path, "holds a zero byte");
    return true;
  }

  // Bounds are inclusive. true and false count as 1 and 0, which lets boolean attribute values be
  // written either way, and also holds for the other numeric fields read through here. A number
  // with a fraction or exponent, such as 1.0, is not an integer to the parser and is refused.
  bool integer(const NWSimJson& j, const std::string& path, int64_t lo, int64_t hi, int64_t& out) {
    if (j.is_boolean()) {
      out = j.get<bool>() ? 1 : 0;
    } else if (j.is_number_integer()) {
      // The parser keeps non-negative numbers as unsigned 64-bit. Without this test
      // 18446744073709551615 would turn into -1 in the conversion below and pass a range that
      // admits negative numbers, such as that of "auth".
      if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return fail(path, "out of range " + std::to_string(lo) + ".." + std::to_string(hi));
      }
      out = j.get<int64_t>();
    } else {
      return fail(path, "expected an integer");
    }
    if (out < lo || out > hi) return fail(path, "out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    return true;
  }

  // `out` is touched only on success, so a field keeps its default when its value is refused. The
  // range check makes the narrowing cast lossless.
  bool u32(const NWSimJson& j, const std::string& path, uint32_t& out) {
    int64_t v = 0;
    if (!integer(j, path, 0, UINT32_MAX, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }

  // Checks type and size before the caller loops over the items or sizes a vector from them.
  bool array(const NWSimJson& j, const std::string& path) {
    if (!j.is_array()) return fail(path, "expected an array");
    if (j.size() > kNWSimMaxItems) return fail(path, "more than 1000000 items");
    return true;
  }

  //! A stamp: an ISO text, or the packed number itself.
  bool stamp(const NWSimJson& j, const std::string& path, bool dateOnly, uint32_t& out) {
    // A packed number is checked for its width only, not for being a real date. Booleans do not
    // count as integers here, so true goes on to text() and fails as "expected a string".
    if (j.is_number_integer()) {
      int64_t v = 0;
      if (!integer(j, path, 0, dateOnly ? UINT16_MAX : UINT32_MAX, v)) return false;
      out = static_cast<uint32_t>(v);
      return true;
    }
    std::string s;
    if (!text(j, path, s)) return false;
    // An empty text stands for a stamp of 0, the same value the field has when its key is absent.
    if (s.empty()) {
      out = 0;
      return true;
    }
    if (!NWSim_PackStamp(s, dateOnly, out)) {
      return fail(path, dateOnly ? "expected \"YYYY-MM-DD\" (1980..2107)" : "expected \"YYYY-MM-DDTHH:MM:SS\" (1980..2107)");
    }
    return true;
  }

  // "name" is the one required key; the others keep the defaults of NWSimServer when absent, so a
  // server without "ds" has it true.
  bool loadServer(const NWSimJson& j, NWSimServer& server) {
    const std::string p = "$.server";
    if (!keys(j, p, {"name", "ds", "tree", "dn", "auth"})) return false;
    if (!j.contains("name")) return fail(p, "missing \"name\"");
    if (!text(j["name"], p + ".name", server.name, false)) return false;
    if (j.contains("ds")) {
      // Tested directly and not through integer(), so 0 and 1 are refused here.
      if (!j["ds"].is_boolean()) return fail(p + ".ds", "expected true or false");
      server.ds = j["ds"].get<bool>();
    }
    if (j.contains("tree")) {
      if (!text(j["tree"], p + ".tree", server.tree)) return false;
      if (server.tree.size() > kNWSimMaxTreeChars) return fail(p + ".tree", "longer than 32 characters");
    }
    if (j.contains("dn") && !text(j["dn"], p + ".dn", server.dn)) return false;
    if (j.contains("auth")) {
      int64_t v = 0;
      if (!integer(j["auth"], p + ".auth", INT32_MIN, INT32_MAX, v)) return false;
      server.auth = static_cast<int32_t>(v);
    }
    return true;
  }

  // Matches names ignoring ASCII case. The pointer leads into server.schema and goes stale if that
  // vector grows, so callers must not hold it across a push_back.
  const NWSimAttrDef* findDef(const NWSimServer& server, const std::string& name) {
    const std::string lower = NWSim_Lower(name);
    for (const auto& d : server.schema) if (NWSim_Lower(d.name) == lower) return &d;
    return nullptr;
  }

  bool loadSchema(const NWSimJson& j, NWSimServer& server) {
    // These five definitions exist even when the fixture has no "schema". They carry the names and
    // syntaxes that loadObjects gives to its fixed keys, so the two must stay in step. A fixture
    // that defines one of them again, in whatever case, fails as "defined twice".
    server.schema = {{"Object Class", SYN_CLASS_NAME, 0},
                     {"Equivalent To Me", SYN_DIST_NAME, 0},
                     {"Members", SYN_DIST_NAME, 0},
                     {"ACL", SYN_OBJECT_ACL, 0},
                     {"Inherited ACL", SYN_OBJECT_ACL, 0}};
    if (j.is_null()) return true;
    if (!array(j, "$.schema")) return false;
    for (size_t i = 0; i < j.size(); ++i) {
      const std::string p = "$.schema[" + std::to_string(i) + "]";
      if (!keys(j[i], p, {"name", "syntax", "flags"})) return false;
      NWSimAttrDef def;
      // The message added here shows up just when the key is absent; a present but bad value has
      // already recorded its own.
      if (!j[i].contains("name") || !text(j[i]["name"], p + ".name", def.name, false)) return fail(p, "missing \"name\"");
      if (!j[i].contains("syntax") || !u32(j[i]["syntax"], p + ".syntax", def.syntax)) return fail(p, "missing \"syntax\"");
      if (def.syntax > 27) return fail(p + ".syntax", "out of range 0..27");
      if (j[i].contains("flags") && !u32(j[i]["flags"], p + ".flags", def.flags)) return false;
      // Looks through the built-in definitions and the earlier items of the same array, as each
      // accepted one is appended right below.
      if (findDef(server, def.name) != nullptr) return fail(p + ".name", "\"" + def.name + "\" defined twice");
      server.schema.push_back(def);
    }
    return true;
  }

  // The syntax decides both the JSON form expected and the fields of NWSimValue that get filled. A
  // syntax without a case of its own is read as plain text, so a new one with another form needs a
  // case here.
  bool loadValue(const NWSimJson& j, const std::string& p, uint32_t syntax, NWSimValue& v) {
    switch (syntax) {
      case SYN_OBJECT_ACL: {
        if (!keys(j, p, {"attribute", "subject", "rights"})) return false;
        if (!j.contains("attribute") || !text(j["attribute"], p + ".attribute", v.text)) return fail(p, "missing \"attribute\"");
        if (!j.contains("subject") || !text(j["subject"], p + ".subject", v.subject)) return fail(p, "missing \"subject\"");
        // Goes through a 32-bit local because u32() writes a uint32_t while v.number is 64 bits
        // wide.
        uint32_t rights = 0;
        if (!j.contains("rights") || !u32(j["rights"], p + ".rights", rights)) return fail(p, "missing \"rights\"");
        v.number = rights;
        return true;
      }
      case SYN_BOOLEAN:
      case SYN_INTEGER:
        return integer(j, p, INT32_MIN, INT32_MAX, v.number);
      case SYN_COUNTER:
      case SYN_TIME:
        // Unsigned 32-bit values up to 4294967295 fit unchanged in the signed 64-bit `number`.
        // Times are given as numbers here; the ISO form belongs to stamp() and is refused.
        return integer(j, p, 0, UINT32_MAX, v.number);
      default:
        return text(j, p, v.text);
    }
  }

  // Reads an array of values of one syntax and appends them to the object as one attribute. The
  // attribute is built aside and moved in at the end, so a bad value leaves object.attrs as it
  // was.
  bool loadValues(const NWSimJson& j, const std::string& p, const std::string& name, uint32_t syntax, NWSimObject& object) {
    if (!array(j, p)) return false;
    NWSimAttr attr;
    attr.name = name;
    attr.syntax = syntax;
    for (size_t i = 0; i < j.size(); ++i) {
      NWSimValue v;
      if (!loadValue(j[i], p + "[" + std::to_string(i) + "]", syntax, v)) return false;
      attr.values.push_back(std::move(v));
    }
    // An empty array adds nothing: an object with "Members": [] looks the same as one without the
    // key.
    if (!attr.values.empty()) object.attrs.push_back(std::move(attr));
    return true;
  }

  // Needs the schema loaded first, since the keys under "extras" are looked up in it.
  bool loadObjects(const NWSimJson& j, NWSimServer& server) {
    // An absent key arrives here as null through nwsimFxMember, so absent and an explicit null
    // both mean "no objects". The other optional sections do the same.
    if (j.is_null()) return true;
    if (!array(j, "$.objects")) return false;
    for (size_t i = 0; i < j.size(); ++i) {
      const std::string p = "$.objects[" + std::to_string(i) + "]";
      const NWSimJson& o = j[i];
      if (!keys(o, p, {"id", "name", "classes", "Equivalent To Me", "Members", "ACL", "Inherited ACL", "extras"})) return false;
      NWSimObject object;
      if (!o.contains("name") || !text(o["name"], p + ".name", object.name, false)) return fail(p, "missing \"name\"");
      // Names are stored without the leading dot, so ".admin.org" and "admin.org" are one object
      // to the duplicate check below. Indexing [0] is valid because text() was told to refuse an
      // empty name.
      if (object.name[0] == '.') object.name.erase(0, 1);
      if (o.contains("id") && !u32(o["id"], p + ".id", object.id)) return false;
      if (o.contains("classes") && !loadValues(o["classes"], p + ".classes", "Object Class", SYN_CLASS_NAME, object)) return false;
      // The order of attrs comes from these steps and not from the order of keys in the JSON:
      // classes, these two, the two ACL lists, then the extras.
      for (const char* dn : {"Equivalent To Me", "Members"}) {
        if (o.contains(dn) && !loadValues(o[dn], p + "." + dn, dn, SYN_DIST_NAME, object)) return false;
      }
      for (const char* acl : {"ACL", "Inherited ACL"}) {
        if (o.contains(acl) && !loadValues(o[acl], p + "." + acl, acl, SYN_OBJECT_ACL, object)) return false;
      }
      if (o.contains("extras")) {
        const NWSimJson& extras = o["extras"];
        if (!extras.is_object()) return fail(p + ".extras", "expected an object");
        // ordered_json keeps the keys as the file lists them, so the extras are stored in that
        // order.
        for (auto it = extras.begin(); it != extras.end(); ++it) {
          const std::string ep = p + ".extras." + it.key();
          const NWSimAttrDef* def = findDef(server, it.key());
          if (def == nullptr) return fail(ep, "not in the schema");
          // Takes name and syntax from the definition, so a key written in another case is stored
          // under the schema's spelling and its values are checked against the schema's syntax.
          if (!loadValues(it.value(), ep, def->name, def->syntax, object)) return false;
        }
      }
      // The key is in lower case, so "Admin.Org" and "admin.org" collide. Lookups in byName must
      // lower-case the name in the same way.
      const std::string key = NWSim_Lower(NWSim_SpecialSpelling(object.name));
      if (server.byName.count(key) != 0) return fail(p + ".name", "\"" + object.name + "\" given twice");
      // 0 means "no identifier": many objects may have it, and they are left out of byId.
      if (object.id != 0 && server.byId.count(object.id) != 0) return fail(p + ".id", "identifier given twice");
      // The current size is the index the object will get from the push_back below, so both maps
      // must be filled before it. They hold indexes and not pointers because the vector may move
      // its objects as it grows.
      server.byName[key] = server.objects.size();
      if (object.id != 0) server.byId[object.id] = server.objects.size();
      server.objects.push_back(std::move(object));
    }
    return true;
  }

  // Fills one entry and, through itself, the tree below it. The volume root takes just trustees,
  // limits and entries; its name and other properties are not part of the format. `longNames`
  // tells whether the volume has the long name space and sets the default name space of the
  // entries.
  bool loadEntry(const NWSimJson& j, const std::string& p, NWSimEntry& e, bool isRoot, int depth, bool longNames) {
    if (depth > kNWSimMaxFolderDepth) return fail(p, "folders nested deeper than 128");
    if (isRoot) {
      if (!keys(j, p, {"trustees", "limits", "entries"})) return false;
      e.isFolder = true;
    } else {
      if (!keys(j, p, {"name", "dos", "folder", "attributes", "size", "space", "created", "modified", "archived",
                       "accessed", "creator", "modifier", "archiver", "irf", "nameSpace", "trustees", "limits",
                       "entries"})) {
        return false;
      }
      if (!j.contains("name") || !text(j["name"], p + ".name", e.name, false)) return fail(p, "missing \"name\"");
      // The DOS name falls back to the long name when "dos" is absent. No 8.3 form is derived from
      // it.
      e.dosName = e.name;
      if (j.contains("dos") && !text(j["dos"], p + ".dos", e.dosName, false)) return false;
      if (j.contains("folder")) {
        if (!j["folder"].is_boolean()) return fail(p + ".folder", "expected true or false");
        e.isFolder = j["folder"].get<bool>();
      }
      // Must come before the loop below, where a "nameSpace" key in the fixture replaces this
      // default.
      e.nameSpace = longNames ? NW_NS_LONG : NW_NS_DOS;
      // Ties each key to the field it fills, for one loop to read. A key added here must also join
      // the list given to keys() above, or it is refused as unknown before it gets this far.
      struct {
        const char* key;
        uint32_t* field;
      } numbers[] = {{"attributes", &e.attributes}, {"size", &e.size},         {"space", &e.space},
                     {"creator", &e.creator},       {"modifier", &e.modifier}, {"archiver", &e.archiver},
                     {"nameSpace", &e.nameSpace}};
      for (const auto& n : numbers) {
        if (j.contains(n.key) && !u32(j[n.key], p + "." + n.key, *n.field)) return false;
      }
      // Comes after the loop because "attributes" overwrites the whole field. A folder given with
      // attributes 0, or with none, still ends up with the directory bit.
      if (e.isFolder) e.attributes |= A_DIRECTORY;
      struct {
        const char* key;
        uint32_t* field;
      } stamps[] = {{"created", &e.created}, {"modified", &e.modified}, {"archived", &e.archived}};
      for (const auto& s : stamps) {
        if (j.contains(s.key) && !stamp(j[s.key], p + "." + s.key, false, *s.field)) return false;
      }
      // stamp() writes 32 bits while the field has 16. With dateOnly a number is capped at 65535
      // and the latest packed date, 2107-12-31, is 65439, so the cast below loses nothing.
      uint32_t accessed = 0;
      if (j.contains("accessed") && !stamp(j["accessed"], p + ".accessed", true, accessed)) return false;
      e.accessed = static_cast<uint16_t>(accessed);
      // When absent, the field keeps its default of 0xFFFF, not 0.
      if (j.contains("irf")) {
        int64_t v = 0;
        if (!integer(j["irf"], p + ".irf", 0, UINT16_MAX, v)) return false;
        e.irf = static_cast<uint16_t>(v);
      }
    }
    if (j.contains("trustees")) {
      const NWSimJson& t = j["trustees"];
      if (!array(t, p + ".trustees")) return false;
      for (size_t i = 0; i < t.size(); ++i) {
        const std::string tp = p + ".trustees[" + std::to_string(i) + "]";
        if (!keys(t[i], tp, {"id", "rights"})) return false;
        NWSimTrustee trustee;
        int64_t rights = 0;
        if (!t[i].contains("id") || !u32(t[i]["id"], tp + ".id", trustee.id)) return fail(tp, "missing \"id\"");
        if (!t[i].contains("rights") || !integer(t[i]["rights"], tp + ".rights", 0, UINT16_MAX, rights)) return fail(tp, "missing \"rights\"");
        trustee.rights = static_cast<uint16_t>(rights);
        e.trustees.push_back(trustee);
      }
    }
    if (j.contains("limits")) {
      const NWSimJson& l = j["limits"];
      if (!array(l, p + ".limits")) return false;
      if (l.size() > kNWMaxLimitEntries) return fail(p + ".limits", "more than 102 entries");
      for (size_t i = 0; i < l.size(); ++i) {
        const std::string lp = p + ".limits[" + std::to_string(i) + "]";
        if (!keys(l[i], lp, {"level", "limit", "current"})) return false;
        // "level" and "current" are optional and stay 0; "limit" is required and goes into `max`.
        NW_LIMIT_ENTRY entry{0, 0, 0};
        if (l[i].contains("level") && !u32(l[i]["level"], lp + ".level", entry.level)) return false;
        if (!l[i].contains("limit") || !u32(l[i]["limit"], lp + ".limit", entry.max)) return fail(lp, "missing \"limit\"");
        if (l[i].contains("current") && !u32(l[i]["current"], lp + ".current", entry.current)) return false;
        e.limits.push_back(entry);
      }
    }
    if (j.contains("entries")) {
      // "entries" is refused on a file even when the array is empty. The root is let through by
      // isRoot, which has set isFolder above.
      if (!isRoot && !e.isFolder) return fail(p + ".entries", "a file holds no entries");
      const NWSimJson& list = j["entries"];
      if (!array(list, p + ".entries")) return false;
      // The vector gets its final size before the recursion fills it. The grandchildren store the
      // address of their parent inside this buffer, so appending one by one would leave them
      // pointing at freed memory once the vector grew.
      e.entries.resize(list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        if (!loadEntry(list[i], p + ".entries[" + std::to_string(i) + "]", e.entries[i], false, depth + 1, longNames)) return false;
        // `e` must stay at its address from here on. Copying an entry later would leave its
        // children pointing at the original.
        e.entries[i].parent = &e;
      }
    }
    return true;
  }

  // The table serves as the list of known keys and as the map from key to field, so keys() is not
  // used and a new field takes one line. All keys are optional; those left out keep what `info`
  // already held.
  bool loadInfo(const NWSimJson& j, const std::string& p, NWVolExtendedInfo& info) {
    struct {
      const char* key;
      uint32_t* field;
    } fields[] = {
        {"volType", &info.volType},
        {"statusFlag", &info.statusFlag},
        {"sectorSize", &info.sectorSize},
        {"sectorsPerCluster", &info.sectorsPerCluster},
        {"volSizeInClusters", &info.volSizeInClusters},
        {"freedClusters", &info.freedClusters},
        {"subAllocFreeableClusters", &info.subAllocFreeableClusters},
        {"freeableLimboSectors", &info.freeableLimboSectors},
        {"nonFreeableLimboSectors", &info.nonFreeableLimboSectors},
        {"nonFreeableAvailableSubAllocSectors", &info.nonFreeableAvailableSubAllocSectors},
        {"notUsableSubAllocSectors", &info.notUsableSubAllocSectors},
        {"subAllocClusters", &info.subAllocClusters},
        {"dataStreamsCount", &info.dataStreamsCount},
        {"limboDataStreamsCount", &info.limboDataStreamsCount},
        {"oldestDeletedFileAgeInTicks", &info.oldestDeletedFileAgeInTicks},
        {"compressedDataStreamsCount", &info.compressedDataStreamsCount},
        {"compressedLimboDataStreamsCount", &info.compressedLimboDataStreamsCount},
        {"unCompressableDataStreamsCount", &info.unCompressableDataStreamsCount},
        {"preCompressedSectors", &info.preCompressedSectors},
        {"compressedSectors", &info.compressedSectors},
        {"migratedFiles", &info.migratedFiles},
        {"migratedSectors", &info.migratedSectors},
        {"clustersUsedByFAT", &info.clustersUsedByFAT},
        {"clustersUsedByDirectories", &info.clustersUsedByDirectories},
        {"clustersUsedByExtendedDirectories", &info.clustersUsedByExtendedDirectories},
        {"totalDirectoryEntries", &info.totalDirectoryEntries},
        {"unUsedDirectoryEntries", &info.unUsedDirectoryEntries},
        {"totalExtendedDirectoryExtants", &info.totalExtendedDirectoryExtants},
        {"unUsedExtendedDirectoryExtants", &info.unUsedExtendedDirectoryExtants},
        {"extendedAttributesDefined", &info.extendedAttributesDefined},
        {"extendedAttributeExtantsUsed", &info.extendedAttributeExtantsUsed},
        {"directoryServicesObjectID", &info.directoryServicesObjectID},
        {"volLastModifiedDateAndTime", &info.volLastModifiedDateAndTime},
    };
    if (!j.is_object()) return fail(p, "expected an object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Stays null when no row matches, which is how an unknown key is told from a known one.
      uint32_t* field = nullptr;
      for (const auto& f : fields) if (it.key() == f.key) field = f.field;
      if (field == nullptr) return fail(p, "unknown key \"" + it.key() + "\"");
      if (!u32(it.value(), p + "." + it.key(), *field)) return false;
    }
    return true;
  }

  // Reads the volumes in file order. The name spaces must be read before the root, whose entries
  // take their default name space from them.
  bool loadVolumes(const NWSimJson& j, NWSimServer& server) {
    if (j.is_null()) return true;
    if (!array(j, "$.volumes")) return false;
    for (size_t i = 0; i < j.size(); ++i) {
      const std::string p = "$.volumes[" + std::to_string(i) + "]";
      if (!keys(j[i], p, {"name", "number", "nameSpaces", "info", "root", "mapped"})) return false;
      // Each volume has its own heap block, so the addresses of its root and entries hold while
      // server.volumes grows.
      auto volume = std::make_unique<NWSimVolume>();
      if (!j[i].contains("name") || !text(j[i]["name"], p + ".name", volume->name, false)) return fail(p, "missing \"name\"");
      // Without "number" the position in the array is used. If volume 0 says "number": 1 and
      // volume 1 gives none, both end up as 1 and the load fails as "volume number given twice".
      int64_t number = static_cast<int64_t>(i);
      if (j[i].contains("number") && !integer(j[i]["number"], p + ".number", 0, 254, number)) return false;
      volume->number = static_cast<uint32_t>(number);
      // This default applies when "nameSpaces" is absent. A given list replaces it and is not
      // merged with it, so [] leaves the volume with no name space and its entries default to the
      // DOS one.
      volume->nameSpaces = {NW_NS_DOS, NW_NS_LONG};
      if (j[i].contains("nameSpaces")) {
        const NWSimJson& ns = j[i]["nameSpaces"];
        if (!array(ns, p + ".nameSpaces")) return false;
        if (ns.size() > 32) return fail(p + ".nameSpaces", "more than 32 name spaces");
        volume->nameSpaces.clear();
        for (size_t k = 0; k < ns.size(); ++k) {
          int64_t v = 0;
          if (!integer(ns[k], p + ".nameSpaces[" + std::to_string(k) + "]", 0, 255, v)) return false;
          volume->nameSpaces.push_back(static_cast<uint8_t>(v));
        }
      }
      if (j[i].contains("mapped")) {
        if (!text(j[i]["mapped"], p + ".mapped", volume->mapped, false)) return false;
        // The loop below trims trailing slashes: "/srv/vol1//" becomes "/srv/vol1". It stops at
        // one character, so "/" itself survives.
        if (volume->mapped[0] != '/') return fail(p + ".mapped", "expected an absolute folder");
        while (volume->mapped.size() > 1 && volume->mapped.back() == '/') volume->mapped.pop_back();
      }
      if (j[i].contains("info") && !loadInfo(j[i]["info"], p + ".info", volume->info)) return false;
      if (j[i].contains("root") &&
          !loadEntry(j[i]["root"], p + ".root", volume->root, true, 0, volume->hasNameSpace(NW_NS_LONG))) {
        return false;
      }
      // Covers a volume without "root", for which loadEntry was not called; it becomes an empty
      // folder.
      volume->root.isFolder = true;
      for (const auto& other : server.volumes) {
        if (NWSim_Lower(other->name) == NWSim_Lower(volume->name)) return fail(p + ".name", "volume given twice");
        if (other->number == volume->number) return fail(p + ".number", "volume number given twice");
      }
      // The children point at their parent inside the volume, which stays where it is from here on.
      for (auto& child : volume->root.entries) child.parent = &volume->root;
      // Moves the pointer, not the volume, so the parent links just set stay valid.
      server.volumes.push_back(std::move(volume));
    }
    return true;
  }

  // Faults are stored in file order and may repeat; no check for duplicates is made.
  bool loadFaults(const NWSimJson& j, NWSimServer& server) {
    if (j.is_null()) return true;
    if (!array(j, "$.faults")) return false;
    for (size_t i = 0; i < j.size(); ++i) {
      const std::string p = "$.faults[" + std::to_string(i) + "]";
      if (!keys(j[i], p, {"call", "match", "result", "times"})) return false;
      NWSimFault fault;
      if (!j[i].contains("call") || !text(j[i]["call"], p + ".call", fault.call, false)) return fail(p, "missing \"call\"");
      if (j[i].contains("match")) {
        if (!text(j[i]["match"], p + ".match", fault.match)) return false;
        // Kept apart from the text so that an empty "match" can be told from none at all.
        fault.hasMatch = true;
      }
      int64_t v = 0;
      if (!j[i].contains("result") || !integer(j[i]["result"], p + ".result", INT32_MIN, INT32_MAX, v)) return fail(p, "missing \"result\"");
      fault.result = static_cast<int32_t>(v);
      // At least 1 when given. The default of -1, which fires without end, cannot be written in a
      // fixture; it is had by leaving the key out.
      if (j[i].contains("times")) {
        if (!integer(j[i]["times"], p + ".times", 1, INT32_MAX, v)) return false;
        fault.times = static_cast<int>(v);
      }
      server.faults.push_back(fault);
    }
    return true;
  }

  // The remote scanner's keys: the trees a scan finds and the loaded modules.
  bool loadTrees(const NWSimJson& j, NWSimServer& server) {
    if (j.is_null()) return true;
    if (!array(j, "$.trees")) return false;
    for (size_t i = 0; i < j.size(); ++i) {
      std::string tree;
      const std::string p = "$.trees[" + std::to_string(i) + "]";
      // The items are plain strings here, not objects, so there is no keys() call.
      if (!text(j[i], p, tree, false)) return false;
      if (tree.size() > kNWSimMaxTreeChars) return fail(p, "longer than 32 characters");
      server.trees.push_back(tree);
    }
    return true;
  }

  // "number" and "file" are required. Unlike an object's id, a module number of 0 is an ordinary
  // value and takes part in the duplicate check.
  bool loadNlms(const NWSimJson& j, NWSimServer& server) {
    if (j.is_null()) return true;
    if (!array(j, "$.nlms")) return false;
    for (size_t i = 0; i < j.size(); ++i) {
      const std::string p = "$.nlms[" + std::to_string(i) + "]";
      if (!keys(j[i], p, {"number", "file", "name", "text", "version"})) return false;
      NWSimNlm nlm;
      if (!j[i].contains("number") || !u32(j[i]["number"], p + ".number", nlm.number)) return fail(p, "missing \"number\"");
      if (!j[i].contains("file") || !text(j[i]["file"], p + ".file", nlm.file, false)) return fail(p, "missing \"file\"");
      if (j[i].contains("name") && !text(j[i]["name"], p + ".name", nlm.name)) return false;
      if (j[i].contains("text") && !text(j[i]["text"], p + ".text", nlm.text)) return false;
      if (j[i].contains("version")) {
        const NWSimJson& v = j[i]["version"];
        // The array must hold exactly three items, which is what makes the fixed indexes 0 to 2
        // below valid.
        if (!v.is_array() || v.size() != 3) return fail(p + ".version", "expected [major, minor, revision]");
        if (!u32(v[0], p + ".version[0]", nlm.major) || !u32(v[1], p + ".version[1]", nlm.minor) ||
            !u32(v[2], p + ".version[2]", nlm.revision))
          return false;
      }
      for (const NWSimNlm& other : server.nlms)
        if (other.number == nlm.number) return fail(p + ".number", "module number given twice");
      server.nlms.push_back(std::move(nlm));
    }
    return true;
  }

  bool loadLimits(const NWSimJson& j, NWSimServer& server) {
    if (j.is_null()) return true;
    if (!keys(j, "$.limits", {"valuesPerReply", "dirHandles"})) return false;
    int64_t v = 0;
    // 0 is allowed here and switches the limit by count off, while "dirHandles" below must be at
    // least 1.
    if (j.contains("valuesPerReply")) {
      if (!integer(j["valuesPerReply"], "$.limits.valuesPerReply", 0, 1000000, v)) return false;
      server.valuesPerReply = static_cast<int>(v);
    }
    if (j.contains("dirHandles")) {
      if (!integer(j["dirHandles"], "$.limits.dirHandles", 1, 255, v)) return false;
      server.dirHandles = static_cast<int>(v);
    }
    return true;
  }
};

// Looks a key up without inserting it, and gives a shared null when it is absent, which the
// section loaders take as "nothing to load". The result is a reference into j or to the static
// null, so j must outlive it.
const NWSimJson& nwsimFxMember(const NWSimJson& j, const char* key) {
  static const NWSimJson kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

}  // namespace

std::unique_ptr<NWSimServer> NWSim_LoadFixture(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be opened";
    return nullptr;
  }
  // The size is taken from the end position so that the limit is checked before the body is
  // allocated. A tellg() that fails gives -1 and is turned away by the same test.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > kNWSimMaxFixtureBytes) {
    error = path + ": larger than 64 MiB";
    return nullptr;
  }
  in.seekg(0);
  std::string body(static_cast<size_t>(size), '\0');
  in.read(body.data(), size);
  return NWSim_LoadFixtureText(body, path, error);
}

std::unique_ptr<NWSimServer> NWSim_LoadFixtureText(const std::string& body, const std::string& file, std::string& error) {
  NWSimFxLoader loader;
  loader.file = file;
  // Tested here as well because callers may hand in text that did not come through
  // NWSim_LoadFixture.
  if (body.size() > kNWSimMaxFixtureBytes) {
    error = file + ": larger than 64 MiB";
    return nullptr;
  }
  // The last argument turns exceptions off: broken JSON gives a discarded value, tested next,
  // instead of a throw.
  NWSimJson j = NWSimJson::parse(body, nullptr, false);
  if (j.is_discarded()) {
    error = file + ": $: not valid JSON";
    return nullptr;
  }
  auto server = std::make_unique<NWSimServer>();
  // From here on each step runs only if those before it succeeded. The check of the top level
  // comes first, since the lookups below need an object.
  bool ok = loader.keys(j, "$", {"server", "schema", "objects", "volumes", "faults", "limits", "trees", "nlms"});
  if (ok && !j.contains("server")) ok = loader.fail("$", "missing \"server\"");
  ok = ok && loader.loadServer(j["server"], *server);
  // Must run before loadObjects, which resolves extras against the schema.
  ok = ok && loader.loadSchema(nwsimFxMember(j, "schema"), *server);
  ok = ok && loader.loadObjects(nwsimFxMember(j, "objects"), *server);
  ok = ok && loader.loadVolumes(nwsimFxMember(j, "volumes"), *server);
  ok = ok && loader.loadFaults(nwsimFxMember(j, "faults"), *server);
  ok = ok && loader.loadLimits(nwsimFxMember(j, "limits"), *server);
  ok = ok && loader.loadTrees(nwsimFxMember(j, "trees"), *server);
  ok = ok && loader.loadNlms(nwsimFxMember(j, "nlms"), *server);
  // The partly filled server is freed on return, so callers get a complete one or null. On success
  // `error` is left as the caller passed it.
  if (!ok) {
    error = loader.error;
    return nullptr;
  }
  return server;
}

std::string NWSim_Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Changes A to Z alone and ignores the locale. The bytes of UTF-8 characters outside ASCII
    // stay as they are, so names that differ in the case of an accented letter count as different.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string NWSim_SpecialSpelling(const std::string& name) {
  static const char* const kSpecial[] = {"[Root]",  "[Public]",         "[Supervisor]", "[Inheritance Mask]",
                                         "[Entry Rights]", "[All Attributes Rights]", "[This]", "[Creator]",
                                         "[Self]",  "[Nothing]"};
  // Names that do not start with a bracket skip the table, and the test for empty keeps name[0]
  // valid.
  if (name.empty() || name[0] != '[') return name;
  const std::string lower = NWSim_Lower(name);
  for (const char* s : kSpecial) {
    // The whole name has to match: "[public]" becomes "[Public]", but "[public].org" comes back
    // unchanged.
    if (NWSim_Lower(s) == lower) return s;
  }
  return name;
}

bool NWSim_PackStamp(const std::string& text, bool dateOnly, uint32_t& out) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  if (dateOnly) {
    // The length check refuses short forms such as "2024-1-5". The %c catches leftovers: in
    // "2024-01-1x" the day reads as 1 and the "x" makes a fourth conversion, so the count is not
    // 3.
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3) return false;
  } else {
    if (text.size() != 19 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &tail) != 6) {
      return false;
    }
  }
  if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  // The tests below zero are needed because %2d accepts a sign: an hour written "-5" has the right
  // length and reads as -5. For a date alone the three are still 0 and pass.
  if (hour > 23 || minute > 59 || second > 59 || hour < 0 || minute < 0 || second < 0) return false;
  // Seven bits of year since 1980, four of month, five of day. 2024-03-15 gives 44 << 9 | 3 << 5 |
  // 15 = 22528 + 96 + 15 = 22639, or 0x586F.
  const uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | month << 5 | day);
  // Five bits of hour, six of minute, five of seconds halved. 13:45:30 gives 26624 + 1440 + 15 =
  // 28079, or 0x6DAF. An odd second is rounded down, so 13:45:31 packs to the same number.
  const uint32_t time = static_cast<uint32_t>(hour << 11 | minute << 5 | second / 2);
  // With the date in the high half, the example becomes 0x586F6DAF, and full stamps compared as
  // numbers sort by time. `out` is written on success alone.
  out = dateOnly ? date : (date << 16 | time);
  return true;
}
