// bench/fsi/fsi_file_reports_bench.cpp — the file reports against sqlite3's SQL on the same rows.
//
// Synthesises a Gen A scan of 1M files in 100k folders (names drawn so that some repeat with the
// same size and date, twenty extensions in mixed case), writes the same rows into an SQLite table
// without an index, checks that each report and its query agree, then times both, best of three,
// interleaved (sqlite3's own ".timer"):
//   file_ages          GROUP BY day over the three date columns
//   file_search        SUM/COUNT with WHERE (filter "Size >= 1mb")
//   file_duplicated    GROUP BY name, size, modified HAVING count(*) > 1 over files >= 5 MiB
//   group_by_pcre      GROUP BY lower(ext) (regex "\.([^.]*)$")
// Target: each report faster than its query.
//   fsi_file_reports_bench [FILES] [--keep PATH] [--gen-b]
// --gen-b writes the scan in the column-oriented generation (the agent writes Gen A).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fsi/fsi_registry.h"
#include "bench/fsi/fsi_bench_scan.h"
#include "tools/fsi/fsi_synth.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_program.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

double frSeconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The day stops at 28 so that every month drawn gives a valid date. The six draws always happen in
// this order; adding or moving one changes all later values made from the seed.
FSI_SynthTime frTime(std::mt19937_64& rng) {
  FSI_SynthTime t;
  t.year = 2005 + static_cast<int>(rng() % 20);
  t.month = 1 + static_cast<int>(rng() % 12);
  t.day = 1 + static_cast<int>(rng() % 28);
  t.hour = static_cast<int>(rng() % 24);
  t.minute = static_cast<int>(rng() % 60);
  t.second = static_cast<int>(rng() % 60);
  return t;
}

