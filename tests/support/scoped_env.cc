/*
 * Records each variable's old state before changing it, and undoes the changes on destruction.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace reachmeter::testing {

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    // Copied, as setenv may invalidate getenv's pointer; nullopt keeps "not set" apart from "set
    // but empty".
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // Backwards, for names listed twice: with A=1 outside, {A,2},{A,3} saves 1 then 2, and restores
  // 2 then 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

ScopedEnv NoProxyEnv() {
  return ScopedEnv({{"HTTP_PROXY", nullptr},
                    {"http_proxy", nullptr},
                    {"HTTPS_PROXY", nullptr},
                    {"https_proxy", nullptr},
                    {"NO_PROXY", nullptr},
                    {"no_proxy", nullptr},
                    {"ALL_PROXY", nullptr},
                    {"all_proxy", nullptr}});
}

}  // namespace reachmeter::testing
