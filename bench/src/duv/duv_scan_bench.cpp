// bench/src/duv/duv_scan_bench.cpp — the NTFS scanner over a large local tree, against a plain
// walk and the usual disk-usage tools, all measured in one run.
//
// A seeded generator builds two trees on the build disk (100k and 1M entries; a twentieth of them
// folders, depth at most 12, names of 3 to 40 bytes with non-ASCII and invalid UTF-8 among them,
// some symbolic links, extended attributes, POSIX ACLs, sparse files, Samba streams and stream
// siblings). Each measured program runs as a child of its own, twice; the second (warm) run
// counts: wall time, CPU (user + system) and maximum RSS come from wait4. Measured:
//   plain       our single-thread openat + getdents64 + statx walk (what the scanner's listing costs)
//   scan        the scanner with default options to a closed scan file, and the variants nodacls,
//               users and streams; the default again with the read-ahead of three threads (as
//               before its pool: QV_SCAN_THREADS=2) and with the walk alone (QV_SCAN_THREADS=0)
//   server      the server edition's scan as tools/axo_run runs it (a script's Scanner.scan), and
//               the plain walk whose rows are then written as a Gen B table file (File and Path
//               rows, LZ4 HC, the scan's 4096-byte blocks) with its blocks compressed on the
//               writing thread or on 1 to 3 threads: the whole child, and the write on its own
//               (its wall and the CPU of all its threads; no RSS, the rows are held in memory)
//   du -s, duc index -d DB, and for reference find -printf, gdu -npc (3 cores and all), ncdu -0 -o
// It prints entries/s, the ratio to the plain walk and to du -s, CPU and RSS at both sizes, each
// scan's speed as a multiple of du's, gdu's (all cores) and ncdu's with its CPU beside du's, and
// the bytes per entry of the scan file (with the raw name bytes shown apart) and of ncdu's
// export, and the server edition's runs as multiples of the agent's default scan. The scans' row
// counts are checked against the plain walk: a fast wrong scan fails.
// Then, at each size, the default scan against du -s on 1, 2, 4 and 8 cores (taskset for both,
// rounds alternated, medians) and the system calls per entry of both (strace -c -f); with --pool
// instead, the default scan with each size of the read-ahead pool on those cores.
// Then the tree of a file server's share (1,000,000 files in 13,333 folders, built breadth first
// ten levels deep, 50 to 100 files a folder, names of words, sizes log-normal, times over eight
// years; also at 100,000 files): the default scan beside the floor (a plain threaded walker with
// the scan's calls per entry and no rows), du -s and gdu -n -p on 2 cores, 8 and all (taskset),
// rounds alternated, medians of wall, CPU and peak memory; --baseline BIN adds the scan of
// another build of this benchmark (its --child-scan) to the same rounds.
//   duv_scan_bench [--dir DIR] [--entries N] [--seed S] [--rounds R] [--only small|large] [--quick]
//                  [--pool] [--shape own|server] [--server-files N,N,...] [--baseline BIN]
//                  (DIR defaults to the build folder: put it on a disk, not a tmpfs; --quick: the
//                  plain walk, the default scan and du -s only, before the cores; --shape: one
//                  of the two kinds of tree only)
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/duv/duv_storagescan_ntfs.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_program.h"
#include "xpl/smf/smf_blockpipeline.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern char** environ;

namespace {

constexpr int kBenchMaxDepth = 12;
constexpr size_t kBenchListBuffer = 65536;

// ---- Tree generator ------------------------------------------------------------------------------

struct BenchRng {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  bool chance(uint32_t perMille) { return below(1000) < perMille; }
};

struct BenchTreeStats {
  uint64_t folders = 0, files = 0, links = 0, siblings = 0, xattrStreams = 0, acls = 0, xattrs = 0, sparse = 0;
};

struct BenchFolder {
  std::string path;
  int depth;
  uint32_t children;
};

//! A name of 3 to 40 bytes, unique in its folder through its leading index.
std::string benchName(BenchRng& rng, uint32_t index) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name;
  do {
    name += kAlphabet[index % 62];
    index /= 62;
  } while (index != 0);
  while (name.size() < 3) name += '_';
  const size_t length = 3 + rng.below(38);
  while (name.size() < length) {
    const uint32_t kind = rng.below(100);
    if (kind < 4 && name.size() + 2 <= length) name += "\xc3\xa9";                 // é
    else if (kind < 6 && name.size() + 3 <= length) name += "\xe6\x97\xa5";       // 日
    else if (kind < 7) name += static_cast<char>(0x80 + rng.below(0x7f));         // not UTF-8
    else if (kind < 12) name += ' ';
    else name += kAlphabet[rng.below(62)];
  }
  return name;
}

//! system.posix_acl_access with a named user: what setfacl -m u:<uid>:rx writes.
void benchSetAcl(const std::string& path, uint32_t uid, bool folder) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const Entry entries[] = {{0x01, 7, 0xffffffffu}, {0x02, 5, uid}, {0x04, static_cast<uint16_t>(folder ? 5 : 4), 0xffffffffu},
                           {0x10, 5, 0xffffffffu}, {0x20, static_cast<uint16_t>(folder ? 5 : 4), 0xffffffffu}};
  std::string blob(4, '\0');
  blob[0] = 2;  // version, little-endian
  for (const Entry& e : entries) blob.append(reinterpret_cast<const char*>(&e), sizeof e);
  (void)::lsetxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0);
}

