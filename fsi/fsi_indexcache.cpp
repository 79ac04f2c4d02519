// fsi/fsi_indexcache.cpp — the cache procedure shared by the index helpers.
#include "fsi/fsi_indexcache.h"

#include <chrono>
#include <thread>

#include "fsi/fsi_progress.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/platform/plat_file.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char* kFsiIndexCacheSource = "fsi_indexcache";
//! A header line longer than this is not one of ours.
constexpr size_t kFsiHeaderLineLimit = 4096;
//! Sleep slices of a wait, each followed by a look at the running flag.
constexpr int kFsiWaitSliceMs = 20;

[[noreturn]] void fsiRaiseStopping() {
  throw XPK_Exception(kFsiIndexCacheSource, __LINE__, "SystemExit", "", "The server is shutting down");
}

//! Sleeps `ms`, ending early with SystemExit when the process stops.
void fsiSleepWatching(int ms) {
  for (int slept = 0; slept < ms; slept += kFsiWaitSliceMs) {
    if (!XPK_IsRunning()) fsiRaiseStopping();
    std::this_thread::sleep_for(std::chrono::milliseconds(kFsiWaitSliceMs));
  }
  if (!XPK_IsRunning()) fsiRaiseStopping();
}

std::string fsiGlobalText(const char* name) {
  AXO_Object value;
  AXO_Globals::get(name, value);  // absent: KeyError
  return AXO_Object_AsString(value);
}

std::string fsiEscapeBaseItem(const std::string& item) {
  std::string out;
  for (char c : item) {
    if (c == '%') out += "%25";
    else if (c == '/') out += "%2F";
    else out += c;
  }
  return out;
}

std::string fsiBaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

