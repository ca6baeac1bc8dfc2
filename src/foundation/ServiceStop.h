#pragma once

namespace UtilsLib {

// The process-wide mark that a stop of the service has been asked for. The verb server sets it
// when it is stopped; from then on the cloud client starts no new request attempt and no retry
// wait (a request already on the wire ends by its own time-out), except one short attempt each
// for the requests that give back what the service holds on the server (a payload's processed
// report, a lock's release); the download asks for no further page, the worker's cycle begins no
// dataset it has not started and the connectivity watcher makes no pass, so that a stop during a
// cloud outage ends within one request time-out and the short attempts. The store waits for no
// other program's lock (a write met with a held lock fails at once, as after its busy retries), so
// a stop is never held up by the store either. Nothing stored is given up: data already
// downloaded stays in the store for the next run. The mark is never cleared by the service.
//
// Thread safety: every member may be called from any thread.
class ServiceStop {
 public:
  static void Request();
  static bool IsRequested();
  // Clears the mark: a test aid, for tests that stop a server and go on using the cloud client in
  // the same process. The service never calls it.
  static void ClearForTests();
};

}  // namespace UtilsLib
