#pragma once

// HTTP basic authentication against bcrypt hashes, verified with the
// system's crypt(3). Every refusal looks the same: no hint whether the user
// or the password was wrong.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "server/http.h"
#include "server/request.h"

namespace reachmeter {

class BasicAuth {
 public:
  // `users`: user name to bcrypt hash (checked by the web configuration).
  explicit BasicAuth(std::map<std::string, std::string> users);

  // True when the request's credentials were verified before: cheap, and so
  // fit to answer on the I/O threads. Only a success is remembered.
  bool Cached(const HttpRequest& req) const;
  // True when Check would run a bcrypt check: credentials that parse and
  // were not verified before.
  bool NeedsCheck(const HttpRequest& req) const;

  // Verifies the request's credentials. A bcrypt check costs tens of
  // milliseconds of CPU unless the answer is cached.
  bool Check(const HttpRequest& req);

 private:
  std::string CacheKey(std::string_view user, std::string_view password) const;

  std::map<std::string, std::string> users_;
  // Stands in for the hash of an unknown user, so that it costs the same.
  std::string dummy_hash_;
  std::string cache_salt_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> verified_;
};

// Refuses a request without valid credentials: 401, WWW-Authenticate: Basic.
HandlerFunc BasicAuthMiddleware(std::shared_ptr<BasicAuth> auth);

// The user name and password of an "Authorization: Basic ..." value.
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> ParseBasicAuthorization(std::string_view value);

}  // namespace reachmeter