bool benchMakeTree(const std::string& root, uint64_t entries, uint64_t seed, BenchTreeStats& stats) {
  BenchRng rng{seed * 0x9E3779B97F4A7C15ULL + 1};
  if (::mkdir(root.c_str(), 0755) != 0) return false;
  std::vector<BenchFolder> folders{{root, 0, 0}};
  const uint64_t folderCount = entries / 20, linkCount = entries / 200;
  std::vector<char> data(65536);
  for (char& c : data) c = static_cast<char>(rng.next());
  for (uint64_t i = 0; i < folderCount; ++i) {
    // Mostly below one of the latest folders, so depth builds up; never deeper than the limit.
    size_t parent;
    do {
      parent = rng.chance(700) && folders.size() > 1
                   ? folders.size() - 1 - rng.below(static_cast<uint32_t>(std::min<size_t>(folders.size() - 1, 64)))
                   : rng.below(static_cast<uint32_t>(folders.size()));
    } while (folders[parent].depth >= kBenchMaxDepth);
    BenchFolder& p = folders[parent];
    std::string path = p.path + "/" + benchName(rng, p.children++);
    if (::mkdir(path.c_str(), 0755) != 0) return false;
    if (rng.chance(20)) {
      benchSetAcl(path, 1000 + rng.below(50), true);
      ++stats.acls;
    }
    folders.push_back({std::move(path), p.depth + 1, 0});
    ++stats.folders;
  }
  const uint64_t fileCount = entries - folderCount - linkCount;
  for (uint64_t i = 0; i < fileCount; ++i) {
    BenchFolder& f = folders[rng.below(static_cast<uint32_t>(folders.size()))];
    const std::string path = f.path + "/" + benchName(rng, f.children++);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const uint32_t kind = rng.below(1000);
    if (kind < 300) {
      (void)!::write(fd, data.data(), 1 + rng.below(2048));
    } else if (kind < 350) {
      (void)!::write(fd, data.data(), 2049 + rng.below(30000));
    } else if (kind < 360) {
      (void)!::ftruncate(fd, 1 + rng.below(100 << 20));  // sparse
      ++stats.sparse;
    }
    ::close(fd);
    ++stats.files;
    if (rng.chance(10)) {
      (void)::lsetxattr(path.c_str(), "user.bench", data.data(), 16 + rng.below(200), 0);
      ++stats.xattrs;
    }
    if (rng.chance(5)) {
      benchSetAcl(path, 1000 + rng.below(50), false);
      ++stats.acls;
    }
    if (rng.chance(2)) {
      // A Samba stream (value: the bytes and one zero) and, sometimes, a stream sibling.
      std::string value(data.data(), 1 + rng.below(500));
      value += '\0';
      (void)::lsetxattr(path.c_str(), "user.DosStream.bench:$DATA", value.data(), value.size(), 0);
      ++stats.xattrStreams;
    }
    if (rng.chance(1) && i + 1 < fileCount) {
      const int sfd = ::open((path + ":zone").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (sfd >= 0) {
        (void)!::write(sfd, data.data(), 26);
        ::close(sfd);
        ++stats.siblings;
        ++i;  // the sibling counts as one of the entries
      }
    }
  }
  for (uint64_t i = 0; i < linkCount; ++i) {
    BenchFolder& f = folders[rng.below(static_cast<uint32_t>(folders.size()))];
    const std::string path = f.path + "/" + benchName(rng, f.children++);
    const char* target = rng.chance(300) ? ".." : (rng.chance(500) ? "nowhere" : "../x");
    if (::symlink(target, path.c_str()) != 0) return false;
    ++stats.links;
  }
  return true;
}

// ---- Plain walk ------------------------------------------------------------------------------------

struct BenchWalkCounts {
  uint64_t folders = 0, others = 0, bytes = 0, nameBytes = 0;
};

struct BenchDirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

//! What the walk met: a folder (entered or a link to one) or anything else, its name and depth.
struct BenchVisitor {
  virtual ~BenchVisitor() = default;
  virtual void entry(const char* name, const struct statx& stx, bool folder, size_t depth) = 0;
};

//! Depth first, one listing per folder, one statx per entry and a second for a link (what the
//! scanner asks for).
void benchPlainWalk(const std::string& root, BenchWalkCounts& counts, BenchVisitor* visitor = nullptr) {
  std::vector<char> buffer(kBenchListBuffer);
  struct Level {
    int fd;
    std::vector<std::string> folders;
    size_t next = 0;
  };
  std::vector<Level> stack;
  stack.push_back({::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), {}, 0});
  bool fresh = true;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (fresh) {
      fresh = false;
      for (;;) {
        const long n = ::syscall(SYS_getdents64, level.fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (long at = 0; at < n;) {
          const auto* e = reinterpret_cast<const BenchDirent*>(buffer.data() + at);
          at += e->reclen;
          if (e->name[0] == '.' && (e->name[1] == 0 || (e->name[1] == '.' && e->name[2] == 0))) continue;
          struct statx stx;
          if (::statx(level.fd, e->name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) continue;
          counts.nameBytes += std::strlen(e->name);
          // A link to a folder is a folder the scanner records and does not enter: telling it
          // takes a second statx that follows the link, for links only.
          struct statx target;
          bool folder = true;
          if (S_ISDIR(stx.stx_mode)) {
            ++counts.folders;
            level.folders.emplace_back(e->name);
          } else if (S_ISLNK(stx.stx_mode) && ::statx(level.fd, e->name, 0, STATX_TYPE | STATX_INO, &target) == 0 &&
                     S_ISDIR(target.stx_mode)) {
            ++counts.folders;
          } else {
            folder = false;
            ++counts.others;
            counts.bytes += stx.stx_size;
          }
          if (visitor != nullptr) visitor->entry(e->name, stx, folder, stack.size());
        }
      }
    }
    if (level.next >= level.folders.size()) {
      ::close(level.fd);
      stack.pop_back();
      continue;
    }
    const int fd = ::openat(level.fd, level.folders[level.next++].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    stack.push_back({fd, {}, 0});
    fresh = true;
  }
}

// ---- Children and their measurement --------------------------------------------------------------

struct BenchRun {
  double wall = 0, cpu = 0;
  long maxRssKiB = 0;
  int status = -1;
};

std::string benchReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string benchRssFile;  //!< where /usr/bin/time leaves the child's peak

//! Runs args as a child with stdout and stderr to /dev/null; wall time and CPU from wait4. The
//! peak RSS comes from GNU time wrapped around it: a child spawned straight from this process
//! inherits this process's peak in its own (Linux keeps the larger across exec).
BenchRun benchSpawn(const std::vector<std::string>& command, const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", benchRssFile};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  for (const std::string& e : extraEnv) envStore.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  BenchRun run;
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  struct rusage usage {};
  int status = 0;
  (void)::wait4(pid, &status, 0, &usage);
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  run.maxRssKiB = std::atol(benchReadAll(benchRssFile).c_str());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

//! Twice; the second run counts (the first warms the caches).
BenchRun benchWarm(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                   const std::string& removeBefore = "") {
  if (!removeBefore.empty()) ::unlink(removeBefore.c_str());
  benchSpawn(args, extraEnv);
  if (!removeBefore.empty()) ::unlink(removeBefore.c_str());
  return benchSpawn(args, extraEnv);
}

int benchChildPlain(const std::string& root, const std::string& result) {
  BenchWalkCounts c;
  benchPlainWalk(root, c);
  std::ofstream(result) << c.folders << " " << c.others << " " << c.bytes << " " << c.nameBytes << "\n";
  return 0;
}

int benchChildScan(const std::string& root, const std::string& outDir, const std::string& variant,
                   const std::string& result) {
  XPK_SetEdition(XPK_EditionKind::agent);
  XPK_ThreadGlobal record(true, nullptr);
  const EPA_LifeCycleRegistrar modules[] = {AXO_Globals::registerLifecycle};
  EPA_Program_Start(modules);
  int rc = 0;
  try {
    AXO_Globals::set("ui_version", AXO_String_New("bench"));
    AXO_Object options;
    AXO_Dict_New(options);
    if (variant != "default") {
      AXO_Object one;
      AXO_Int_Set64(one, 1);
      AXO_Dict_SetItem(options, AXO_String_New(variant), one);
    }
    std::string file = outDir + "/";
    DUV_StorageScan_NTFS scanner;
    scanner.scan(file, root, options);
    std::ofstream(result) << file << "\n";
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "scan failed: %s %s\n", e.getType(), e.describe().c_str());
    rc = 1;
  }
  EPA_Program_Stop();
  return rc;
}

//! The walk writing what it meets into a Gen B table file as the server's writer does (LZ4 HC,
//! the scanner's 4096-byte blocks): File rows (name, size, three times, mode, owner) and Path
//! rows (name, depth), with `compressors` threads (0: on the walk's thread).
class BenchGenBRows : public BenchVisitor {
 public:
  BenchGenBRows(SMF_Writer& writer) {
    m_files.addField(kSmfTypeString, "Name", {{"Format", SMF_Value::ofText("F")}});
    m_files.addField(kSmfTypeI64, "Size", {});
    for (const char* when : {"Modified", "Created", "Accessed"})
      m_files.addField(kSmfTypeDateTime, when, {{"Format", SMF_Value::ofText("D")}});
    m_files.addField(kSmfTypeI32, "Mode", {{"Format", SMF_Value::ofText("R")}});
    m_files.addField(kSmfTypeI32, "Owner", {{"Format", SMF_Value::ofText("R")}});
    m_paths.addField(kSmfTypeString, "Name", {{"Format", SMF_Value::ofText("F")}});
    m_paths.addField(kSmfTypeI32, "Depth", {});
    m_files.connect(writer, "File", 4096, 100);
    m_paths.connect(writer, "Path", 4096, 100);
    m_name.connect(m_files, "Name");
    m_size.connect(m_files, "Size");
    m_modified.connect(m_files, "Modified");
    m_created.connect(m_files, "Created");
    m_accessed.connect(m_files, "Accessed");
    m_mode.connect(m_files, "Mode");
    m_owner.connect(m_files, "Owner");
    m_pathName.connect(m_paths, "Name");
    m_depth.connect(m_paths, "Depth");
  }
  void entry(const char* name, const struct statx& stx, bool folder, size_t depth) override {
    if (folder) {
      m_pathName.set(name);
      m_depth.set(static_cast<int32_t>(depth));
      m_paths.append();
      return;
    }
    m_name.set(name);
    m_size.set(static_cast<int64_t>(stx.stx_size));
    setTime(m_modified, stx.stx_mtime.tv_sec);
    setTime(m_created, stx.stx_btime.tv_sec);
    setTime(m_accessed, stx.stx_atime.tv_sec);
    m_mode.set(static_cast<int32_t>(stx.stx_mode));
    m_owner.set(static_cast<int32_t>(stx.stx_uid));
    m_files.append();
  }

 private:
  static void setTime(SMF_DateTime& field, int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    struct tm parts {};
    ::gmtime_r(&t, &parts);
    field.setDate(parts.tm_mday, parts.tm_mon + 1, parts.tm_year + 1900);
    field.setTime(parts.tm_hour, parts.tm_min, parts.tm_sec);
  }

  SMF_WriterTable m_files, m_paths;
  SMF_String m_name, m_pathName;
  SMF_I64 m_size;
  SMF_DateTime m_modified, m_created, m_accessed;
  SMF_I32 m_mode, m_owner, m_depth;
};

//! What the walk met, kept to be written afterwards (the write is then timed on its own).
class BenchCollected : public BenchVisitor {
 public:
  struct Entry {
    size_t name;
    uint64_t size;
    int64_t mtime, btime, atime;
    uint32_t mode, uid;
    uint32_t depth;
    bool folder;
  };
  void entry(const char* name, const struct statx& stx, bool folder, size_t depth) override {
    m_entries.push_back({m_names.size(), stx.stx_size, stx.stx_mtime.tv_sec, stx.stx_btime.tv_sec, stx.stx_atime.tv_sec,
                         stx.stx_mode, stx.stx_uid, static_cast<uint32_t>(depth), folder});
    m_names.append(name, std::strlen(name) + 1);
  }
  void replay(BenchVisitor& to) const {
    struct statx stx {};
    for (const Entry& e : m_entries) {
      stx.stx_size = e.size;
      stx.stx_mtime.tv_sec = e.mtime;
      stx.stx_btime.tv_sec = e.btime;
      stx.stx_atime.tv_sec = e.atime;
      stx.stx_mode = static_cast<uint16_t>(e.mode);
      stx.stx_uid = e.uid;
      to.entry(m_names.data() + e.name, stx, e.folder, e.depth);
    }
  }

 private:
  std::vector<Entry> m_entries;
  std::string m_names;
};

double benchCpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

//! The walk, then its rows written as a Gen B table file; the write's own wall and CPU (all of
//! the process's threads) go to `result`.
int benchChildGenB(const std::string& root, const std::string& outFile, int compressors, const std::string& result) {
  XPK_SetEdition(XPK_EditionKind::server);
  XPK_ThreadGlobal record(true, nullptr);
  try {
    BenchCollected walked;
    BenchWalkCounts counts;
    benchPlainWalk(root, counts, &walked);
    const auto start = std::chrono::steady_clock::now();
    const double cpu = benchCpuSeconds();
    SMF_CompressorsScope threads(compressors);
    SMF_Writer writer(SMF_GenerationKind::genB);
    writer.open(outFile);
    BenchGenBRows rows(writer);
    walked.replay(rows);
    writer.close();
    std::ofstream(result) << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " "
                          << benchCpuSeconds() - cpu << "\n";
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "Gen B walk failed: %s %s\n", e.getType(), e.describe().c_str());
    return 1;
  }
  return 0;
}

struct BenchRowCounts {
  int64_t files = -1, paths = -1;
};

BenchRowCounts benchScanRows(const std::string& file) {
  BenchRowCounts c;
  try {
    SMF_Reader reader;
    reader.open(file);
    SMF_ReaderTable f, p;
    f.connect(reader, "File");
    p.connect(reader, "Path");
    c.files = f.getRowCount();
    c.paths = p.getRowCount();
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), e.describe().c_str());
  }
  return c;
}

long benchFileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

struct BenchLine {
  std::string tool;
  BenchRun run;
};

void benchPrint(const char* size, uint64_t entries, const std::vector<BenchLine>& lines) {
  double plain = 0, du = 0;
  for (const BenchLine& l : lines) {
    if (l.tool == "plain walk") plain = l.run.wall;
    if (l.tool == "du -s") du = l.run.wall;
  }
  std::printf("\n%s tree, %llu entries (warm run of two)\n", size, static_cast<unsigned long long>(entries));
  std::printf("  %-22s %9s %12s %9s %9s %8s %9s %4s\n", "program", "wall s", "entries/s", "vs plain", "vs du -s",
              "CPU s", "RSS MiB", "rc");
  for (const BenchLine& l : lines) {
    const double rate = l.run.wall > 0 ? entries / l.run.wall : 0;
    std::printf("  %-22s %9.3f %12.0f %9.2f %9.2f %8.3f %9.1f %4d\n", l.tool.c_str(), l.run.wall, rate,
                l.run.wall > 0 ? plain / l.run.wall : 0, l.run.wall > 0 ? du / l.run.wall : 0, l.run.cpu,
                l.run.maxRssKiB / 1024.0, l.run.status);
  }
}

//! The scan against its peers in this run: how many times faster (peer's wall / scan's wall) and
//! its CPU and memory beside du's.
void benchRatios(const std::vector<BenchLine>& lines) {
  auto find = [&](const char* tool) -> const BenchRun* {
    for (const BenchLine& l : lines)
      if (l.tool == tool) return &l.run;
    return nullptr;
  };
  const BenchRun* du = find("du -s");
  const BenchRun* gdu = find("gdu -npc (all cores)");
  const BenchRun* ncdu = find("ncdu -0 -o");
  if (du == nullptr || gdu == nullptr || ncdu == nullptr) return;
  std::printf("  %-22s %9s %9s %9s %10s %9s\n", "scan", "x du -s", "x gdu", "x ncdu", "CPU/du", "RSS/gdu");
  for (const BenchLine& l : lines) {
    if (l.tool.rfind("scan ", 0) != 0 || l.run.wall <= 0) continue;
    std::printf("  %-22s %9.2f %9.2f %9.2f %10.2f %9.3f\n", l.tool.c_str(), du->wall / l.run.wall, gdu->wall / l.run.wall,
                ncdu->wall / l.run.wall, du->cpu > 0 ? l.run.cpu / du->cpu : 0.0,
                gdu->maxRssKiB > 0 ? double(l.run.maxRssKiB) / gdu->maxRssKiB : 0.0);
  }
  std::printf("  targets: the default scan >= 2x du -s and >= 1.5x gdu (all cores) in speed, CPU <= 2.5x du's\n");
}

//! The server edition beside the agent's default scan: wall, CPU and memory as multiples of it.
void benchServer(const std::vector<BenchLine>& lines) {
  const BenchRun* agent = nullptr;
  for (const BenchLine& l : lines)
    if (l.tool == "scan default") agent = &l.run;
  if (agent == nullptr || agent->wall <= 0) return;
  std::printf("  %-22s %9s %9s %9s %10s %9s %9s\n", "server edition", "wall s", "CPU s", "RSS MiB", "x agent", "CPU/agent",
              "RSS/agent");
  for (const BenchLine& l : lines) {
    if (l.tool.rfind("server ", 0) != 0 && l.tool.rfind("Gen B ", 0) != 0) continue;
    std::printf("  %-22s %9.3f %9.3f %9.1f %10.2f %9.2f %9.2f\n", l.tool.c_str(), l.run.wall, l.run.cpu,
                l.run.maxRssKiB / 1024.0, l.run.wall / agent->wall, agent->cpu > 0 ? l.run.cpu / agent->cpu : 0.0,
                agent->maxRssKiB > 0 ? double(l.run.maxRssKiB) / agent->maxRssKiB : 0.0);
  }
  std::printf("  target: the server edition's scan within 1.5x of the agent's (Gen B: %d compressor threads by default)\n",
              SMF_DefaultCompressors());
}

// ---- Cores, pool sizes and system calls -----------------------------------------------------------

double benchMedian(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

//! "0-1" for two cores: the first `cores` of those this process may run on.
std::string benchCpuList(int cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string list;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "0";
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < cores; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(c);
    ++taken;
  }
  return list;
}

