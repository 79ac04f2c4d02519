// src/axo_java/axo_javavm.cpp — the Java VM bridge over JNI.
#include "src/axo_java/axo_javavm.h"

#include <jni.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_exception.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_resources.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_dl.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr char kJavaSource[] = "axo_javavm";
constexpr char kDispatcherClass[] = "qv/axo/jni/ServiceDispatcher";
// The wire type of script errors in both directions: javaThrowScriptError builds one from a native
// exception, and javaRaisePending recognises one and turns it back into the script exception it
// carries.
constexpr char kAxoExceptionClass[] = "qv/axo/jni/AXOException";
// Four strings in (class name, method name, text of the arguments, text of the keywords) and one
// string out. It must match the Java method exactly, or GetStaticMethodID finds nothing.
constexpr char kDispatchSignature[] =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;";
// Limits only the message handed to AXOException; the details, from which the script exception is
// rebuilt, are sent whole.
constexpr size_t kJavaMaxMessageBytes = 2047;

JavaVM* g_javaVm = nullptr;  // set once, by the first successful create on the main thread
// ServiceDispatcher (a global reference) and its dispatch method, found by the first dispatch
// that finds them; cleared with the VM.
std::atomic<jclass> g_dispatcherClass{nullptr};
// Not atomic itself: it is written before g_dispatcherClass is set, so a thread that sees a
// non-null class also sees the method. Reading it without first checking the class breaks that
// rule.
jmethodID g_dispatchMethod = nullptr;
// Held only while the two cached values are stored; the hot path of a dispatch reads them without
// it.
XPK_Lock g_dispatcherLock;

// Being noreturn, it lets callers use a value right after its check without a return of their own.
[[noreturn]] void javaRaise(const char* type, const char* text) {
  AXO_Raise(kJavaSource, __LINE__, type, "", text, nullptr);
}

// ---- Text between UTF-8 and Java's UTF-16 ---------------------------------------------------
// Our own converter, so NUL and the dirty-text code points U+DC80..U+DCFF (three-byte forms ED
// B2 80..ED B3 BF) cross unchanged; a stray byte becomes U+DC00 + byte, as file names do.

// Each UTF-8 byte gives at most one UTF-16 unit, each unit at most three bytes: the buffers are
// sized once and written through a cursor (push_back per character cost a fifth of a call).
}  // namespace

// Decodes one sequence per turn. A sequence that fails any check costs only its first byte, which
// is written as U+DC00 + byte, and decoding restarts at the byte after it. For example E2 82 41
// gives U+DCE2, U+DC82 and 'A'. No input makes the conversion fail.
void AXO_Java_Utf8ToUtf16(std::string_view in, std::u16string& out) {
  out.resize(in.size());
  char16_t* dst = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const unsigned char* end = p + in.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      *dst++ = static_cast<char16_t>(c);
      ++p;
      continue;
    }
    uint32_t cp = 0;
    int extra = 0;
    // The ranges leave out bytes that cannot start a valid sequence: 80..BF are continuations, C0
    // and C1 could only start overlong forms, and F5 and above lie past U+10FFFF. For these extra
    // stays 0, which marks them as stray. C3 A9 gives 3 here and, with the second byte, 0xE9.
    if (c >= 0xC2 && c < 0xE0) { cp = c & 0x1F; extra = 1; }
    else if (c >= 0xE0 && c < 0xF0) { cp = c & 0x0F; extra = 2; }
    else if (c >= 0xF0 && c < 0xF5) { cp = c & 0x07; extra = 3; }
    // The strict comparison makes p[extra] readable: a lone C3 at the end has end - p == 1 and
    // extra == 1, so it counts as stray and nothing past the end is read.
    bool ok = extra > 0 && end - p > extra;
    for (int k = 1; ok && k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 would give 0) and values past the last code point (F4 90 80
    // 80 gives 0x110000). Two-byte forms need no check, since C2 already starts at 0x80.
    // Surrogates are let through on purpose: ED B2 80 must give U+DC80.
    if (ok && ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))) ok = false;
    if (!ok) {
      *dst++ = static_cast<char16_t>(0xDC00 + c);
      // Only the lead byte is consumed, so a valid character that follows a broken sequence is
      // still decoded.
      ++p;
      continue;
    }
    p += extra + 1;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair. For U+1F600 the remainder is 0xF600: the upper ten bits,
      // 0x3D, give D83D and the lower ten, 0x200, give DE00. Four input bytes became two units,
      // within the reserved size.
      cp -= 0x10000;
      *dst++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *dst++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *dst++ = static_cast<char16_t>(cp);
    }
  }
  // The buffer was sized for the worst case, so the unused tail is cut off here; without this the
  // text would end in stale or zero units.
  out.resize(static_cast<size_t>(dst - out.data()));
}

