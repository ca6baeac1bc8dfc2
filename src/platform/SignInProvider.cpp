#include "platform/SignInProvider.h"

#include "platform/BoundedHttpClient.h"
#include "platform/HttpThreadPool.h"
#include "platform/RequestTimeout.h"
#include "platform/UniqueFd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#define _TURN_OFF_PLATFORM_STRING
#include <cpprest/http_client.h>
#include <cpprest/json.h>

namespace Platform {

namespace {

constexpr off_t kMaxTokenFileSize = 1 << 20;
// A token endpoint's answer is a few kilobytes; a larger one is refused as it arrives.
constexpr size_t kMaxTokenAnswerSize = 1 << 20;
// Room taken for what a renewal adds to the token file, before the renewal is asked for.
constexpr size_t kRoomForRenewedTokens = 16 * 1024;  // tokens are a few KiB
// A renewal's time-out: 60 s, or the request time-out's test seam when shorter (RequestTimeout).
std::chrono::milliseconds RenewalTimeout() {
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(60), RequestTimeout());
}
// The latest expiry a token file may name: the end of the year 9999.
constexpr int64_t kLatestExpiry = 253402300799;

std::string ErrnoText(int error) { return std::strerror(error); }

// Seconds since the epoch by the precise clock: std::time's coarse one may still be in the second
// before a file change's stamp, or before a "renewed_at" another writer took from a precise clock.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Descriptors, memory or disk space short (a file that may not grow counts as a full disk): the
// same call may well succeed a moment later.
SignInError::Kind KindOf(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSPC ||
                 error == EDQUOT || error == EFBIG
             ? SignInError::Kind::Passing
             : SignInError::Kind::Lasting;
}

// A token file changed less than kUnsettledFileSeconds ago may be in the middle of being written by
// the desktop product (emptied and written in place, made and then made private): what is wrong
// with it may pass.
SignInError::Kind KindOfFileFault(const struct stat& st) {
  const int64_t now = NowSeconds();
  const int64_t changedAt = static_cast<int64_t>(st.st_mtime);
  return changedAt <= now && now - changedAt < SignInProvider::kUnsettledFileSeconds
             ? SignInError::Kind::Passing
             : SignInError::Kind::Lasting;
}

// A failure of a system call on the token file or folder, kept passing when errno says so.
[[noreturn]] void ThrowErrno(const std::string& what, int error) {
  throw SignInError(what + ": " + ErrnoText(error), KindOf(error));
}

// A token goes into an HTTP header: only visible ASCII is accepted.
bool IsHeaderSafe(const std::string& token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Keeps an identity-service error word printable and short for our messages.
std::string SafeWord(const std::string& text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += c;
    }
    if (out.size() >= 64) break;
  }
  return out;
}

std::string StringMember(const web::json::value& object, const char* name) {
  if (!object.has_field(name)) return "";
  const auto& v = object.at(name);
  return v.is_string() ? v.as_string() : "";
}

// A number of seconds from a JSON number or numeric text, clamped into [lowest, highest] before
// it becomes an integer (a huge value would not fit); `fallback` when the member is missing or is
// not a number.
int64_t SecondsMember(const web::json::value& object, const char* name, int64_t fallback,
                      int64_t lowest, int64_t highest) {
  if (!object.has_field(name)) return fallback;
  const auto& v = object.at(name);
  double value;
  if (v.is_number()) {
    value = v.as_double();
  } else if (v.is_string()) {
    const std::string text = v.as_string();
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) return fallback;
  } else {
    return fallback;
  }
  if (std::isnan(value)) return fallback;
  if (value <= static_cast<double>(lowest)) return lowest;
  if (value >= static_cast<double>(highest)) return highest;
  return static_cast<int64_t>(value);
}

SignInAnswer UserMustAct(const std::string& message) {
  SignInAnswer answer;
  answer.success = true;
  answer.userInteractionRequired = true;
  answer.message = message;
  return answer;
}

SignInAnswer Token(const std::string& accessToken) {
  SignInAnswer answer;
  answer.success = true;
  answer.accessToken = accessToken;
  return answer;
}

