#pragma once

#include <string>

#include "server/http.h"

namespace reachmeter {

// The program's icon: one 32x32 32-bit image in an ICO file of 4286 bytes.
class favicon {
 public:
  favicon();
  void ServeHTTP(ResponseWriter& w, const HttpRequest& req) const;
  const std::string& body() const { return body_; }

 private:
  std::string body_;
};

}  // namespace reachmeter
