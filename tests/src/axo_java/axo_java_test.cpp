// tests/src/axo_java/axo_java_test.cpp — the Java VM bridge and the JavaScript bridge against
// OpenJDK 17's libjvm, our Java classes and Rhino. One VM per process: the tests run in file
// order, the first ones before the VM exists. With QV_JAVA_MISSING_CLASS set only the missing-
// class case runs (its VM lacks the bridge's classes); with QV_JAVA_CHECK_JNI the VM runs under
// -Xcheck:jni and the last case checks that it printed nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "src/axo_java/axo_javavm.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_threadglobal.h"

using namespace axotest;

namespace {
// Scripts reach the same class through P in kPrologue, so a new name has to be set in both places.
constexpr const char* kProbe = "qv.axo.jnitest.Probe";

// Only the variable's presence counts: set to 0 or to nothing, it still selects the run.
bool MissingClassRun() { return std::getenv("QV_JAVA_MISSING_CLASS") != nullptr; }
bool CheckJniRun() { return std::getenv("QV_JAVA_CHECK_JNI") != nullptr; }

// The jars are joined with ":", the path separator Java uses on Unix. Vm() passes the result as a
// VM option, and only the create call that starts the VM can make use of it.
std::string ClassPath() { return std::string("-Djava.class.path=") + QV_AXO_JAR + ":" + QV_RHINO_JAR + ":" + QV_AXO_TEST_JAR; }

// Null until StartRuntime has run, which is why TearDown and RunCases test it first. It is kept
// until the process ends, because the main thread's record points to it.
EPA_ThreadPassportImpl* g_mainPassport = nullptr;
std::string g_jniLog;  // where stdout and stderr go in the -Xcheck:jni run
// -1 means the output was never redirected; the last case asserts on this before it restores
// anything.
int g_savedOut = -1, g_savedErr = -1;

// Looks up the calling thread's own passport instead of g_mainPassport, so a worker with a
// passport gets its own tls. Without a passport, or with nothing in slot 0, result stays as the
// caller passed it.
void MainTls(AXO_Object& result) {
  // The user data is untyped, so the cast holds only while every thread that runs scripts stores
  // an EPA_ThreadPassportImpl there, or null.
  if (auto* p = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData()))
    if (void* d = p->scriptData(0)) result = static_cast<AXO_Type*>(d);
}
const AXO_FrameThreadHooks kTestHooks = {MainTls, nullptr};

// The script modules, the logger and a passport on the main thread (its "tls").
void StartRuntime() {
  // Each SetUp and each Vm() call comes through here, but the lifecycle calls and registrations
  // must happen once. The flag has no lock, and the passport goes to whichever thread calls first,
  // so that has to be the main thread.
  static bool started = false;
  if (started) return;
  started = true;
  AXO_Globals::lifecycle(true, nullptr, nullptr);
  AXO_Module_Start();
  AXO_Logger::lifecycle(true, nullptr, nullptr);
  g_mainPassport = new EPA_ThreadPassportImpl(nullptr, 0);
  // Without this, MainTls finds no passport and scripts on the main thread have no tls to put
  // their hooks in.
  XPK_ThreadGlobal::current()->setUserData(g_mainPassport);
  AXO_Frame_SetThreadHooks(&kTestHooks);
  AXO_JavaVM_RegisterLifecycle();
  AXO_Java_Rhino_RegisterLifecycle();
}

// Lets scripts import axo.javavm and axo.rhino and call create on them. It runs again with each
// Vm() call, so it relies on a name being offered more than once without harm.
void OfferModules() {
  AXO_OfferScriptFunction("axo.javavm", "create", AXO_JavaVM_Create);
  AXO_OfferScriptFunction("axo.rhino", "create", AXO_Java_Rhino_Create);
}