// Zero padding gives a fixed width, so the first ten characters are the day, as in "2007-03-09
// 04:05:06". The file_ages query relies on that with substr(...,1,10).
std::string frStamp(const FSI_SynthTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

// The draw in frBuildScan uses rng() % 20, so it must change with the length of this list. Five
// extensions appear in both cases, so the 20 spellings fold into 15 groups under lower(ext).
const char* const kFrExtensions[] = {"dat", "DAT", "txt", "TXT", "doc", "docx", "pdf", "PDF", "jpg", "JPG",
                                     "png", "iso", "zip", "gz", "log", "LOG", "xml", "csv", "mp4", "bak"};

// Fills the scan from a fixed seed, so the same file count gives the same rows on each run. Main
// depends on this when it reuses a kept scan file but rebuilds the rows for SQLite.
void frBuildScan(FSI_SynthScan& scan, int64_t fileCount) {
  std::mt19937_64 rng(31);
  std::lognormal_distribution<double> sizes(11.0, 3.0);
  const int32_t folderCount = static_cast<int32_t>(fileCount / 10);
  const int owners = 500;
  // Entities are numbered 2 to 501, the same range as the owner draws of 2 + rng() % 500, so every
  // owner refers to an entity that exists.
  for (int i = 2; i <= owners + 1; ++i)
    scan.entities.push_back({i, {"SYNTH", "user" + std::to_string(i)}, "SidTypeUser", "S-1-22-1-" + std::to_string(1000 + i), ""});
  // Slot k holds the latest folder at depth k, and 1 means there is none. Slot 0 is never written,
  // so depth 1 folders get parent 1 and a path that starts with a backslash.
  std::vector<int32_t> lastAtDepth(8, 1);
  std::vector<std::string> pathAtDepth(8, "");
  for (int32_t n = 2; n < folderCount + 2; ++n) {
    const int depth = 1 + static_cast<int>(rng() % 6);
    // A folder needs a parent one level up. If that level is empty it becomes a top folder: the
    // first folder, drawn at depth 4, finds slot 3 still at 1 and lands at depth 1.
    const int d = (depth > 1 && lastAtDepth[depth - 1] == 1) ? 1 : depth;
    FSI_SynthFolder folder;
    folder.number = n;
    folder.parent = lastAtDepth[d - 1];
    folder.name = "dir" + std::to_string(n);
    folder.path = pathAtDepth[d - 1] + "\\" + folder.name;
    folder.owner = 2 + static_cast<int32_t>(rng() % owners);
    folder.created = frTime(rng);
    lastAtDepth[d] = n;
    pathAtDepth[d] = folder.path;
    // Forgetting the deeper levels keeps each subtree in one run of numbers. With 2 at depth 1, 3
    // below it and 4 at depth 1, a depth 3 draw for folder 5 must not hang it under 3; slot 2 is
    // back at 1, so it becomes a top folder.
    for (int deeper = d + 1; deeper < 8; ++deeper) lastAtDepth[deeper] = 1;
    scan.folders.push_back(std::move(folder));
  }
  FSI_SynthFile previous;
  for (int64_t i = 0; i < fileCount; ++i) {
    FSI_SynthFile file;
    // Multiplying before dividing, in 64 bits, spreads the files evenly and in folder order. With
    // 1000000 files and 100000 folders, files 0 to 9 go to folder 2 and the last file goes to
    // folder 100001.
    file.pathNumber = 2 + static_cast<int32_t>(i * folderCount / fileCount);
    if (i > 0 && rng() % 20 == 0) {
      // A copy of the last file in another place: a duplicate by name, size and date.
      file = previous;
      // The copy above also brought the earlier file's folder number, so this file's own is worked
      // out again.
      file.pathNumber = 2 + static_cast<int32_t>(i * folderCount / fileCount);
    } else {
      // The running number makes each fresh name unique, so a repeated name comes only from the
      // copy branch. A copy can itself be copied, which gives groups of three or more.
      file.name = "f" + std::to_string(i) + "." + kFrExtensions[rng() % 20];
      file.size = static_cast<int64_t>(sizes(rng));
      // Rounds up to whole 4096-byte blocks: 5000 becomes 8192, 4096 stays as it is and 0 stays 0.
      file.space = (file.size + 4095) / 4096 * 4096;
      file.modified = frTime(rng);
      file.created = frTime(rng);
      file.accessed = frTime(rng);
      file.owner = 2 + static_cast<int32_t>(rng() % owners);
    }
    // Must come before the push below, which moves the name out of the file.
    previous = file;
    scan.files.push_back(std::move(file));
  }
}

std::string frReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a shell command and returns its standard output; its error output is not captured. In a
// pipeline the shell reports the last command's status, so only that one decides whether this
// throws.
std::string frRun(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw XPK_Exception("bench", __LINE__, "IOError", "", "cannot run a peer");
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  // The output has been read to its end by now, so the command cannot block on a full pipe while
  // pclose waits for it.
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    throw XPK_Exception("bench", __LINE__, "RuntimeError", "", "a peer failed");
  }
  return out;
}

AXO_Object frLua() {
  AXO_Object lua;
  AXO_Lua::create(lua, true);
  auto* bridge = static_cast<AXO_Lua*>(lua.get());
  const std::string root = QV_SOURCE_DIR "/apps/server/fsi";
  AXO_Object ignored;
  AXO_Tuple set;
  set.appendString("fsi_script_root");
  set.appendString(root.c_str());
  bridge->setglobal(ignored, set);
  AXO_Tuple chunk;
  chunk.appendString(frReadFile(root + "/api_call.lua").c_str());
  bridge->compile(ignored, chunk);
  AXO_Object options;
  AXO_Dict_New(options);
  AXO_Tuple setOptions;
  setOptions.appendString("options");
  setOptions.append(options);
  bridge->setglobal(ignored, setOptions);
  return lua;
}

//! Keeps every list of rows sent (to the database callable or "dcursor").
class FrSink final : public AXO_Type {
 public:
  FrSink() : AXO_Type(kAxoCodeType) {}
  // Only a call with exactly two arguments, the second a list, is recorded. Every other call is
  // ignored, and the caller gets None in each case.
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) override {
    if (args.size() == 2 && args.get(1).is(kAxoListType)) batches.push_back(args.get(1));
    AXO_Object_SetNone(result);
  }
  // A copy is the same object, so rows sent through a copy still reach the batches that frReport
  // reads.
  void __copy__(AXO_Object& result) override { result = this; }
  std::vector<AXO_Object> batches;
};