// The counterpart of AXO_Java_Utf8ToUtf16. A stray byte that went to Java as U+DCFF comes back as
// the three bytes ED B3 BF, not as the single byte FF; sent to Java again, those three bytes give
// U+DCFF once more.
void AXO_Java_Utf16ToUtf8(const char16_t* in, size_t count, std::string& out) {
  const auto n = static_cast<jsize>(count);
  out.resize(static_cast<size_t>(n) * 3);
  char* dst = out.data();
  for (jsize i = 0; i < n; ++i) {
    uint32_t u = in[i];
    if (u < 0x80) {
      *dst++ = static_cast<char>(u);
      continue;
    }
    // A pair is joined only when a high surrogate is directly followed by a low one; the i + 1 < n
    // test comes first so the last unit never reads past the input. D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. Every other surrogate falls to the three-byte branch below.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000) {
      u = 0x10000 + ((u - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      // Skips the low half, which the joined code point already covers.
      ++i;
    }
    // A lone surrogate keeps its three-byte form (the dirty text).
    if (u < 0x800) {
      *dst++ = static_cast<char>(0xC0 | (u >> 6));
      *dst++ = static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      *dst++ = static_cast<char>(0xE0 | (u >> 12));
      *dst++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      *dst++ = static_cast<char>(0x80 | (u & 0x3F));
    } else {  // two units gave four bytes: within the six reserved
      *dst++ = static_cast<char>(0xF0 | (u >> 18));
      *dst++ = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      *dst++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      *dst++ = static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(dst - out.data()));
}

namespace {
// Uses NewString with explicit UTF-16 units rather than NewStringUTF, whose modified UTF-8 treats
// NUL and characters above U+FFFF differently. Returns null with a Java exception pending when the
// VM cannot make the string, so the caller must check before its next ordinary JNI call.
jstring javaNewString(JNIEnv* env, std::string_view text) {
  thread_local std::u16string units;  // reused: no allocation per string once grown
  AXO_Java_Utf8ToUtf16(text, units);
  return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

// False for a null string. The characters are copied into a reused buffer (GetStringChars would
// have the VM allocate an inflated copy of a compact string on every call).
bool javaReadString(JNIEnv* env, jstring s, std::string& out) {
  if (s == nullptr) return false;
  thread_local std::u16string units;
  const jsize n = env->GetStringLength(s);
  // GetStringRegion writes into memory the caller provides, so the buffer must have its full
  // length before the call.
  units.resize(static_cast<size_t>(n));
  env->GetStringRegion(s, 0, n, reinterpret_cast<jchar*>(units.data()));
  // A failed copy is reported like a null string, with the Java exception cleared so that the
  // caller can go on using JNI.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  AXO_Java_Utf16ToUtf8(units.data(), static_cast<size_t>(n), out);
  return true;
}

// A local reference deleted at scope end.
template <typename T>
struct JavaLocal {
  JNIEnv* env;
  T ref;
  JavaLocal(JNIEnv* e, T r) : env(e), ref(r) {}
  ~JavaLocal() {
    // DeleteLocalRef is one of the few JNI calls allowed while an exception is pending, so this
    // also works while a Java error is on its way out.
    if (ref != nullptr) env->DeleteLocalRef(ref);
  }
  // A copy would delete the same reference twice.
  JavaLocal(const JavaLocal&) = delete;
  JavaLocal& operator=(const JavaLocal&) = delete;
};

// ---- Attaching -----------------------------------------------------------------------------

// Attaches the calling thread unless it already is; detaches only what it attached.
class JavaAttach {
 public:
  JavaAttach() {
    void* env = nullptr;
    // JNI_OK means the thread already has an environment, either because Java started it or
    // because an outer call attached it. m_attached then stays false and the destructor leaves the
    // attachment alone.
    const jint rc = g_javaVm->GetEnv(&env, JNI_VERSION_1_2);
    if (rc == JNI_OK) {
      m_env = static_cast<JNIEnv*>(env);
      return;
    }
    // Only JNI_EDETACHED leads to an attach; any other answer, such as an unsupported version,
    // raises at once. Since the constructor throws, the destructor does not run and nothing is
    // detached.
    if (rc != JNI_EDETACHED || g_javaVm->AttachCurrentThread(&env, nullptr) != JNI_OK || env == nullptr)
      javaRaise("RuntimeError", "Unable to attach JVM to current thread");
    m_env = static_cast<JNIEnv*>(env);
    m_attached = true;
  }
  ~JavaAttach() {
    if (m_attached) g_javaVm->DetachCurrentThread();
  }
  JavaAttach(const JavaAttach&) = delete;
  JavaAttach& operator=(const JavaAttach&) = delete;
  // Valid only on the thread that made this object; a JNIEnv must not be handed to another thread.
  JNIEnv* env() const { return m_env; }

 private:
  JNIEnv* m_env = nullptr;
  bool m_attached = false;
};

// ---- Java exceptions into script exceptions ------------------------------------------------

void javaLog(int32_t level, const char* format, const std::string& text) {
  if (AXO_Logger::beginRecord("dev", level, __FILE__, __LINE__)) {
    AXO_Tuple args = AXO_Logger::openMessage(format);
    args.appendString(text.c_str());
    AXO_Logger::emit(args);
  }
}

// Calls a no-argument String method; false when it is missing (its exception cleared).
bool javaStringCall(JNIEnv* env, jobject target, const char* name, std::string& out) {
  JavaLocal<jclass> cls(env, env->GetObjectClass(target));
  jmethodID m = env->GetMethodID(cls.ref, name, "()Ljava/lang/String;");
  if (m == nullptr) {
    env->ExceptionClear();
    return false;
  }
  JavaLocal<jstring> s(env, static_cast<jstring>(env->CallObjectMethod(target, m)));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  if (!javaReadString(env, s.ref, out)) out = "null";
  return true;
}

// When a Java exception is pending: takes it and raises it as a script exception.
void javaRaisePending(JNIEnv* env) {
  if (!env->ExceptionCheck()) return;
  JavaLocal<jthrowable> thrown(env, env->ExceptionOccurred());
  // Cleared before the lookups below, because FindClass and method calls are not allowed while an
  // exception is pending. The reference in thrown keeps the object reachable.
  env->ExceptionClear();
  JavaLocal<jclass> axoClass(env, env->FindClass(kAxoExceptionClass));
  // Without the AXOException class the failed lookup leaves an exception of its own; it is dropped
  // so that the original error can still be converted below.
  if (axoClass.ref == nullptr) env->ExceptionClear();
  if (axoClass.ref != nullptr && env->IsInstanceOf(thrown.ref, axoClass.ref)) {
    std::string details;
    if (!javaStringCall(env, thrown.ref, "getDetails", details))
      javaRaise("RuntimeError", "Error finding getDetails() method for AXOException");
    // Details that do not read back as an exception (a Java caller built the AXOException
    // itself) fall to the plain conversion below rather than raising a syntax error.
    AXO_Object value;
    // Tells an unreadable text apart from a value that was read but is neither a dictionary nor an
    // exception; both end in the plain conversion.
    bool readable = true;
    try {
      AXO_Object_FromText(details, value, false, false);
      readable = value.is(kAxoDictType) || value.is(kAxoExceptionType);
    } catch (const XPK_Exception&) {
      readable = false;
    }
    // Thrown outside the try block, so the handler that guards the parsing cannot swallow the
    // exception being passed on.
    if (readable) throw AXO_Exception_ToNative(value);
  }
  std::string msg, clazz = "null";
  if (!javaStringCall(env, thrown.ref, "getMessage", msg))
    javaRaise("RuntimeError", "Critical Error: The method getMessage() of java.lang.Throwable could not be found.");
  {
    JavaLocal<jclass> cls(env, env->GetObjectClass(thrown.ref));
    // The result is not checked: clazz keeps its default "null" if the call fails. An anonymous
    // class has no canonical name, and its null answer becomes "null" as well.
    javaStringCall(env, cls.ref, "getCanonicalName", clazz);
  }
  // The message as raised, not its template: the log then says what Java said.
  javaLog(40, "JVM Error: %s", "Java Exception: " + clazz + " -- " + msg);
  AXO_Raise(kJavaSource, __LINE__, "RuntimeError", "clazz,msg", "Java Exception: $clazz -- $msg", nullptr,
            {AXO_ErrorValue::ofText("clazz", clazz.c_str()), AXO_ErrorValue::ofText("msg", msg.c_str())});
}

// ---- Natives -------------------------------------------------------------------------------

// A thread Java started has no record: it gets a temporary passport and record for the call.
// The passport is made here, not by the thread manager, so it takes no slot of the table.
class JavaThreadScope {
 public:
  JavaThreadScope() {
    if (XPK_ThreadGlobal::current() != nullptr) return;
    m_passport = std::make_unique<EPA_ThreadPassportImpl>(nullptr, kAxoJavaThreadSlot);
    m_passport->goSemaphore().release();
    m_record = std::make_unique<XPK_ThreadGlobal>(false, m_passport.get());
    m_passport->setName("java_thread_%i");
  }
  static void observe();
  ~JavaThreadScope() {
    // The record goes first because it was built on a pointer to the passport.
    m_record.reset();
    m_passport.reset();
  }
  JavaThreadScope(const JavaThreadScope&) = delete;
  JavaThreadScope& operator=(const JavaThreadScope&) = delete;

 private:
  std::unique_ptr<EPA_ThreadPassportImpl> m_passport;
  std::unique_ptr<XPK_ThreadGlobal> m_record;
};

AXO_JavaVM_NativeObserver g_nativeObserver = nullptr;  // tests only

// The hook under `key` in the calling thread's "tls"; empty when absent.
AXO_Object javaHook(const char* key) {
  auto* passport = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData());
  if (passport == nullptr) return AXO_Object();
  AXO_Object data;
  {
    XPK_Locker guard(passport->lock());
    // The lock is held only while data takes hold of the object; the dictionary lookup follows
    // after its release.
    if (void* d = passport->scriptData(0)) data = static_cast<AXO_Type*>(d);
  }
  if (data.isEmpty() || !data.is(kAxoDictType)) return AXO_Object();
  return AXO_Dictionary(data).get(key);
}

// Runs inside the natives' try blocks, so an observer that throws is handled like a failing native
// body. Data that is absent or no dictionary is reported as empty.
void JavaThreadScope::observe() {
  if (g_nativeObserver == nullptr) return;
  XPK_ThreadGlobal* record = XPK_ThreadGlobal::current();
  auto* passport = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData());
  AXO_Object data;
  if (passport != nullptr) {
    XPK_Locker guard(passport->lock());
    if (void* d = passport->scriptData(0)) data = static_cast<AXO_Type*>(d);
  }
  const bool empty = data.isEmpty() || !data.is(kAxoDictType) || AXO_Dictionary(data).size() == 0;
  g_nativeObserver(record != nullptr ? record->getName() : "", passport != nullptr ? passport->slot() : -1, empty);
}

// A null Java string gives empty text: javaReadString's false is ignored and out is still empty.
std::string javaArg(JNIEnv* env, jstring s) {
  std::string out;
  javaReadString(env, s, out);
  return out;
}

// Calls `hook` with `name` (unless null) followed by the items of the value read from `argsText`.
AXO_Object javaCallHook(const AXO_Object& hook, const std::string* name, const std::string& argsText) {
  AXO_Object parsed;
  AXO_Object_FromText(argsText, parsed, false, false);
  AXO_Tuple args;
  if (name != nullptr) args.append(AXO_String_New(*name));
  if (parsed.is(kAxoListType)) {
    AXO_List items(parsed);
    for (int32_t i = 0; i < items.size(); ++i) args.append(items.get(i));
  } else if (parsed.is(kAxoTupleType)) {
    AXO_Tuple items(parsed);
    for (int32_t i = 0; i < items.size(); ++i) args.append(items.get(i));
  } else {
    args.append(parsed);
  }
  AXO_Object result;
  hook->__call__(result, args, AXO_Dictionary());
  return result;
}

// An empty object is written as None, so Java receives the text of a value for a hook that
// returned nothing.
jstring javaTextOf(JNIEnv* env, const AXO_Object& value) {
  std::string text;
  AXO_Object_ToString(value.isEmpty() ? AXO_Object(AXO_None()) : value, text, false, false);
  return javaNewString(env, text);
}

// A failed native turns into a Java exception: ours travel as AXOException with their value.
void javaThrowScriptError(JNIEnv* env, const XPK_Exception* e, const char* fallback) {
  // An exception already pending is the earlier cause and is kept; the JNI calls below would not
  // be allowed on top of it.
  if (env->ExceptionCheck()) return;
  if (e != nullptr) {
    try {
      AXO_Object value = AXO_Exception_FromNative(*e);
      std::string details;
      AXO_Object_ToString(PyException_SafeCast(value)->details(), details, false, false);
      std::string message = e->describe();
      // The cut counts bytes and may fall inside a character. The converter then turns the
      // leftover bytes into U+DC00 + byte instead of failing.
      if (message.size() > kJavaMaxMessageBytes) message.resize(kJavaMaxMessageBytes);
      JavaLocal<jclass> cls(env, env->FindClass(kAxoExceptionClass));
      jmethodID ctor = cls.ref != nullptr ? env->GetMethodID(cls.ref, "<init>", "(Ljava/lang/String;Ljava/lang/String;)V") : nullptr;
      if (ctor != nullptr) {
        JavaLocal<jstring> m(env, javaNewString(env, message));
        JavaLocal<jstring> d(env, javaNewString(env, details));
        JavaLocal<jthrowable> t(env, static_cast<jthrowable>(env->NewObject(cls.ref, ctor, m.ref, d.ref)));
        // When NewObject fails, the exception it raised stays pending and is what Java sees, so
        // returning without a Throw still reports an error.
        if (t.ref != nullptr) env->Throw(t.ref);
        return;
      }
      // Drops the lookup error of a missing class or constructor, so that FindClass below starts
      // with nothing pending.
      env->ExceptionClear();
    } catch (...) {
      // fall through to the plain Java exception
    }
  }
  JavaLocal<jclass> rt(env, env->FindClass("java/lang/RuntimeException"));
  if (rt.ref != nullptr) env->ThrowNew(rt.ref, fallback);
}

// Releases a native's string arguments (local references) when it returns.
struct JavaArgsRelease {
  JNIEnv* env;
  jstring first;
  jstring second = nullptr;
  ~JavaArgsRelease() {
    if (first != nullptr) env->DeleteLocalRef(first);
    if (second != nullptr) env->DeleteLocalRef(second);
  }
};

// Runs a value-returning native body; nothing native escapes into Java.
template <typename F>
jstring javaNative(JNIEnv* env, const char* fallback, F body) {
  // Sits outside the try block so that the thread's temporary record still exists while the
  // handlers convert the exception.
  JavaThreadScope scope;
  try {
    JavaThreadScope::observe();
    return body();
  } catch (const XPK_Exception& e) {
    javaThrowScriptError(env, &e, fallback);
  } catch (...) {
    javaThrowScriptError(env, nullptr, fallback);
  }
  return nullptr;
}

void JNICALL javaNativeLog(JNIEnv* env, jclass, jstring text) {
  JavaArgsRelease release{env, text};
  JavaThreadScope scope;
  try {
    JavaThreadScope::observe();
    javaLog(10, "JVM: %s", javaArg(env, text));
  } catch (...) {
    // logging never fails the Java caller
  }
}

// Differs from javaNativeCallback in its hook and in passing the name as first argument. With no
// hook on this thread, Java gets null, which differs from the text of None that a hook without a
// result produces.
jstring JNICALL javaNativeCallbackPriv(JNIEnv* env, jclass, jstring name, jstring args) {
  JavaArgsRelease release{env, name, args};
  return javaNative(env, "Exception caught in axo_callback_priv", [&]() -> jstring {
    AXO_Object hook = javaHook("jvm_closure_priv");
    if (hook.isEmpty()) return nullptr;
    const std::string n = javaArg(env, name);
    return javaTextOf(env, javaCallHook(hook, &n, javaArg(env, args)));
  });
}

jstring JNICALL javaNativeCallback(JNIEnv* env, jclass, jstring args) {
  JavaArgsRelease release{env, args};
  return javaNative(env, "Exception caught in axo_callback", [&]() -> jstring {
    AXO_Object hook = javaHook("jvm_closure");
    if (hook.isEmpty()) return nullptr;
    return javaTextOf(env, javaCallHook(hook, nullptr, javaArg(env, args)));
  });
}

// The only string-returning native that does not use the text form for its values: the script goes
// to the hook as one unparsed string, and the result comes back as its plain string. An empty
// result gives an empty Java string, while a missing hook gives null.
jstring JNICALL javaNativeScriptPriv(JNIEnv* env, jclass, jstring text) {
  JavaArgsRelease release{env, text};
  return javaNative(env, "Exception caught in axo_script_priv", [&]() -> jstring {
    AXO_Object hook = javaHook("jvm_script_priv");
    if (hook.isEmpty()) return nullptr;
    AXO_Object result;
    AXO_Object_Call(hook, result, AXO_String_New(javaArg(env, text)));
    std::string own;
    if (!result.isEmpty()) AXO_Object_AsString(result, own);
    return javaNewString(env, own);
  });
}

jstring JNICALL javaNativeInvokeApi(JNIEnv* env, jclass, jstring name, jstring args) {
  JavaArgsRelease release{env, name, args};
  return javaNative(env, "Exception caught in axo_callback", [&]() -> jstring {
    AXO_Object hook = javaHook("api_closure");
    // Here a missing hook is an error and not a null answer; the raise is caught in javaNative and
    // reaches Java as an exception.
    if (hook.isEmpty()) javaRaise("RuntimeError", "API closure was not found attempting to call api from Rhino.");
    const std::string n = javaArg(env, name);
    return javaTextOf(env, javaCallHook(hook, &n, javaArg(env, args)));
  });
}

// Resolves the name through the current script frame, then calls whatever it finds with the text.
// Without a frame, as on a thread with no script running, or with an unknown name, the text is
// dropped silently.
void JNICALL javaNativeWriteToNamedStream(JNIEnv* env, jclass, jstring name, jstring text) {
  JavaArgsRelease release{env, name, text};
  JavaThreadScope scope;
  try {
    JavaThreadScope::observe();
    AXO_Frame* frame = AXO_Frame::current();
    if (frame == nullptr) return;
    AXO_Object target;
    frame->lookupName(target, AXO_String_New(javaArg(env, name)));
    if (target.isEmpty()) return;
    AXO_Object result;
    AXO_Object_Call(target, result, AXO_String_New(javaArg(env, text)));
  } catch (const XPK_Exception& e) {
    javaThrowScriptError(env, &e, "Exception caught in write_to_named_stream");
  } catch (...) {
    javaThrowScriptError(env, nullptr, "Exception caught in write_to_named_stream");
  }
}

// Each row ties a Java native method of the dispatcher class to a function here. Name and
// descriptor must agree with the Java declaration, and the descriptor with the C++ parameters:
// RegisterNatives checks the former, but the cast to void* hides a mismatch in the latter.
const JNINativeMethod kJavaNatives[] = {
    {const_cast<char*>("log"), const_cast<char*>("(Ljava/lang/String;)V"), reinterpret_cast<void*>(javaNativeLog)},
    {const_cast<char*>("axo_callback_priv"), const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
     reinterpret_cast<void*>(javaNativeCallbackPriv)},
    {const_cast<char*>("axo_callback"), const_cast<char*>("(Ljava/lang/String;)Ljava/lang/String;"),
     reinterpret_cast<void*>(javaNativeCallback)},
    {const_cast<char*>("axo_script_priv"), const_cast<char*>("(Ljava/lang/String;)Ljava/lang/String;"),
     reinterpret_cast<void*>(javaNativeScriptPriv)},
    {const_cast<char*>("invoke_api"), const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
     reinterpret_cast<void*>(javaNativeInvokeApi)},
    {const_cast<char*>("write_to_named_stream"), const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;)V"),
     reinterpret_cast<void*>(javaNativeWriteToNamedStream)},
};

// Passed to the VM in the "exit" option as its exit hook; it takes no action.
void JNICALL javaExitHook(jint) {}

// ---- create --------------------------------------------------------------------------------

using JavaCreateFn = jint(JNICALL*)(JavaVM**, void**, void*);

// Prepares the search paths and options, loads the library, starts the VM and binds the natives.
// It runs only while g_javaVm is null, which AXO_JavaVM_Create checks.
void javaCreateVm(const AXO_Object& paths, const AXO_Object& options) {
  XPK_ThreadGlobal* record = XPK_ThreadGlobal::current();
  if (record == nullptr || !record->isMainThread())
    javaRaise("RuntimeError", "Java VM must be initialized on the main thread");
  std::vector<std::string>& known = EPA_JavaRuntimePaths();
  // Replaces the earlier list, so paths from a failed create do not linger. It must be filled
  // before EPA_ResolveFailedLoad below, which searches it.
  known.clear();
  if (!paths.isEmpty() && paths.is(kAxoListType)) {
    AXO_List list(paths);
    for (int32_t i = 0; i < list.size(); ++i) known.push_back(AXO_Object_AsString(list.get(i)));
  }
  std::vector<std::string> texts;
  bool reduceSignals = false;
  if (!options.isEmpty() && options.is(kAxoListType)) {
    AXO_List list(options);
    for (int32_t i = 0; i < list.size(); ++i) {
      // Indices 0 to 61 pass, so the 63rd option raises. With 62 options and no -Xrs among them,
      // the table ends up with 64 entries: the options, -Xrs and "exit".
      XPK_ASSERT(kJavaSource, i < kAxoJavaMaxOptions);
      texts.push_back(AXO_Object_AsString(list.get(i)));
      if (texts.back() == "-Xrs") reduceSignals = true;
    }
  }
  // The VM leaves the console signals to us (the server's signal thread runs the shutdown).
  if (!reduceSignals) texts.emplace_back("-Xrs");
  // Built only once texts has stopped growing: the table stores raw pointers into those strings,
  // and a later push_back could move them. Both vectors must live until create returns.
  std::vector<JavaVMOption> table(texts.size() + 1);
  for (size_t i = 0; i < texts.size(); ++i) table[i].optionString = texts[i].data();
  table.back().optionString = const_cast<char*>("exit");
  table.back().extraInfo = reinterpret_cast<void*>(javaExitHook);

  void* library = EPA_ResolveFailedLoad("libjvm.so");
  auto create = reinterpret_cast<JavaCreateFn>(plat::findSymbol(library, "JNI_CreateJavaVM", nullptr));
  if (create == nullptr) javaRaise("RuntimeError", "Could not load 'libjvm.so'");
  JavaVMInitArgs init{};
  init.version = JNI_VERSION_1_2;
  init.nOptions = static_cast<jint>(table.size());
  init.options = table.data();
  // Lets the VM skip unknown options that begin with -X or an underscore; other unknown options
  // still make the creation fail.
  init.ignoreUnrecognized = JNI_TRUE;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  const jint rc = create(&vm, reinterpret_cast<void**>(&env), &init);
  if (rc < 0)
    AXO_Raise(kJavaSource, __LINE__, "RuntimeError", "errcode", "Failed to create Java VM: $errcode", nullptr,
              {AXO_ErrorValue::ofNumber("errcode", rc)});
  // Stored before the registration below, which may raise, so that the lifecycle stop can still
  // destroy the running VM.
  g_javaVm = vm;
  JavaLocal<jclass> cls(env, env->FindClass(kDispatcherClass));
  if (cls.ref != nullptr) env->RegisterNatives(cls.ref, kJavaNatives, sizeof kJavaNatives / sizeof kJavaNatives[0]);
  // Covers both a dispatcher class that was not found and a failed RegisterNatives: each leaves a
  // Java exception that is raised here.
  javaRaisePending(env);
}

// ---- Method tables -------------------------------------------------------------------------

constexpr const char* kJavaVmMethods[] = {"service_dispatch"};
// A name's position is its method number: AXO_Java_Rhino::callMethod switches on it, so the order
// here and the cases there must change together.
constexpr const char* kRhinoMethods[] = {"compile", "call", "dispose"};

// Compares the name with each table entry and binds self to the matching index, which later
// arrives in callMethod as the method number. On false the result is untouched and the caller
// falls back to the module type's own lookup.
template <size_t N>
bool javaBind(AXO_Type* self, const char* const (&names)[N], AXO_Object& result, const AXO_Object& name) {
  const char* text = name.cString();
  for (int32_t i = 0; i < static_cast<int32_t>(N); ++i)
    if (std::strcmp(text, names[i]) == 0) {
      AXO_CallAdapter_NewBound(self, result, i, false);
      return true;
    }
  return false;
}
}  // namespace

