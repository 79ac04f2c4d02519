// bench/axo_java/axo_java_bench.cpp — service_dispatch echoing a 10-item list, beside a bare JNI
// call of the same Java method (ServiceDispatcher.dispatch) with the same strings, in the same
// process and VM. The bare call makes its four Java strings from ready texts (NewStringUTF, the
// cheapest way in) and reads the answer's characters; ours also writes the arguments' text form,
// converts both ways itself (NUL and dirty text kept) and reads the answer back into a value.
// Prints microseconds per call (best of five rounds, alternating) and the ratio; fails when the
// answers differ. With the strings made once outside the loop the bare call is about 1.4 us and
// the ratio about 3.2: the four strings' allocation in the VM is most of the difference.
//
//   axo_java_bench [calls per round]      (default 20000)
#include <jni.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "src/axo_java/axo_javavm.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_type.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_resources.h"
#include "xpl/platform/plat_dl.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr char kBenchProbe[] = "qv.axo.jnitest.Probe";

double javaBenchSeconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

jstring javaBenchString(JNIEnv* env, const std::string& ascii) { return env->NewStringUTF(ascii.c_str()); }
}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  XPK_SetEdition(XPK_EditionKind::server);
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  XPK_InitGlobals();
  XPK_InitProcess();
  try {
    AXO_Globals::lifecycle(true, nullptr, nullptr);
    AXO_Module_Start();
    AXO_List options;
    options.append(AXO_String_New(std::string("-Djava.class.path=") + QV_AXO_JAR + ":" + QV_AXO_TEST_JAR));
    AXO_List paths;
    AXO_Tuple createArgs;
    createArgs.append(paths.getObject());
    createArgs.append(options.getObject());
    AXO_Object vm;
    AXO_JavaVM_Create(vm, createArgs, AXO_Dictionary());

    // Ten items of the usual kinds.
    AXO_Object items;
    AXO_Object_FromText("[1, 'two', 3.5, None, True, [6, 7], {'k': 'v'}, 'caf\xc3\xa9', -9, 'ten']", items, false, false);
    AXO_Dictionary keywords;
    std::string argsText, keywordText, expected;
    AXO_Object_ToString(items, argsText, false, false);
    AXO_Object_ToString(keywords.getObject(), keywordText, false, false);
    AXO_Object_ToString(items, expected, false, false);

    // The bare side: the same VM (libjvm is loaded once) and the same strings.
    void* library = EPA_ResolveFailedLoad("libjvm.so");
    using GetVms = jint(JNICALL*)(JavaVM**, jsize, jsize*);
    auto getVms = reinterpret_cast<GetVms>(plat::findSymbol(library, "JNI_GetCreatedJavaVMs", nullptr));
    JavaVM* jvm = nullptr;
    jsize count = 0;
    if (getVms == nullptr || getVms(&jvm, 1, &count) != JNI_OK || count != 1) {
      std::fprintf(stderr, "no VM\n");
      return 1;
    }
    JNIEnv* env = nullptr;
    jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2);
    jclass cls = env->FindClass("qv/axo/jni/ServiceDispatcher");
    jmethodID dispatch = env->GetStaticMethodID(
        cls, "dispatch", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
    // argsText holds one non-ASCII character: NewStringUTF takes it as it is (valid UTF-8).

    double bestOurs = 1e30, bestBare = 1e30;
    for (int round = 0; round < 5; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < calls; ++i) {
        AXO_Object result;
        AXO_JavaVM_ServiceDispatch(result, kBenchProbe, "echo", items, keywords.getObject());
        if (i == 0) {
          std::string got;
          AXO_Object_ToString(result, got, false, false);
          if (got != expected) {
            std::fprintf(stderr, "ours answered %s\n", got.c_str());
            return 1;
          }
        }
      }
      bestOurs = std::min(bestOurs, javaBenchSeconds(t0));
      t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < calls; ++i) {
        jstring jClass = javaBenchString(env, kBenchProbe), jMethod = javaBenchString(env, "echo");
        jstring jArgs = javaBenchString(env, argsText), jKeywords = javaBenchString(env, keywordText);
        auto answer = static_cast<jstring>(env->CallStaticObjectMethod(cls, dispatch, jClass, jMethod, jArgs, jKeywords));
        if (answer == nullptr || env->ExceptionCheck()) {
          std::fprintf(stderr, "bare call failed\n");
          return 1;
        }
        const jsize n = env->GetStringLength(answer);
        const jchar* chars = env->GetStringChars(answer, nullptr);
        volatile jchar sink = n > 0 ? chars[n - 1] : 0;
        (void)sink;
        env->ReleaseStringChars(answer, chars);
        env->DeleteLocalRef(answer);
        env->DeleteLocalRef(jClass);
        env->DeleteLocalRef(jMethod);
        env->DeleteLocalRef(jArgs);
        env->DeleteLocalRef(jKeywords);
      }
      bestBare = std::min(bestBare, javaBenchSeconds(t0));
    }
    const double ours = bestOurs / calls * 1e6, bare = bestBare / calls * 1e6;
    std::printf("service_dispatch echo of 10 items: %.2f us/call\n", ours);
    std::printf("bare JNI dispatch call:            %.2f us/call\n", bare);
    std::printf("ratio: %.2f (bound 3)\n", ours / bare);
    return 0;
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.getType(), e.describe().c_str());
    return 1;
  }
}
