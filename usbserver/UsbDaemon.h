#pragma once
// The USB server as a system daemon: systemd hands over the listening socket; each connection
// is checked (who the caller is by its kernel credentials, then the executable it runs; a caller
// who may not ask gets one refusal) and then sends request
// frames of platform/ipc, a "serve" carrying the bridge socket as SCM_RIGHTS on its frame.
//
// Threads: one poll loop handles the listening socket, every connection and the termination
// signals (signalfd), one request at a time; capture sessions run on the serve host's threads.
// The loop never waits on one caller: replies go out without blocking, and what a caller has not
// read yet waits in its own bounded outbox (UsbdOutbox).

#include "platform/ipc/PeerCredentials.h"
#include "usbserver/UsbdCallers.h"
#include "usbserver/UsbdOutbox.h"
#include "usbserver/UsbdRefusalMemory.h"
#include "usbserver/UsbdServeHost.h"

#include <nlohmann/json.hpp>

namespace Quorvane::Usb {

inline constexpr const char* kDaemonVersion = "2026.10.15";

struct DaemonOptions {
  UsbdCallerRules callers;              // who may ask at all
  Platform::Ipc::ExecutablePolicy apps; // and admitted callers must run one of these
  // Reply bytes one caller may leave unread before it is dropped.
  size_t outboxLimit = kUsbdOutboxLimit;
  // How long an account refused by the seat rule is refused again without asking logind.
  std::chrono::milliseconds refusalMemory = kUsbdRefusalMemory;
};

// Runs until SIGTERM or SIGINT arrives on signalFd; then stops every session and returns 0.
int RunUsbDaemonLoop(int listenFd, int signalFd, Usbd::Core& core, const DaemonOptions& options);

// The JSON forms of a request and a reply on the daemon's socket.
Usbd::Request RequestFromJson(const nlohmann::json& object);
nlohmann::json ReplyToJson(const Usbd::Reply& reply);

} // namespace Quorvane::Usb
