#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace TestSupport {

// One answer the fake cloud is told to give. The first scripted answer whose method and path
// pattern match a request is used (and counted down) before any route module is asked.
struct FakeResponse {
  std::string method;       // "" matches every method
  std::string pathPattern;  // Python regular expression, searched in the path (query included)
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent as is; add a "Content-Type" header for JSON
  int delayMs = 0;   // wait before answering (or before dropping)
  enum class Drop { None, Close, Reset } drop = Drop::None;  // end the connection, no answer
  bool gzip = false;          // compress the body and send "Content-Encoding: gzip"
  bool deflate = false;       // the same with zlib's deflate and "Content-Encoding: deflate"
  std::string raw;            // when not empty: these bytes are written instead of an answer
  int count = 1;              // how many requests it answers; -1 forever
  int repeat = 1;             // send `body` this many times over (streamed; see StreamedBytes)
  bool chunked = false;       // send the body with "Transfer-Encoding: chunked", a chunk a repeat
  bool passthrough = false;   // only delay (delayMs): the routes then answer as if unscripted
  bool oneChunk = false;      // with `chunked`: all repeats in one chunk
  long long headerBytes = 0;  // about this many bytes of filler header lines (streamed)
  int intervalMs = 0;         // wait before each filler header line and each repeat (streamed)
};

// An answer to `method` requests whose path matches `pathPattern`, with `jsonBody` sent as
// "application/json" when it is not empty.
inline FakeResponse JsonAnswer(const std::string& method, const std::string& pathPattern,
                               int status, const std::string& jsonBody = "", int count = 1) {
  FakeResponse response;
  response.method = method;
  response.pathPattern = pathPattern;
  response.status = status;
  response.body = jsonBody;
  if (!jsonBody.empty()) response.headers.push_back({"Content-Type", "application/json"});
  response.count = count;
  return response;
}

// A request as the fake cloud received it.
struct FakeRequest {
  std::string method;
  std::string path;                                          // with the query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  // The value of the first header of that name (any case); "" when absent.
  std::string Header(const std::string& name) const;
  // How many headers of that name (any case) the request carried.
  int HeaderCount(const std::string& name) const;
};

// The local fake of the cloud data service: tests/fake_cloud/server.py run as a child process,
// HTTPS on 127.0.0.1 (certificate made at start, valid for 127.0.0.1 and localhost) plus a
// plain-HTTP control port. Construction starts it and sets SSL_CERT_FILE to its certificate so
// that the HTTP client trusts it (verification stays on); destruction stops it and gives
// SSL_CERT_FILE back its earlier value. Throws
// std::runtime_error when the server cannot start. Control calls are thread-safe.
//
// The service reads its server configuration once per process, so tests that go through
// ServiceClient should use Shared(), which also writes the configuration file and exports
// OX70SVC_SYSTEM_DIR, and call Reset() between tests.
class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // One server for the whole test process, started on first use (sets SSL_CERT_FILE and
  // OX70SVC_SYSTEM_DIR, writes the service configuration); lives until the process exits.
  static FakeCloud& Shared();

  int Port() const { return port_; }
  std::string BaseUrl() const;        // "https://127.0.0.1:<port>"
  std::string ManagementUrl() const;  // BaseUrl() + "/ahapi"
  std::string LocalhostUrl() const;   // "https://localhost:<port>"
  const std::string& CertificateFile() const { return certFile_; }
  const std::string& Dir() const { return dir_.path(); }

  void Script(const FakeResponse& response);
  std::vector<FakeRequest> Requests() const;
  // Forgets scripted answers, received requests and state.
  void Reset();
  // Merges the top-level members of a JSON object into the state the route modules keep.
  void SetState(const std::string& jsonObject);
  // The whole state as JSON text.
  std::string GetState() const;
  // After an answer with `repeat` or `chunked`: waits (up to `timeoutMs`) until the fake has
  // ended it and returns how many body bytes it wrote, -1 when it has not ended; `complete` tells
  // whether the whole body went out.
  long long StreamedBytes(bool* complete = nullptr, int timeoutMs = 10000) const;

  // Writes "Oxlo.Kumulo.Service.config" into `dir`, choosing this server (mode "fake"); returns
  // the file path.
  std::string WriteServiceConfig(const std::string& dir) const;

 private:
  std::string Control(const std::string& method, const std::string& path,
                      const std::string& body) const;
  void Stop();

  TempDir dir_;
  std::string certFile_;
  int pid_ = -1;
  int stdinFd_ = -1;
  bool hadCertFile_ = false;
  std::string previousCertFile_;
  int port_ = 0;
  int controlPort_ = 0;
};

}  // namespace TestSupport
