#pragma once

// Where a request goes: through the handler chain, then to its route.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/http.h"
#include "server/request.h"

namespace reachmeter {

// The handler chain and the route table. A request passes every handler of
// the chain in turn until one refuses it; then the route of its decoded path
// (without the query) answers it, or the route of "/" when its path has
// none, or a plain 404 when there is no "/" either.
class Router {
 public:
  // Appends `handler` to the chain.
  void Use(HandlerFunc handler) { chain_.push_back(std::move(handler)); }
  // Serves `path` with `handler`, in place of the route it had.
  void Route(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

  void ServeHTTP(ResponseWriter& w, const HttpRequest& req) const;

 private:
  std::vector<HandlerFunc> chain_;
  std::map<std::string, Handler> routes_;
};

}  // namespace reachmeter
