#include "log/slog.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/text.h"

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

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string Text(std::string_view s) {
  return NeedsQuoting(s) ? QuoteEscaped(s, true) : std::string(s);
}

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

// Local time, RFC 3339 with milliseconds.
std::string NowText() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm_local {};
  localtime_r(&secs, &tm_local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm_local);
  long off = tm_local.tm_gmtoff;
  std::string zone = "Z";
  if (off != 0) {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{}.{:03d}{}", buf, ms % 1000, zone);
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
  std::string line = Format(NowText(), level, msg, attrs);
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
