/*
 * Dispatches a request once the chain leaves its error unset.
 */
#include "server/router.h"

#include <optional>

namespace reachmeter {

void Router::ServeHTTP(ResponseWriter& w, const HttpRequest& req) const {
  Request r{req, w, std::nullopt, chain_};
  for (const auto& h : r.handlers) {
    h(r);
    // Calling Fail alone would not stop the chain.
    if (r.error) return;
  }
  // Exact match: /status/ does not find /status.
  auto it = routes_.find(RequestPath(req));
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end()) {
    PlainError(w, "404 page not found", 404);
    return;
  }
  it->second(w, req);
}

}  // namespace reachmeter