// The first call starts the VM with the full class path; later calls get another object for the
// same VM, their options ignored. Tests call it even when they drop the result: the prologue's own
// create([], []) passes no class path, so it must find the VM already running.
AXO_Object Vm() {
  StartRuntime();
  OfferModules();
  AXO_List options;
  options.append(S(ClassPath()));
  // No hsperfdata folder: the VM would put it in /tmp whatever TMPDIR says.
  options.append(S("-XX:-UsePerfData"));
  // Only the call that starts the VM may redirect. A second pass would save the log's descriptors
  // as if they were the original ones and truncate the log, and the last case could then no longer
  // restore the real output.
  if (CheckJniRun() && !AXO_JavaVM_Exists()) {
    options.append(S("-Xcheck:jni"));
    // The process id keeps test processes that run side by side from writing to one log.
    g_jniLog = (std::filesystem::temp_directory_path() / ("qv-checkjni-" + std::to_string(getpid()) + ".log")).string();
    // Text still held in the stdio buffers would otherwise be written after the switch and land in
    // the log.
    std::fflush(stdout);
    std::fflush(stderr);
    g_savedOut = dup(1);
    g_savedErr = dup(2);
    FILE* f = std::fopen(g_jniLog.c_str(), "w");
    // Switching the descriptors, and not just the stdio streams, also catches what libjvm writes
    // by itself. Both descriptors share one open file and one offset, so stdout and stderr append
    // to each other instead of overwriting, and they stay open after the fclose below.
    dup2(fileno(f), 1);
    dup2(fileno(f), 2);
    std::fclose(f);
  }
  AXO_Object vm;
  AXO_JavaVM_Create(vm, T({L({}).getObject(), options.getObject()}), AXO_Dictionary());
  return vm;
}

// Put in front of each script, so P, vm and msg are there for every case. msg fills the
// placeholders of an error's text from its named strings and then its named numbers, which lets a
// case compare the finished message.
const std::string kPrologue =
    "import axo.javavm\n"
    "P = 'qv.axo.jnitest.Probe'\n"
    "vm = axo.javavm.create([], [])\n"
    "def msg(e):\n"
    "    return str(e).substitute(e.strings, exact=1).substitute(e.numbers, exact=1)\n";

// Drops carriage returns so that expected texts can use plain "\n" line ends.
std::string Lines(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// Runs a script after the prologue on the calling thread; its output, or the uncaught error.
std::string RunAxo(const std::string& script) {
  AXO_ScriptOutcome outcome;
  // Each run has a new interpreter, but tls belongs to the thread's passport: a hook that one
  // script sets is still there for the next script until resetScriptState is called.
  AXO_Interpreter interpreter;
  AXO_RunScript(interpreter, kPrologue + script, "java_test.axo", outcome);
  // The output up to the failure comes first, so a script that prints "a" and then fails gives the
  // line "a" followed by "!! ", the error class and its text. An expected value without "!!"
  // therefore also checks that nothing was left uncaught.
  if (outcome.failed) return Lines(outcome.output) + "!! " + outcome.errorClass + ": " + outcome.errorText;
  return Lines(outcome.output);
}

// Needs StartRuntime to have run, since the pointer is used untested.
void ClearTls() {
  g_mainPassport->resetScriptState();
}

// Shared by the tests that use the bridge's Java classes. They have to skip in the missing-class
// run because its single VM is started without those classes and cannot be replaced.
class AxoJava : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER();
    // The skip comes before StartRuntime, and gtest still calls TearDown after a skip in SetUp, so
    // TearDown can meet a null passport.
    if (MissingClassRun()) QV_SKIP_NOT_FOR_THIS_RUN() << "this run checks the missing class only";
    StartRuntime();
  }
  void TearDown() override {
    if (g_mainPassport != nullptr) ClearTls();
  }
};

// expected is compared with the whole result of RunAxo, final newline included.
struct ScriptCase {
  const char* name;
  std::string script;
  std::string expected;
};

// Runs the cases in order on the calling thread and goes on after a mismatch, so one failure does
// not hide the others. Hooks left by the last case are cleared by the fixture's TearDown.
void RunCases(const std::vector<ScriptCase>& cases) {
  for (const auto& c : cases) {
    if (g_mainPassport != nullptr) g_mainPassport->resetScriptState();  // no hooks left by the case before
    EXPECT_EQ(RunAxo(c.script), c.expected) << c.name;
  }
}

// ---- 1. Before the VM exists ----------------------------------------------------------------

TEST_F(AxoJava, BeforeTheVmCreateOnAWorkerAndDispatchFail) {
  ASSERT_FALSE(AXO_JavaVM_Exists()) << "this case must run first";
  Raised r;
  std::thread worker([&] {
    // Gives the worker its own thread record for as long as the lambda runs. It has no user data,
    // so this thread has no passport.
    XPK_ThreadGlobal record(false, nullptr);
    // The error is caught inside the worker because an exception that leaves a std::thread
    // function ends the process. r is read only after the join.
    r = Catch([] {
      AXO_Object vm;
      AXO_JavaVM_Create(vm, T({L({}).getObject(), L({}).getObject()}), AXO_Dictionary());
    });
  });
  worker.join();
  EXPECT_EQ(r.type, "RuntimeError");
  EXPECT_EQ(r.text, "Java VM must be initialized on the main thread");
  // The refused call must leave no VM behind, or the later cases could not start theirs with the
  // right options.
  EXPECT_FALSE(AXO_JavaVM_Exists());
  // Calls the C++ entry directly: a script needs a vm object for this, and the create that returns
  // one would start the VM.
  Raised d = Catch([] {
    AXO_Object out;
    AXO_JavaVM_ServiceDispatch(out, kProbe, "echo", L({}).getObject(), AXO_Dictionary().getObject());
  });
  EXPECT_EQ(d.text, "Java VM has not been correctly initialized!");
}

