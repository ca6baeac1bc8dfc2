/*
 * Sends state messages through sd_notify; UnderServiceManager checks only that NOTIFY_SOCKET is
 * set and non-empty.
 */
#include "platform/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace Platform {

bool ServiceNotifier::UnderServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

// The 0 leaves NOTIFY_SOCKET set, so later calls still reach the manager.
void ServiceNotifier::Ready() { sd_notify(0, "READY=1"); }

void ServiceNotifier::Stopping() { sd_notify(0, "STOPPING=1"); }

void ServiceNotifier::Status(const std::string& text) { sd_notifyf(0, "STATUS=%s", text.c_str()); }

}  // namespace Platform
