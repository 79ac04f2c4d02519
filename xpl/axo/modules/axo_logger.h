// xpl/axo/modules/axo_logger.h — the process's logger: records from native code and scripts, handed on
// in batches once a second to the script thread queue "logger".
//
// Native callers log in three steps on one thread:
//   if (AXO_Logger::beginRecord("net", 40, __FILE__, __LINE__)) {
//     AXO_Tuple args = AXO_Logger::openMessage("cannot bind %s");
//     args.appendString(address);
//     AXO_Logger::emit(args);
//   }
// The pending call lives in the calling thread, so threads never mix their steps.
//
// Delivery goes through a seam the thread-queue module sets (AXO_Logger_SetQueuePost). When no
// queue "logger" exists the batch is written to stderr and the system log, one line per record,
// and counted as dropped: a batch is never lost without a trace.
#pragma once
#include <cstdint>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_lock.h"

inline constexpr char kAxoLoggerType[] = "AXO_Logger";

//! Posts `job` to the thread queue `queue`; answers false when no such queue exists.
using AXO_LoggerQueuePost = bool (*)(const char* queue, const AXO_Object& job);
//! Installs the queue poster (null: none, every batch takes the fallback).
void AXO_Logger_SetQueuePost(AXO_LoggerQueuePost post);

class AXO_Logger final : public AXO_ModuleType {
 public:
  AXO_Logger();

  //! Stores the call's first four values in the calling thread; always true.
  static bool beginRecord(const char* loggerName, int32_t level, const char* sourceFile, int32_t line);
  static void beginMessage(const char* format);
  //! beginMessage and a new empty argument tuple for the caller to fill.
  static AXO_Tuple openMessage(const char* format);
  //! Builds the record of the pending call and appends it; nothing without a logger.
  static void emit(const AXO_Tuple& args);
  //! Appends a record to the process logger (nothing without one).
  static void log(const AXO_Object& record);

  //! One batch: detaches the pending list and posts {"logevents": list} to "logger".
  static void pulse();
  //! Start: creates the logger (replacing an earlier one), adds pulse to the 1-second list when
  //! the pulse runs, offers "get" under "axo.logger". Stop: releases the logger.
  //! Posts the logger's pending records as one batch (the fallback when no queue takes it).
  static void deliver(const AXO_Object& logger);
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  //! Registers lifecycle without name or dependencies: it starts after the named modules (so
  //! after "EPA_Pulse"), and its batches find the queue "logger" through the thread-queue seam.
  static void registerLifecycle();
  //! The logger, empty before start and after stop.
  static AXO_Object instance();

  //! Batches and records that found no queue "logger".
  static uint64_t droppedBatches();
  static uint64_t droppedRecords();

  void append(const AXO_Object& record);
  //! The pending list (empty when none); for inspection.
  AXO_Object takePending();

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;

 private:
  XPK_Lock m_lock;
  AXO_Object m_pending;
};

//! Module function get() of "axo.logger": the logger object (None without one).
void AXO_Logger_Get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
