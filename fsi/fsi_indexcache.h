// fsi/fsi_indexcache.h — index caches beside the scan file: naming, locking, validating and
// rebuilding (the procedure the user, path-level and path-name indexes share).
//
// A cache is a pair of streams of the scan file ("F:S" siblings): a header holding one line, the
// repr of {"created": 1, "version": V, "name": cache name, "device", "inode", "size", "mtime":
// the scan file's identity}, and a data stream holding a table file. The cache name is "~V" +
// the version globals + the index's name parts, upper-cased; the parts that carry the reader's
// "base" items keep their case ("Data" and "DATA" are other shares), with "%" and "/" escaped so
// that no item can leave the scan's folder. A stream name longer than one folder entry may be
// (255 bytes) uses "~H" + the SHA-1 of the cache name instead; the header keeps the full name.
//
// Who may build: one thread of the process at a time per cache (a named lock of the global store
// keyed by the scan's resolved path and the data stream's name, so two spellings of one file
// share it), and one process at a time (flock on the header stream). Waiters poll every 500 ms,
// show the builder's progress as their own and stop with SystemExit once the process stops.
//
// Validity: the header line reads back as a dictionary whose "created" is not 0, whose "version"
// is the index's, whose identity is the scan file's as it is now (a scan replaced under the same
// name rebuilds), and the index's open step succeeds on the data stream. Anything else rebuilds:
// the data stream is written to a temporary sibling renamed over it only when complete, the
// header last; a failed build leaves both as they were and frees the locks.
#pragma once
#include <functional>
#include <string>

#include "fsi/fsi_reader.h"

//! The poll interval of threads waiting for a builder.
inline constexpr int kFsiCacheWaitMs = 500;

struct FSI_IndexCacheSpec {
  const char* headerPrefix;  //!< ":~FS"
  const char* dataPrefix;    //!< ":~FD"
  int version;               //!< 16
  std::string upperParts;    //!< name parts after the version numbers, upper-cased with them
  std::string keptParts;     //!< parts that keep their case (FSI_CacheBaseParts), appended last
};

//! The names openOrBuild derives; exposed for tests and the helpers' messages.
struct FSI_IndexCacheNames {
  std::string cacheName;   //!< the full name ("~V32~D1...")
  std::string streamName;  //!< what the stream names carry: the cache name, or "~H" + SHA-1
  std::string header;      //!< scan + header prefix + streamName + ".TXT"
  std::string data;        //!< scan + data prefix + streamName + ".SMF"
  std::string lockName;    //!< resolved scan path + data prefix + streamName + ".SMF"
};

//! "~" + each item of the reader's "base" (a list gives its items, none gives nothing, another
//! value counts as one item), in their own case, "%" written "%25" and "/" written "%2F".
std::string FSI_CacheBaseParts(FSI_Reader& reader);

//! Composes the names; an absent version global raises the store's KeyError.
void FSI_IndexCacheNamesOf(FSI_Reader& reader, const FSI_IndexCacheSpec& spec, FSI_IndexCacheNames& out);

//! The shared procedure. `openStep(dataName)` opens the data stream (raising when it is not the
//! expected table file); `buildStep(dataName, lockName)` writes it whole (the lock name is the
//! progress object's). Build failures propagate after the locks are freed.
void FSI_OpenOrBuildIndex(FSI_Reader& reader, const FSI_IndexCacheSpec& spec,
                          const std::function<void(const std::string&)>& openStep,
                          const std::function<void(const std::string&, const std::string&)>& buildStep);
