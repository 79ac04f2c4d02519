// src/axo_java/axo_javavm.h — the Java VM bridge ("axo.javavm") and the JavaScript bridge
// ("axo.rhino").
//
//   import axo.javavm                               import axo.rhino
//   vm = axo.javavm.create(paths, ["-Djava.class.path=qvaxo.jar:rhino.jar"])
//   vm.service_dispatch("pkg.Cls", "m", [1, "a"], {})   js = axo.rhino.create()
//                                                   js.compile("function f(a,b){return a+b}")
//                                                   js.call("f", 2, 3)  -> 5
//
// One VM per process, created on the main thread by the first create and destroyed at stop;
// libjvm.so is loaded then (EPA_ResolveFailedLoad: the given paths, then the known runtimes),
// never linked. Values cross as their script text form (the '~' form is read too); the Java end
// is qv.axo.jni.ServiceDispatcher (java/). A thread is attached only when it is not attached yet
// and detached only by the call that attached it, so a dispatch nested in a callback, or made on
// a Java thread, leaves the live Java frames attached.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kAxoJavaVMType[] = "AXO_JavaVM";
inline constexpr char kAxoJavaRhinoType[] = "AXO_Java_Rhino";
//! The dotted name of the JavaScript engine's Java class.
inline constexpr char kAxoRhinoClass[] = "qv.axo.jni.RhinoExtension";
//! The slot number of a Java thread's temporary passport: past every thread table, so it never
//! collides with a managed thread's slot.
inline constexpr int kAxoJavaThreadSlot = 666;
//! Options beyond this raise AssertionError (the option table holds one more, "exit").
inline constexpr int32_t kAxoJavaMaxOptions = 62;

class AXO_JavaVM final : public AXO_ModuleType {
 public:
  AXO_JavaVM();
  //! 0 service_dispatch.
  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
};

class AXO_Java_Rhino final : public AXO_ModuleType {
 public:
  AXO_Java_Rhino();
  //! Disposes the Java-side session it still holds (failures are dropped: nothing may throw here).
  ~AXO_Java_Rhino() override;
  //! 0 compile, 1 call, 2 dispose.
  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  AXO_Object classpath;  //!< list of jar paths sent with "compile"

 private:
  void send(AXO_Object& result, const char* op, const AXO_Tuple& args, int32_t from, const AXO_Dictionary& keywords);
  void dispose();
  AXO_Object m_handle;  //!< the last "compile" answer; empty when none
};

//! Sends one request to the Java side: dispatch(className, methodName, text of args, text of
//! keywords) and reads the answer back. Errors as the module's messages say.
void AXO_JavaVM_ServiceDispatch(AXO_Object& result, const std::string& className, const std::string& methodName,
                                const AXO_Object& args, const AXO_Object& keywords);
//! Module function create(search paths, options) of "axo.javavm".
void AXO_JavaVM_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! Module function create(|classpath list) of "axo.rhino".
void AXO_Java_Rhino_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! True once a VM runs in this process.
bool AXO_JavaVM_Exists();

//! Text to Java's UTF-16 and back, replacing `out`. NUL and lone surrogates cross unchanged (a
//! lone surrogate is the three-byte form of the dirty text, U+DC80..U+DCFF); a byte that is no
//! UTF-8 becomes U+DC00 + byte. Both directions size `out` from the input's length (at most one
//! unit per byte, three bytes per unit).
void AXO_Java_Utf8ToUtf16(std::string_view in, std::u16string& out);
void AXO_Java_Utf16ToUtf8(const char16_t* in, size_t count, std::string& out);

// ---- Only for tests ----
//! Called when a native is entered, after a Java thread got its temporary record: the thread's
//! name, its passport's slot (-1 without one) and whether its "tls" is empty. Null: not called.
using AXO_JavaVM_NativeObserver = void (*)(const char* threadName, int slot, bool tlsEmpty);
void AXO_JavaVM_Testing_SetNativeObserver(AXO_JavaVM_NativeObserver observer);

//! Lifecycle functions (ORDER SERVER-MODULES rows "axo.javavm" and "axo.rhino").
void AXO_JavaVM_RegisterLifecycle();
void AXO_Java_Rhino_RegisterLifecycle();
