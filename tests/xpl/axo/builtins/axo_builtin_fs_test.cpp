// tests/xpl/axo/builtins/axo_builtin_fs_test.cpp — the builtin fs over a temporary tree, checked against
// stat, getfacl, df and Python's os, time and uuid modules.
#include "xpl/axo/builtins/axo_builtin_fs.h"

#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/object/axo_dirtyutf16.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/xpk/xpk_edition.h"

using namespace axotest;

namespace {

// Calls the builtin fs with a command name and its arguments, then compares the answer with what
// system tools and Python report for the same temporary tree. Fs packs the arguments into a tuple,
// py and sh fetch the expected text, and Catch collects errors, whose opening text win builds for
// the running edition. Tests on FsBuiltin work in their fixture's own folder; a few also change
// the environment, or fork a child to change capabilities. Where the system lacks extended
// attributes, root rights or a needed tool, some tests skip themselves.
AXO_Object Fs(std::initializer_list<AXO_Object> args, const AXO_Dictionary& keywords = AXO_Dictionary()) {
  AXO_Object r;
  AXO_Tuple t = T(args);
  AXO_Builtin_fs(r, t, keywords);
  return r;
}

//! The start of a Windows error's message as this edition writes it: api and number.
std::string win(const char* api, int code) {
  // For example, win("MoveFile", 2) gives "MoveFile (2) " on the server and "MoveFile [Errno 2] "
  // otherwise. Tests compare it as a prefix, since the system's wording follows.
  if (XPK_IsServer()) return std::string(api) + " (" + std::to_string(code) + ") ";
  return std::string(api) + " [Errno " + std::to_string(code) + "] ";
}

//! Runs Debian's python3 with the program text and answers what it printed, without the
//! final newline.
std::string py(const std::string& program) {
  // The program travels inside single quotes, so a quote in it must close the string, add an
  // escaped quote and open it again: print('a') becomes print('\''a'\''). Double quotes need no
  // change, which is why the tests put paths into Python code with them.
  std::string quoted;
  for (char c : program) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  std::string out = qvtest::runOracle("/usr/bin/python3 -c '" + quoted + "'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Unlike py, this adds no quoting: the shell splits and expands the command as written, so callers
// quote what needs it. The final newlines go so that the answer can be compared with a plain
// string.
std::string sh(const std::string& command) {
  std::string out = qvtest::runOracle(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the next call looks at it. Existing content is replaced.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

//! Python's local time tuple of a timestamp expression, as our tuple repr prints it.
std::string pyTimeTuple(const std::string& seconds) {
  // The argument is pasted in as Python code, so it may be a number or an expression such as
  // os.stat(...).st_mtime. The first six fields run from year to second, and %d writes them
  // without padding, as in (2001, 2, 3, 4, 5, 6).
  return py("import time,os; t=time.localtime(" + seconds + "); print(\"(%d, %d, %d, %d, %d, %d)\" % t[:6])");
}

// gtest builds a new fixture object for each test, so no test sees the files another one made.
class FsBuiltin : public ::testing::Test {
 protected:
  qvtest::TempDir dir;
  std::string p(const std::string& name) const { return dir.file(name); }
};

TEST_F(FsBuiltin, DispatchAndArgumentErrors) {
  // An unknown command answers None instead of raising, so a misspelt name in a script goes
  // unnoticed.
  EXPECT_EQ(Repr(Fs({S("no_such_command"), I(1)})), "None");
  auto r = Catch([] { Fs({}); });
  EXPECT_EQ(r.type, "TypeError");
  EXPECT_NE(r.text.find("fs requires 1 arguments, 0 given"), std::string::npos) << r.text;
  r = Catch([] { Fs({S("ls_files")}); });
  // The counts include the command name itself: ls_files with no path has 1 of its 2 arguments.
  // Too many arguments are refused the same way, as pwd shows next.
  EXPECT_NE(r.text.find("fs(ls_files) requires 2 arguments, 1 given"), std::string::npos) << r.text;
  r = Catch([] { Fs({S("pwd"), S("x")}); });
  EXPECT_NE(r.text.find("fs(pwd) requires 1 arguments"), std::string::npos) << r.text;
  // A path value of another type.
  r = Catch([] { Fs({S("ls_files"), I(3)}); });
  EXPECT_EQ(r.type, "TypeError");
  // The message names only ListType, although ls_files takes a plain text path as well.
  EXPECT_EQ(r.text, "Require a 'ListType' but given a 'IntType'");
}

TEST_F(FsBuiltin, PathToStringJoinsComponents) {
  // Slashes that meet at a joint become one, so "/srv/", "share/" and "/dir" give
  // "/srv/share/dir". An item that is not text still keeps its place between two separators, hence
  // "a//b".
  struct Case {
    AXO_Object path;
    const char* text;
  } cases[] = {
      {L({S("/srv/"), S("share/"), S("/dir")}).getObject(), "/srv/share/dir"},
      {L({}).getObject(), ""},
      {T({S("a"), S("b")}).getObject(), "a/b"},
      {L({S("a"), I(5), S("b")}).getObject(), "a//b"},  // a non-text item adds nothing
      {L({S("/")}).getObject(), "/"},
      {S("plain/text"), "plain/text"},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(Fs({S("path_to_string"), c.path})), c.text);
}

TEST_F(FsBuiltin, PwdIsTheProcessFolder) {
  // The Python child inherits the working folder of this process, so both must name the same one.
  EXPECT_EQ(Str(Fs({S("pwd")})), py("import os; print(os.getcwd())"));
}

TEST_F(FsBuiltin, ListFilesAndFoldersByCaseBlindPattern) {
  writeFile(p("a.dat"), "12345");
  writeFile(p("b.DAT"), "");
  writeFile(p("c.data"), "x");
  ::mkdir(p("d.dat").c_str(), 0755);
  ::mkdir(p("sub").c_str(), 0755);
  // Of the five entries only a.dat and b.DAT count: c.data has a longer ending and d.dat is a
  // folder.
  AXO_Object list = Fs({S("ls_files"), L({S(dir.path()), S("*.dat")}).getObject()});
  ASSERT_EQ(AXO_List_Size(list), 2);
  std::string seen = Repr(list);
  std::string aTime = pyTimeTuple("os.stat(\"" + p("a.dat") + "\").st_mtime");
  // An entry is a tuple of name, size and local modification time. It is searched for in the
  // list's repr, so the order of the files does not matter.
  EXPECT_NE(seen.find("('a.dat', 5, " + aTime + ")"), std::string::npos) << seen;
  EXPECT_NE(seen.find("('b.DAT', 0, "), std::string::npos) << seen;

  // The pattern * matches the files too, but ls_paths answers folders only. Sorting comes first
  // because a folder is not read in any fixed order.
  AXO_Object folders = Fs({S("ls_paths"), S(p("*"))});
  AXO_List_Sort(folders);
  EXPECT_EQ(Repr(folders), "['d.dat', 'sub']");
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_EQ(Repr(Fs({S("ls_files"), S(p("nothing/*"))})), "[]");
}

TEST_F(FsBuiltin, NamesThatAreNotUtf8RoundTrip) {
  // The byte FF can never occur in UTF-8. The server edition shows it as U+DC00 + FF = U+DCFF,
  // which encodes to ED B3 BF; the other edition keeps the bytes in a value of a separate type.
  std::string raw = p("caf\xff.txt");
  writeFile(raw, "x");
  AXO_Object list = Fs({S("ls_files"), S(p("*.txt"))});
  ASSERT_EQ(AXO_List_Size(list), 1);
  AXO_Object entry, name;
  AXO_List_GetItem(list, 0, entry);
  AXO_Tuple_GetItem(entry, 0, name);
  if (XPK_IsServer())
    EXPECT_EQ(Str(name), "caf\xED\xB3\xBF.txt");  // U+DCFF
  else
    EXPECT_TRUE(name.is(kAxoDirtyUTF16Type)) << Repr(name);  // the agent's dirty value, same bytes
  // The listed name goes back in unchanged, so erase finds the file only if the value still leads
  // to the original bytes.
  EXPECT_EQ(Repr(Fs({S("erase"), L({S(dir.path()), name}).getObject()})), "1");
  EXPECT_FALSE(exists(raw));
  // Text that is no clean UTF-8 (an encoded lone surrogate, a stray byte) names its own bytes,
  // never a shorter path.
  writeFile(p("a"), "keep");
  // The first literal is split before "b" because a hex escape takes as many hex digits as follow,
  // and b is one.
  for (std::string odd : {std::string("a\xED\xA0\x80" "b"), std::string("a\x80")}) {
    writeFile(p(odd), "");
    EXPECT_EQ(Repr(Fs({S("erase"), S(p(odd))})), "1");
    EXPECT_FALSE(exists(p(odd)));
  }
  // Had a name been cut at its first bad byte, both erase calls would have hit "a" instead.
  EXPECT_EQ(readFile(p("a")), "keep");
}

TEST_F(FsBuiltin, ListDetailsAgainstStat) {
  writeFile(p("f.bin"), std::string(1234, 'z'));
  ::mkdir(p("folder").c_str(), 0755);
  ASSERT_EQ(::symlink(p("folder").c_str(), p("linked").c_str()), 0);
  ASSERT_EQ(::symlink(p("f.bin").c_str(), p("short.lnk").c_str()), 0);
  ASSERT_EQ(::symlink(p("folder").c_str(), p("dir.lnk").c_str()), 0);  // a shortcut to a folder

  // The answer holds four dictionaries keyed by file name. Plain files go to "file", folders to
  // "path", links to folders to "hard" and resolved shortcuts to "soft".
  AXO_Object details = Fs({S("ls_details"), L({S(dir.path()), S("*")}).getObject()});
  AXO_Object files, folders, hard, soft, f;
  AXO_Dict_GetItem(details, S("file"), files);
  AXO_Dict_GetItem(details, S("path"), folders);
  AXO_Dict_GetItem(details, S("hard"), hard);
  AXO_Dict_GetItem(details, S("soft"), soft);
  AXO_Dict_GetItem(files, S("f.bin"), f);
  // stat prints size, birth, modification and access time in that order. It prints 0 for a birth
  // time it does not know, so that comparison is made only when the value is positive.
  std::string statOut = sh("stat -c '%s %W %Y %X' " + p("f.bin"));
  long long size = 0, birth = 0, mtime = 0, atime = 0;
  std::sscanf(statOut.c_str(), "%lld %lld %lld %lld", &size, &birth, &mtime, &atime);
  int64_t gotSize = 0;
  AXO_Dict_GetInt64(f, S("size"), gotSize);
  EXPECT_EQ(gotSize, size);
  AXO_Object t;
  AXO_Dict_GetItem(f, S("modified"), t);
  EXPECT_EQ(Repr(t), pyTimeTuple(std::to_string(mtime)));
  AXO_Dict_GetItem(f, S("accessed"), t);
  EXPECT_EQ(Repr(t), pyTimeTuple(std::to_string(atime)));
  AXO_Dict_GetItem(f, S("created"), t);
  if (birth > 0) { EXPECT_EQ(Repr(t), pyTimeTuple(std::to_string(birth))); }  // where the file system has it
  // Starting from true makes the check fail if the lookup leaves the variable untouched.
  bool has = true;
  AXO_Dict_HasKey(f, S("is_offline"), has);
  EXPECT_FALSE(has);
  AXO_Dict_HasKey(folders, S("folder"), has);
  EXPECT_TRUE(has);
  AXO_Dict_HasKey(hard, S("linked"), has);  // a link to a folder is a reparse point
  EXPECT_TRUE(has);
  // Without resolve_links the shortcut is a plain file with its size.
  AXO_Dict_HasKey(files, S("short.lnk"), has);
  EXPECT_TRUE(has);
  AXO_Dict_HasKey(files, S("dir.lnk"), has);
  EXPECT_TRUE(has);
  // Nothing lands in "soft" until resolve_links is set; the .lnk ending alone does not put a link
  // there.
  EXPECT_EQ(AXO_Object(soft)->__len__(), 0);

  AXO_Dictionary options;
  options.setInt("resolve_links", 1);
  // The upper-case pattern must still match the lower-case .lnk names. With the option set, both
  // links move from "file" to "soft", even dir.lnk, whose target is a folder.
  details = Fs({S("ls_details"), L({S(dir.path()), S("*.LNK")}).getObject(), options.getObject()});
  AXO_Dict_GetItem(details, S("soft"), soft);
  AXO_Object link, target;
  AXO_Dict_GetItem(soft, S("short.lnk"), link);
  AXO_Dict_GetItem(link, S("target"), target);
  EXPECT_EQ(Str(target), py("import os; print(os.readlink(\"" + p("short.lnk") + "\"))"));
  AXO_Dict_HasKey(link, S("size"), has);
  // A resolved shortcut carries its target but no size.
  EXPECT_FALSE(has);
  AXO_Dict_HasKey(soft, S("dir.lnk"), has);
  EXPECT_TRUE(has);
  AXO_Dict_GetItem(details, S("file"), files);
  EXPECT_EQ(files->__len__(), 0);

  // ls_details insists on a list of folder and pattern, where ls_files also accepts one text.
  auto r = Catch([&] { Fs({S("ls_details"), S(p("*"))}); });
  EXPECT_EQ(r.type, "TypeError");
  EXPECT_NE(r.text.find("Require a 'ListType' but given a 'StringType'"), std::string::npos) << r.text;
}

// The attributes Samba stores (user.DOSATTRIB, here in its text form "0x..." as setfattr writes
// it) reach fs: ls_details tells an offline file, and rmdir clears a folder's read-only, hidden
// and system bits before the removal, keeping the others when the folder stays.
TEST_F(FsBuiltin, AttributesSambaStoredAreSeenAndKept) {
  ::mkdir(p("kept").c_str(), 0755);
  // This file keeps the folder from being empty, so the first rmdir fails and leaves the folder
  // there for its attributes to be read.
  writeFile(p("kept/x"), "");
  writeFile(p("away.dat"), "x");
  writeFile(p("here.dat"), "x");
  // The inner double quotes make setfattr store the characters 0x1020; without them it would take
  // the value as hex and store two bytes. This first call also finds out whether the file system
  // takes user attributes at all.
  if (sh("setfattr -n user.DOSATTRIB -v '\"0x1020\"' " + p("away.dat") + " 2>/dev/null && echo ok") != "ok")
    GTEST_SKIP() << "no user extended attributes here";
  sh("setfattr -n user.DOSATTRIB -v '\"0x20\"' " + p("here.dat"));
  sh("setfattr -n user.DOSATTRIB -v '\"0x1017\"' " + p("kept"));
  AXO_Object details = Fs({S("ls_details"), L({S(dir.path()), S("*.dat")}).getObject()});
  AXO_Object files, f;
  AXO_Dict_GetItem(details, S("file"), files);
  // 0x1020 holds the offline bit 0x1000 and 0x20 does not. For here.dat the key is absent rather
  // than 0, so a script has to test for it or give a default.
  int64_t offline = 0;
  AXO_Dict_GetItem(files, S("away.dat"), f);
  AXO_Dict_GetInt64Default(f, S("is_offline"), offline, 0);
  EXPECT_EQ(offline, 1);
  bool has = true;
  AXO_Dict_GetItem(files, S("here.dat"), f);
  AXO_Dict_HasKey(f, S("is_offline"), has);
  EXPECT_FALSE(has);

  auto r = Catch([&] { Fs({S("rmdir"), S(p("kept"))}); });
  EXPECT_EQ(r.text.rfind(win("RemoveDirectory", 145), 0), 0u) << r.text;
  // 0x1017 less read-only (1), hidden (2) and system (4): offline and the folder bit stay.
  EXPECT_EQ(sh("getfattr -n user.DOSATTRIB --only-values " + p("kept") + " 2>/dev/null | tr -d '\\0'"), "0x1010");
  ::unlink(p("kept/x").c_str());
  // With x gone the same call succeeds, although the folder still carries the remaining attribute
  // bits.
  Fs({S("rmdir"), S(p("kept"))});
  EXPECT_FALSE(exists(p("kept")));
}

TEST_F(FsBuiltin, StreamsAreListedAndTravelWithTheirFile) {
  writeFile(p("f"), "main");
  // A stream is kept as a sibling file whose name is the file's own name, a colon and the stream's
  // name. ls_streams answers the part from the colon on.
  writeFile(p("f:Zone.Identifier"), "[ZoneTransfer]");
  EXPECT_EQ(Repr(Fs({S("ls_streams"), S(p("f"))})), "[':Zone.Identifier']");
  EXPECT_EQ(Repr(Fs({S("ls_streams"), S(dir.path())})), "[]");
  // The stream sibling is not listed as a file of its own.
  EXPECT_EQ(AXO_List_Size(Fs({S("ls_files"), S(p("*"))})), 1);

  // Copy must leave the stream at g as well as at f, and rename must take it away from the old
  // name. Both calls name only the main file.
  Fs({S("copy"), S(p("f")), S(p("g"))});
  EXPECT_EQ(readFile(p("g:Zone.Identifier")), "[ZoneTransfer]");
  Fs({S("rename"), S(p("g")), S(p("h"))});
  EXPECT_FALSE(exists(p("g:Zone.Identifier")));
  EXPECT_EQ(readFile(p("h:Zone.Identifier")), "[ZoneTransfer]");
  // The answer is 1 although two files disappear: the stream is not counted.
  EXPECT_EQ(Repr(Fs({S("erase"), S(p("h"))})), "1");
  EXPECT_FALSE(exists(p("h:Zone.Identifier")));
}

//! A native callable that records the text of its first argument.
std::vector<std::string> g_created;
// The callable is made from a plain function that can capture nothing, so the paths go to a
// global, which the test clears before it counts calls.
void recordCreated(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  g_created.push_back(Str(args.get(0)));
  AXO_Object_SetNone(result);
}

TEST_F(FsBuiltin, MkdirCreatesMissingLevelsParentFirst) {
  AXO_Dictionary keywords;
  keywords.set("on_create", AXO_Object(new AXO_BridgeType(recordCreated)));
  g_created.clear();
  AXO_Object path = L({S(dir.path()), S("a"), S("b")}).getObject();
  EXPECT_EQ(Repr(Fs({S("mkdir"), path}, keywords)), "None");
  // The temporary folder already exists and causes no call. The calls for a and a/b must come in
  // that order, so a callback can rely on the parent being there.
  EXPECT_EQ(g_created, (std::vector<std::string>{p("a"), p("a/b")}));
  g_created.clear();
  Fs({S("mkdir"), path}, keywords);  // all there: no call
  EXPECT_TRUE(g_created.empty());
  Fs({S("mkdir"), S(p("x/y/z"))});  // a text path makes its missing levels too
  EXPECT_TRUE(exists(p("x/y/z")));

  writeFile(p("file"), "");
  // A plain file stands where a parent folder is needed, so the level below it cannot be made.
  auto r = Catch([&] { Fs({S("mkdir"), L({S(p("file")), S("sub")}).getObject()}); });
  EXPECT_EQ(r.type, "RuntimeError");
  EXPECT_EQ(r.text.rfind(win("CreateDirectory", 3), 0), 0u) << r.text;
}

TEST_F(FsBuiltin, RmdirRenameCopyErase) {
  // Removing a folder that is not there counts as done, even when its parent is missing too.
  EXPECT_EQ(Repr(Fs({S("rmdir"), S(p("missing"))})), "None");
  EXPECT_EQ(Repr(Fs({S("rmdir"), S(p("missing/deeper"))})), "None");
  ::mkdir(p("full").c_str(), 0755);
  writeFile(p("full/x"), "");
  auto r = Catch([&] { Fs({S("rmdir"), S(p("full"))}); });
  EXPECT_EQ(r.text.rfind(win("RemoveDirectory", 145), 0), 0u) << r.text;
  ::unlink(p("full/x").c_str());
  Fs({S("rmdir"), S(p("full"))});
  EXPECT_FALSE(exists(p("full")));

  // Rename never replaces.
  writeFile(p("one"), "1");
  writeFile(p("two"), "2");
  // The existing target is refused with 183 and keeps its content; a missing source gives 2.
  r = Catch([&] { Fs({S("rename"), S(p("one")), S(p("two"))}); });
  EXPECT_EQ(r.text.rfind(win("MoveFile", 183), 0), 0u) << r.text;
  EXPECT_EQ(readFile(p("two")), "2");
  r = Catch([&] { Fs({S("rename"), S(p("none")), S(p("three"))}); });
  EXPECT_EQ(r.text.rfind(win("MoveFile", 2), 0), 0u) << r.text;

  // Copy replaces and keeps mode and times.
  ::chmod(p("one").c_str(), 0640);
  // An old time makes a lost timestamp visible, since a fresh copy would otherwise carry the
  // current time.
  sh("touch -d '2001-02-03 04:05:06' " + p("one"));
  Fs({S("copy"), S(p("one")), S(p("two"))});
  EXPECT_EQ(readFile(p("two")), "1");
  // %a is the mode and %Y the modification time in seconds; both must match the source after the
  // copy.
  EXPECT_EQ(sh("stat -c '%a %Y' " + p("two")), sh("stat -c '%a %Y' " + p("one")));
  r = Catch([&] { Fs({S("copy"), S(p("none")), S(p("two"))}); });
  EXPECT_EQ(r.text.rfind(win("CopyFile", 2), 0), 0u) << r.text;

  // Erase: strict and not.
  ::mkdir(p("folder").c_str(), 0755);
  // The extra argument is the strict flag. A missing file answers 0 with or without it; a folder
  // raises by default and answers 0 when the flag is 0.
  struct Case {
    std::string path;
    std::vector<AXO_Object> extra;
    const char* result;
    bool raises;
  };
  std::vector<Case> cases = {
      {p("missing"), {}, "0", false},
      {p("missing"), {I(0)}, "0", false},
      {p("folder"), {I(0)}, "0", false},
      {p("folder"), {}, "", true},
      {p("one"), {I(1)}, "1", false},
  };
  // The number of arguments differs from case to case, so the tuple is filled in a loop and the
  // builtin called directly instead of through Fs.
  for (const Case& c : cases) {
    std::vector<AXO_Object> items = {S("erase"), S(c.path)};
    for (const AXO_Object& e : c.extra) items.push_back(e);
    AXO_Tuple t;
    for (const AXO_Object& i : items) t.append(i);
    AXO_Object out;
    r = Catch([&] { AXO_Builtin_fs(out, t, AXO_Dictionary()); });
    EXPECT_EQ(r.raised, c.raises) << c.path;
    if (c.raises)
      EXPECT_EQ(r.text.rfind("DeleteFile", 0), 0u) << r.text;
    else
      EXPECT_EQ(Repr(out), c.result) << c.path;
  }
  EXPECT_FALSE(exists(p("one")));
}

TEST_F(FsBuiltin, ShortcutIsASymbolicLink) {
  // The link comes first and its target second, the reverse of ln -s. The target does not exist
  // here, which a symbolic link allows.
  Fs({S("ln_soft"), S(p("x.lnk")), S(p("target"))});
  EXPECT_EQ(py("import os; print(os.readlink(\"" + p("x.lnk") + "\"))"), p("target"));
  auto r = Catch([&] { Fs({S("ln_soft"), S(p("missing/x.lnk")), S(p("target"))}); });
  EXPECT_EQ(r.type, "RuntimeError");
  // This message has the [Errno 2] form in both editions, so the prefix is written out instead of
  // taken from win.
  EXPECT_EQ(r.text.rfind("ipPersistFile->Save [Errno 2] ", 0), 0u) << r.text;
}

TEST_F(FsBuiltin, SetTimes) {
  writeFile(p("f"), "");
  // Starting from a known old time shows that set_times changes the modification time. The access
  // time is read now to prove that a part not named stays as it was.
  sh("touch -d '2010-06-07 08:09:10' " + p("f"));
  std::string atimeBefore = sh("stat -c %X " + p("f"));
  AXO_Dictionary times;
  times.set("modified", T({I(2003), I(4), I(5), I(6), I(7), I(8)}).getObject());
  times.set("created", T({I(1999), I(1), I(1), I(0), I(0), I(0)}).getObject());  // cannot be set: dropped
  // A key that set_times does not know is ignored, not refused.
  times.set("other", I(1));
  EXPECT_EQ(Repr(Fs({S("set_times"), S(p("f")), times.getObject()})), "None");
  // The tuple is local time, so Python converts it with mktime; the final -1 lets it work out
  // daylight saving by itself.
  EXPECT_EQ(sh("stat -c %Y " + p("f")),
            py("import time; print(int(time.mktime((2003,4,5,6,7,8,0,0,-1))))"));
  EXPECT_EQ(sh("stat -c %X " + p("f")), atimeBefore);

  auto r = Catch([&] { Fs({S("set_times"), S(p("missing")), times.getObject()}); });
  EXPECT_EQ(r.text.rfind(win("SetFileTime", 2), 0), 0u) << r.text;
  // A time needs all six fields. Two are refused while the time is being converted, so the error
  // names SystemTimeToFileTime and not SetFileTime.
  AXO_Dictionary bad;
  bad.set("accessed", T({I(2003), I(4)}).getObject());
  r = Catch([&] { Fs({S("set_times"), S(p("f")), bad.getObject()}); });
  EXPECT_EQ(r.text.rfind(win("SystemTimeToFileTime", 87), 0), 0u)
      << r.text;
}

TEST_F(FsBuiltin, SecurityThroughPosixAcls) {
  writeFile(p("f"), "");
  AXO_Dictionary parts;
  // In these SIDs S-1-22-1-N stands for Unix user N and S-1-22-2-N for group N, as Samba writes
  // them. User 65534 is not the owner of a file made by another user, so its read right has to
  // appear as a named ACL entry.
  parts.set("dacl", S("D:(A;;FA;;;S-1-22-1-0)(A;;FR;;;S-1-22-1-65534)(A;;FR;;;WD)"));
  Fs({S("set_security"), S(p("f")), parts.getObject()});
  std::string acl = sh("getfacl -cn " + p("f") + " 2>/dev/null");
  EXPECT_NE(acl.find("user:65534:r--"), std::string::npos) << acl;

  AXO_Object got = Fs({S("get_security"), S(p("f")), T({S("owner"), S("group"), S("dacl"), S("nothing")}).getObject()});
  // Four parts are asked for and three come back: an unknown part name is left out without an
  // error.
  EXPECT_EQ(got->__len__(), 3);
  AXO_Object owner, group, dacl;
  AXO_Dict_GetItem(got, S("owner"), owner);
  AXO_Dict_GetItem(got, S("group"), group);
  AXO_Dict_GetItem(got, S("dacl"), dacl);
  EXPECT_EQ(Str(owner), "O:S-1-22-1-" + sh("stat -c %u " + p("f")));
  EXPECT_EQ(Str(group), "G:S-1-22-2-" + sh("stat -c %g " + p("f")));
  EXPECT_NE(Str(dacl).find("(A;;FR;;;S-1-22-1-65534)"), std::string::npos) << Str(dacl);

  // What a POSIX ACL cannot hold is refused, and bad text names the parser.
  struct Case {
    // A deny entry and an audit entry both give 50. The third text lacks its closing bracket and
    // fails in the parser with 87; the last is well formed, but its SID maps to no Unix user or
    // group, which gives 1332.
    const char* part;
    const char* sddl;
    std::string prefix;
  } cases[] = {
      {"dacl", "D:(D;;FA;;;WD)", win("SetNamedSecurityInfo", 50)},
      {"sacl", "S:(AU;SA;FA;;;WD)", win("SetNamedSecurityInfo", 50)},
      {"dacl", "D:(A;;FA;;;SY", win("ConvertStringSecurityDescriptorToSecurityDescriptor", 87)},
      {"dacl", "D:(A;;FA;;;S-1-5-21-1-2-3-1001)", win("SetNamedSecurityInfo", 1332)},
  };
  for (const Case& c : cases) {
    AXO_Dictionary d;
    d.set(c.part, S(c.sddl));
    auto r = Catch([&] { Fs({S("set_security"), S(p("f")), d.getObject()}); });
    EXPECT_EQ(r.text.rfind(c.prefix, 0), 0u) << r.text;
  }
  // Linux keeps no SACL: asked for, it reads as nothing.
  got = Fs({S("get_security"), S(p("f")), L({S("sacl")}).getObject()});
  AXO_Object sacl;
  AXO_Dict_GetItem(got, S("sacl"), sacl);
  EXPECT_EQ(Str(sacl), "");
  auto r = Catch([&] { Fs({S("get_security"), S(p("missing")), S("owner")}); });
  EXPECT_EQ(r.text.rfind(win("GetFileSecurity", 2), 0), 0u) << r.text;
}

// A stored NT ACL (what Samba's acl_xattr keeps) is the DACL get_security answers, with its
// owner and protection, before the POSIX ACL.
TEST_F(FsBuiltin, SecurityFromStoredNtAcl) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing security.* attributes needs root";
  if (sh("/usr/bin/python3 -c 'import samba.dcerpc.xattr; print(1)' 2>/dev/null") != "1")
    GTEST_SKIP() << "python3-samba is not installed";
  writeFile(p("f"), "");
  // The script prints ok only after the attribute is written. Its error output is merged in, so
  // the skip message can tell why it failed.
  const std::string packed = sh(
      "/usr/bin/python3 -c \"import os; from samba.dcerpc import xattr, security; from samba.ndr import ndr_pack; "
      "n = xattr.NTACL(); n.version = 1; "
      "n.info = security.descriptor.from_sddl('O:S-1-5-21-7-8-9-500G:S-1-22-2-0D:P(D;;0x10000;;;S-1-22-1-4)(A;;0x1f01ff;;;WD)', "
      "security.dom_sid('S-1-5-21-7-8-9')); "
      "os.setxattr('" + p("f") + "', 'security.NTACL', ndr_pack(n)); print('ok')\" 2>&1");
  if (packed != "ok") GTEST_SKIP() << "this file system takes no security.* attributes: " << packed;
  AXO_Object got = Fs({S("get_security"), S(p("f")), T({S("owner"), S("dacl")}).getObject()});
  AXO_Object owner, dacl;
  AXO_Dict_GetItem(got, S("owner"), owner);
  AXO_Dict_GetItem(got, S("dacl"), dacl);
  // The owner comes from the stored descriptor, not from the file's Unix user, which would read
  // S-1-22-1-0 for root.
  EXPECT_EQ(Str(owner), "O:S-1-5-21-7-8-9-500");
  // P is the protection flag. The deny entry right after it proves the source, because
  // set_security refuses such entries for a POSIX ACL.
  EXPECT_EQ(Str(dacl).rfind("D:P(D;;", 0), 0u) << Str(dacl);
  EXPECT_NE(Str(dacl).find("S-1-22-1-4)"), std::string::npos) << Str(dacl);
}

TEST_F(FsBuiltin, SecurityRoundTrips) {
  ::mkdir(p("d").c_str(), 0755);
  writeFile(p("f"), "");
  // Rights map to permission bits: FR is r--, FW is -w-, FX is --x and 0x1200a9 is r-x. On a
  // folder, the entries marked OICIIO apply only to what is created inside, and they become the
  // default ACL, with CO and CG for its owner and group.
  struct Case {
    const char* name;
    const char* dacl;
    const char* facl;  //!< a line getfacl must show
  } cases[] = {
      {"f", "D:(A;;FA;;;S-1-22-1-0)(A;;FR;;;S-1-22-2-0)(A;;FR;;;WD)", "other::r--"},
      {"f", "D:(A;;FA;;;S-1-22-1-0)(A;;0x1200a9;;;S-1-22-2-0)(A;;FX;;;WD)", "other::--x"},
      {"f", "D:(A;;FA;;;S-1-22-1-0)(A;;FW;;;S-1-22-1-65534)(A;;FR;;;S-1-22-2-0)", "user:65534:-w-"},
      {"d", "D:(A;;FA;;;S-1-22-1-0)(A;;FR;;;S-1-22-2-0)(A;OICIIO;FA;;;CO)(A;OICIIO;FR;;;CG)(A;OICIIO;FR;;;WD)",
       "default:other::r--"},
  };
  // Three cases use the same file in turn, so each DACL must replace the one before it completely
  // for the text to come back unchanged.
  for (const Case& c : cases) {
    AXO_Dictionary parts;
    parts.set("dacl", S(c.dacl));
    Fs({S("set_security"), S(p(c.name)), parts.getObject()});
    AXO_Object got = Fs({S("get_security"), S(p(c.name)), S("dacl")}), text;
    AXO_Dict_GetItem(got, S("dacl"), text);
    EXPECT_EQ(Str(text), c.dacl);
    // -p keeps getfacl from warning about the leading slash it would otherwise strip, -c drops the
    // header and -n prints numeric ids.
    std::string facl = sh("getfacl -pcn " + p(c.name));
    EXPECT_NE(facl.find(c.facl), std::string::npos) << c.dacl << "\n" << facl;
  }
  // The owner and group parts change the file's owner and group.
  AXO_Dictionary parts;
  parts.set("owner", S("O:S-1-22-1-65534"));
  parts.set("group", S("G:S-1-22-2-65534"));
  // Linux lets only a privileged process give a file to another user, so this step needs root or
  // CAP_CHOWN.
  Fs({S("set_security"), S(p("f")), parts.getObject()});
  EXPECT_EQ(sh("stat -c '%u %g' " + p("f")), "65534 65534");
}

TEST_F(FsBuiltin, DecodeSddl) {
  // The answer has one dictionary for each entry. SY is written out as its SID, OICI is split into
  // two flags, and a mask given as a number stays one text item. The controls PAI belong to the
  // whole list, so both entries repeat them.
  AXO_Object aces = Fs({S("decode_sddl"), S("D:PAI(A;OICI;FA;;;SY)(A;;0x1200a9;;;S-1-22-1-5)")});
  ASSERT_EQ(AXO_List_Size(aces), 2);
  AXO_Object first, second, v;
  AXO_List_GetItem(aces, 0, first);
  AXO_List_GetItem(aces, 1, second);
  AXO_Dict_GetItem(first, S("trustee"), v);
  EXPECT_EQ(Str(v), "S-1-5-18");
  AXO_Dict_GetItem(first, S("flags"), v);
  EXPECT_EQ(Repr(v), "['OI', 'CI']");
  AXO_Dict_GetItem(second, S("rights"), v);
  EXPECT_EQ(Repr(v), "['0x1200a9']");
  AXO_Dict_GetItem(first, S("controls"), v);
  AXO_Object v2;
  AXO_Dict_GetItem(second, S("controls"), v2);
  EXPECT_EQ(Str(v), "PAI");
  EXPECT_EQ(Str(v2), "PAI");
  EXPECT_EQ(Repr(Fs({S("decode_sddl"), S("")})), "[]");
  // Text without the colon after the list's letter fails an assertion, while an unknown trustee
  // such as QQ raises the conversion error.
  EXPECT_EQ(Catch([] { Fs({S("decode_sddl"), S("no colon")}); }).type, "AssertionError");
  auto r = Catch([] { Fs({S("decode_sddl"), S("D:(A;;FA;;;QQ)")}); });
  EXPECT_EQ(r.text.rfind("ConvertStringSecurityDescriptorToSecurityDescriptor", 0), 0u) << r.text;
}

// The kernel prints the set as hex after "CapEff:". If the line is missing, the answer has all
// bits set, which matches none of the values the tests expect.
uint64_t effectiveCaps() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return ~0ULL;
}

//! Runs `body` in a child whose permitted set is `permitted` and whose effective set is empty.
int inChild(std::vector<cap_value_t> permitted, int (*body)()) {
  // Capabilities given up cannot be regained, so the change happens in a child and the test
  // process keeps its own. A failed EXPECT in the child would not reach the parent's report, so
  // the body answers through its exit status instead.
  pid_t pid = ::fork();
  if (pid == 0) {
    cap_t caps = cap_init();
    if (!permitted.empty())
      cap_set_flag(caps, CAP_PERMITTED, static_cast<int>(permitted.size()), permitted.data(), CAP_SET);
    // cap_init starts with all sets empty and only the permitted one was filled. 90 means the sets
    // could not be applied, and the parent answers 99 when a signal ended the child, so bodies
    // should return neither.
    int rc = cap_set_proc(caps) == 0 ? body() : 90;
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(FsBuiltin, SetPrivilegeRaisesCapabilities) {
  // The child holds the capability but has not switched it on. The codes tell the failures apart:
  // 1 for an effective set that was not empty, 2 for an exception, 3 for a wrong set afterwards.
  int rc = inChild({CAP_DAC_READ_SEARCH}, [] {
    if (effectiveCaps() != 0) return 1;
    if (Catch([] { Fs({S("set_privilege"), S("SeBackupPrivilege"), S("")}); }).raised) return 2;
    return effectiveCaps() == (1ULL << CAP_DAC_READ_SEARCH) ? 0 : 3;
  });
  if (rc == 90) GTEST_SKIP() << "cannot set the child's capabilities here";
  EXPECT_EQ(rc, 0);
  // The path or machine first, as the security commands pass it; not held is no error.
  rc = inChild({}, [] {
    // The privilege name is now the second argument, where the first call had it in front, and
    // both orders must work. Nothing is permitted, so the call has nothing to raise and must
    // return quietly.
    if (Catch([] { Fs({S("set_privilege"), S("\\\\host"), S("SeBackupPrivilege")}); }).raised) return 1;
    return effectiveCaps() == 0 ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  // An unknown name fails at the lookup, so this can run in the test process without touching its
  // capabilities.
  auto r = Catch([] { Fs({S("set_privilege"), S("SeNoSuchPrivilege"), S("")}); });
  EXPECT_EQ(r.text.rfind(win("LookupPrivilegeValue", 1313), 0),
            0u)
      << r.text;
}

TEST_F(FsBuiltin, VolumeFigures) {
  // Free space moves while other programs run: Python's figures are read before and after ours,
  // and ours must lie between them (with a little slack).
  const std::string figures = "import os; s=os.statvfs(\"" + dir.path() +
                              "\"); print(s.f_blocks*s.f_frsize, s.f_bfree*s.f_frsize, s.f_bavail*s.f_frsize)";
  // This answers a function, not a number, so that betweenOracleReads can take a fresh reading
  // whenever it needs one. The column is captured by copy because the parameter is gone by the
  // time the function runs.
  auto python = [&](int column) {
    return [&, column] {
      long long v[3] = {};
      std::sscanf(py(figures).c_str(), "%lld %lld %lld", &v[0], &v[1], &v[2]);
      return static_cast<int64_t>(v[column]);
    };
  };
  auto ours = [&](const char* key) {
    return [&, key] {
      // -1 is no possible size, so a missing key shows up as a wrong figure.
      int64_t v = -1;
      AXO_Dict_GetInt64(Fs({S("fsstat"), S(dir.path())}), S(key), v);
      return v;
    };
  };
  // The total size does not move with use, so it is compared exactly, against both statvfs and df.
  EXPECT_EQ(ours("TotalBytes")(), python(0)());
  EXPECT_EQ(std::to_string(ours("TotalBytes")()), sh("df -B1 --output=size " + dir.path() + " | tail -1 | tr -d ' '"));
  EXPECT_TRUE(qvtest::betweenOracleReads(python(1), ours("FreeBytes")));
  EXPECT_TRUE(qvtest::betweenOracleReads(python(2), ours("FreeBytesToCaller")));

  AXO_Object info = Fs({S("fsinfo"), S(dir.path())});
  AXO_Object type;
  AXO_Dict_GetItem(info, S("type"), type);
  EXPECT_EQ(Str(type), sh("findmnt -n -o FSTYPE -T " + dir.path()));
  // Label and serial as blkid and stat -f see the volume; the name length as statvfs has it.
  int64_t serial = 0, flags = 0, maxname = 0;
  std::string label;
  AXO_Dict_GetString(info, S("label"), label);
  AXO_Dict_GetInt64(info, S("serial"), serial);
  AXO_Dict_GetInt64(info, S("flags"), flags);
  AXO_Dict_GetInt64(info, S("maxname"), maxname);
  // A bind mount's SOURCE reads "/dev/vda[/folder]": the device is the text before the folder.
  const std::string source = sh("findmnt -n -o SOURCE -T " + dir.path() + " | sed 's/\\[.*//'");
  // The "|| true" ends the command with success when blkid finds no label; the expected text is
  // then empty.
  EXPECT_EQ(label, sh("blkid -o value -s LABEL " + source + " 2>/dev/null || true"));
  const std::string uuid = sh("blkid -o value -s UUID " + source + " 2>/dev/null || true");
  // Without a UUID: the low 32 bits of statvfs f_fsid, as Python's os module reads it.
  const std::string fsid = sh("/usr/bin/python3 -c \"import os,sys; print('%08x' % (os.statvfs(sys.argv[1]).f_fsid & 0xffffffff))\" " + dir.path());
  const std::string serialHex = uuid.empty() ? fsid : uuid;
  // A UUID has hyphens and more digits than a 32-bit serial can hold. Only the hex digits are
  // kept, and the last eight of them count: a UUID ending in 0123456789ab gives 0x456789ab. With
  // eight digits or fewer, all are used.
  std::string digits;
  for (char c : serialHex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  ASSERT_FALSE(digits.empty());
  EXPECT_EQ(serial, static_cast<int64_t>(std::stoull(digits.substr(digits.size() > 8 ? digits.size() - 8 : 0), nullptr, 16)));
  EXPECT_EQ(std::to_string(maxname), sh("stat -f -c %l " + dir.path()));
  // findmnt puts rw or ro first in the options, so the start of the text is enough to tell a
  // read-only mount.
  const bool readOnly = sh("findmnt -n -o OPTIONS -T " + dir.path()).rfind("ro", 0) == 0;
  EXPECT_EQ((flags & 0x80000) != 0, readOnly);
  EXPECT_NE(flags & 0x4, 0);  // Unicode on disk

  auto r = Catch([&] { Fs({S("fsstat"), S(p("missing"))}); });
  // Either 3 or 2 is accepted as the code for a missing path; the name of the call is fixed.
  EXPECT_EQ(r.text.rfind(win("GetDiskFreeSpaceEx", 3), 0) == 0 ||
                r.text.rfind(win("GetDiskFreeSpaceEx", 2), 0) == 0,
            true)
      << r.text;
  r = Catch([&] { Fs({S("fsinfo"), S(p("missing"))}); });
  EXPECT_EQ(r.text.rfind("GetVolumeInformation", 0), 0u) << r.text;
}

TEST_F(FsBuiltin, GuidsParseAsUuids) {
  std::string a = Str(Fs({S("guid")})), b = Str(Fs({S("guid")}));
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // Python accepts several spellings of a UUID but prints just one, so equality after upper() also
  // proves the grouping with hyphens.
  EXPECT_EQ(py("import uuid; print(str(uuid.UUID(\"" + a + "\")).upper())"), a);
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
}

TEST_F(FsBuiltin, Environment) {
  const char* name = "QV_FS_TEST_VARIABLE";
  Fs({S("set_env"), S(name), S("value one")});
  EXPECT_EQ(Str(Fs({S("get_env"), S(name)})), "value one");
  // set_env changes the environment of this process itself, so getenv sees the value too.
  EXPECT_STREQ(std::getenv(name), "value one");
  Fs({S("set_env"), S(name), I(42)});  // the value's text
  EXPECT_EQ(Str(Fs({S("get_env"), S(name)})), "42");
  // Without a value the variable is removed. get_env then answers its third argument if there is
  // one and raises otherwise.
  Fs({S("set_env"), S(name)});
  EXPECT_EQ(std::getenv(name), nullptr);
  EXPECT_EQ(Str(Fs({S("get_env"), S(name), S("x")})), "x");
  auto r = Catch([&] { Fs({S("get_env"), S(name)}); });
  EXPECT_EQ(r.type, "ERROR_ENVVAR_NOT_FOUND");
  EXPECT_EQ(r.text, "GetEnvironmentVariable");

  // set_env refuses a value of 40000 characters, and also a name with an equals sign, which would
  // end the name early in the environment.
  r = Catch([&] { Fs({S("set_env"), S(name), S(std::string(40000, 'v'))}); });
  EXPECT_EQ(r.text.rfind(win("SetEnvironmentVariable", 87), 0), 0u) << r.text;
  r = Catch([&] { Fs({S("set_env"), S("A=B"), S("x")}); });
  EXPECT_EQ(r.text.rfind(win("SetEnvironmentVariable", 87), 0), 0u)
      << r.text;
  ::setenv(name, std::string(40000, 'v').c_str(), 1);
  // The long value went in through setenv, past the limit of set_env, because only so can get_env
  // meet a value that is too large for it.
  r = Catch([&] { Fs({S("get_env"), S(name)}); });
  EXPECT_EQ(r.type, "ERROR_ENVVAR_TOO_LARGE");
  EXPECT_EQ(r.text, "GetEnvironmentVariable");
  ::unsetenv(name);
}


// A shortcut copied from Windows is a file of its own format: resolve_links reads its target
// (lnkinfo's "Local path"); a damaged one stays a plain file.
TEST_F(FsBuiltin, ListDetailsReadsShortcutFiles) {
  // The shortcut format stores its numbers with the lowest byte first, so 0x4C becomes 4C 00 00 00
  // whatever the byte order of the machine.
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::string link = le32(0x4C);
  const char clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, char(0xC0), 0, 0, 0, 0, 0, 0, 0x46};
  link.append(clsid, 16);
  link += le32(0x2);  // HasLinkInfo
  // The header is always 0x4C = 76 bytes long. 4 + 16 + 4 = 24 are written so far, so 52 zero
  // bytes follow and the link information starts where a reader looks for it.
  link.append(0x4C - link.size(), '\0');
  // The volume block is 17 bytes (0x11): four numbers of 4 bytes and a label that is just its
  // terminator, found at offset 16 (0x10).
  const std::string volume = le32(0x11) + le32(3) + le32(1) + le32(0x10) + std::string(1, '\0');
  // The terminators are added as characters because a literal would be cut at its first zero byte.
  // They count in size(), which the offsets below rely on.
  const std::string base = std::string("C:\\docs\\") + '\0', suffix = std::string("a.txt") + '\0';
  const uint32_t header = 0x1C;
  // Seven numbers of 4 bytes make the 28-byte header (0x1C). The pieces are 17, 9 and 6 bytes, so
  // the total is 60 and they start at 28, 45 and 54. The order in which they are appended next
  // must match these offsets.
  link += le32(header + volume.size() + base.size() + suffix.size()) + le32(header) + le32(1) + le32(header) +
          le32(header + volume.size()) + le32(0) + le32(header + volume.size() + base.size());
  link += volume + base + suffix;
  writeFile(p("real.lnk"), link);
  // 80 bytes hold the whole header and only the first number of the link information, which
  // promises 60 bytes that are not there.
  writeFile(p("junk.LNK"), link.substr(0, 80));
  AXO_Dictionary options;
  options.setInt("resolve_links", 1);
  AXO_Object details = Fs({S("ls_details"), L({S(dir.path()), S("*")}).getObject(), options.getObject()});
  AXO_Object soft, files, entry, target;
  AXO_Dict_GetItem(details, S("soft"), soft);
  AXO_Dict_GetItem(details, S("file"), files);
  AXO_Dict_GetItem(soft, S("real.lnk"), entry);
  AXO_Dict_GetItem(entry, S("target"), target);
  // The target is the base path joined with the suffix, each taken up to its terminator.
  EXPECT_EQ(Str(target), "C:\\docs\\a.txt");
  bool has = false;
  AXO_Dict_HasKey(files, S("junk.LNK"), has);
  EXPECT_TRUE(has);
}

}  // namespace