AXO_Object fsiInt(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

int64_t fsiDictInt(const AXO_Dictionary& dict, const char* key) {
  AXO_Object v = dict.get(key);
  if (v.isEmpty() || v.is(kAxoNoneType)) return 0;
  int64_t out = 0;
  AXO_Object_AsInt64(v, out);
  return out;
}

//! Unlocks the named lock when it leaves scope.
struct FsiNamedLockGuard {
  AXO_Object name;
  ~FsiNamedLockGuard() {
    try {
      AXO_Globals::unlock(name);
    } catch (const XPK_Exception&) {
      // The store is gone with the program: nothing left to unlock.
    }
  }
};

//! Takes the named lock, waiting and republishing the builder's progress while another thread
//! holds it.
void fsiTakeNamedLock(const AXO_Object& name) {
  AXO_Object record;
  AXO_Globals::tryLock(name, record);
  if (!record.isEmpty() && !record.is(kAxoNoneType)) return;
  AXO_GlobalsImpl& own = FSI_CallerStore();
  const AXO_Object progress = AXO_String_New("progress");
  const AXO_Object channel = AXO_String_New(kFsiChannelHelper);
  while (record.isEmpty() || record.is(kAxoNoneType)) {
    AXO_Object held;
    AXO_Globals::getLock(name, held);
    if (!held.isEmpty() && held.is(kAxoDictType)) {
      AXO_Object message = AXO_Dictionary(held).get("message");
      if (!message.isEmpty()) own.dictSet(progress, channel, message);
    }
    fsiSleepWatching(kFsiCacheWaitMs);
    AXO_Globals::tryLock(name, record);
  }
  own.dictSet(progress, channel, AXO_Object(AXO_None()));
}

//! Opens the header ("a+": created empty when missing) and takes its flock, reopening when the
//! header was replaced while this process waited (the lock then sat on the old file). False when
//! the header cannot be opened (a volume without streams): the build then reports the writer's
//! error.
bool fsiLockHeader(const std::string& path, plat::File& header) {
  for (;;) {
    if (header.open(path, "a+") != 0) return false;
    int err = 0;
    while ((err = header.tryLockExclusive()) == EWOULDBLOCK) fsiSleepWatching(kFsiWaitSliceMs * 5);
    if (err != 0) return true;  // no locking on this file system: the named lock still serialises us
    plat::FileIdentity held, now;
    if (header.identity(held) == 0 && plat::fileIdentityOf(path, now) == 0 && held.device == now.device &&
        held.inode == now.inode)
      return true;
    header.close();
  }
}

//! The first line of the open header, at most kFsiHeaderLineLimit bytes ("" when empty).
std::string fsiReadHeaderLine(plat::File& header) {
  std::string line;
  if (header.seek(0, 0) != 0) return line;
  char buffer[512];
  while (line.size() < kFsiHeaderLineLimit) {
    size_t got = 0;
    if (header.read(buffer, sizeof buffer, &got) != 0 || got == 0) break;
    line.append(buffer, got);
    const size_t end = line.find('\n');
    if (end != std::string::npos) {
      line.resize(end);
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kFsiHeaderLineLimit) line.clear();
  return line;
}

bool fsiHeaderIsValid(const std::string& line, const FSI_IndexCacheSpec& spec, const FSI_IndexCacheNames& names,
                      const plat::FileIdentity& scan) {
  if (line.empty()) return false;
  AXO_Object value;
  AXO_Object_FromText(line, value, false, false);
  if (value.isEmpty() || !value.is(kAxoDictType)) return false;
  AXO_Dictionary dict(value);
  if (fsiDictInt(dict, "created") == 0) return false;
  if (fsiDictInt(dict, "version") != spec.version) return false;
  AXO_Object name = dict.get("name");
  if (name.isEmpty() || AXO_Object_AsString(name) != names.cacheName) return false;
  return static_cast<uint64_t>(fsiDictInt(dict, "device")) == scan.device &&
         static_cast<uint64_t>(fsiDictInt(dict, "inode")) == scan.inode && fsiDictInt(dict, "size") == scan.size &&
         fsiDictInt(dict, "mtime") == scan.modifiedNs;
}

std::string fsiHeaderText(const FSI_IndexCacheSpec& spec, const FSI_IndexCacheNames& names, const plat::FileIdentity& scan) {
  AXO_Dictionary dict;
  dict.set("created", fsiInt(1));
  dict.set("version", fsiInt(spec.version));
  dict.set("name", AXO_String_New(names.cacheName));
  dict.set("device", fsiInt(static_cast<int64_t>(scan.device)));
  dict.set("inode", fsiInt(static_cast<int64_t>(scan.inode)));
  dict.set("size", fsiInt(scan.size));
  dict.set("mtime", fsiInt(scan.modifiedNs));
  std::string text;
  AXO_Object_ToString(dict.getObject(), text);
  return text;
}
}  // namespace

std::string FSI_CacheBaseParts(FSI_Reader& reader) {
  std::string out;
  AXO_Object base = reader.parameters().get("base");
  if (base.isEmpty() || base.is(kAxoNoneType)) return out;
  if (base.is(kAxoListType) || base.is(kAxoTupleType)) {
    const int32_t count = base->__len__();
    for (int32_t i = 0; i < count; ++i) {
      AXO_Object item;
      base->__getitem__(item, fsiInt(i));
      out += "~" + fsiEscapeBaseItem(AXO_Object_AsString(item));
    }
    return out;
  }
  return "~" + fsiEscapeBaseItem(AXO_Object_AsString(base));
}

void FSI_IndexCacheNamesOf(FSI_Reader& reader, const FSI_IndexCacheSpec& spec, FSI_IndexCacheNames& out) {
  // The major version is read first: its absence is the one reported.
  const std::string major = fsiGlobalText("__version_major");
  const std::string minor = fsiGlobalText("__version_minor");
  std::string upper = "~V" + major + minor + spec.upperParts;
  EPA_StringBuffer buffer(upper.c_str());
  buffer.toUpper();
  out.cacheName = std::string(buffer.cString()) + spec.keptParts;
  const std::string& scan = reader.getFileName();
  const size_t entryBytes = fsiBaseName(scan).size() + std::string(spec.dataPrefix).size() + out.cacheName.size() + 4;
  out.streamName = out.cacheName;
  if (entryBytes > plat::kMaxNameBytes) {
    EPA_StringDigest digest;
    EPA_String hex;
    digest.sha1Hex(out.cacheName.data(), static_cast<int>(out.cacheName.size()), hex);
    EPA_StringBuffer hashed(hex.cString());
    hashed.toUpper();
    out.streamName = std::string("~H") + hashed.cString();
  }
  out.header = scan + spec.headerPrefix + out.streamName + ".TXT";
  out.data = scan + spec.dataPrefix + out.streamName + ".SMF";
  std::string resolved;
  if (plat::resolvedPath(scan, resolved) != 0) resolved = scan;
  out.lockName = resolved + spec.dataPrefix + out.streamName + ".SMF";
}

void FSI_OpenOrBuildIndex(FSI_Reader& reader, const FSI_IndexCacheSpec& spec,
                          const std::function<void(const std::string&)>& openStep,
                          const std::function<void(const std::string&, const std::string&)>& buildStep) {
  FSI_IndexCacheNames names;
  FSI_IndexCacheNamesOf(reader, spec, names);
  const AXO_Object lockName = AXO_String_New(names.lockName);
  fsiTakeNamedLock(lockName);
  FsiNamedLockGuard unlockAtEnd{lockName};

  plat::File header;
  const bool headerOpen = fsiLockHeader(names.header, header);
  plat::FileIdentity scan;
  const bool scanKnown = plat::fileIdentityOf(reader.getFileName(), scan) == 0;

  // Read phase: any failure means "build".
  if (headerOpen && scanKnown) {
    bool opened = false;
    try {
      if (fsiHeaderIsValid(fsiReadHeaderLine(header), spec, names, scan)) {
        openStep(names.data);
        opened = true;
      }
    } catch (const XPK_Exception&) {
      opened = false;
    }
    if (opened) return;
  }

  // Build phase: the data first (a temporary sibling renamed over the stream when complete),
  // then the header; failures propagate, the guards free both locks.
  buildStep(names.data, names.lockName);
  if (scanKnown) {
    EPA_OFileStream out;
    out.open(names.header, "wb");
    out.writeString(fsiHeaderText(spec, names, scan).c_str());
    out.close();
  }
  openStep(names.data);
}