// Reads the token file; returns false when it does not exist. Sets *contentFault (when given) to
// the kind of a fault found later in what it holds (KindOfFileFault), *seen (when given) to what
// fstat gave for it and *kept (when given) to its descriptor. Throws SignInError when it is unsafe
// or unreadable.
bool ReadTokenFile(const std::string& path, std::string* text,
                   SignInError::Kind* contentFault = nullptr, struct stat* seen = nullptr,
                   UniqueFd* kept = nullptr) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT) return false;
    if (error == ELOOP) {
      throw SignInError("The token file " + path + " is a symbolic link; it must be a plain file.");
    }
    ThrowErrno("The token file " + path + " cannot be read", error);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) ThrowErrno("The token file " + path + " cannot be read", errno);
  if (!S_ISREG(st.st_mode)) throw SignInError("The token file " + path + " is not a plain file.");
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    throw SignInError("The token file " + path +
                          " holds secrets but is not private: it must be owned by the service's "
                          "user and have mode 0600 (chown/chmod it, then try again).",
                      KindOfFileFault(st));
  }
  if (st.st_size > kMaxTokenFileSize)
    throw SignInError("The token file " + path + " is too large.");
  if (contentFault) *contentFault = KindOfFileFault(st);
  if (seen) *seen = st;
  text->clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno("The token file " + path + " cannot be read", errno);
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > static_cast<size_t>(kMaxTokenFileSize)) {
      throw SignInError("The token file " + path + " is too large.");
    }
  }
  if (kept) kept->reset(fd.release());
  return true;
}

// Why the token file could not be read again to be compared with the tokens read.
[[noreturn]] void ThrowNotCompared(const std::string& path, int error) {
  ThrowErrno("The token file " + path + " cannot be read again to compare it with the tokens read",
             error);
}

// Reads what `fd` holds from its start into *out, up to `limit` + 1 bytes. Throws SignInError when
// it cannot be read.
void ReadAtMost(int fd, const std::string& path, size_t limit, std::string* out) {
  out->assign(limit + 1, '\0');
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = pread(fd, &(*out)[done], out->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowNotCompared(path, errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
}

// Reads what the file at `path` holds into *out, up to `limit` + 1 bytes; false when it is gone or
// is not a plain file (a symbolic link among them). Throws SignInError when it cannot be opened or
// read otherwise (descriptors short, among others).
bool ReadAtMost(const std::string& path, size_t limit, std::string* out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT || error == ELOOP) return false;
    ThrowNotCompared(path, error);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) ThrowNotCompared(path, errno);
  if (!S_ISREG(st.st_mode)) return false;
  ReadAtMost(fd.get(), path, limit, out);
  return true;
}

// Whether the file now at `path` still holds `text`, the tokens read through `read` (the token
// file's descriptor then, `seen` what fstat gave for it). Unchanged by lstat (the same file, size
// and times), it does without being read. Otherwise what it holds is read and compared, whatever
// changed its times or put another file in its place (a touch, an identical copy renamed over it):
// through `read` while it is the same file, else from the file now at `path`, `read` being closed
// first so that the descriptor it frees serves. So no descriptor beyond the ones held is needed.
// Throws SignInError when the file cannot be read to be compared (another thread took the
// descriptor freed, among others).
bool StillHoldsTheTokensRead(const std::string& path, const struct stat& seen, UniqueFd& read,
                             const std::string& text) {
  struct stat now;
  if (lstat(path.c_str(), &now) != 0) return false;  // removed, or its folder is out of reach
  if (!S_ISREG(now.st_mode) || now.st_size != static_cast<off_t>(text.size())) return false;
  const bool sameFile = now.st_dev == seen.st_dev && now.st_ino == seen.st_ino;
  if (sameFile && now.st_mtim.tv_sec == seen.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == seen.st_mtim.tv_nsec && now.st_ctim.tv_sec == seen.st_ctim.tv_sec &&
      now.st_ctim.tv_nsec == seen.st_ctim.tv_nsec) {
    return true;
  }
  std::string current;
  if (!sameFile) {
    read.reset();
    return ReadAtMost(path, text.size(), &current) && current == text;
  }
  ReadAtMost(read.get(), path, text.size(), &current);
  return current == text;
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw SignInError("The renewed tokens cannot be written to " + path + ": " +
                        ErrnoText(errno));
    done += static_cast<size_t>(n);
  }
}

