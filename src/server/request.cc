/*
 * Answers a refused request.
 */
#include "server/request.h"

namespace reachmeter {

void Request::Fail(int code) {
  writer.Header().set(http::field::content_type, "text/html");
  writer.WriteHeader(code);
  // Without an error, no body is written.
  if (error) writer.Write(error->message);
}

}  // namespace reachmeter
