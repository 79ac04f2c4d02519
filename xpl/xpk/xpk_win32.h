// xpl/xpk/xpk_win32.h — faults and failed system calls as exceptions, and showing an exception.
//
// Faults: a SIGSEGV/SIGBUS/SIGFPE/SIGILL on a thread with a record becomes the exception named by
// the Windows code it stands for ("ACCESS_VIOLATION", "INT_DIVIDE_BY_ZERO", ...) on that thread,
// after the server has written a crash dump. Failed calls: the Windows code of the errno
// (xpl/platform/plat_error.h) and the C library's text.
#pragma once
#include <cstdint>
#include <string>

#include "xpl/xpk/xpk_crashdump.h"

class XPK_Exception;

//! The type name for a Windows exception code ("UnknownSEH" for unlisted ones).
const char* XPK_SEHName(uint32_t code);

//! Writes the dump (server), traces "dmp_file" and raises the named exception. Never returns.
[[noreturn]] void XPK_TranslateSEH(uint32_t code, const XPK_ExceptionPointers* pointers);

//! How many real faults (signals) this process has translated into exceptions so far. A harness
//! that must treat every fault as a finding (fuzzing) compares it around each run.
uint64_t XPK_FaultsTranslated();

//! Installs the fault translation for the calling thread (the thread record does this).
void XPK_InstallTranslator();
//! Removes the calling thread's alternate signal stack.
void XPK_RemoveTranslator();

//! The system's message for a Windows code, "FormatMessage Failed" when it has none.
void XPK_FormatSystemMessage(std::string& out, uint32_t code);

//! Nothing for code 0; otherwise raises "RuntimeError" with errno, api and decode.
void XPK_ThrowWin32Error(uint32_t code, const char* api);
//! The same with what a program run for the call said about it (its error output) as the named
//! text "details" when there is any; the message stays the system's own.
void XPK_ThrowWin32Error(uint32_t code, const char* api, const std::string& details);
//! When `failed`, XPK_ThrowWin32Error with the calling thread's last error.
void XPK_ThrowLastErrorIf(bool failed, const char* api);

// Agent and remote scanner.
//! Records the call about to be made in the calling thread's record.
void XPK_SetApiCall(const char* file, int line, const char* api);
//! Sets the recorded call's result code.
void XPK_SetApiResult(int64_t result);
void XPK_ClearApiCall();
//! Raises "APIFailure" for the recorded call (after clearing the record).
[[noreturn]] void XPK_RaiseApiFailure();
//! When `failed`, raises "RuntimeError" naming `function` with the last error.
void EPA_CheckWin32Call(bool failed, const char* function);

// ---- Showing an exception -----------------------------------------------------------------------
//! Sets the agent's report-to-file flag.
void XPK_SetReportToFile(bool on);
bool XPK_ReportToFile();
//! The report file (default "error.log", in the working folder).
void XPK_SetReportFilePath(const std::string& path);
std::string XPK_ReportFilePath();
//! A message box shown by the program's user interface: (text, caption).
using XPK_MessageBoxHook = void (*)(const char* text, const char* caption);
void XPK_SetMessageBoxHook(XPK_MessageBoxHook hook);

//! The texts XPK_Exception::report shows: the message (and first backframe) and the caption.
void XPK_ReportTexts(const XPK_Exception& e, std::string& text, std::string& caption);
