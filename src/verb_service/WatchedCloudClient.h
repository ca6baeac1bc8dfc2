#pragma once

#include <memory>

class AuthThreadEvent;

namespace CloudClientLib {
class CloudAPI;
}

namespace ServerLib {

// A dataset that the connectivity watcher looks after: its cloud facade (used for the probe) and
// its gate (tested, and re-opened when the service can be reached again). Implementations keep
// both alive for as long as the entry is registered; the watcher calls them on its own thread.
class WatchedCloudClient {
 public:
  virtual ~WatchedCloudClient() = default;
  virtual std::shared_ptr<CloudClientLib::CloudAPI> GetCloudApi() = 0;
  virtual AuthThreadEvent& GetAuthThreadEvent() = 0;
  // True while the dataset's sign-in is held back after a failure that may pass. Never waits.
  virtual bool SignInHeldBack() { return false; }
  // Signs the dataset in again when its sign-in is held back after a failure that may pass (the
  // identity service unreachable or not answering): false while that sign-in still fails so, true
  // when it got an answer or nothing was held back. May take a sign-in's whole time-out.
  virtual bool RetryHeldBackSignIn() { return true; }
};

}  // namespace ServerLib
