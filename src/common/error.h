#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace reachmeter {

// An error value: its message is the whole text that logs and answers show.
// Errors are returned next to results; nothing is thrown across modules.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// Success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> MakeError(std::string msg) {
  return std::unexpected<Error>(Error(std::move(msg)));
}

// strerror's text for `err` as messages embed it, first letter in lower case:
// "open /x: no such file or directory".
std::string ErrnoText(int err);

template <typename... Args>
std::unexpected<Error> Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace reachmeter

template <>
struct fmt::formatter<reachmeter::Error> : fmt::formatter<std::string_view> {
  auto format(const reachmeter::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