// Makes a private temporary file beside `path` ("<path>.XXXXXX", mode 0600), sets *name and
// returns its descriptor.
int MakeNamedTemp(const std::string& folder, const std::string& path, std::string* name) {
  std::string pattern = path + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) ThrowErrno("The renewed tokens cannot be written to " + folder, errno);
  *name = buffer.data();
  if (fchmod(fd, 0600) != 0) {
    const int error = errno;
    close(fd);
    unlink(name->c_str());
    throw SignInError("Cannot protect " + *name + ": " + ErrnoText(error));
  }
  return fd;
}

// The replacement of the token file, made ready before a renewal is asked for: a private file in
// the token folder with room already taken for the renewed tokens, so that a full disk fails the
// renewal before the identity service has used up the refresh token it is sent (it gives a new
// one in its place, which would be lost). The file has no name while the renewal is on the wire
// (where the file system allows it), so that a process killed meanwhile leaves nothing behind.
// Commit writes the text (a text larger than the room taken may still meet a full disk), flushes
// it, asks `stillCurrent` whether the token file may be replaced, and only then renames it over the
// token file and flushes the folder so that the rename survives a crash. A replacement not
// committed is removed.
class TokenFileReplacement {
 public:
  TokenFileReplacement(const std::string& folder, const std::string& path, size_t room)
      : folder_(folder),
        path_(path),
        fd_(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_.get() < 0) fd_.reset(MakeNamedTemp(folder, path, &temp_));
    const int error = posix_fallocate(fd_.get(), 0, static_cast<off_t>(room));
    if (error != 0) {
      if (!temp_.empty()) unlink(temp_.c_str());
      ThrowErrno("The renewed tokens cannot be written to " + folder, error);
    }
  }
  ~TokenFileReplacement() {
    if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
  }
  TokenFileReplacement(const TokenFileReplacement&) = delete;
  TokenFileReplacement& operator=(const TokenFileReplacement&) = delete;

  // False when `stillCurrent` said no: the token file is left as it is.
  bool Commit(const std::string& text, const std::function<bool()>& stillCurrent) {
    const std::string what = temp_.empty() ? "the new token file in " + folder_ : temp_;
    WriteAll(fd_.get(), text, what);
    if (ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0) {
      throw SignInError("Cannot write " + what + ": " + ErrnoText(errno));
    }
    if (fsync(fd_.get()) != 0) throw SignInError("Cannot flush " + what + ": " + ErrnoText(errno));
    if (temp_.empty()) Name(text);
    if (close(fd_.release()) != 0)
      throw SignInError("Cannot close " + temp_ + ": " + ErrnoText(errno));
    if (!stillCurrent()) return false;
    if (rename(temp_.c_str(), path_.c_str()) != 0) {
      throw SignInError("Cannot replace " + path_ + ": " + ErrnoText(errno));
    }
    committed_ = true;
    UniqueFd dir(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
    return true;
  }

 private:
  // Gives the unnamed file a name of its own beside the token file; where it cannot be linked
  // (no /proc), the text goes into a named temporary file instead.
  // The name is found without opening anything, so that this holds when descriptors are short.
  void Name(const std::string& text) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = path_ + "." + std::to_string(getpid()) + "-" +
                               std::to_string(stamp) + "-" + std::to_string(attempt);
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = name;
        return;
      }
      if (errno != EEXIST) break;
    }
    fd_.reset();  // its descriptor serves the file made instead
    fd_.reset(MakeNamedTemp(folder_, path_, &temp_));
    WriteAll(fd_.get(), text, temp_);
    if (fsync(fd_.get()) != 0) throw SignInError("Cannot flush " + temp_ + ": " + ErrnoText(errno));
  }

  std::string folder_;
  std::string path_;
  UniqueFd fd_;
  std::string temp_;  // the file's name; "" while it has none
  bool committed_ = false;
};