TEST_F(AxoJava, AVmOptionListBeyondItsCapIsAnAssertion) {
  AXO_List options;
  // One option more than the cap is the shortest list that must be refused.
  for (int i = 0; i < kAxoJavaMaxOptions + 1; ++i) options.append(S("-Dqv.n=" + std::to_string(i)));
  Raised r = Catch([&] {
    AXO_Object vm;
    AXO_JavaVM_Create(vm, T({L({}).getObject(), options.getObject()}), AXO_Dictionary());
  });
  EXPECT_EQ(r.type, "AssertionError");
  // Had the VM started with these options, it would have no class path and every later case would
  // fail.
  EXPECT_FALSE(AXO_JavaVM_Exists());
}

// ---- 2. Create ------------------------------------------------------------------------------

TEST_F(AxoJava, CreateStartsOneVmAndASecondCreateIgnoresItsArguments) {
  AXO_Object first = Vm();
  ASSERT_TRUE(AXO_JavaVM_Exists());
  AXO_Object second;
  // Paths that are no list and an option the VM would refuse: ignored, the VM exists.
  AXO_JavaVM_Create(second, T({I(1), L({S("-Xnonsense")}).getObject()}), AXO_Dictionary());
  // Each create returns an object of its own, although both speak to the same VM; the dispatch
  // below shows that the second one works.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(Repr(Call(second, "service_dispatch", {S(kProbe), S("echo"), L({I(7)}).getObject(), AXO_Dictionary().getObject()})),
            "[7]");
}

// ---- 3. Values both ways --------------------------------------------------------------------

TEST_F(AxoJava, ValuesCrossBothWaysUnchanged) {
  Vm();
  // Each entry is source text pasted into a script. Doubled backslashes are escapes the script
  // itself reads, while \xc3\xa9 and the like put raw UTF-8 bytes into the source. The smallest
  // integer is written as a subtraction because 9223372036854775808 is one beyond the signed
  // 64-bit range.
  const std::vector<std::string> values = {
      "[1, [2, (3, 4), ()], {'a': [5], 'b': None, 3: (6,)}, [], {}]",
      "[9223372036854775807, -9223372036854775807 - 1, 0, -1]",
      "[1.5, -0.25, 1e+100, 3.0, 2.5e-07]",
      "[True, False, None]",
      "['a\\000b\\001', '\\n\\t\\r\\\\', \"it's\", 'say \"hi\"']",
      "['caf\xc3\xa9', '\xe2\x82\xac', '\xf0\x9f\x98\x80', '\xe4\xb8\xad\xe6\x96\x87']",
      "['\\xed\\xb2\\x80', '\\xed\\xb3\\xbfx']",  // dirty text: U+DC80 and U+DCFF
      "'~not compressed'",
  };
  for (const std::string& v : values) {
    // Each value makes the trip twice, through the Java methods echo and tilde. repr is compared
    // along with equality, because equality between number types could hide a change such as 3.0
    // coming back as 3. On a mismatch the script prints what came back in place of "same".
    EXPECT_EQ(RunAxo("v = " + v + "\n"
                  "r = vm.service_dispatch(P, 'echo', v, {})\n"
                  "if r == v and repr(r) == repr(v):\n    print 'same'\nelse:\n    print repr(r)\n"
                  "t = vm.service_dispatch(P, 'tilde', v, {})\n"
                  "if t == v and repr(t) == repr(v):\n    print 'same'\nelse:\n    print repr(t)\n"),
              "same\nsame\n")
        << v;
  }
}

TEST_F(AxoJava, TheCompressedFormIsReadOnBothSides) {
  Vm();
  AXO_Object value;
  // Parsing the literal and turning it back into text gives the runtime's own spelling of the
  // value, which can then be compared with Repr of the reply.
  AXO_Object_FromText("[1, 'two', {'three': 3.5}]", value, false, false);
  std::string plain, tilde;
  AXO_Object_ToString(value, plain, false, false);
  AXO_Text_Encode(plain, tilde, true);
  AXO_Object vm = Vm();
  // The encoded text travels as an ordinary string inside the argument list. The Java side has to
  // decode it and send the value back, so the reply must have the same text as the unencoded form.
  AXO_Object back = Call(vm, "service_dispatch", {S(kProbe), S("untilde"), L({S(tilde)}).getObject(), AXO_Dictionary().getObject()});
  EXPECT_EQ(Repr(back), plain);
}