// ---- service_dispatch ----------------------------------------------------------------------

bool AXO_JavaVM_Exists() { return g_javaVm != nullptr; }
void AXO_JavaVM_Testing_SetNativeObserver(AXO_JavaVM_NativeObserver observer) { g_nativeObserver = observer; }

void AXO_JavaVM_ServiceDispatch(AXO_Object& result, const std::string& className, const std::string& methodName,
                                const AXO_Object& args, const AXO_Object& keywords) {
  // Checked before anything else, since JavaAttach uses g_javaVm without a test.
  if (g_javaVm == nullptr) javaRaise("RuntimeError", "Java VM has not been correctly initialized!");
  std::string argsText, keywordText;
  // Both values become text before the thread is attached, so a value that cannot be written
  // raises without touching the VM.
  AXO_Object_ToString(args.isEmpty() ? AXO_Object(AXO_None()) : args, argsText, false, false);
  AXO_Object_ToString(keywords.isEmpty() ? AXO_Object(AXO_None()) : keywords, keywordText, false, false);
  JavaAttach attach;
  JNIEnv* env = attach.env();
  // The class and its method stay the same for the VM's life: looked up once (FindClass walks
  // the class loaders, a third of a bare call's time).
  if (g_dispatcherClass == nullptr) {
    // The lookup runs without the lock, so two threads may both do it on their first dispatch.
    // Each gets the same class, and the second check under the lock keeps only one global
    // reference.
    JavaLocal<jclass> found(env, env->FindClass(kDispatcherClass));
    if (found.ref == nullptr) {
      env->ExceptionClear();
      AXO_Raise(kJavaSource, __LINE__, "RuntimeError", "",
                "Unable to find the ServiceDispatcher (qv.axo.jni.ServiceDispatcher) class in the classpath.", nullptr);
    }
    jmethodID method = env->GetStaticMethodID(found.ref, "dispatch", kDispatchSignature);
    if (method == nullptr) {
      env->ExceptionClear();
      javaRaise("RuntimeError", "The dispatch method could not be found!");
    }
    XPK_Locker guard(g_dispatcherLock);
    if (g_dispatcherClass == nullptr) {
      // The method must be stored before the class: other threads take a non-null class as the
      // sign that both are ready.
      g_dispatchMethod = method;
      // The local reference ends with this scope and is valid on this thread alone; the global one
      // serves every thread and keeps the class loaded, which keeps the method ID valid.
      g_dispatcherClass = static_cast<jclass>(env->NewGlobalRef(found.ref));
    }
  }
  const jclass cls = g_dispatcherClass;
  const jmethodID dispatch = g_dispatchMethod;
  JavaLocal<jstring> jClass(env, javaNewString(env, className));
  JavaLocal<jstring> jMethod(env, javaNewString(env, methodName));
  JavaLocal<jstring> jArgs(env, javaNewString(env, argsText));
  JavaLocal<jstring> jKeywords(env, javaNewString(env, keywordText));
  // A string that could not be created leaves an exception pending, which must be raised before
  // the call below. One check is enough for all four.
  javaRaisePending(env);
  JavaLocal<jstring> answer(
      env, static_cast<jstring>(env->CallStaticObjectMethod(cls, dispatch, jClass.ref, jMethod.ref, jArgs.ref, jKeywords.ref)));
  // Raises what the Java method threw, including script errors from a nested callback that
  // travelled through Java as AXOException. It must come before the answer is read, which is
  // meaningless after a throw.
  javaRaisePending(env);
  std::string text;
  // A Java method that returns null ends here, since even a None answer has to arrive as text.
  if (!javaReadString(env, answer.ref, text)) javaRaise("RuntimeError", "Failed to translate Java string to AXO_Object");
  try {
    AXO_Object_FromText(text, result, false, false);
  } catch (const XPK_Exception&) {
    javaRaise("RuntimeError", "Failed to translate Java string to AXO_Object");
  }
}

