#pragma once

// The head of an HTTP answer, read line by line as libcurl hands it over.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace reachmeter {

// One answer's header block. Interim answers (1xx) are read and passed
// over; a new status line starts the block afresh.
struct ResponseHead {
  long status = 0;
  bool done = false;
  std::vector<std::string> content_lengths;
  std::string transfer_encoding;
  std::string content_encoding;
  std::string location;
  // Called once a block that is not an interim answer is complete.
  std::function<void()> on_done;

  void Reset();
};

// A libcurl header callback: `userdata` is the ResponseHead to fill.
size_t ReadHeaderLine(char* data, size_t size, size_t nitems, void* userdata);

// The declared length of a final answer: none for 1xx/204/304, unknown (-1)
// for chunked or gzip-encoded answers and when no length is declared.
// std::nullopt, with `error` set, when a Content-Length is not a length or
// two disagree.
std::optional<int64_t> DeclaredLength(const ResponseHead& head, std::string& error);

}  // namespace reachmeter