TEST_F(AxoJava, NamesCrossAsTheyAre) {
  Vm();
  // A name with non-ASCII or dirty text is no class or method: Java names it as it was sent.
  RunCases({
      {"missing class", "try:\n    vm.service_dispatch('qv.axo.jnitest.Nope', 'echo', [], {})\nexcept RuntimeError, e:\n    print msg(e)\n",
       "Java Exception: java.lang.ClassNotFoundException -- qv.axo.jnitest.Nope\n"},
      {"missing method", "try:\n    vm.service_dispatch(P, 'nope', [], {})\nexcept RuntimeError, e:\n    print msg(e)\n",
       "Java Exception: java.lang.NoSuchMethodException -- qv.axo.jnitest.Probe.nope(java.lang.String,java.lang.String)\n"},
      {"non-ASCII in a class name",
       "try:\n    vm.service_dispatch('qv.caf\xc3\xa9', 'echo', [], {})\nexcept RuntimeError, e:\n    print e.strings['msg']\n",
       "qv.caf\xc3\xa9\n"},
      {"dirty text in a method name",
       "try:\n    vm.service_dispatch(P, 'x\\xed\\xb2\\x80', [], {})\nexcept RuntimeError, e:\n"
       "    if e.strings['msg'] == 'qv.axo.jnitest.Probe.x\\xed\\xb2\\x80(java.lang.String,java.lang.String)':\n"
       "        print 'same'\n",
       "same\n"},
  });
}

// ---- 4. Errors ------------------------------------------------------------------------------

TEST_F(AxoJava, JavaExceptionsAndBadRepliesBecomeScriptErrors) {
  Vm();
  // A reply that is no literal and a Java null give the same message, since neither can be turned
  // into a script value. The last case passes three arguments where service_dispatch takes four,
  // and its TypeError comes from that check, not from Java.
  RunCases({
      {"Java exception", "try:\n    vm.service_dispatch(P, 'boom', [], {})\nexcept RuntimeError, e:\n    print msg(e)\n",
       "Java Exception: java.lang.IllegalStateException -- boom\n"},
      {"an AXOException made in Java",
       "try:\n    vm.service_dispatch(P, 'axoJunk', [], {})\nexcept RuntimeError, e:\n    print msg(e)\n",
       "Java Exception: qv.axo.jni.AXOException -- made in java\n"},
      {"no literal", "try:\n    vm.service_dispatch(P, 'notLiteral', [], {})\nexcept RuntimeError, e:\n    print msg(e)\n",
       "Failed to translate Java string to AXO_Object\n"},
      {"null reply", "try:\n    vm.service_dispatch(P, 'nothing', [], {})\nexcept RuntimeError, e:\n    print msg(e)\n",
       "Failed to translate Java string to AXO_Object\n"},
      {"argument check", "try:\n    vm.service_dispatch(P, 'echo', [])\nexcept TypeError, e:\n    print 'TypeError'\n",
       "TypeError\n"},
  });
  // The Java exception is logged as "JVM Error" on "dev".
  AXO_Object logger = AXO_Logger::instance();
  // Stops the test here, because the pointer is used below without another check.
  ASSERT_FALSE(logger.isEmpty());
  RunAxo("try:\n    vm.service_dispatch(P, 'boom', [], {})\nexcept RuntimeError, e:\n    pass\n");
  const std::string pending = Repr(static_cast<AXO_Logger*>(logger.get())->takePending());
  // The record keeps its format and its arguments apart, so the "%s" is still unfilled and the
  // Java message is looked for separately.
  EXPECT_NE(pending.find("'JVM Error: %s'"), std::string::npos) << pending;
  EXPECT_NE(pending.find("'levelno': 40"), std::string::npos) << pending;
  EXPECT_NE(pending.find("'Java Exception: java.lang.IllegalStateException -- boom'"), std::string::npos) << pending;
}

