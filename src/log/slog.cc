/*
 * Formats log records as key=value lines and hands them to a sink. The level methods all pass
 * through Log, which drops records below the minimum, builds the line outside the lock, and then
 * under mu_ either writes it at once or adds it to held_ while a Batch is open. The sink is called
 * with mu_ held, so one logger's writes do not interleave, and a sink must not log to the same
 * logger.
 */
#include "log/slog.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>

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

constexpr size_t kBatchBytes = 64 * 1024;

// A line's time stamp: the text of its second is made once per second (and
// thread), the milliseconds put into it.
std::string TimeText(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // No real second equals INT64_MIN, so a thread's first call fills head and tail.
  thread_local int64_t second = INT64_MIN;
  thread_local std::string head, tail;  // before and after the milliseconds
  const int64_t ms = floor<milliseconds>(now).time_since_epoch().count();
  // Rounds down before the epoch too: ms = -1 gives (-1 - 999) / 1000 = -1, and frac below is -1 +
  // 1000 = 999. Plain division would give second 0 and a negative fraction.
  const int64_t s = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  if (s != second) {
    const std::string full =
        log::LocalRfc3339(system_clock::time_point(seconds(s)), log::TimeFraction::kMillis);
    const size_t dot = full.find('.');
    head = full.substr(0, dot + 1);
    // Skips the dot and exactly three digits, so the format asked for above must keep to
    // milliseconds.
    tail = full.substr(dot + 4);
    second = s;
  }
  std::string out;
  out.reserve(head.size() + 3 + tail.size());
  out += head;
  const auto frac = static_cast<int>(ms - s * 1000);
  out += static_cast<char>('0' + frac / 100);
  out += static_cast<char>('0' + frac / 10 % 10);
  out += static_cast<char>('0' + frac % 10);
  out += tail;
  return out;
}

std::string ValueText(const SlogValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Only bool is left for the last branch; a type added to the variant needs a branch of its
        // own.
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
        // One write may take just part of the text, so the loop goes on from there; a result of
        // zero or less drops the rest.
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
  std::string line;
  line.reserve(128);
  line += "time=";
  line += time;
  line += " level=";
  line += LevelText(level);
  line += " msg=";
  line += Text(msg);
  for (const auto& a : attrs) {
    line += ' ';
    // Keys go out as given, without the quoting that msg and string values get.
    line += a.key;
    line += '=';
    line += ValueText(a.value);
  }
  line += '\n';
  return line;
}

void StructuredLogger::Log(SlogLevel level, std::string_view msg,
                           const std::vector<SlogAttr>& attrs) const {
  if (static_cast<int>(level) < static_cast<int>(min_level_)) return;
  std::string line = Format(TimeText(std::chrono::system_clock::now()), level, msg, attrs);
  std::lock_guard lock(mu_);
  // Testing held_ as well keeps a line from overtaking lines still held.
  if (batches_ == 0 && held_.empty()) {
    sink_(line);
    return;
  }
  held_ += line;
  // The line is already in held_, so a warning follows the lines that came before it.
  if (held_.size() >= kBatchBytes || level >= SlogLevel::kWarn) {
    sink_(held_);
    held_.clear();
  }
}

// Keeps a reference, so the logger must outlive the batch.
StructuredLogger::Batch::Batch(const StructuredLogger& logger) : logger_(logger) {
  std::lock_guard lock(logger_.mu_);
  ++logger_.batches_;
}

StructuredLogger::Batch::~Batch() {
  std::lock_guard lock(logger_.mu_);
  // The count drops even if nothing is held. With two batches open, the first to end leaves 1 and
  // writes nothing.
  if (--logger_.batches_ > 0 || logger_.held_.empty()) return;
  logger_.sink_(logger_.held_);
  logger_.held_.clear();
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