// ---- AXO_JavaVM ----------------------------------------------------------------------------

AXO_JavaVM::AXO_JavaVM() : AXO_ModuleType(kAxoJavaVMType) {}
void AXO_JavaVM::initialize() { registerMethod(kJavaVmMethods[0], 0); }
void AXO_JavaVM::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (!javaBind(this, kJavaVmMethods, result, name)) AXO_ModuleType::__getattr__(result, name, depth);
}

void AXO_JavaVM::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  if (method != 0) AXO_RaiseNotSupported("AXO_JavaVM method");
  AXO_Tuple_CheckArgs(args, "ssoo", "service_dispatch");
  std::string className, methodName;
  AXO_String_GetText(args.get(0), className);
  AXO_String_GetText(args.get(1), methodName);
  AXO_JavaVM_ServiceDispatch(result, className, methodName, args.get(2), args.get(3));
}

// The paths and options count only for the call that starts the VM; later calls still check the
// argument count but return a new module object over the running VM.
void AXO_JavaVM_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "oo", "create");
  if (g_javaVm == nullptr) javaCreateVm(args.get(0), args.get(1));
  AXO_Object o(new AXO_JavaVM);
  o.initialize();
  result = o;
}

// ---- AXO_Java_Rhino ------------------------------------------------------------------------