TEST_F(AxoJava, AScriptExceptionThroughJavaKeepsTypeMessageAndValues) {
  // The first hook's error is caught once directly and once after the trip through Java, and the
  // two must agree in text, named strings, named numbers and the raised value. The path is script,
  // Java method through, native axo_callback, hook, and back the same way. The second hook does
  // this with an error raised by the script itself.
  Vm();
  // The hook raises a native error with named values; it comes back through Java unchanged.
  EXPECT_EQ(RunAxo("def bad(a):\n    vm.service_dispatch(1)\n"
                "def planned(a):\n    raise ValueError, 'planned'\n"
                "try:\n    bad(1)\nexcept TypeError, e:\n    direct = (msg(e), e.strings, e.numbers, e.raised)\n"
                "tls['jvm_closure'] = bad\n"
                "try:\n    vm.service_dispatch(P, 'through', ['axo_callback', '[1]'], {})\n"
                "except TypeError, e:\n    if (msg(e), e.strings, e.numbers, e.raised) == direct:\n        print 'same'\n"
                "tls['jvm_closure'] = planned\n"
                "try:\n    vm.service_dispatch(P, 'through', ['axo_callback', '[1]'], {})\n"
                "except ValueError, e:\n    print msg(e)\n"),
            "same\nplanned\n");
}

// ---- 5. The natives -------------------------------------------------------------------------

TEST_F(AxoJava, EachNativeWithAndWithoutItsHook) {
  Vm();
  // N packs its arguments into one list, so N('axo_callback', '[1]') sends the native's name
  // followed by its text argument. When the native throws, catchNative returns the exception as a
  // list of class name and message, which the cases read as r[0] and r[1].
  const std::string call = "def N(*a):\n    return vm.service_dispatch(P, 'catchNative', list(a), {})\n";
  // Each hook has its own tls key. The callback natives parse their argument text and spread the
  // list: '[1, [2]]' with the name 'nm' becomes f('nm', 1, [2]). Without a hook the reply is None,
  // except for invoke_api, which throws. write_to_named_stream looks the name up among the calling
  // script's variables, and text for an unknown name is dropped without an error.
  RunCases({
      {"axo_script_priv without hook", call + "print repr(N('axo_script_priv', 'x'))\n", "None\n"},
      {"axo_script_priv", call + "def f(t):\n    return t + '!'\ntls['jvm_script_priv'] = f\nprint repr(N('axo_script_priv', 'x'))\n",
       "'x!'\n"},
      {"axo_script_priv gives a value's own text", call + "def f(t):\n    return 5\ntls['jvm_script_priv'] = f\nprint repr(N('axo_script_priv', 'x'))\n",
       "'5'\n"},
      {"axo_callback without hook", call + "print repr(N('axo_callback', '[1, 2]'))\n", "None\n"},
      {"axo_callback", call + "def f(a, b):\n    return [b, a]\ntls['jvm_closure'] = f\nprint N('axo_callback', \"[1, 'two']\")\n",
       "['two', 1]\n"},
      {"axo_callback_priv two items", call + "def f(n, a, b):\n    return (n, a, b)\ntls['jvm_closure_priv'] = f\n"
       "print N('axo_callback_priv', 'nm', '[1, [2]]')\n", "('nm', 1, [2])\n"},
      {"axo_callback_priv without hook", call + "print repr(N('axo_callback_priv', 'nm', '[1]'))\n", "None\n"},
      {"invoke_api two items", call + "def f(n, a, b):\n    return {n: a + b}\ntls['api_closure'] = f\nprint N('invoke_api', 'sum', '[1, 2]')\n",
       "{'sum': 3}\n"},
      {"invoke_api without hook", call + "r = N('invoke_api', 'sum', '[1]')\nprint r[0], r[1]\n",
       "AXOException API closure was not found attempting to call api from Rhino.\n"},
      {"a failing hook reaches Java as AXOException",
       call + "def f(a):\n    raise KeyError, 'gone'\ntls['jvm_closure'] = f\nr = N('axo_callback', '[1]')\nprint r[0], r[1]\n",
       "AXOException gone\n"},
      {"a reply that is no literal", call + "def f(a):\n    return a\ntls['jvm_closure'] = f\nr = N('axo_callback', '[1')\nprint r[0]\n", "AXOException\n"},
      {"write_to_named_stream finds a local",
       "def run():\n    seen = []\n    s = seen.append\n"
       "    vm.service_dispatch(P, 'callNative', ['write_to_named_stream', 's', 'hello'], {})\n"
       "    vm.service_dispatch(P, 'callNative', ['write_to_named_stream', 'nosuchname', 'lost'], {})\n"
       "    return seen\nprint repr(run())\n",
       "['hello']\n"},
  });
}

