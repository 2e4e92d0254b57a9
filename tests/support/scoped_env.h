#pragma once

// Environment variables set or cleared for one scope.
//
//   ScopedEnv tz({{"TZ", "UTC"}});      // a null value unsets the variable
//   auto direct = NoProxyEnv();         // no proxy variable applies

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace reachmeter::testing {

// Sets (or, for a null value, unsets) each variable, and on destruction puts
// back what was there before, unsetting those that were not set.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Clears every proxy variable (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY,
// upper and lower case) for one scope, so that loopback and lab addresses are
// reached directly whatever the machine's environment says.
ScopedEnv NoProxyEnv();

}  // namespace reachmeter::testing
