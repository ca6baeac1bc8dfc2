#pragma once

#include <string>

namespace KumuloClientLib {

// Source of the bearer token and application name for every cloud request, and the judge of
// whether a rejected token is worth another attempt. The cloud client never signs in itself.
//
// Texts are UTF-8. Implementations must be safe for concurrent calls: one provider serves the
// worker thread and the dataset's lock heartbeat thread at the same time. Providers are owned
// through shared pointers made for the concrete type, so the interface is never deleted directly.
class ITokenProvider {
 public:
  // The whole "Authorization" header value, scheme included ("Bearer ..."); empty when no token
  // can be had without the user. May block while signing in; an exception counts as a failed
  // attempt of the request.
  virtual std::string GetToken() = 0;
  // The "Kumulo-Application" header value; the same at every call.
  virtual std::string GetApplicationName() = 0;
  // Called after an attempt ended with HTTP 401 (or was skipped for an empty token) with the token
  // that attempt used. true lets the client try again, false makes it give up at once.
  virtual bool OnTokenRejected(const std::string& token) = 0;
  virtual void Enable(bool enable) = 0;
  // Forgets that the sign-in needs the user, so the next GetToken tries again.
  virtual void ClearUserInteractionRequired() = 0;

 protected:
  ~ITokenProvider() = default;
};

}  // namespace KumuloClientLib
