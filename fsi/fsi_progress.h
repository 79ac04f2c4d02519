// fsi/fsi_progress.h — FSI_Progress: the progress a report or an index builder publishes.
//
// The entry lives in the global "progress" dictionary under a channel ("msg_primitive" for
// reports, "msg_helper" for index builders): [token, percentage] while the work runs and None
// after it ends, also when it ends by an exception (the destructor publishes None). The token is
// U+10FFFA, the message id, ",", the default text (with "${0}" where the percentage goes) and
// "]". With a lock name the named lock's record mirrors the same list as {"message": list}, so
// a thread waiting for that lock can show it.
//
// The store is the calling thread's own (its passport's shared storage) when it has one, else
// the process store.
#pragma once
#include <cstdint>
#include <string>

#include "xpl/axo/object/axo_type.h"

class AXO_GlobalsImpl;

inline constexpr char kFsiChannelPrimitive[] = "msg_primitive";
inline constexpr char kFsiChannelHelper[] = "msg_helper";
inline constexpr int64_t kFsiProgressInterval = 1000;

//! The store the calling thread publishes its progress in (see above).
AXO_GlobalsImpl& FSI_CallerStore();

class FSI_Progress {
 public:
  //! Totals 0, interval 1000, arguments ["", 0], no lock name.
  explicit FSI_Progress(const char* channel);
  //! Publishes None under the channel; never raises.
  ~FSI_Progress();
  FSI_Progress(const FSI_Progress&) = delete;
  FSI_Progress& operator=(const FSI_Progress&) = delete;

  //! Item 0 becomes the token of `id` and `text`.
  void setMessage(const char* id, const char* text);
  //! The named lock whose record mirrors the progress ("" none).
  void setLockName(const std::string& name) { m_lockName = name; }
  //! Percentage ("%0.0f" of current / total x 100; 0 when either is 0) into item 1, then publishes.
  void report();
  //! One unit of work; publishes when current becomes a multiple of the interval.
  void step() {
    if (++current % interval == 0) report();
  }
  //! The arguments list (borrowed).
  const AXO_Object& arguments() const { return m_arguments; }

  int64_t total = 0;     //!< work to do, set by the owner
  int64_t current = 0;   //!< work done
  int64_t interval = kFsiProgressInterval;

 private:
  void publish(const AXO_Object& value);

  std::string m_channel;
  AXO_Object m_arguments;  //!< [token, percentage]
  std::string m_lockName;
};