//! Runs one report over the whole tree; the batches it sent.
std::vector<AXO_Object> frReport(const char* name, const std::string& scanPath, const AXO_Object& lua,
                                 std::initializer_list<std::pair<const char*, const char*>> textOptions) {
  // The plain pointer is kept for reading the batches at the end. It is valid only while the
  // holder below is in scope, and the return value is copied out before that ends.
  auto* sink = new FrSink;
  AXO_Object holder(sink);
  AXO_Object source, paths, entry, one, options;
  AXO_Dict_New(source);
  AXO_Dict_SetItem(source, AXO_String_New("fsi"), AXO_String_New(scanPath));
  AXO_List_New(paths, 2);
  AXO_Dict_New(entry);
  // Folder 1 is the parent of all the top folders, so naming it selects the whole tree.
  AXO_Int_Set(one, 1);
  AXO_Dict_SetItem(entry, AXO_String_New("name"), one);
  AXO_List_Append(paths, entry);
  AXO_Dict_SetItem(source, AXO_String_New("paths"), paths);
  AXO_Dict_New(options);
  for (const auto& [key, value] : textOptions) AXO_Dict_SetItem(options, AXO_String_New(key), AXO_String_New(value));
  AXO_Tuple args;
  args.appendString("report");
  args.append(holder);
  args.append(source);
  args.append(options);
  AXO_Dictionary keywords;
  keywords.set("lua", lua);
  // The same sink serves as the first callable and as the cursor, so rows sent either way end up
  // in one list in the order of the calls. The answers in main that read b[0] depend on that
  // order.
  keywords.set("dcursor", holder);
  AXO_Object result;
  // The lookup result is dereferenced directly, so the name must be a registered report and the
  // program must have been started.
  FSI_RunNative(*FSI_FindNative(name), result, args, keywords);
  return sink->batches;
}

//! The rows of the batches as sorted "a|b|c" lines (integers as digits).
std::string frLines(const std::vector<AXO_Object>& batches, int from, int to) {
  // Takes columns from "from" up to but not including "to", cut to the row's length: the row (x,
  // 10, 20) with 1 and 3 gives "10|20". The lines are sorted as text because a report and its
  // query need not agree on row order.
  std::vector<std::string> lines;
  for (const AXO_Object& batch : batches)
    for (int32_t i = 0; i < AXO_List_Size(batch); ++i) {
      AXO_Tuple row(AXO_List(batch).get(i));
      std::string line;
      for (int32_t k = from; k < std::min(to, row.size()); ++k) {
        if (k > from) line += "|";
        const AXO_Object v = row.get(k);
        line += v.is(kAxoIntType) ? std::to_string(v.toInt()) : AXO_Object_AsString(v);
      }
      lines.push_back(line);
    }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

size_t frRows(const std::vector<AXO_Object>& batches) {
  size_t n = 0;
  for (const AXO_Object& batch : batches) n += static_cast<size_t>(AXO_List_Size(batch));
  return n;
}

// Matches on the start of the name, so it removes the scan itself and everything beside it whose
// name extends the scan's. Main calls it only for the temporary scan, never for a path given with
// --keep.
void frRemoveStreams(const std::string& scanPath) {
  const std::string start = std::filesystem::path(scanPath).filename().string();
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(scanPath).parent_path()))
    if (entry.path().filename().string().rfind(start, 0) == 0) std::filesystem::remove(entry.path());
}

}  // namespace

