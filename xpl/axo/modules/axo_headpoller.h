// xpl/axo/modules/axo_headpoller.h — accepted connections kept, without a thread of their own,
// until their request head has come: the waiting behind ServerSocket.accept_ready and the agent's
// web server.
//
// A connection is handed on when its head has come (the request line and header lines up to the
// empty line, LF or CR LF), when its head has reached `headBytes` without its end, when its peer
// ended or failed, or when its deadline (from the accept) has passed; reads and writes of the last
// raise WSAETIMEDOUT at once. A head that came in time gets the deadline once more from then. With
// `bodyBytes` above 0 a head that declares a Content-Length of 1 to `bodyBytes` bytes waits for its
// body as well (the same deadline). The bytes are only looked at, never taken: the reader reads
// them as if from a new connection. At most `waiting` connections wait (bodies being received
// count too); more stay in the listen queue. One thread waits at a time.
//
// Readers may hand a connection back (ServerSocket.accept_ready's receive_body): its body is then
// read here, without a thread, into a file or into nothing, at a least rate over every window.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "xpl/epa/epa_socket.h"
#include "xpl/platform/plat_socket.h"
#include "xpl/xpk/xpk_exception.h"

inline constexpr size_t kAxoHeadPollerHeadBytes = 64 * 1024;
inline constexpr size_t kAxoHeadPollerWaiting = 1024;

struct AXO_BodyIntake;

class AXO_HeadPoller {
 public:
  struct Settings {
    EPA_AcceptOptions accept;
    int64_t waitMs = -1;  //!< -1: until a connection is ready
    int64_t deadlineMs = 0;
    size_t headBytes = kAxoHeadPollerHeadBytes;
    size_t bodyBytes = 0;  //!< the largest declared body waited for; 0 heads only
    size_t waiting = kAxoHeadPollerWaiting;
  };
  //! One connection handed on.
  struct Ready {
    EPA_Socket socket;
    int64_t acceptedMs = 0;  //!< monotonic
    bool complete = false;   //!< its head (and the body waited for) came in time
  };

  AXO_HeadPoller();
  AXO_HeadPoller(const AXO_HeadPoller&) = delete;
  AXO_HeadPoller& operator=(const AXO_HeadPoller&) = delete;
  //! The waiting connections close with their last reference.
  ~AXO_HeadPoller();

  //! Fills `ready`: waits up to `settings.waitMs` for at least one; false when the process stopped.
  //! `accepted` counts the connections taken during the call.
  bool collect(EPA_ServerSocket& server, const Settings& settings, std::vector<Ready>& ready, int64_t* accepted);
  //! Where readers hand bodies back (made by the first collect).
  const std::shared_ptr<AXO_BodyIntake>& intake() const { return m_intake; }
  //! Connections waiting now.
  size_t waitingCount() const { return m_waiting; }

 private:
  struct Slot {
    EPA_Socket socket;
    int64_t accepted = 0;  //!< monotonic ms
    int64_t deadline = 0;  //!< monotonic ms; 0 none
    size_t scanned = 0;    //!< bytes of the head looked at
    size_t end = 0;        //!< where the head (and its body) ends once the head came; 0 not yet
    uint32_t line = 0;     //!< lines ended so far
    uint32_t generation = 0;
    bool lineHasBytes = false;  //!< the current line holds more than CRs
    bool used = false;
  };
  struct Due {
    int64_t at;
    uint32_t slot;
    uint32_t generation;
    bool operator>(const Due& other) const { return at > other.at; }
  };
  enum class Look { kWaiting, kHeadCame, kHandOn };
  struct Receiving;  //!< a body being received
  static constexpr uint32_t kBodyBit = 0x80000000u;
  static constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;
  static constexpr size_t kBodyPieceBytes = 128 * 1024;
  static constexpr int kBodyPiecesPerEvent = 8;

  static uint64_t tagOf(uint32_t index, uint32_t generation) { return (uint64_t{generation} << 32) | index; }
  void open(EPA_ServerSocket& server);
  void listenFor(bool accepting);
  Look look(Slot& slot, const Settings& settings, bool ended);
  void take(EPA_ServerSocket& server, const Settings& settings, std::vector<Ready>& ready, int64_t* accepted);
  void handOn(uint32_t index, Look why, const Settings& settings, std::vector<Ready>& ready);
  void expire(int64_t now, const Settings& settings, std::vector<Ready>& ready);
  void startBodies(int64_t now);
  void store(Receiving& r, const char* bytes, size_t count, int64_t now);
  void readBody(uint32_t index, int64_t now);
  void finishBody(uint32_t index, const char* why);
  void expireBodies(int64_t now);

  int m_poller = plat::kNoSocket;
  int m_listener = plat::kNoSocket;  //!< the descriptor watched as the listener
  bool m_accepting = false;
  std::vector<Slot> m_slots;
  std::vector<uint32_t> m_free;
  size_t m_waiting = 0;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> m_due;
  std::unique_ptr<char[]> m_scratch;
  size_t m_scratchBytes = 0;
  std::optional<XPK_Exception> m_held;  //!< an accept failure for the next call
  std::shared_ptr<AXO_BodyIntake> m_intake;
  std::vector<Receiving> m_bodies;
  std::vector<uint32_t> m_freeBodies;
  size_t m_receiving = 0;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> m_bodyDue;
  std::unique_ptr<char[]> m_bodyScratch;
  std::atomic<bool> m_busy{false};
};
