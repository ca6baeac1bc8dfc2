#pragma once

#include <string>

namespace Platform {

// Reports the service's state to the service manager (systemd, through the socket named by
// NOTIFY_SOCKET). Outside a service manager every call does nothing.
// Thread safety: any thread; each call sends one datagram.
class ServiceNotifier {
 public:
  // True when the process was started by a service manager that listens for notifications.
  static bool UnderServiceManager();
  // "READY=1": the service is running and accepts stop.
  static void Ready();
  // "STOPPING=1": a stop was accepted and is in progress.
  static void Stopping();
  // "STATUS=<text>": free text shown by the service manager.
  static void Status(const std::string& text);
};

}  // namespace Platform