TEST_F(AxoJava, LogReachesDev) {
  Vm();
  AXO_Object logger = AXO_Logger::instance();
  // Empties the logger first, so the searches below see only what this script logs.
  static_cast<AXO_Logger*>(logger.get())->takePending();
  EXPECT_EQ(RunAxo("print vm.service_dispatch(P, 'callNative', ['log', 'hello'], {})\n"), "None\n");
  const std::string pending = Repr(static_cast<AXO_Logger*>(logger.get())->takePending());
  EXPECT_NE(pending.find("'name': 'dev'"), std::string::npos) << pending;
  EXPECT_NE(pending.find("'levelno': 10"), std::string::npos) << pending;
  EXPECT_NE(pending.find("'msg': 'JVM: %s'"), std::string::npos) << pending;
  EXPECT_NE(pending.find("'hello'"), std::string::npos) << pending;
}

// ---- 6. Threads -----------------------------------------------------------------------------

struct Seen {
  std::string name;
  // The starting values must differ from what the test expects: if the observer is never called,
  // the empty name and the false flag make the checks fail.
  int slot = -2;
  bool tlsEmpty = false;
};
// Holds only the latest report. It has no lock; the test reads it after the dispatch has returned,
// when the Java thread's native call is over.
Seen g_seen;
// The text is copied into the string in Seen, so it does not matter how long the caller's name
// stays valid.
void Observe(const char* name, int slot, bool tlsEmpty) { g_seen = {name, slot, tlsEmpty}; }

TEST_F(AxoJava, ANativeOnAJavaThreadHasATemporaryRecordAndNoHooks) {
  Vm();
  AXO_JavaVM_Testing_SetNativeObserver(Observe);
  // The script thread has hooks; the Java thread does not see them.
  const std::string out =
      RunAxo("def f(t):\n    return 'hooked'\ntls['jvm_script_priv'] = f\ntls['api_closure'] = f\n"
          "print vm.service_dispatch(P, 'onJavaThread', ['axo_script_priv', 'x'], {})\n"
          "print vm.service_dispatch(P, 'onJavaThread', ['invoke_api', 'x', '[]'], {})\n"
          "print vm.service_dispatch(P, 'callNative', ['axo_script_priv', 'x'], {})\n");
  // Removed as soon as the script is done, so that natives called by later tests do not write to
  // g_seen.
  AXO_JavaVM_Testing_SetNativeObserver(nullptr);
  // The first two lines come from the Java thread, which finds neither hook; the third comes from
  // the script thread, where the same hook answers.
  EXPECT_EQ(out, "None\nAXOException: API closure was not found attempting to call api from Rhino.\nhooked\n");
  Seen onJava;
  AXO_JavaVM_Testing_SetNativeObserver(Observe);
  // A separate run with a single native call, because the last call in the script above was made
  // on the script thread and has overwritten the Java thread's report.
  RunAxo("vm.service_dispatch(P, 'onJavaThread', ['log', 'from java'], {})\n");
  onJava = g_seen;
  AXO_JavaVM_Testing_SetNativeObserver(nullptr);
  EXPECT_EQ(onJava.name, "java_thread_666");
  EXPECT_EQ(onJava.slot, kAxoJavaThreadSlot);
  EXPECT_TRUE(onJava.tlsEmpty);
}

TEST_F(AxoJava, ANestedDispatchKeepsTheThreadAttached) {
  Vm();
  // On a thread of ours that Java has not seen: the outer call attaches, the nested one (from
  // the callback) must not detach it under the live Java frames.
  std::string out;
  std::thread worker([&] {
    // Gives the worker a tls of its own, which the script needs for its hook. It is declared
    // before the record so that it is destroyed after it; the record must not outlive the passport
    // it points to.
    EPA_ThreadPassportImpl passport(nullptr, 5);
    XPK_ThreadGlobal record(false, &passport);
    // The outer call sends '[1]' to f, and f's nested echo returns [1, 'inner'], which travels
    // back out through Java and is printed. The final echo checks that this thread can still call
    // Java once the outer call has ended.
    out = RunAxo("def f(a):\n    return vm.service_dispatch(P, 'echo', [a, 'inner'], {})\n"
              "tls['jvm_closure'] = f\n"
              "print vm.service_dispatch(P, 'through', ['axo_callback', '[1]'], {})\n"
              "print repr(vm.service_dispatch(P, 'echo', ['again'], {}))\n");
  });
  worker.join();
  EXPECT_EQ(out, "[1, 'inner']\n['again']\n");
  // The main thread, attached since create, stays attached after a nested dispatch.
  EXPECT_EQ(RunAxo("def f(a):\n    return vm.service_dispatch(P, 'echo', [a], {})\ntls['jvm_closure'] = f\n"
                "print vm.service_dispatch(P, 'through', ['axo_callback', '[2]'], {})\n"
                "print vm.service_dispatch(P, 'echo', [3], {})\n"),
            "[2]\n[3]\n");
}

// ---- 7. Rhino -------------------------------------------------------------------------------