AXO_Java_Rhino::AXO_Java_Rhino() : AXO_ModuleType(kAxoJavaRhinoType) { AXO_List_New(classpath); }

// Without a handle there is no session to end, and after the VM has stopped there is nobody to
// tell. The catch matters because an exception leaving a destructor would end the process.
AXO_Java_Rhino::~AXO_Java_Rhino() {
  if (m_handle.isEmpty() || g_javaVm == nullptr) return;
  try {
    dispose();
  } catch (...) {
    // a destructor has nobody to report to
  }
}

void AXO_Java_Rhino::initialize() {
  for (int32_t i = 0; i < 3; ++i) registerMethod(kRhinoMethods[i], i);
}
void AXO_Java_Rhino::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (!javaBind(this, kRhinoMethods, result, name)) AXO_ModuleType::__getattr__(result, name, depth);
}

// Builds the argument list with the session handle in front when there is one: call("f", 2, 3)
// sends [handle, "f", 2, 3]. Whether m_handle is set therefore decides the shape of the request,
// and callers must set or clear it at the right moment.
void AXO_Java_Rhino::send(AXO_Object& result, const char* op, const AXO_Tuple& args, int32_t from,
                          const AXO_Dictionary& keywords) {
  AXO_List list;
  if (!m_handle.isEmpty()) list.append(m_handle);
  for (int32_t i = from; i < args.size(); ++i) list.append(args.get(i));
  AXO_JavaVM_ServiceDispatch(result, kAxoRhinoClass, op, list.getObject(), keywords.getObject());
}

