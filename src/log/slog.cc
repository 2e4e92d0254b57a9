#include "log/slog.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "log/log_text.h"

namespace reachmeter {

namespace {

std::string_view LevelText(SlogLevel level) {
  switch (level) {
    case SlogLevel::kDebug: return "DEBUG";
    case SlogLevel::kInfo: return "INFO";
    case SlogLevel::kWarn: return "WARN";
    case SlogLevel::kError: return "ERROR";
  }
  return "INFO";
}

std::string Text(std::string_view s) { return log::KeyValueText(s, log::QuoteWhen::kSeparators); }

std::string ValueText(const SlogValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "null";
        else if constexpr (std::is_same_v<T, std::string>) return Text(v);
        else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", v);
        else return v ? "true" : "false";
      },
      value.v);
}

}  // namespace

StructuredLogger::StructuredLogger(SlogLevel min_level)
    : sink_([](std::string_view line) {
        size_t done = 0;
        while (done < line.size()) {
          ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
          if (n <= 0) return;
          done += static_cast<size_t>(n);
        }
      }),
      min_level_(min_level) {}

StructuredLogger::StructuredLogger(Sink sink, SlogLevel min_level)
    : sink_(std::move(sink)), min_level_(min_level) {}

std::string StructuredLogger::Format(std::string_view time, SlogLevel level, std::string_view msg,
                                     const std::vector<SlogAttr>& attrs) {
  std::string line = "time=" + std::string(time) + " level=" + std::string(LevelText(level)) +
                     " msg=" + Text(msg);
  for (const auto& a : attrs) line += " " + a.key + "=" + ValueText(a.value);
  line += "\n";
  return line;
}

void StructuredLogger::Log(SlogLevel level, std::string_view msg,
                           const std::vector<SlogAttr>& attrs) const {
  if (static_cast<int>(level) < static_cast<int>(min_level_)) return;
  std::string line =
      Format(log::LocalRfc3339(std::chrono::system_clock::now(), log::TimeFraction::kMillis),
             level, msg, attrs);
  std::lock_guard lock(mu_);
  sink_(line);
}

void StructuredLogger::Debug(std::string_view msg, std::vector<SlogAttr> attrs) const {
  Log(SlogLevel::kDebug, msg, attrs);
}
void StructuredLogger::Info(std::string_view msg, std::vector<SlogAttr> attrs) const {
  Log(SlogLevel::kInfo, msg, attrs);
}
void StructuredLogger::Warn(std::string_view msg, std::vector<SlogAttr> attrs) const {
  Log(SlogLevel::kWarn, msg, attrs);
}
void StructuredLogger::Error(std::string_view msg, std::vector<SlogAttr> attrs) const {
  Log(SlogLevel::kError, msg, attrs);
}

}  // namespace reachmeter