//! The `cores` of those this process may run on that were idlest over half a second (a shared
//! machine's other work may sit on the first ones), as a taskset list in ascending order.
std::string benchIdleCpuList(int cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return benchCpuList(cores);
  auto idle = [] {
    std::vector<std::pair<int, uint64_t>> out;  // (cpu, idle + iowait jiffies)
    std::istringstream in(benchReadAll("/proc/stat"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
      std::istringstream fields(line.substr(3));
      int cpu = 0;
      uint64_t user = 0, nice = 0, system = 0, idleTime = 0, iowait = 0;
      fields >> cpu >> user >> nice >> system >> idleTime >> iowait;
      out.push_back({cpu, idleTime + iowait});
    }
    return out;
  };
  const auto before = idle();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto after = idle();
  std::vector<std::pair<uint64_t, int>> ranked;
  for (size_t i = 0; i < after.size() && i < before.size(); ++i)
    if (after[i].first < CPU_SETSIZE && CPU_ISSET(after[i].first, &set))
      ranked.push_back({after[i].second - before[i].second, after[i].first});
  if (static_cast<int>(ranked.size()) < cores) return benchCpuList(cores);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<int> chosen;
  for (int k = 0; k < cores; ++k) chosen.push_back(ranked[static_cast<size_t>(k)].second);
  std::sort(chosen.begin(), chosen.end());
  std::string list;
  for (const int c : chosen) list += (list.empty() ? "" : ",") + std::to_string(c);
  return list;
}

int benchAvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

//! One scan to a fresh folder: the run, and the row counts checked against the plain walk.
struct BenchScanCheck {
  std::string self, root, dir, result;
  int64_t wantFiles = 0, wantPaths = 0;
  int failures = 0;
  BenchRun scan(const std::vector<std::string>& prefix, const std::vector<std::string>& env, const std::string& tag) {
    const std::string outDir = dir + "/scan_" + tag;
    const std::string rm = "rm -rf '" + outDir + "' && mkdir -p '" + outDir + "'";
    (void)!std::system(rm.c_str());
    std::vector<std::string> command = prefix;
    command.insert(command.end(), {self, "--child-scan", root, outDir, "default", result});
    BenchRun run = benchSpawn(command, env);
    std::string file = benchReadAll(result);
    while (!file.empty() && file.back() == '\n') file.pop_back();
    const BenchRowCounts rows = benchScanRows(file);
    if (run.status != 0 || rows.files != wantFiles || rows.paths != wantPaths) {
      std::printf("  MISMATCH scan %s: rc %d, Path rows %lld (walk %lld), File rows %lld (expected %lld)\n", tag.c_str(),
                  run.status, (long long)rows.paths, (long long)wantPaths, (long long)rows.files, (long long)wantFiles);
      ++failures;
    }
    return run;
  }
};

std::vector<std::string> benchTaskset(int cores) { return {"taskset", "-c", benchCpuList(cores)}; }

//! The default scan against du -s on 1, 2, 4 and 8 cores (taskset for both), rounds alternated:
//! medians of wall and CPU and their ratios.
void benchCores(BenchScanCheck& check, int rounds) {
  std::printf("  %-8s %9s %9s %8s %9s %9s %8s   (medians of %d alternated rounds, taskset for both)\n", "cores",
              "scan s", "du -s s", "wall x", "scan CPU", "du CPU", "CPU x", rounds);
  const int available = benchAvailableCores();
  for (const int cores : {1, 2, 4, 8}) {
    if (cores > available) continue;
    const std::vector<std::string> taskset = benchTaskset(cores);
    std::vector<std::string> du = taskset;
    du.insert(du.end(), {"du", "-s", check.root});
    check.scan(taskset, {}, "cores");  // warms what the scan alone reads
    benchSpawn(du);
    std::vector<double> sw, sc, dw, dc;
    for (int r = 0; r < rounds; ++r) {
      const BenchRun a = check.scan(taskset, {}, "cores");
      const BenchRun b = benchSpawn(du);
      sw.push_back(a.wall);
      sc.push_back(a.cpu);
      dw.push_back(b.wall);
      dc.push_back(b.cpu);
    }
    const double w = benchMedian(sw), c = benchMedian(sc), dwm = benchMedian(dw), dcm = benchMedian(dc);
    std::printf("  %-8d %9.3f %9.3f %8.2f %9.3f %9.3f %8.2f\n", cores, w, dwm, dwm > 0 ? w / dwm : 0, c, dcm,
                dcm > 0 ? c / dcm : 0);
  }
  std::printf("  targets: wall x <= 0.8 on 2 cores, <= 0.5 on 8; CPU x <= 1.5 at every core count\n");
}

//! The default scan with each size of the read-ahead pool (QV_SCAN_THREADS) on 1, 2, 4 and 8
//! cores, rounds alternated: what the pool's default is chosen by.
void benchPool(BenchScanCheck& check, int rounds) {
  const int sizes[] = {0, 1, 2, 3, 4, 5, 7};
  std::printf("  pool sizes (QV_SCAN_THREADS; default: the scan's own), median wall s / CPU s of %d rounds\n", rounds);
  std::printf("  %-6s", "cores");
  for (const int n : sizes) std::printf(" %13d", n);
  std::printf(" %13s\n", "default");
  const int available = benchAvailableCores();
  for (const int cores : {1, 2, 4, 8}) {
    if (cores > available) continue;
    const std::vector<std::string> taskset = benchTaskset(cores);
    std::vector<std::vector<double>> wall(std::size(sizes) + 1), cpu(std::size(sizes) + 1);
    check.scan(taskset, {}, "pool");
    for (int r = 0; r < rounds; ++r)
      for (size_t k = 0; k <= std::size(sizes); ++k) {
        std::vector<std::string> env;
        if (k < std::size(sizes)) env.push_back("QV_SCAN_THREADS=" + std::to_string(sizes[k]));
        const BenchRun run = check.scan(taskset, env, "pool");
        wall[k].push_back(run.wall);
        cpu[k].push_back(run.cpu);
      }
    std::printf("  %-6d", cores);
    for (size_t k = 0; k <= std::size(sizes); ++k)
      std::printf("  %5.2f / %5.2f", benchMedian(wall[k]), benchMedian(cpu[k]));
    std::printf("\n");
  }
}

//! strace -c -f of one run: the system calls of all its threads, in total and the largest kinds.
struct BenchCalls {
  long total = 0;
  std::vector<std::pair<std::string, long>> kinds;
};

BenchCalls benchStrace(const std::vector<std::string>& command, const std::string& out) {
  std::vector<std::string> args = {"strace", "-c", "-f", "-o", out};
  args.insert(args.end(), command.begin(), command.end());
  (void)benchSpawn(args);
  BenchCalls calls;
  std::istringstream in(benchReadAll(out));
  std::string line;
  // "% time     seconds  usecs/call     calls    errors syscall": the calls column, then the name last.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 5 || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
    const long n = std::atol(f[3].c_str());
    if (f.back() == "total") calls.total = n;
    else calls.kinds.push_back({f.back(), n});
  }
  std::sort(calls.kinds.begin(), calls.kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return calls;
}

//! The extended-attribute calls by folder fd (Linux 6.13 on), which strace 6.1 neither names nor
//! counts in -c: counted by perf's tracepoints (every thread), -1 each where perf cannot.
struct BenchAtCalls {
  long getxattrat = -1, listxattrat = -1;
};

BenchAtCalls benchPerfAtCalls(const std::vector<std::string>& command, const std::string& out) {
  std::vector<std::string> args = {"perf", "stat", "-x", ",", "-o", out, "-e", "syscalls:sys_enter_getxattrat",
                                   "-e", "syscalls:sys_enter_listxattrat", "--"};
  args.insert(args.end(), command.begin(), command.end());
  BenchAtCalls calls;
  if (benchSpawn(args).status != 0) return calls;
  std::istringstream in(benchReadAll(out));
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || comma == 0 || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    const long n = std::atol(line.substr(0, comma).c_str());
    if (line.find("sys_enter_getxattrat") != std::string::npos) calls.getxattrat = n;
    else if (line.find("sys_enter_listxattrat") != std::string::npos) calls.listxattrat = n;
  }
  return calls;
}