// Does nothing without a session, so repeated calls are harmless. The handle is cleared only after
// send, because send takes it from m_handle; if the request raises, the handle is kept and a later
// dispose can try again.
void AXO_Java_Rhino::dispose() {
  AXO_Object handle = m_handle;
  if (handle.isEmpty()) return;
  AXO_Object ignored;
  send(ignored, "dispose", AXO_Tuple(), 0, AXO_Dictionary());
  m_handle.reset();
}

void AXO_Java_Rhino::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  // Gives compile and dispose their None result; only call overwrites it.
  AXO_Object_SetNone(result);
  switch (method) {
    case 0: {
      AXO_Tuple_CheckArgs(args, "s|s", "compile");
      AXO_Dictionary kw;
      if (!keywords.getObject().isEmpty()) {
        AXO_Object copy;
        // The classpath entry is added to a copy, so the caller's keywords do not gain it.
        AXO_Object_Copy(keywords.getObject(), copy);
        kw = AXO_Dictionary(copy);
      }
      if (AXO_List(classpath).size() > 0) kw.set("classpath", classpath);
      // The previous session goes first: a replaced handle would stay alive on the Java side.
      dispose();
      AXO_Object handle;
      // m_handle is empty after the dispose above, so this request carries only the caller's
      // arguments.
      send(handle, "compile", args, 0, kw);
      // Must be set before "exec", which runs in the new session and gets the handle as its first
      // item. If "exec" raises, the handle stays, and the next compile, a dispose or the
      // destructor ends that session.
      m_handle = handle;
      AXO_Object ignored;
      send(ignored, "exec", args, 0, kw);
      return;
    }
    case 1:
      AXO_Tuple_CheckArgs(args, "s|", "call");
      send(result, "call", args, 0, keywords.getObject().isEmpty() ? AXO_Dictionary() : keywords);
      return;
    case 2:
      dispose();
      return;
    default:
      AXO_RaiseNotSupported("AXO_Java_Rhino method");
  }
}