TEST_F(AxoJava, JavaScriptOnRhino) {
  Vm();
  // count asks Java how many script sessions are alive. The cases compare it with the value they
  // took at their start, so sessions left over from elsewhere do not matter.
  const std::string js = "import axo.rhino\njs = axo.rhino.create()\n"
                         "def count():\n    return vm.service_dispatch('qv.axo.jni.RhinoExtension', 'count', [], {})\n";
  // Whole JavaScript numbers come back as integers, so 2 + 3 prints 5 and not 5.0. In the
  // compile-twice case the count rises by 1; it would rise by 2 if the first session stayed alive,
  // and dispose brings it back to 0. In the scoped case j goes away when the function returns, and
  // its session must go with it.
  RunCases({
      {"call", js + "js.compile('function f(a, b) { return a + b; }')\nprint js.call('f', 2, 3)\n", "5\n"},
      {"objects and arrays",
       js + "js.compile('function o(x) { return {a: 1, b: [1, 2.5, \"x\", null], c: x.k}; }')\nprint repr(js.call('o', {'k': [7]}))\n",
       "{'a': 1, 'b': [1, 2.50000000000000000, 'x', None], 'c': [7]}\n"},
      {"api reaches api_closure",
       js + "def api(name, x):\n    return [name, x * 2]\ntls['api_closure'] = api\n"
       "js.compile('function g(x) { return api(\"twice\", x); }')\nprint repr(js.call('g', 4))\n",
       "['twice', 8]\n"},
      {"call before compile",
       js + "try:\n    js.call('f', 1)\nexcept RuntimeError, e:\n    print msg(e)\n",
       "Java Exception: java.lang.IllegalStateException -- No script has been compiled\n"},
      {"compile twice disposes the first",
       js + "n = count()\njs.compile('var a = 1;')\njs.compile('var a = 2;')\nprint count() - n\njs.dispose()\nprint count() - n\n",
       "1\n0\n"},
      {"a dropped object disposes its session",
       js + "n = count()\ndef scoped():\n    j = axo.rhino.create()\n    j.compile('var b = 1;')\nscoped()\nprint count() - n\n", "0\n"},
      {"create with a non-list", "import axo.rhino\ntry:\n    axo.rhino.create(5)\nexcept TypeError, e:\n    print 'TypeError'\n",
       "TypeError\n"},
  });
  const std::string syntax = RunAxo(js + "try:\n    js.compile('function (')\nexcept RuntimeError, e:\n    print msg(e)\n");
  // rfind with position 0 can match only at the very start, so this is a starts-with test. The
  // rest of the message is Rhino's own wording, and only the parts that matter are looked for.
  EXPECT_EQ(syntax.rfind("Java Exception: org.mozilla.javascript.EvaluatorException -- ", 0), 0u) << syntax;
  EXPECT_NE(syntax.find("script#1"), std::string::npos) << syntax;
  const std::string runtime =
      RunAxo(js + "js.compile('function h() {\\n  return nope;\\n}')\ntry:\n    js.call('h')\nexcept RuntimeError, e:\n    print msg(e)\n");
  EXPECT_EQ(runtime.rfind("Java Exception: org.mozilla.javascript.EcmaError -- ReferenceError: ", 0), 0u) << runtime;
  EXPECT_NE(runtime.find("nope"), std::string::npos) << runtime;
  // The number after "script#" is the line: nope stands on the second line of the script, while
  // the syntax error above is on its first.
  EXPECT_NE(runtime.find("script#2"), std::string::npos) << runtime;
}

// ---- 8. Faults with the VM in the process ---------------------------------------------------

volatile int* volatile g_null = nullptr;
// Storing to a volatile keeps the compiler from dropping the read as unused.
volatile int g_sink = 0;
// The pointer itself is volatile too, so the compiler cannot assume it is null and remove or
// replace the access. The undefined-behaviour sanitizer is switched off here because its null
// check would report before the real fault happens.
__attribute__((noinline, no_sanitize("undefined"))) void ReadNull() { g_sink = *g_null; }

// Relies on the runtime turning the fault signal into an XPK_Exception. dumpFile is set only when
// that exception arrives; otherwise it keeps the caller's value.
std::string FaultType(std::string& dumpFile) {
  try {
    ReadNull();
  } catch (const XPK_Exception& e) {
    // A std::string must not be built from a null pointer, so an exception without this entry
    // gives an empty path, which the test then counts as a failure.
    const char* d = e.findString("dmp_file");
    dumpFile = d != nullptr ? d : "";
    return e.getType();
  }
  return "nothing raised";
}