void benchSyscalls(BenchScanCheck& check, uint64_t entries) {
  const std::string outDir = check.dir + "/scan_strace";
  const std::string rm = "rm -rf '" + outDir + "' && mkdir -p '" + outDir + "'";
  const std::vector<std::string> scanCommand = {check.self, "--child-scan", check.root, outDir, "default", check.result};
  const std::vector<std::string> duCommand = {"du", "-s", check.root};
  (void)!std::system(rm.c_str());
  const BenchCalls scan = benchStrace(scanCommand, check.dir + "/strace_scan.txt");
  const BenchCalls du = benchStrace(duCommand, check.dir + "/strace_du.txt");
  (void)!std::system(rm.c_str());
  const BenchAtCalls scanAt = benchPerfAtCalls(scanCommand, check.dir + "/perf_scan.txt");
  const BenchAtCalls duAt = benchPerfAtCalls(duCommand, check.dir + "/perf_du.txt");
  auto perEntry = [entries](long n) { return entries ? double(n) / entries : 0.0; };
  auto show = [&](const char* who, const BenchCalls& c, const BenchAtCalls& at) {
    const long extra = std::max(at.getxattrat, 0L) + std::max(at.listxattrat, 0L);
    std::printf("  %-14s %5.2f per entry (%ld calls", who, perEntry(c.total + extra), c.total + extra);
    if (at.getxattrat >= 0) std::printf("; getxattrat %.2f, listxattrat %.2f", perEntry(at.getxattrat), perEntry(at.listxattrat));
    else std::printf("; the *xattrat calls not counted: no perf");
    std::printf("):");
    for (size_t i = 0; i < c.kinds.size() && i < 5; ++i) std::printf(" %s %.2f", c.kinds[i].first.c_str(), perEntry(c.kinds[i].second));
    std::printf("\n");
  };
  std::printf("  system calls per entry (strace -c -f, every thread; the *xattrat calls, which strace 6.1 leaves out, "
              "from perf's tracepoints):\n");
  show("scan default", scan, scanAt);
  show("du -s", du, duAt);
}

std::string benchVersion(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "?";
  char line[256] = {};
  if (std::fgets(line, sizeof line, p) == nullptr) line[0] = 0;
  ::pclose(p);
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}


// ---- The file server's shape and the floor ------------------------------------------------------

//! A tree shaped like a file server's share: folders made breadth first with 1 to 4 subfolders
//! each (ten levels deep at 13,333 folders; a larger tree goes deeper only as it must), 50 to
//! 100 files in every folder, names of one to three words (2% with a non-ASCII letter), sizes
//! log-normal (median about 5 KiB; the bytes are written up to 4 KiB, a larger file is sparse, so
//! building the tree writes a few GB at most), modification and access times spread over eight
//! years. No extended attributes: what a share holds besides is the scan's own affair.
struct BenchServerStats {
  uint64_t folders = 0, files = 0, depth = 0;
};

const char* const kBenchWords[] = {
    "report", "budget", "final", "draft", "minutes", "invoice", "contract", "project", "plan", "review",
    "summary", "sales", "team", "meeting", "notes", "scan", "photo", "design", "brief", "offer", "order",
    "client", "archive", "backup", "old", "new", "copy", "version", "march", "april", "june", "july",
    "annual", "quarter", "tax", "payroll", "staff", "training", "policy", "manual", "guide", "letter",
    "memo", "agenda", "proposal", "audit", "forecast", "export", "import", "data", "list", "roster",
    "schedule", "price", "quote", "north", "south", "east", "west", "office", "site", "logo", "brand",
    "image", "video", "slides", "legal", "hr", "it", "finance", "marketing", "support", "customer",
    "supplier", "stock", "inventory", "travel", "expenses", "claim", "form", "template", "letterhead",
    "board", "committee", "survey", "results", "analysis", "model", "estimate", "tender", "bid", "drawing",
    "floor", "building", "lease", "insurance", "safety", "incident", "release", "test", "build", "tools"};
const char* const kBenchAccented[] = {"caf\xc3\xa9", "r\xc3\xa9sum\xc3\xa9", "M\xc3\xbcller", "\xc3\x85rhus",
                                      "se\xc3\xb1or", "na\xc3\xafve", "Stra\xc3\x9f" "e", "\xc3\xa9t\xc3\xa9"};
const char* const kBenchExtensions[] = {".docx", ".xlsx", ".pdf", ".txt", ".jpg", ".png", ".pptx", ".msg",
                                        ".zip", ".csv", ".doc", ".xls", ".dwg", ".mp4", ".log", ".xml"};

std::string benchServerName(BenchRng& rng, bool file) {
  std::string name;
  const uint32_t words = 1 + rng.below(3);
  const bool accented = rng.chance(20);
  const uint32_t accentAt = rng.below(words);
  for (uint32_t w = 0; w < words; ++w) {
    if (w != 0) name += rng.chance(500) ? " " : (rng.chance(500) ? "_" : "-");
    if (accented && w == accentAt) name += kBenchAccented[rng.below(std::size(kBenchAccented))];
    else name += kBenchWords[rng.below(std::size(kBenchWords))];
    if (w == 0 && rng.chance(300)) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  }
  if (rng.chance(150)) name += " " + std::to_string(2017 + rng.below(9));
  if (file) name += kBenchExtensions[rng.below(std::size(kBenchExtensions))];
  return name;
}

