#pragma once

// The request handler chain that runs ahead of the routes.

#include <functional>
#include <optional>
#include <vector>

#include "common/error.h"
#include "server/http.h"

namespace reachmeter {

struct Request;
using HandlerFunc = std::function<void(Request&)>;

struct Request {
  const HttpRequest& request;
  ResponseWriter& writer;
  // Set by a handler that refuses the request, before it calls Fail.
  std::optional<Error> error;
  std::vector<HandlerFunc> handlers;

  // Answers with `code`, Content-Type text/html and the error text as body.
  void Fail(int code);
};

}  // namespace reachmeter