TEST_F(AxoJava, NativeFaultsStillTranslateAndJavaStillCatchesItsNullPointers) {
  // The JVM and the runtime both depend on the same fault signal. The Java call therefore runs
  // before and after the native faults, to show that handling one kind does not disturb the other.
  Vm();
  // Java's implicit null checks fault into the JVM's handler (interpreted and compiled).
  EXPECT_EQ(RunAxo("print vm.service_dispatch(P, 'npe', [], {})\n"), "100000\n");
  // A fault of ours on the main thread (attached to the VM) and on a thread of ours.
  std::string dump;
  EXPECT_EQ(FaultType(dump), "ACCESS_VIOLATION");
  EXPECT_TRUE(!dump.empty() && std::filesystem::exists(dump)) << dump;
  // The dump is removed once it has been checked, so that the test leaves no files behind.
  if (!dump.empty()) std::filesystem::remove(dump);
  std::string type, workerDump;
  std::thread worker([&] {
    // This thread has a record but no passport, so the translation has to work without script
    // state.
    XPK_ThreadGlobal record(false, nullptr);
    type = FaultType(workerDump);
  });
  worker.join();
  EXPECT_EQ(type, "ACCESS_VIOLATION");
  EXPECT_TRUE(!workerDump.empty() && std::filesystem::exists(workerDump)) << workerDump;
  if (!workerDump.empty()) std::filesystem::remove(workerDump);
  // And Java goes on as before.
  EXPECT_EQ(RunAxo("print vm.service_dispatch(P, 'npe', [], {})\n"), "100000\n");
}

// ---- 9. Separate runs -----------------------------------------------------------------------

TEST(AxoJavaMissingClass, AMissingDispatcherRaisesAndKeepsTheVm) {
  QV_REQUIRE_SERVER();
  // Written as a plain TEST, because the AxoJava fixture skips in exactly this run.
  if (!MissingClassRun()) QV_SKIP_NOT_FOR_THIS_RUN() << "runs as axo_java_tests.missing_class";
  // The setup is done by hand: Vm() would put the bridge's jar on the class path, and the process
  // could not start a second VM without it.
  StartRuntime();
  OfferModules();
  // Rhino alone on the class path: no bridge classes.
  Raised r = Catch([] {
    AXO_Object vm;
    AXO_JavaVM_Create(vm, T({L({}).getObject(), L({S(std::string("-Djava.class.path=") + QV_RHINO_JAR), S("-XX:-UsePerfData")}).getObject()}),
                      AXO_Dictionary());
  });
  EXPECT_EQ(r.type, "RuntimeError");
  // The VM names the class with slashes, its internal form; the message of the later dispatch uses
  // dots.
  EXPECT_EQ(r.text, "Java Exception: java.lang.NoClassDefFoundError -- qv/axo/jni/ServiceDispatcher");
  EXPECT_TRUE(AXO_JavaVM_Exists());
  AXO_Object vm;
  // The VM outlived the failed create, so this call finds it and raises nothing. The missing class
  // shows again only when something is dispatched.
  AXO_JavaVM_Create(vm, T({L({}).getObject(), L({}).getObject()}), AXO_Dictionary());
  Raised d = Catch([&] { Call(vm, "service_dispatch", {S(kProbe), S("echo"), L({}).getObject(), AXO_Dictionary().getObject()}); });
  EXPECT_EQ(d.text, "Unable to find the ServiceDispatcher (qv.axo.jni.ServiceDispatcher) class in the classpath.");
}

// Must stay the last test defined, since gtest runs suites in the order of their definition and
// this one judges the output of all the cases before it.
TEST(AxoJavaZz, CheckJniStaysSilent) {
  QV_REQUIRE_SERVER();
  if (!CheckJniRun()) QV_SKIP_NOT_FOR_THIS_RUN() << "runs as axo_java_tests.checkjni";
  // Fails when no earlier case started the VM through Vm(), for example when this test is selected
  // alone: there is then no log to judge.
  ASSERT_GE(g_savedOut, 0);
  // Pushes buffered text into the log while the descriptors still point there; written later, it
  // would go past the check below.
  std::fflush(stdout);
  std::fflush(stderr);
  // The real output is restored before the checks, so that their failures appear in it.
  dup2(g_savedOut, 1);
  dup2(g_savedErr, 2);
  std::ifstream in(g_jniLog);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(g_jniLog);
  const std::string log = ss.str();
  std::fputs(log.c_str(), stdout);  // the other cases' output, shown as it would have been
  // The search covers everything the cases printed, not just the VM's lines, so no other test may
  // print either of these words in this run.
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
}

}  // namespace