//! A standard normal draw (Box-Muller).
double benchNormal(BenchRng& rng) {
  const double u1 = (static_cast<double>(rng.next() >> 11) + 1.0) / 9007199254740993.0;
  const double u2 = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

bool benchMakeServerTree(const std::string& root, uint64_t files, uint64_t seed, BenchServerStats& stats) {
  BenchRng rng{seed * 0xD1B54A32D192ED03ULL + 7};
  if (::mkdir(root.c_str(), 0755) != 0) return false;
  const uint64_t folderCount = std::max<uint64_t>(1, files / 75);
  struct Made {
    std::string path;
    uint32_t depth;
  };
  // The subfolder counts come from a stream of their own, the first of a few hundred seeded ones
  // whose tree reaches the folder count within ten levels (the shallowest found for a tree too
  // large for ten).
  auto levels = [folderCount](uint64_t branchSeed) {
    BenchRng branch{branchSeed};
    std::deque<uint32_t> queue{0};
    uint64_t made = 1;
    uint32_t deepest = 0;
    while (made < folderCount && !queue.empty()) {
      const uint32_t depth = queue.front();
      queue.pop_front();
      for (uint32_t c = 1 + branch.below(4); c > 0 && made < folderCount; --c, ++made) {
        queue.push_back(depth + 1);
        deepest = std::max(deepest, depth + 1);
      }
    }
    return deepest;
  };
  uint64_t branchSeed = 0;
  uint32_t best = UINT32_MAX;
  for (uint64_t attempt = 0; attempt < 400 && best > 10; ++attempt) {
    const uint64_t candidate = (seed + 1) * 0x9E3779B97F4A7C15ULL + attempt * 0xBF58476D1CE4E5B9ULL + 1;
    if (const uint32_t d = levels(candidate); d < best) {
      best = d;
      branchSeed = candidate;
    }
  }
  BenchRng branch{branchSeed};
  std::vector<Made> folders{{root, 0}};
  std::vector<std::string> names;
  for (size_t at = 0; folders.size() < folderCount && at < folders.size(); ++at) {
    names.clear();
    for (uint32_t c = 1 + branch.below(4); c > 0 && folders.size() < folderCount; --c) {
      std::string name = benchServerName(rng, false);
      while (std::find(names.begin(), names.end(), name) != names.end()) name += " " + std::to_string(c + 1);
      names.push_back(name);
      std::string path = folders[at].path + "/" + name;
      if (::mkdir(path.c_str(), 0755) != 0) return false;
      const uint32_t depth = folders[at].depth + 1;
      folders.push_back({std::move(path), depth});
      stats.depth = std::max<uint64_t>(stats.depth, depth);
    }
  }
  stats.folders = folders.size() - 1;
  std::vector<char> data(4096);
  for (char& c : data) c = static_cast<char>(rng.next());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t span = 8LL * 365 * 86400;
  // 50 to 100 files in each folder, evened out to the count asked for.
  std::vector<uint32_t> counts(folders.size());
  uint64_t total = 0;
  for (uint32_t& c : counts) total += (c = 50 + rng.below(51));
  for (size_t tries = 0; total != files && tries < 100 * files; ++tries) {
    uint32_t& c = counts[rng.below(static_cast<uint32_t>(counts.size()))];
    if (total < files && c < 100) ++c, ++total;
    else if (total > files && c > 50) --c, --total;
  }
  std::vector<std::string> used;
  for (size_t f = 0; f < folders.size(); ++f) {
    const Made& folder = folders[f];
    const uint32_t count = counts[f];
    used.clear();
    for (uint32_t k = 0; k < count; ++k) {
      std::string name = benchServerName(rng, true);
      while (std::find(used.begin(), used.end(), name) != used.end()) name.insert(0, std::to_string(k) + " ");
      used.push_back(name);
      const std::string path = folder.path + "/" + name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      // Log-normal around 5 KiB, a few files of hundreds of MB.
      const double size = std::exp(8.5 + 2.2 * benchNormal(rng));
      const uint64_t bytes = static_cast<uint64_t>(std::min(size, 8e9));
      if (bytes <= data.size()) (void)!::write(fd, data.data(), bytes);
      else (void)!::ftruncate(fd, static_cast<off_t>(bytes));
      const int64_t modified = now - static_cast<int64_t>(rng.next() % static_cast<uint64_t>(span));
      const int64_t accessed = modified + static_cast<int64_t>(rng.next() % static_cast<uint64_t>(now - modified + 1));
      const struct timespec times[2] = {{static_cast<time_t>(accessed), 0}, {static_cast<time_t>(modified), 0}};
      (void)::futimens(fd, times);
      ::close(fd);
      ++stats.files;
      if (stats.files >= files) return true;
    }
  }
  return true;
}

//! The floor: what the kernel gives a plain C walker with the agent's calls per entry. Threads
//! share one stack of folders; each lists a folder by getdents64 into a 64 KiB buffer and, per
//! entry, makes one statx relative to the folder (a second, following, for a link) and the
//! attribute call the agent makes (user.DOSATTRIB by name, its size only, on files and folders;
//! its value read only where it has one). No rows.
struct BenchFloor {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::string> stack;
  int busy = 0, waiting = 0;
  std::atomic<uint64_t> folders{0}, files{0}, bytes{0};
};

long benchGetXattrAt(int dirFd, const char* name, const char* fullPath, void* value, size_t size) {
  struct {
    uint64_t value;
    uint32_t size, flags;
  } args{reinterpret_cast<uint64_t>(value), static_cast<uint32_t>(size), 0};
  const long n = ::syscall(464, dirFd, name, AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB", &args, sizeof args);
  if (n >= 0 || errno != ENOSYS) return n;
  return ::lgetxattr(fullPath, "user.DOSATTRIB", value, size);  // before Linux 6.13
}

void benchFloorThread(BenchFloor& floor) {
  std::vector<char> buffer(kBenchListBuffer);
  std::vector<std::string> found;
  std::string path, full;
  char value[256];
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(floor.mutex);
      while (floor.stack.empty() && floor.busy != 0) {
        ++floor.waiting;
        floor.wake.wait(lock);
        --floor.waiting;
      }
      if (floor.stack.empty()) {
        floor.wake.notify_all();
        return;
      }
      path = std::move(floor.stack.back());
      floor.stack.pop_back();
      ++floor.busy;
    }
    uint64_t folders = 0, files = 0, bytes = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (long n; fd >= 0 && (n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size())) > 0;) {
      for (long at = 0; at < n;) {
        const auto* e = reinterpret_cast<const BenchDirent*>(buffer.data() + at);
        at += e->reclen;
        if (e->name[0] == '.' && (e->name[1] == 0 || (e->name[1] == '.' && e->name[2] == 0))) continue;
        struct statx stx;
        if (::statx(fd, e->name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) continue;
        full.assign(path).append("/").append(e->name);
        if (S_ISREG(stx.stx_mode) || S_ISDIR(stx.stx_mode)) {
          if (benchGetXattrAt(fd, e->name, full.c_str(), nullptr, 0) > 0)
            (void)benchGetXattrAt(fd, e->name, full.c_str(), value, sizeof value);
        }
        struct statx target;
        if (S_ISDIR(stx.stx_mode)) {
          ++folders;
          found.push_back(full);
        } else if (S_ISLNK(stx.stx_mode) && ::statx(fd, e->name, 0, STATX_TYPE | STATX_INO, &target) == 0 &&
                   S_ISDIR(target.stx_mode)) {
          ++folders;
        } else {
          ++files;
          bytes += stx.stx_size;
        }
      }
    }
    if (fd >= 0) ::close(fd);
    floor.folders += folders;
    floor.files += files;
    floor.bytes += bytes;
    std::lock_guard<std::mutex> lock(floor.mutex);
    --floor.busy;
    const size_t pushed = found.size();
    for (std::string& f : found) floor.stack.push_back(std::move(f));
    found.clear();
    if (floor.waiting != 0 && (pushed != 0 || floor.busy == 0)) {
      if (pushed > 1 || floor.busy == 0) floor.wake.notify_all();
      else floor.wake.notify_one();
    }
  }
}

//! As many threads as the scan runs on the same cores: one per core it may run on, at most 16.
int benchFloorThreads() { return std::max(1, std::min(16, benchAvailableCores())); }

int benchChildFloor(const std::string& root, const std::string& result) {
  BenchFloor floor;
  floor.stack.push_back(root);
  std::vector<std::thread> threads;
  const int n = benchFloorThreads();
  for (int i = 1; i < n; ++i) threads.emplace_back([&floor] { benchFloorThread(floor); });
  benchFloorThread(floor);
  for (std::thread& t : threads) t.join();
  std::ofstream(result) << floor.folders.load() << " " << floor.files.load() << " " << floor.bytes.load() << "\n";
  return 0;
}

struct BenchMedians {
  std::vector<double> wall, cpu, rss;
  int failed = 0;
  void add(const BenchRun& r) {
    wall.push_back(r.wall);
    cpu.push_back(r.cpu);
    rss.push_back(r.maxRssKiB / 1024.0);
    if (r.status != 0) ++failed;
  }
};

