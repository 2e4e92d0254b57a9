/*
 * Fills a ResponseWriter with an error text, setting the status before the first Write, which
 * would fix it at 200.
 */
#include "server/http.h"

namespace reachmeter {

void PlainError(ResponseWriter& w, std::string_view text, int code) {
  w.Header().erase(http::field::content_length);
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(text);
  w.Write("\n");
}

}  // namespace reachmeter
