// src/qtui/qtui.cpp — message boxes, recorded answers and the GUI-thread hand-over.
#include "src/qtui/qtui.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>

#include "xpl/axo/builtins/axo_builtin_time.h"
#include "xpl/platform/plat_env.h"
#include "xpl/xpk/xpk_win32.h"

namespace qtui {
namespace {
// Guards the answer switch, queue, records and record file name below. Functions ending in Locked
// expect the caller to hold it already; it is not recursive, so they must not take it again.
std::mutex g_answerLock;
bool g_answerOn = false;
bool g_answerEnvRead = false;
std::deque<std::string> g_answers;
std::vector<BoxRecord> g_records;
std::atomic<int> g_reportBoxes{0};
std::atomic<LoopState> g_loop{LoopState::before};

std::string g_recordFile;

// Reads the environment once, on first use. Either variable switches the provider on, even an
// answer list that is set but empty, which queues nothing.
void readAnswerEnvLocked() {
  if (g_answerEnvRead) return;
  g_answerEnvRead = true;
  g_recordFile = plat::getEnv(kRecordFileVariable).value_or("");
  if (!g_recordFile.empty()) g_answerOn = true;
  std::optional<std::string> list = plat::getEnv(kAnswersVariable);
  if (!list) return;
  g_answerOn = true;
  size_t at = 0;
  // The bound is <= so that a trailing bar yields a last empty answer: "a|" has size 2, gives "a",
  // moves to 2 and then pushes "". Likewise "a||b" gives "a", "" and "b".
  while (!list->empty() && at <= list->size()) {
    size_t bar = list->find('|', at);
    if (bar == std::string::npos) bar = list->size();
    g_answers.push_back(list->substr(at, bar - at));
    at = bar + 1;
  }
}

std::string jsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void appendRecordLocked(const BoxRecord& record) {
  if (g_recordFile.empty()) return;
  std::ofstream out(g_recordFile, std::ios::app | std::ios::binary);
  out << "{\"kind\": " << jsonString(record.kind) << ", \"caption\": " << jsonString(record.caption)
      << ", \"text\": " << jsonString(record.text) << ", \"answer\": " << jsonString(record.answer) << "}\n";
}

// With no application object every thread counts as the GUI thread, so callOnGuiThread then runs
// calls in place.
bool onGuiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app == nullptr || QThread::currentThread() == app->thread();
}

void showReport(const char* text, const char* caption) {
  std::string answer;
  if (provideAnswer("report", text, caption, "OK", answer)) return;
  callOnGuiThread([&] {
    if (QApplication::instance() == nullptr) return;
    // A count rather than a flag: exec() runs a nested event loop, so a second report can open
    // above the first, and reportBoxOpen must hold until both are closed.
    g_reportBoxes.fetch_add(1);
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(caption), QString::fromUtf8(text), QMessageBox::Ok);
    box.exec();
    g_reportBoxes.fetch_sub(1);
  });
}

int showScriptBox(const std::string& text, const std::string& title, bool isError) {
  std::string answer;
  if (provideAnswer("messagebox", text, title, "OK", answer)) return 1;
  callOnGuiThread([&] {
    if (QApplication::instance() == nullptr) return;
    QMessageBox box(isError ? QMessageBox::Critical : QMessageBox::Information, QString::fromStdString(title),
                    QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
  });
  return 1;  // IDOK
}

// One waiting caller's hand-over. The lock guards finished and error; finished means that the call
// has run or that the loop has ended and the wait is given up.
struct PendingCall {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::exception_ptr error;
};
std::mutex g_pendingLock;
// Weak, because the waiting caller owns its entry; the list only lets setLoopState find and wake
// the waiters.
std::vector<std::weak_ptr<PendingCall>> g_pending;
}  // namespace

void setAnswerProvider(bool on) {
  std::lock_guard<std::mutex> guard(g_answerLock);
  // Marks the environment as read, so a later first use can't override this explicit choice or add
  // answers to the cleared queue.
  g_answerEnvRead = true;
  g_answerOn = on;
  g_answers.clear();
  g_records.clear();
}