void AXO_Java_Rhino_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|o", "create");
  auto* self = new AXO_Java_Rhino;
  // Takes hold of the new object at once, so a bad argument below does not leak it; self is used
  // only while o is alive.
  AXO_Object o(self);
  o.initialize();
  if (args.size() > 0) {
    AXO_List given(args.get(0));  // a non-list raises TypeError
    AXO_List mine(self->classpath);
    // Items are copied one by one into the object's own list, so adding to or removing from the
    // caller's list later has no effect on it.
    for (int32_t i = 0; i < given.size(); ++i) mine.append(given.get(i));
  }
  result = o;
}

// ---- Lifecycle -----------------------------------------------------------------------------

namespace {
void AXO_JavaVM_Register(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) {
    AXO_OfferScriptFunction("axo.javavm", "create", AXO_JavaVM_Create);
    return;
  }
  if (g_javaVm != nullptr) {
    JavaVM* vm = g_javaVm;
    // Cleared before the VM is destroyed, so a dispatch that starts from now on raises, and Rhino
    // objects destroyed later skip their dispose request.
    g_javaVm = nullptr;
    // g_dispatchMethod may keep its old value, since it is read only after a class has been stored
    // together with a fresh method.
    g_dispatcherClass = nullptr;  // the VM's end takes its references along
    vm->DestroyJavaVM();
  }
}
void AXO_Java_Rhino_Register(bool start, const char*, EPA_LifeCycleFunction) {
  // Nothing to do at stop: sessions are ended by their own objects, and the VM by
  // AXO_JavaVM_Register.
  if (start) AXO_OfferScriptFunction("axo.rhino", "create", AXO_Java_Rhino_Create);
}
}  // namespace

void AXO_JavaVM_RegisterLifecycle() { EPA_LifeCycle_Register(AXO_JavaVM_Register, nullptr, nullptr); }
void AXO_Java_Rhino_RegisterLifecycle() { EPA_LifeCycle_Register(AXO_Java_Rhino_Register, nullptr, nullptr); }