//! The file server's tree at each size: the scan (and the scan of another build, --baseline),
//! the floor, du -s and gdu -n -p on 2 cores, 8 and all of them (taskset), rounds alternated,
//! medians; the scan's rows checked against the floor's counts.
int benchServerShape(const std::string& self, const std::string& baseline, const std::string& dir,
                     const std::vector<uint64_t>& sizes, uint64_t seed, int rounds) {
  int failures = 0;
  const bool haveGdu = benchVersion("gdu --version").find("Version") != std::string::npos;
  if (!haveGdu) std::printf("gdu: not installed, its column is left out (apt-get install gdu)\n");
  for (const uint64_t files : sizes) {
    const std::string tag = std::to_string(files) + "_" + std::to_string(seed);
    const std::string root = dir + "/server_" + tag;
    const std::string stamp = root + ".stamp";
    BenchServerStats stats;
    if (benchFileSize(stamp) <= 0) {
      const std::string rm = "rm -rf '" + root + "'";
      (void)!std::system(rm.c_str());
      const auto start = std::chrono::steady_clock::now();
      if (!benchMakeServerTree(root, files, seed, stats)) {
        std::fprintf(stderr, "cannot build the tree %s: %s\n", root.c_str(), std::strerror(errno));
        return failures + 1;
      }
      (void)!std::system("sync");
      std::ofstream(stamp) << stats.folders << " " << stats.files << " " << stats.depth << "\n";
      std::printf("built %s in %.1f s\n", root.c_str(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    } else {
      std::istringstream in(benchReadAll(stamp));
      in >> stats.folders >> stats.files >> stats.depth;
    }
    const std::string result = dir + "/result_server_" + tag + ".txt";
    (void)benchSpawn({self, "--child-floor", root, result});
    uint64_t floorFolders = 0, floorFiles = 0, floorBytes = 0;
    {
      std::istringstream in(benchReadAll(result));
      in >> floorFolders >> floorFiles >> floorBytes;
    }
    const uint64_t entries = floorFolders + floorFiles;
    std::printf("\nfile server tree %s: %llu folders below the root, %llu files, %llu levels; %llu entries\n",
                root.c_str(), (unsigned long long)stats.folders, (unsigned long long)stats.files,
                (unsigned long long)stats.depth, (unsigned long long)entries);
    struct Program {
      std::string name;
      std::vector<std::string> command;
      bool scan;
    };
    const std::string outDir = dir + "/scan_server";
    std::vector<Program> programs = {{"scan", {self, "--child-scan", root, outDir, "default", result}, true}};
    if (!baseline.empty())
      programs.push_back({"scan (baseline)", {baseline, "--child-scan", root, outDir, "default", result}, true});
    programs.push_back({"floor", {self, "--child-floor", root, result}, false});
    programs.push_back({"du -s", {"du", "-s", root}, false});
    if (haveGdu) programs.push_back({"gdu -n -p", {"gdu", "-n", "-p", root}, false});
    const int available = benchAvailableCores();
    std::printf("  %-6s %-16s %8s %8s %8s %11s %8s %8s %8s %8s   (medians of %d alternated rounds)\n", "cores",
                "program", "wall s", "CPU s", "RSS MiB", "entries/s", "x floor", "x du", "x gdu", "CPU/fl", rounds);
    std::vector<int> coreCounts;
    for (const int cores : {2, 8, available})
      if (cores <= available && std::find(coreCounts.begin(), coreCounts.end(), cores) == coreCounts.end())
        coreCounts.push_back(cores);
    for (const int cores : coreCounts) {
      // The idlest cores for this count (all of them: no taskset list to choose).
      const std::vector<std::string> taskset =
          cores == available ? benchTaskset(cores) : std::vector<std::string>{"taskset", "-c", benchIdleCpuList(cores)};
      std::printf("  (%d cores: %s)\n", cores, taskset.back().c_str());
      std::vector<BenchMedians> got(programs.size());
      for (int r = -1; r < rounds; ++r)
        for (size_t p = 0; p < programs.size(); ++p) {
          std::vector<std::string> command = taskset;
          command.insert(command.end(), programs[p].command.begin(), programs[p].command.end());
          if (programs[p].scan) {
            const std::string rm = "rm -rf '" + outDir + "' && mkdir -p '" + outDir + "'";
            (void)!std::system(rm.c_str());
          }
          const BenchRun run = benchSpawn(command);
          if (programs[p].scan) {
            std::string file = benchReadAll(result);
            while (!file.empty() && file.back() == '\n') file.pop_back();
            const BenchRowCounts rows = benchScanRows(file);
            if (run.status != 0 || rows.paths != static_cast<int64_t>(floorFolders) ||
                rows.files != static_cast<int64_t>(floorFiles)) {
              std::printf("  MISMATCH %s: rc %d, Path rows %lld (floor %llu), File rows %lld (floor %llu)\n",
                          programs[p].name.c_str(), run.status, (long long)rows.paths,
                          (unsigned long long)floorFolders, (long long)rows.files, (unsigned long long)floorFiles);
              ++failures;
            }
          }
          if (r >= 0) got[p].add(run);  // the first round warms the caches
        }
      auto median = [&](const char* name, int which) {
        for (size_t p = 0; p < programs.size(); ++p)
          if (programs[p].name == name)
            return benchMedian(which == 0 ? got[p].wall : which == 1 ? got[p].cpu : got[p].rss);
        return 0.0;
      };
      const double floorWall = median("floor", 0), floorCpu = median("floor", 1), duWall = median("du -s", 0),
                   gduWall = median("gdu -n -p", 0);
      for (size_t p = 0; p < programs.size(); ++p) {
        const double w = benchMedian(got[p].wall), c = benchMedian(got[p].cpu), m = benchMedian(got[p].rss);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("  %-6d %-16s %8.3f %8.3f %8.1f %11.0f %8.2f %8.2f %8.2f %8.2f%s\n", cores, programs[p].name.c_str(),
                    w, c, m, w > 0 ? entries / w : 0, ratio(w, floorWall), ratio(w, duWall), ratio(w, gduWall),
                    ratio(c, floorCpu), got[p].failed ? "  (failed runs)" : "");
      }
    }
    std::printf("  targets (the scan): on 8 cores wall <= 0.67x gdu's and <= 1.6x the floor's; on 2 cores "
                "<= 0.9x du's; CPU <= 1.3x the floor's\n");
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child-plain") == 0) return benchChildPlain(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "--child-floor") == 0) return benchChildFloor(argv[2], argv[3]);
  if (argc >= 6 && std::strcmp(argv[1], "--child-scan") == 0) return benchChildScan(argv[2], argv[3], argv[4], argv[5]);
  if (argc >= 6 && std::strcmp(argv[1], "--child-genb") == 0)
    return benchChildGenB(argv[2], argv[3], std::atoi(argv[4]), argv[5]);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a long run shows its progress
  std::string dir = QV_BENCH_DIR;
  uint64_t big = 1000000, seed = 29;
  int rounds = 5;
  bool quick = false, pool = false;
  std::string only, shape, baseline;
  std::vector<uint64_t> serverSizes = {100000, 1000000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") quick = true;
    else if (arg == "--pool") pool = true;
    else if (i + 1 >= argc) break;
    else if (arg == "--dir") dir = argv[++i];
    else if (arg == "--entries") big = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--seed") seed = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--only") only = argv[++i];
    else if (arg == "--shape") shape = argv[++i];
    else if (arg == "--baseline") baseline = argv[++i];
    else if (arg == "--server-files") {
      serverSizes.clear();
      std::istringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');)
        if (const uint64_t v = std::strtoull(n.c_str(), nullptr, 10); v != 0) serverSizes.push_back(v);
    }
  }
  const std::string self = "/proc/self/exe";
  std::string selfPath(4096, '\0');
  const ssize_t n = ::readlink(self.c_str(), selfPath.data(), selfPath.size() - 1);
  if (n <= 0) return 2;
  selfPath.resize(static_cast<size_t>(n));
  ::mkdir(dir.c_str(), 0755);
  benchRssFile = dir + "/rss.txt";
  double load[3] = {};
  (void)::getloadavg(load, 3);
  std::printf("duv_scan_bench: trees under %s, seed %llu; load %.2f %.2f %.2f; nice %d\n", dir.c_str(),
              static_cast<unsigned long long>(seed), load[0], load[1], load[2], ::nice(0));
  std::printf("peers: %s | %s | %s | %s | %s\n", benchVersion("du --version").c_str(),
              benchVersion("duc --version").c_str(), benchVersion("gdu --version").c_str(),
              benchVersion("ncdu -v").c_str(), benchVersion("find --version").c_str());

  int failures = 0;
  if (shape == "server") {
    failures = benchServerShape(selfPath, baseline, dir, serverSizes, seed, rounds);
    std::printf("\n%s\n", failures == 0 ? "row counts match the floor" : "ROW COUNT MISMATCH");
    return failures == 0 ? 0 : 1;
  }
  for (const uint64_t entries : {big / 10, big}) {
    if ((only == "small" && entries == big) || (only == "large" && entries != big)) continue;
    const std::string tag = std::to_string(entries) + "_" + std::to_string(seed);
    const std::string root = dir + "/tree_" + tag;
    const std::string stamp = root + ".stamp";
    BenchTreeStats stats;
    if (benchFileSize(stamp) <= 0) {
      std::string rm = "rm -rf '" + root + "'";
      (void)!std::system(rm.c_str());
      const auto start = std::chrono::steady_clock::now();
      if (!benchMakeTree(root, entries, seed, stats)) {
        std::fprintf(stderr, "cannot build the tree %s: %s\n", root.c_str(), std::strerror(errno));
        return 2;
      }
      std::ofstream(stamp) << stats.folders << " " << stats.files << " " << stats.links << " " << stats.siblings << " "
                           << stats.xattrStreams << " " << stats.acls << " " << stats.xattrs << " " << stats.sparse
                           << "\n";
      std::printf("built %s in %.1f s\n", root.c_str(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    } else {
      std::istringstream in(benchReadAll(stamp));
      in >> stats.folders >> stats.files >> stats.links >> stats.siblings >> stats.xattrStreams >> stats.acls >>
          stats.xattrs >> stats.sparse;
    }
    std::printf("tree %s: %llu folders, %llu files (%llu sparse, %llu with xattrs, %llu Samba streams, %llu stream "
                "siblings), %llu links, %llu ACLs\n",
                root.c_str(), (unsigned long long)stats.folders, (unsigned long long)stats.files,
                (unsigned long long)stats.sparse, (unsigned long long)stats.xattrs,
                (unsigned long long)stats.xattrStreams, (unsigned long long)stats.siblings,
                (unsigned long long)stats.links, (unsigned long long)stats.acls);

    std::vector<BenchLine> lines;
    const std::string result = dir + "/result_" + tag + ".txt";
    lines.push_back({"plain walk", benchWarm({selfPath, "--child-plain", root, result})});
    BenchWalkCounts plain;
    {
      std::istringstream in(benchReadAll(result));
      in >> plain.folders >> plain.others >> plain.bytes >> plain.nameBytes;
    }
    const uint64_t walked = plain.folders + plain.others;
    std::vector<std::pair<std::string, long>> scanSizes;
    for (const char* variant : {"default", "nodacls", "users", "streams", "default, 3 threads", "default, walk alone"}) {
      if (quick && std::strcmp(variant, "default") != 0) continue;
      // The pool's size: the machine's, the three threads of the read-ahead before the pool, none.
      const std::string name = variant;
      const std::string option = name.rfind("default", 0) == 0 ? "default" : name;
      std::vector<std::string> env;
      if (name == "default, 3 threads") env.push_back("QV_SCAN_THREADS=2");
      if (name == "default, walk alone") env.push_back("QV_SCAN_THREADS=0");
      const std::string outDir = dir + "/scan_" + tag + "_" + std::to_string(lines.size());
      std::string rm = "rm -rf '" + outDir + "' && mkdir -p '" + outDir + "'";
      (void)!std::system(rm.c_str());
      benchSpawn({selfPath, "--child-scan", root, outDir, option, result}, env);
      (void)!std::system(rm.c_str());
      BenchRun run = benchSpawn({selfPath, "--child-scan", root, outDir, option, result}, env);
      std::string file = benchReadAll(result);
      while (!file.empty() && file.back() == '\n') file.pop_back();
      lines.push_back({std::string("scan ") + variant, run});
      const BenchRowCounts rows = benchScanRows(file);
      const int64_t wantFiles = static_cast<int64_t>(plain.others) -
                                (option == "streams" ? -static_cast<int64_t>(stats.xattrStreams)
                                                     : static_cast<int64_t>(stats.siblings));
      if (run.status != 0 || rows.paths != static_cast<int64_t>(plain.folders) || rows.files != wantFiles) {
        std::printf("  MISMATCH scan %s: rc %d, Path rows %lld (walk %llu), File rows %lld (expected %lld)\n", variant,
                    run.status, (long long)rows.paths, (unsigned long long)plain.folders, (long long)rows.files,
                    (long long)wantFiles);
        ++failures;
      }
      scanSizes.push_back({variant, benchFileSize(file)});
    }
    // The server edition: its scan as axo_run runs it (a script's Scanner, the scan file the
    // agent's scan writes), and the walk writing the server's Gen B table file, its blocks
    // compressed on the walk's thread and on one to three compressor threads.
    if (!quick) {
      const std::string outDir = dir + "/scan_" + tag + "_server";
      const std::string script = outDir + ".axo";
      std::ofstream(script) << "from cpp.scanner import Scanner\n"
                            << "global_set('ui_version', 'bench')\n"
                            << "Scanner().scan('" << outDir << "/', 'NTFS', '" << root << "', {})\n";
      const std::string rm = "rm -rf '" + outDir + "' && mkdir -p '" + outDir + "'";
      (void)!std::system(rm.c_str());
      benchSpawn({QV_AXO_RUN, script});
      (void)!std::system(rm.c_str());
      const BenchRun run = benchSpawn({QV_AXO_RUN, script});
      std::string file;
      for (const auto& e : std::filesystem::directory_iterator(outDir))
        if (e.path().extension() == ".fsi") file = e.path().string();
      const BenchRowCounts rows = benchScanRows(file);
      const int64_t wantFiles = static_cast<int64_t>(plain.others) - static_cast<int64_t>(stats.siblings);
      if (run.status != 0 || rows.paths != static_cast<int64_t>(plain.folders) || rows.files != wantFiles) {
        std::printf("  MISMATCH server scan: rc %d, Path rows %lld (walk %llu), File rows %lld (expected %lld)\n",
                    run.status, (long long)rows.paths, (unsigned long long)plain.folders, (long long)rows.files,
                    (long long)wantFiles);
        ++failures;
      }
      lines.push_back({"server scan (axo_run)", run});
      scanSizes.push_back({"server edition", benchFileSize(file)});
    }
    for (int compressors : {0, 1, 2, 3}) {
      if (quick) break;
      const std::string out = dir + "/genb_" + tag + ".fsi";
      BenchRun run = benchWarm({selfPath, "--child-genb", root, out, std::to_string(compressors), result}, {}, out);
      if (run.status != 0) ++failures;
      const std::string name =
          "Gen B walk, " + std::to_string(compressors) + (compressors == 1 ? " thread" : " threads");
      lines.push_back({name, run});
      std::istringstream in(benchReadAll(result));
      BenchRun write;
      in >> write.wall >> write.cpu;
      write.status = run.status;
      lines.push_back({"Gen B write, " + std::to_string(compressors) + (compressors == 1 ? " thread" : " threads"), write});
    }
    lines.push_back({"du -s", benchWarm({"du", "-s", root})});
    BenchScanCheck check{selfPath, root, dir, result, static_cast<int64_t>(plain.others) - static_cast<int64_t>(stats.siblings),
                         static_cast<int64_t>(plain.folders)};
    if (quick) {
      benchPrint(entries == big ? "large" : "small", walked, lines);
    } else {
      const std::string db = dir + "/duc_" + tag + ".db";
      lines.push_back({"duc index -d DB", benchWarm({"duc", "index", "-d", db, root}, {}, db)});
      lines.push_back({"find -printf", benchWarm({"find", root, "-printf", "%s %p\\n"})});
      lines.push_back({"gdu -npc (3 cores)", benchWarm({"gdu", "-npc", "-m", "3", root}, {"GOMAXPROCS=3"})});
      lines.push_back({"gdu -npc (all cores)", benchWarm({"gdu", "-npc", root})});
      const std::string ncduOut = dir + "/ncdu_" + tag + ".json";
      lines.push_back({"ncdu -0 -o", benchWarm({"ncdu", "-0", "-o", ncduOut, root})});
      benchPrint(entries == big ? "large" : "small", walked, lines);
      benchRatios(lines);
      benchServer(lines);
      const long ncduBytes = benchFileSize(ncduOut);
      std::printf("  names: %.2f raw bytes per entry\n", walked ? double(plain.nameBytes) / walked : 0.0);
      for (const auto& [variant, bytes] : scanSizes)
        std::printf("  scan file (%s): %ld bytes, %.2f per entry, %.2f per entry besides the raw name bytes\n",
                    variant.c_str(), bytes, double(bytes) / walked, double(bytes - (long)plain.nameBytes) / walked);
      std::printf("  ncdu -0 -o export: %ld bytes, %.2f per entry; scan file (default) / ncdu export = %.3f\n", ncduBytes,
                  double(ncduBytes) / walked, ncduBytes > 0 ? double(scanSizes[0].second) / ncduBytes : 0.0);
    }
    if (pool) {
      benchPool(check, rounds);
    } else {
      benchCores(check, rounds);
      benchSyscalls(check, walked);
    }
    failures += check.failures;
  }
  if (shape.empty()) failures += benchServerShape(selfPath, baseline, dir, serverSizes, seed, rounds);
  std::printf("\n%s\n", failures == 0 ? "row counts match the plain walk" : "ROW COUNT MISMATCH");
  return failures == 0 ? 0 : 1;
}