bool answerProviderOn() {
  std::lock_guard<std::mutex> guard(g_answerLock);
  readAnswerEnvLocked();
  return g_answerOn;
}

void pushAnswer(const std::string& answer) {
  std::lock_guard<std::mutex> guard(g_answerLock);
  // Reading the environment first keeps its answers ahead of the pushed one.
  readAnswerEnvLocked();
  g_answers.push_back(answer);
}

std::vector<BoxRecord> takeRecords() {
  std::lock_guard<std::mutex> guard(g_answerLock);
  std::vector<BoxRecord> out;
  out.swap(g_records);
  return out;
}

bool provideAnswer(const char* kind, const std::string& text, const std::string& caption,
                   const std::string& defaultAnswer, std::string& answer) {
  std::lock_guard<std::mutex> guard(g_answerLock);
  readAnswerEnvLocked();
  if (!g_answerOn) return false;
  if (!g_answers.empty()) {
    answer = g_answers.front();
    g_answers.pop_front();
  } else {
    answer = defaultAnswer;
  }
  // Bounded: an unattended run that never reads them keeps the latest few hundred.
  if (g_records.size() >= 512) g_records.erase(g_records.begin());
  g_records.push_back(BoxRecord{kind, text, caption, answer});
  // The file gets every record, including those later dropped from the bounded list.
  appendRecordLocked(g_records.back());
  return true;
}

void installPresenters() {
  XPK_SetMessageBoxHook(showReport);
  AXO_SetMessageBoxPresenter(showScriptBox);
}

bool reportBoxOpen() { return g_reportBoxes.load() > 0; }

void setLoopState(LoopState state) {
  // Stored before g_pendingLock is taken; callOnGuiThread's second check of the state relies on
  // this order.
  g_loop.store(state);
  if (state != LoopState::after) return;
  // Callers still waiting give up: their calls will never run.
  std::lock_guard<std::mutex> guard(g_pendingLock);
  for (auto& weak : g_pending) {
    if (std::shared_ptr<PendingCall> p = weak.lock()) {
      std::lock_guard<std::mutex> g(p->lock);
      p->finished = true;
      p->done.notify_all();
    }
  }
  g_pending.clear();
}

LoopState loopState() { return g_loop.load(); }

bool callOnGuiThread(const std::function<void()>& call) {
  const LoopState state = g_loop.load();
  if (state == LoopState::after && !onGuiThread()) return false;
  // On the GUI thread the call must run directly: queueing it and then waiting would block the
  // very loop that has to run it.
  if (state == LoopState::before || onGuiThread()) {
    call();
    return true;
  }
  auto pending = std::make_shared<PendingCall>();
  {
    std::lock_guard<std::mutex> guard(g_pendingLock);
    // Checked again under the lock: either this sees the ended loop, or the entry is listed before
    // setLoopState sweeps the list. Without it a caller could register after the sweep and wait
    // forever.
    if (g_loop.load() == LoopState::after) return false;
    // Drops entries whose callers have returned, so the list doesn't grow with each call.
    std::erase_if(g_pending, [](const std::weak_ptr<PendingCall>& w) { return w.expired(); });
    g_pending.push_back(pending);
  }
  std::weak_ptr<PendingCall> weak = pending;
  // The caller waits, so `call` outlives the queued run unless the loop ends first; then the
  // run is skipped (finished is set before the caller may leave).
  const std::function<void()>* callPtr = &call;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [weak, callPtr] {
        // A null result means the caller has left, and callPtr then points to a function object
        // that may no longer exist.
        std::shared_ptr<PendingCall> p = weak.lock();
        if (!p) return;
        {
          std::lock_guard<std::mutex> g(p->lock);
          if (p->finished) return;
        }
        std::exception_ptr error;
        // An exception is carried back and rethrown in the waiting caller, not let loose in Qt's
        // event loop.
        try {
          (*callPtr)();
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard<std::mutex> g(p->lock);
        p->error = error;
        p->finished = true;
        p->done.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(pending->lock);
  // The predicate covers spurious wake-ups and a call that finished before the wait began.
  pending->done.wait(lock, [&] { return pending->finished; });
  if (pending->error) std::rethrow_exception(pending->error);
  return true;
}

}  // namespace qtui
