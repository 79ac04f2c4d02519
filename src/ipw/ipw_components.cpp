// src/ipw/ipw_components.cpp — event records built from the library's values.
#include "src/ipw/ipw_components.h"

namespace {
// Unpacks the library's event arrays into records, calls the matching Fire method and returns its
// answer. The three helpers keep short or missing arrays from being read past their end. IPPortS
// handles two kinds of its own and leaves the rest to IPPort. Two events carry a decision, which
// is written back into the value array after the handler has run. The IPDaemon operations go the
// other way and pack their arguments into the same kind of arrays.
int intAt(void** values, int count, int k) { return k < count ? static_cast<int>(reinterpret_cast<intptr_t>(values[k])) : 0; }
// Never answers null, so handlers can read the text without a test.
const char* textAt(void** values, int count, int k) {
  return k < count && values[k] != nullptr ? static_cast<const char*>(values[k]) : "";
}
// The library may pass no length array at all; the length then counts as 0.
int lengthAt(int* lengths, int count, int k) { return lengths != nullptr && k < count ? lengths[k] : 0; }
}  // namespace

int IPPort::dispatchEvent(int kind, int count, void** values, int* lengths) {
  switch (kind) {
    case 1: {
      IPPortConnectedEvent e{intAt(values, count, 0), textAt(values, count, 1), 0};
      return FireConnected(e);
    }
    case 2: {
      IPPortConnectionStatusEvent e{textAt(values, count, 0), intAt(values, count, 1), textAt(values, count, 2), 0};
      return FireConnectionStatus(e);
    }
    case 3: {
      IPPortDataInEvent e{textAt(values, count, 0), intAt(values, count, 1), lengthAt(lengths, count, 0), 0};
      return FireDataIn(e);
    }
    case 4: {
      IPPortDisconnectedEvent e{intAt(values, count, 0), textAt(values, count, 1), 0};
      return FireDisconnected(e);
    }
    case 5: {
      IPPortErrorEvent e{intAt(values, count, 0), textAt(values, count, 1), 0};
      return FireError(e);
    }
    case 6: {
      // This event brings no values; only the reserved field is filled.
      IPPortReadyToSendEvent e{0};
      return FireReadyToSend(e);
    }
    default: return 0;
  }
}

int IPPortS::dispatchEvent(int kind, int count, void** values, int* lengths) {
  if (kind == 7) {
    // Accept starts with the library's own value, so a handler that doesn't touch it leaves the
    // decision as it was.
    IPPortSSLServerAuthenticationEvent e{textAt(values, count, 0), textAt(values, count, 1), textAt(values, count, 2),
                                         textAt(values, count, 3), intAt(values, count, 4), lengthAt(lengths, count, 0), 0};
    int answer = FireSSLServerAuthentication(e);
    // The library reads the decision from slot 4, so it must be stored after the handler and
    // before the return. Without that slot there is nowhere to put it.
    if (count > 4) values[4] = reinterpret_cast<void*>(static_cast<intptr_t>(e.Accept));
    return answer;
  }
  if (kind == 8) {
    IPPortSSLStatusEvent e{textAt(values, count, 0), 0};
    return FireSSLStatus(e);
  }
  // Kinds 1 to 6 have the same meaning as in the base class.
  return IPPort::dispatchEvent(kind, count, values, lengths);
}

int IPDaemon::dispatchEvent(int kind, int count, void** values, int* lengths) {
  switch (kind) {
    case 1: {
      IPDaemonConnectedEvent e{intAt(values, count, 0), intAt(values, count, 1), textAt(values, count, 2), 0};
      return FireConnected(e);
    }
    case 2: {
      IPDaemonConnectionRequestEvent e{textAt(values, count, 0), intAt(values, count, 1), intAt(values, count, 2), 0};
      int answer = FireConnectionRequest(e);
      // Same write-back as for the certificate decision, here in slot 2.
      if (count > 2) values[2] = reinterpret_cast<void*>(static_cast<intptr_t>(e.Accept));
      return answer;
    }
    case 3: {
      // The connection id takes slot 0, so the text and its length are both at index 1, not 0 as
      // in IPPort.
      IPDaemonDataInEvent e{intAt(values, count, 0), textAt(values, count, 1), intAt(values, count, 2), lengthAt(lengths, count, 1), 0};
      return FireDataIn(e);
    }
    case 4: {
      IPDaemonDisconnectedEvent e{intAt(values, count, 0), intAt(values, count, 1), textAt(values, count, 2), 0};
      return FireDisconnected(e);
    }
    case 5: {
      IPDaemonErrorEvent e{intAt(values, count, 0), textAt(values, count, 1), 0};
      return FireError(e);
    }
    case 6: {
      IPDaemonReadyToSendEvent e{intAt(values, count, 0), 0};
      return FireReadyToSend(e);
    }
    default: return 0;
  }
}

int IPDaemon::Disconnect(int connectionId) {
  // The id travels in the pointer's bits. The count passed below is 1, so the second slot is only
  // a null end.
  void* values[2] = {reinterpret_cast<void*>(static_cast<intptr_t>(connectionId)), nullptr};
  int lengths[2] = {0, 0};
  return library().doCall(handle(), IPDaemon_Ids::kDisconnect, 1, values, lengths);
}

int IPDaemon::Shutdown() {
  // The count is 0; the single null slot just gives the call a valid array.
  void* values[1] = {nullptr};
  int lengths[1] = {0};
  return library().doCall(handle(), IPDaemon_Ids::kShutdown, 0, values, lengths);
}

int IPDaemon::DoEvents() {
  void* values[1] = {nullptr};
  int lengths[1] = {0};
  return library().doCall(handle(), IPDaemon_Ids::kDoEvents, 0, values, lengths);
}

int IPDaemon::SetDataToSend(int connectionId, const char* data, int length) {
  // The connection id is passed as the property's index. The explicit length lets the data contain
  // zero bytes.
  return library().set(handle(), IPDaemon_Ids::kDataToSend, connectionId, reinterpret_cast<intptr_t>(data), length);
}
