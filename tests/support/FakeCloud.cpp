/*
 * Runs the Python fake cloud server as a child process and drives it from the tests. The
 * constructor spawns python3 with its stdin and stdout on pipes, reads one "READY <port> <control
 * port>" line, then points SSL_CERT_FILE at the certificate in the server's temporary folder; the
 * destructor stops the child and restores the variable. Every other call goes through Control, a
 * one-shot HTTP/1.0 exchange with the plain control port. Scripted answers travel there as JSON
 * with Base64 bodies, and recorded requests come back as line records. Shared keeps one instance
 * for the whole process and deletes it at exit.
 */
#include "support/FakeCloud.h"

#include "platform/HttpThreadPool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

extern char** environ;

// Every test that talks HTTPS uses the fake, also those whose HTTP client is not the cloud
// client's, so the fake carries the HTTP library's sanitizer hooks too (weak: one copy is kept).
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return Platform::kHttpLibraryLeakSuppressions;
}
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return Platform::kHttpLibraryRaceSuppressions;
}

namespace TestSupport {
namespace {

// Bounds each poll for the next byte of the startup line, so a hung start fails instead of
// blocking the test.
constexpr int kStartTimeoutMs = 30000;

std::string Base64Encode(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Takes three bytes at a time into 24 bits, which are split into four 6-bit indexes into the
  // table.
  while (i + 2 < in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += table[n & 63];
    i += 3;
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "=".
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64Decode(const std::string& in) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  // Characters outside the alphabet, padding '=' and line ends included, are skipped.
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;
    // Bits collect in buffer; once 8 or more are held, the top 8 come out as a byte, so stray
    // padding bits at the end are dropped.
    buffer = (buffer << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  // Header names are compared without regard to case, as HTTP treats them.
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string SourceDir() {
  const char* dir = std::getenv("OX70SVC_SOURCE_DIR");
  // The script is found through this variable; an unset or empty value throws.
  if (!dir || !*dir)
    throw std::runtime_error(
        "FakeCloud: OX70SVC_SOURCE_DIR is not set (run the test through ctest)");
  return dir;
}

}  // namespace

std::string FakeRequest::Header(const std::string& name) const {
  // Returns the first match, so the later values of a repeated header are reachable only through
  // `headers`.
  for (const auto& h : headers)
    if (EqualNoCase(h.first, name)) return h.second;
  return "";
}

int FakeRequest::HeaderCount(const std::string& name) const {
  int n = 0;
  for (const auto& h : headers)
    if (EqualNoCase(h.first, name)) ++n;
  return n;
}

FakeCloud::FakeCloud() {
  std::string script = SourceDir() + "/tests/fake_cloud/server.py";
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of other children; the dup2 actions give the server its own
  // copies as descriptors 0 and 1, which stay open across exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("FakeCloud: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string dirArg = dir_.path();
  const char* argv[] = {"python3", script.c_str(), "--dir", dirArg.c_str(), nullptr};
  pid_t pid = 0;
  int rc =
      posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here, so a read of out[0] sees end-of-file if the server exits,
  // and the server sees end-of-file when stdinFd_ closes.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("FakeCloud: cannot start python3: " + std::string(strerror(rc)));
  }
  pid_ = pid;
  // The server exits when this end closes, so it never outlives the test process.
  stdinFd_ = in[1];

  std::string line;
  char c;
  // Reads one byte at a time up to a newline, stopping on a poll timeout, an error or end-of-file;
  // whatever was read goes into the error message.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, kStartTimeoutMs) <= 0 || read(out[0], &c, 1) != 1) break;
    line += c;
  }
  close(out[0]);
  // Both ports must parse; otherwise the child is stopped before throwing, since no destructor
  // runs for a constructor that throws.
  if (sscanf(line.c_str(), "READY %d %d", &port_, &controlPort_) != 2) {
    Stop();
    throw std::runtime_error("FakeCloud: server did not start (output: '" + line + "')");
  }
  certFile_ = dir_.File("cert.pem");
  // The earlier value is kept so the destructor can restore it, or unset the variable when there
  // was none.
  if (const char* previous = std::getenv("SSL_CERT_FILE")) {
    hadCertFile_ = true;
    previousCertFile_ = previous;
  }
  setenv("SSL_CERT_FILE", certFile_.c_str(), 1);
}

FakeCloud::~FakeCloud() {
  Stop();
  const char* current = std::getenv("SSL_CERT_FILE");
  // Restores only while the variable still names this server's certificate, so a change made by
  // other code meanwhile is left alone.
  if (current && current == certFile_) {
    if (hadCertFile_)
      setenv("SSL_CERT_FILE", previousCertFile_.c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
}

void FakeCloud::Stop() {
  // Closing stdin lets the server end on its own; SIGTERM follows, and waitpid reaps the child,
  // retrying when a signal interrupts it.
  if (stdinFd_ >= 0) {
    close(stdinFd_);
    stdinFd_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

FakeCloud& FakeCloud::Shared() {
  static FakeCloud* shared = nullptr;
  static std::once_flag once;
  // call_once makes the first caller start the server, write the configuration into its folder and
  // export OX70SVC_SYSTEM_DIR, while concurrent callers wait.
  std::call_once(once, [] {
    shared = new FakeCloud();
    shared->WriteServiceConfig(shared->Dir());
    setenv("OX70SVC_SYSTEM_DIR", shared->Dir().c_str(), 1);
    // Stopped and its folder removed at exit, so nothing outlives the test process.
    std::atexit([] {
      delete shared;
      shared = nullptr;
    });
  });
  return *shared;
}

std::string FakeCloud::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string FakeCloud::ManagementUrl() const { return BaseUrl() + "/ahapi"; }
std::string FakeCloud::LocalhostUrl() const { return "https://localhost:" + std::to_string(port_); }

std::string FakeCloud::Control(const std::string& method, const std::string& path,
                               const std::string& body) const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("FakeCloud: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(controlPort_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("FakeCloud: cannot reach the control port");
  }
  // HTTP/1.0 with Content-Length makes the server close after one answer, so reading to
  // end-of-file collects the whole response.
  std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("FakeCloud: control send failed");
    }
    sent += size_t(n);
  }
  std::string response;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, size_t(n));
  close(fd);
  size_t headerEnd = response.find("\r\n\r\n");
  int status = 0;
  // The status is the number after the version; an unparsable reply leaves 0, which throws below
  // with whatever body came.
  sscanf(response.c_str(), "HTTP/%*s %d", &status);
  std::string content = headerEnd == std::string::npos ? "" : response.substr(headerEnd + 4);
  if (status != 200)
    throw std::runtime_error("FakeCloud: control " + path + " failed: " + std::to_string(status) +
                             " " + content);
  return content;
}

void FakeCloud::Script(const FakeResponse& r) {
  std::ostringstream json;
  // The body and raw bytes go Base64-encoded so any bytes survive inside JSON text; the other
  // strings are escaped by JsonString.
  json << "{\"method\":" << JsonString(r.method) << ",\"path\":" << JsonString(r.pathPattern)
       << ",\"status\":" << r.status << ",\"headers\":[";
  for (size_t i = 0; i < r.headers.size(); ++i)
    json << (i ? "," : "") << "[" << JsonString(r.headers[i].first) << ","
         << JsonString(r.headers[i].second) << "]";
  const char* drop = r.drop == FakeResponse::Drop::Close   ? "close"
                     : r.drop == FakeResponse::Drop::Reset ? "reset"
                                                           : "";
  json << "],\"body_b64\":\"" << Base64Encode(r.body) << "\",\"delay_ms\":" << r.delayMs
       << ",\"drop\":\"" << drop << "\",\"gzip\":" << (r.gzip ? "true" : "false")
       << ",\"deflate\":" << (r.deflate ? "true" : "false") << ",\"raw_b64\":\""
       << Base64Encode(r.raw) << "\",\"count\":" << r.count << ",\"repeat\":" << r.repeat
       << ",\"chunked\":" << (r.chunked ? "true" : "false")
       << ",\"passthrough\":" << (r.passthrough ? "true" : "false")
       << ",\"one_chunk\":" << (r.oneChunk ? "true" : "false")
       << ",\"header_bytes\":" << r.headerBytes << ",\"interval_ms\":" << r.intervalMs << "}";
  Control("POST", "/script", json.str());
}

std::vector<FakeRequest> FakeCloud::Requests() const {
  std::vector<FakeRequest> requests;
  std::istringstream in(Control("GET", "/requests", ""));
  std::string line;
  // Records are lines: "REQUEST <method> <path>", then "HEADER name: value" and "BODY <base64>"
  // lines for the latest request; lines before the first REQUEST are ignored.
  while (std::getline(in, line)) {
    if (line.rfind("REQUEST ", 0) == 0) {
      FakeRequest r;
      // Offset 8 skips "REQUEST "; with no second space, the whole rest is the method and the path
      // is empty.
      size_t space = line.find(' ', 8);
      r.method = line.substr(8, space - 8);
      r.path = space == std::string::npos ? "" : line.substr(space + 1);
      requests.push_back(r);
    } else if (requests.empty()) {
      continue;
    } else if (line.rfind("HEADER ", 0) == 0) {
      size_t colon = line.find(": ", 7);
      requests.back().headers.emplace_back(
          line.substr(7, colon - 7), colon == std::string::npos ? "" : line.substr(colon + 2));
    } else if (line.rfind("BODY ", 0) == 0) {
      requests.back().body = Base64Decode(line.substr(5));
    }
  }
  return requests;
}

void FakeCloud::Reset() { Control("POST", "/reset", ""); }

void FakeCloud::SetState(const std::string& jsonObject) { Control("POST", "/state", jsonObject); }

std::string FakeCloud::GetState() const { return Control("GET", "/state", ""); }

long long FakeCloud::StreamedBytes(bool* complete, int timeoutMs) const {
  const std::string key = "\"streamed\": {\"bytes\": ";
  // Polls the state every 50 ms and takes the key's presence as the end of the stream; with the
  // default 10000 ms it asks 201 times before returning -1.
  for (int waited = 0;; waited += 50) {
    const std::string state = GetState();
    const size_t at = state.find(key);
    if (at != std::string::npos) {
      const char* number = state.c_str() + at + key.size();
      char* end = nullptr;
      const long long bytes = std::strtoll(number, &end, 10);
      // complete is true only when the text right after the number is exactly ", \"complete\":
      // true", which is 18 characters.
      if (complete) *complete = std::strncmp(end, ", \"complete\": true", 18) == 0;
      return bytes;
    }
    if (waited >= timeoutMs) return -1;
    usleep(50 * 1000);
  }
}

std::string FakeCloud::WriteServiceConfig(const std::string& dir) const {
  std::string path = dir + "/Oxlo.Kumulo.Service.config";
  // Truncates any earlier file; a failed open or write shows in the stream check below and throws.
  std::ofstream out(path, std::ios::trunc);
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      << "<kumuloConfig mode=\"fake\">\n  <servers>\n"
      << "    <server name=\"fake\" url=\"" << BaseUrl() << "\" ahapi=\"" << ManagementUrl()
      << "\"/>\n  </servers>\n</kumuloConfig>\n";
  if (!out) throw std::runtime_error("FakeCloud: cannot write " + path);
  return path;
}

}  // namespace TestSupport
