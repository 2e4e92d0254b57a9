#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "server/http.h"

namespace reachmeter {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// The built-in stylesheet, used when none is given.
extern const char kLandingPageCSS[];

class LandingPageHandler {
 public:
  void ServeHTTP(ResponseWriter& w, const HttpRequest& req) const;
  const std::string& page() const { return landingPage; }

 private:
  friend Result<LandingPageHandler> NewLandingPage(std::string, std::string,
                                                   std::vector<LandingPageLinks>, std::string);
  std::string landingPage;
};

// Renders the page once; values are inserted as they are, without escaping.
Result<LandingPageHandler> NewLandingPage(std::string CSS, std::string Name,
                                          std::vector<LandingPageLinks> Links,
                                          std::string Version);

}  // namespace reachmeter