web::http::client::http_client_config RenewalConfig(const SignInProxy& proxy) {
  web::http::client::http_client_config config;
  config.set_timeout(RenewalTimeout());
  config.set_validate_certificates(true);
  if (proxy.useProxy) {
    web::web_proxy webProxy{web::uri(proxy.address)};
    if (proxy.hasCredentials)
      webProxy.set_credentials(web::credentials(proxy.user, proxy.password));
    config.set_proxy(webProxy);
  }
  return config;
}

std::string FormField(const std::string& name, const std::string& value) {
  return name + "=" + web::uri::encode_data_string(value);
}

}  // namespace

std::string SignInProvider::TokenFileStamp(const std::string& tokenFolder) {
  struct stat st;
  const std::string path = tokenFolder + "/" + kTokenFileName;
  if (tokenFolder.empty() || lstat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

SignInAnswer SignInProvider::Call(const SignInRequest& request, const SignInProxy& proxy,
                                  const SignInRenewal& renewal) {
  const std::string path = tokenFolder_ + "/" + kTokenFileName;
  std::string text;
  SignInError::Kind contentFault = SignInError::Kind::Lasting;
  struct stat readStat;
  UniqueFd readFd;
  if (!ReadTokenFile(path, &text, &contentFault, &readStat, &readFd)) {
    return UserMustAct(
        "No sign-in is stored for the dataset " + dataPath_ +
        ": sign in to the cloud for this dataset from the desktop product (expected " + path +
        ").");
  }
  web::json::value tokens;
  try {
    tokens = web::json::value::parse(text);
  } catch (const std::exception&) {
    throw SignInError("The token file " + path + " is not valid JSON.", contentFault);
  }
  if (!tokens.is_object()) {
    throw SignInError("The token file " + path + " does not hold a JSON object.", contentFault);
  }

  const int64_t now = NowSeconds();
  const std::string accessToken = StringMember(tokens, "access_token");
  const int64_t expiresAt = SecondsMember(tokens, "expires_at", 0, 0, kLatestExpiry);
  // "renewed_at" later than now (the clock was set back) does not count as a recent renewal.
  const int64_t renewedAt = SecondsMember(tokens, "renewed_at", 0, 0, kLatestExpiry);
  const bool renewedRecently = renewedAt <= now && now - renewedAt < kMinRenewalIntervalSeconds;
  const bool refused = !renewal.refusedToken.empty() && accessToken == renewal.refusedToken;
  const bool unexpired = expiresAt > now;
  if (!accessToken.empty() && ((expiresAt > now + kExpirySkewSeconds && !refused) ||
                               (unexpired && renewedRecently) || (unexpired && !renewal.allowed))) {
    if (!IsHeaderSafe(accessToken))
      throw SignInError("The token file " + path + " holds an invalid access token.");
    return Token(accessToken);
  }

  const std::string refreshToken = StringMember(tokens, "refresh_token");
  if (refreshToken.empty()) {
    return UserMustAct("The sign-in for the dataset " + dataPath_ +
                       " has expired and cannot be renewed: sign in to the cloud again from the "
                       "desktop product.");
  }
  if (!renewal.allowed) {
    throw SignInError("The sign-in for the dataset " + dataPath_ +
                          " needs renewing, and no renewal starts now: it is tried again later.",
                      SignInError::Kind::Passing);
  }
  const std::string endpoint = StringMember(tokens, "token_endpoint");
  web::uri endpointUri;
  try {
    endpointUri = web::uri(endpoint);
  } catch (const std::exception&) {
    throw SignInError("The token endpoint in " + path + " is not a valid URL.");
  }
  if (endpointUri.scheme() != "https" || endpointUri.host().empty()) {
    throw SignInError("The token endpoint in " + path + " must be an https URL.");
  }

  TokenFileReplacement replacement(tokenFolder_, path, text.size() + kRoomForRenewedTokens);
  const std::string body =
      FormField("grant_type", "refresh_token") + "&" + FormField("refresh_token", refreshToken) +
      "&" + FormField("client_id", request.applicationId) + "&" +
      FormField("client_secret", credential_) + "&" + FormField("scope", request.scope);
  web::http::http_response response;
  web::json::value answer;
  try {
    EnsureHttpThreadPool();
    // No redirect is followed (a 3xx is a failed renewal), and the answer is bounded in size and
    // in time all told.
    BoundedHttpClient client(endpointUri, RenewalConfig(proxy), kMaxTokenAnswerSize);
    web::http::http_request post(web::http::methods::POST);
    post.headers().add("Accept", "application/json");
    post.headers().add("Content-Type", "application/x-www-form-urlencoded");
    // The body goes as bytes: the library's text overload builds a stream type that its own
    // shared object cannot identify under run-time type checks.
    post.set_body(std::vector<unsigned char>(body.begin(), body.end()));
    if (renewal.onRenewalStart) renewal.onRenewalStart();
    BoundedHttpClient::Answer exchange = client.Exchange(std::move(post), RenewalTimeout());
    response = exchange.response;
    const std::vector<unsigned char>& bytes = exchange.body;
    try {
      answer = web::json::value::parse(std::string(bytes.begin(), bytes.end()));
    } catch (const std::exception&) {
      answer = web::json::value::null();
    }
  } catch (const web::http::http_exception& e) {
    // Not reached, timed out or cut off: the identity service may well answer later.
    throw SignInError("The token renewal at " + endpoint + " failed: " + e.what(),
                      SignInError::Kind::Passing);
  } catch (const std::exception& e) {
    throw SignInError("The token renewal at " + endpoint + " failed: " + e.what());
  }

  const auto status = response.status_code();
  if (status == 400 || status == 401) {
    const std::string error = answer.is_object() ? SafeWord(StringMember(answer, "error")) : "";
    return UserMustAct("The identity service refused to renew the sign-in for the dataset " +
                       dataPath_ + (error.empty() ? "" : " (" + error + ")") +
                       ": sign in to the cloud again from the desktop product.");
  }
  if (status != 200) {
    // A server error of the identity service passes, and so does its asking to be called later
    // (too many requests, the request timed out); any other answer is not what it should say.
    const bool passing = (status >= 500 && status <= 599) || status == 408 || status == 429;
    throw SignInError("The token renewal at " + endpoint + " failed with HTTP status " +
                          std::to_string(status) + ".",
                      passing ? SignInError::Kind::Passing : SignInError::Kind::Lasting);
  }
  const std::string newAccess = answer.is_object() ? StringMember(answer, "access_token") : "";
  if (!IsHeaderSafe(newAccess)) {
    throw SignInError("The token renewal at " + endpoint + " returned no usable access token.");
  }
  const int64_t expiresIn = SecondsMember(answer, "expires_in", kDefaultTokenLifetimeSeconds, 0,
                                          kMaxTokenLifetimeSeconds);
  tokens["access_token"] = web::json::value::string(newAccess);
  tokens["expires_at"] = web::json::value::number(now + expiresIn);
  tokens["renewed_at"] = web::json::value::number(now);
  const std::string newRefresh = StringMember(answer, "refresh_token");
  if (!newRefresh.empty()) tokens["refresh_token"] = web::json::value::string(newRefresh);
  // The desktop product may have signed in again (or removed the file) while the renewal was on
  // the wire: that sign-in is newer than the one renewed and stays as it is. The file is looked at
  // right before it is replaced, so that a write of the desktop product's meanwhile is kept.
  SignInAnswer renewed = Token(newAccess);
  try {
    const bool replaced = replacement.Commit(tokens.serialize(), [&] {
      if (beforeReplace_) beforeReplace_();
      return StillHoldsTheTokensRead(path, readStat, readFd, text);
    });
    if (!replaced) {
      renewed.storeFailure = "the token file " + path +
                             " no longer holds the tokens renewed (the desktop product wrote or "
                             "removed it meanwhile); it is left as it is";
    }
  } catch (const SignInError& e) {
    // The renewed access token still serves this call; the next one renews from the file as it is.
    renewed.storeFailure = e.what();
  }
  return renewed;
}

}  // namespace Platform
