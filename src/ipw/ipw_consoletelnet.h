// src/ipw/ipw_consoletelnet.h — "ipw.consoletelnet": a character console over telnet.
//
// A console listens through the daemon component. Each connection gets the telnet offers WILL
// ECHO and WILL SUPPRESS-GO-AHEAD; its keystrokes are decoded into key names with the "escapes"
// table of the terminal type "ansi" and posted, like connections and disconnections, as jobs to
// the script thread queue "console". Scripts answer with write/writeln, whose control tokens
// (U+10FFF9, name, optional ":argument", "}") expand through the "controls" table.
//
// Input: telnet command sequences (IAC ...) are skipped whole, including the terminal's answers
// to our offers; any other byte of 128 or more is dropped alone, so keys after it still arrive.
// A piece of input is the bytes the event's length gives, up to a zero byte among them. A
// connection's undecoded input is bounded (64 KiB); data beyond that is dropped.
// Control formats: the first "%s" of the control text is replaced by the argument; nothing else
// of the text is interpreted, and the result is cut to 127 bytes.
// Terminal tables are shared by the event thread and the queue workers under the console's lock.
#pragma once
#include <mutex>
#include <string>

#include "src/ipw/ipw_components.h"
#include "xpl/axo/lang/axo_moduletype.h"

inline constexpr char kIpwConsoleTelnetType[] = "IPW_ConsoleTelnet";

class IPW_ConsoleTelnet final : public AXO_ModuleType, public IPDaemon {
 public:
  static constexpr size_t kMaxPending = 64 * 1024;

  explicit IPW_ConsoleTelnet(const netkit::Library& library = kIPDaemonLibrary);
  ~IPW_ConsoleTelnet() override;

  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<IPW_ConsoleTelnet>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }

  int FireConnected(IPDaemonConnectedEvent& e) override;
  int FireConnectionRequest(IPDaemonConnectionRequestEvent& e) override;
  int FireDataIn(IPDaemonDataInEvent& e) override;
  int FireDisconnected(IPDaemonDisconnectedEvent& e) override;

  //! The table set of a terminal type, made with three empty tables when missing.
  AXO_Dictionary terminalTables(const AXO_Object& type);
  //! Decodes `buffer` for connection `id` and posts the key jobs; answers what stays pending.
  std::string decode(int id, const std::string& buffer);
  //! write's expansion of one text: the pieces sent, in order (sending is the caller's).
  void expand(const std::string& text, std::vector<std::string>& pieces);

  static void postKey(int id, const std::string& key);
  //! Where jobs go (default: the thread queue "console"); null restores the default. Test seam.
  using JobPoster = void (*)(const AXO_Object& job);
  static void setJobPoster(JobPoster poster);
  static void shutdownAll(void* argument);

  //! The module function get(name).
  static void get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  //! Registrar: depends on "EPA_Pulse".
  static void registerLifecycle();
  //! The registry of consoles (empty before start).
  static AXO_Object registry();

 private:
  void write(const AXO_Tuple& args, bool line);
  [[noreturn]] void raiseLibraryError(const char* api, int code);

  std::mutex m_tablesLock;
  AXO_Dictionary m_pending;
  AXO_Dictionary m_terminals;
};
