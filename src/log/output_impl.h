#pragma once

#include <cstdio>
#include <source_location>
#include <string>
#include <utility>

#include "log/logger.h"

namespace reachmeter::log {

template <typename... Args>
void LogOutput(const Msg& f, Args&&... args) {
  std::string text;
  if constexpr (sizeof...(Args) == 0) {
    text = std::string(f.text);
  } else {
    text = fmt::format(fmt::runtime(f.text), args...);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // Caller reporting names LogOutput itself, as the logger sees this frame.
  auto& logger = Logger::Global();
  if (logger.Enabled(Level::kInfo)) {
    logger.Log(Level::kInfo, std::move(text), {}, std::source_location::current());
  }
}

}  // namespace reachmeter::log
