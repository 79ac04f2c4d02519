// src/qtui/qtui.h — message boxes, recorded answers and the GUI-thread hand-over.
//
// The answer provider stands in for the person in front of the screen: when it is on (from C++,
// or with the environment setting QV_UI_ANSWERS, a list of answers separated by "|"), every box
// and dialog is recorded and answered from the queue, or with its default when the queue is
// empty, and nothing is shown.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace qtui {

inline constexpr char kAnswersVariable[] = "QV_UI_ANSWERS";
//! Names a file that gets one JSON line per box ({"kind", "caption", "text", "answer"}), appended
//! as each box is answered; it switches the provider on as QV_UI_ANSWERS does.
inline constexpr char kRecordFileVariable[] = "QV_UI_RECORD_FILE";

struct BoxRecord {
  std::string kind;  // "messagebox", "report", "save", "folder", "favorites"
  std::string text;
  std::string caption;
  std::string answer;
};

//! Switches the provider on or off (off also forgets the queue and the records).
void setAnswerProvider(bool on);
bool answerProviderOn();
void pushAnswer(const std::string& answer);
//! The records so far, oldest first; the list is emptied.
std::vector<BoxRecord> takeRecords();
//! When the provider is on: records the box, sets `answer` (queued or `defaultAnswer`) and
//! answers true. Off: false, nothing recorded.
bool provideAnswer(const char* kind, const std::string& text, const std::string& caption,
                   const std::string& defaultAnswer, std::string& answer);

//! Installs the Qt presenters for XPK_Exception::report and the messagebox builtin.
void installPresenters();
//! True while a report box is open (timers skip their ticks meanwhile).
bool reportBoxOpen();

// ---- Hand-over to the GUI thread ---------------------------------------------------------------
enum class LoopState { before, running, after };
void setLoopState(LoopState state);
LoopState loopState();
//! Runs `call` on the GUI thread: inline before the loop or on that thread; from another thread
//! while the loop runs, queued and waited for (its exception is rethrown here); after the loop,
//! not at all (answers false at once).
bool callOnGuiThread(const std::function<void()>& call);

}  // namespace qtui