int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::server);
  XPK_ThreadGlobal record(true, nullptr);
  int64_t files = 1000000;
  std::string keep;
  bool genB = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep" && i + 1 < argc) keep = argv[++i];
    else if (arg == "--gen-b") genB = true;
    else files = std::atoll(argv[i]);
  }
  // The report registry joins the script host's modules before the start, since the reports are
  // looked up by name later.
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  modules.push_back(FSI_Registry_RegisterLifecycle);
  EPA_Program_Start(modules.data(), modules.size());
  int status = 0;
  const std::string scanPath =
      keep.empty() ? (std::filesystem::temp_directory_path() / "fsi_file_reports_bench.fsi").string() : keep;
  const std::string dbPath = scanPath + ".sqlite", csvPath = scanPath + ".csv";
  try {
    fsibench::setApplicationVersion();
    auto start = std::chrono::steady_clock::now();
    FSI_SynthScan scan;
    frBuildScan(scan, files);
    // An existing kept file is used as it is, while the SQLite rows always come from the scan in
    // memory. It must therefore have been written with the same FILES count, or the checks below
    // will disagree.
    if (keep.empty() || !std::filesystem::exists(scanPath)) FSI_SynthWrite(scan, scanPath, genB ? SMF_GenerationKind::genB : SMF_GenerationKind::genA);
    std::printf("scan: %s, %lld files, %zu folders, %.2f MB, written in %.1f s\n", genB ? "Gen B" : "Gen A", static_cast<long long>(files),
                scan.folders.size(), std::filesystem::file_size(scanPath) / 1e6, frSeconds(start));

    std::remove(dbPath.c_str());
    {
      // The inner block closes the stream, so the whole file is on disk before sqlite3 imports it.
      std::ofstream csv(csvPath, std::ios::binary);
      for (const auto& f : scan.files) {
        // Every generated name has a dot and no comma, so the search cannot fail and the fields
        // need no quoting. The text after the last dot is also what the group_by_pcre regex
        // captures.
        const std::string ext = f.name.substr(f.name.rfind('.') + 1);
        csv << f.name << ',' << ext << ',' << f.pathNumber << ',' << f.size << ',' << f.space << ',' << frStamp(f.created) << ','
            << frStamp(f.accessed) << ',' << frStamp(f.modified) << '\n';
      }
    }
    // The table is created first, so .import treats the first line as data, and the integer
    // columns turn the digits into numbers that compare by value. The column order must match the
    // CSV written above.
    frRun("sqlite3 '" + dbPath + "' 'create table files (name text, ext text, path_number integer, size integer, "
          "space integer, created text, accessed text, modified text)' '.mode csv' '.import " + csvPath + " files'");
    const std::string version = frRun("sqlite3 --version");
    AXO_Object lua = frLua();

    // "run" and "sql" are the pair that gets timed; "answer" and "check" are used only in the
    // comparison before it.
    struct Case {
      const char* label;
      const char* report;
      std::function<std::vector<AXO_Object>()> run;
      std::string sql;
      //! The report's answer in the query's form (checked before timing).
      std::function<std::string(const std::vector<AXO_Object>&)> answer;
      std::string check;  // the query whose output `answer` must equal
    };
    // Each file gives three rows, one per date, with its size in only one of the three sums. A
    // file of 100 bytes created on one day and modified on another adds 100 to c on the first day
    // and 100 to m on the second.
    const std::string ages =
        "select d, sum(c), sum(a), sum(m) from (select substr(created,1,10) d, size c, 0 a, 0 m from files union all "
        "select substr(accessed,1,10), 0, size, 0 from files union all select substr(modified,1,10), 0, 0, size from files) "
        "group by d";
    // A comparison in SQLite is 1 or 0, so summing it counts the matching files. The query has no
    // WHERE because the report gives both the totals and the filtered figures in one row.
    const std::string search =
        "select sum(size), sum(space), count(*), sum(case when size >= 1048576 then size else 0 end), "
        "sum(case when size >= 1048576 then space else 0 end), sum(size >= 1048576) from files";
    const std::string dups = "select name, size, modified, count(*) from files where size >= 5242880 "
                             "group by name, size, modified having count(*) > 1";
    const std::string exts = "select lower(ext), sum(size), sum(space), count(*) from files group by lower(ext)";
    // The run lambdas hold scanPath and lua by reference, so both must outlive this list. For
    // file_duplicated the check compares the number of rows sent in all batches with the number of
    // files of at least 5242880 bytes; it does not compare the groups.
    std::vector<Case> cases = {
        {"file_ages", "fsi_report.storage.file_ages",
         [&] { return frReport("fsi_report.storage.file_ages", scanPath, lua, {}); }, ages,
         [](const std::vector<AXO_Object>& b) { return frLines({b[0]}, 0, 4); }, ages + " order by 1"},
        {"file_search", "fsi_report.storage.file_search",
         [&] { return frReport("fsi_report.storage.file_search", scanPath, lua, {{"filter", "Size >= 1mb"}}); }, search,
         [](const std::vector<AXO_Object>& b) { return frLines({b[0]}, 1, 7); }, search},
        {"file_duplicated", "fsi_report.storage.file_duplicated",
         [&] { return frReport("fsi_report.storage.file_duplicated", scanPath, lua, {}); }, dups,
         [](const std::vector<AXO_Object>& b) { return std::to_string(frRows(b)) + "\n"; },
         "select count(*) from files where size >= 5242880"},
        {"group_by_pcre", "fsi_report.storage.group_by_pcre",
         [&] { return frReport("fsi_report.storage.group_by_pcre", scanPath, lua, {{"regex", "\\.([^.]*)$"}}); }, exts,
         [](const std::vector<AXO_Object>& b) { return frLines({b[0]}, 0, 4); }, exts + " order by 1"},
    };
    // All the reports run here once before any timing, so no timed run is a report's first.
    for (const Case& c : cases) {
      const std::string ours = c.answer(c.run());
      // The query stands in double quotes for the shell, so it must not contain a double quote, a
      // dollar sign or a backquote.
      const std::string theirs = frRun("sqlite3 -separator '|' '" + dbPath + "' \"" + c.check + "\"");
      std::vector<std::string> sorted;
      std::istringstream in(theirs);
      for (std::string line; std::getline(in, line);) sorted.push_back(line);
      // Sorted as whole lines in the same byte order as frLines; "order by 1" alone orders by the
      // first column under SQL's rules.
      std::sort(sorted.begin(), sorted.end());
      std::string theirsSorted;
      for (const auto& line : sorted) theirsSorted += line + "\n";
      if (ours != theirsSorted) {
        std::fprintf(stderr, "%s disagrees:\n%.300s\n--\n%.300s\n", c.label, ours.c_str(), theirsSorted.c_str());
        throw XPK_Exception("bench", __LINE__, "AssertionError", "", "a report and sqlite3 disagree");
      }
    }
    std::vector<double> bestReport(cases.size(), 1e30), bestSql(cases.size(), 1e30);
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < cases.size(); ++i) {
        start = std::chrono::steady_clock::now();
        // The time covers the whole call, including building the arguments and collecting the
        // rows, which are then dropped.
        cases[i].run();
        bestReport[i] = std::min(bestReport[i], frSeconds(start));
        // The query is part of printf's format inside single quotes, so it must contain neither a
        // percent sign nor a single quote. Grep drops the result rows and fails if there is no
        // timer line, which makes frRun throw.
        const std::string timed =
            frRun("printf '.timer on\\n" + cases[i].sql + ";\\n' | sqlite3 '" + dbPath + "' | grep '^Run Time'");
        const size_t at = timed.find("real ");
        if (at == std::string::npos) throw XPK_Exception("bench", __LINE__, "RuntimeError", "", "no sqlite3 timer");
        // Skips the five characters of "real " and reads the number up to the next space. This is
        // sqlite3's own figure for the query, so starting the process is not counted.
        bestSql[i] = std::min(bestSql[i], std::atof(timed.c_str() + at + 5));
      }
    }
    std::printf("peer: sqlite3 %s", version.c_str());
    for (size_t i = 0; i < cases.size(); ++i)
      std::printf("%-16s %8.3f s   sqlite3 %8.3f s   %.2fx sqlite3's time  (target < 1)\n", cases[i].label, bestReport[i],
                  bestSql[i], bestReport[i] / bestSql[i]);
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.getType(), e.describe().c_str());
    status = 1;
  }
  // Reached after success and after a caught failure alike. The CSV and the database go even with
  // --keep; only the scan and the files beside it stay.
  std::remove(csvPath.c_str());
  std::remove(dbPath.c_str());
  if (keep.empty()) frRemoveStreams(scanPath);
  // Comes after the try block, so the Lua bridge and the collected rows have already been
  // released.
  EPA_Program_Stop();
  return status;
}
