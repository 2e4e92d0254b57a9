/*
 * Filters, formats and writes log entries through one process-wide logger. An entry passes the
 * level threshold, is rendered by the current formatter and goes to the current output, all under
 * one mutex, so lines from different threads do not interleave and settings cannot change halfway
 * through a line. Init and InitDefaultLog switch between the two layouts by calling the setters
 * one after another, each taking the lock on its own.
 */
#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/text.h"

#include "log/line_format.h"
#include "log/log_text.h"

namespace reachmeter::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
    case Level::kError: return "ERROR";
    case Level::kWarning: return "WARNING";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "UNKNOWN";
}

Result<size_t> StderrOutput::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, or be interrupted by a signal before taking any;
    // the loop carries on from `done` in both cases.
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeError("write /dev/stderr: " + ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

struct Logger::State {
  mutable std::mutex mu;
  Level level = Level::kInfo;
  Formatter formatter = StartupFormat;
  std::shared_ptr<Output> output = std::make_shared<StderrOutput>();
  bool report_caller = false;
};

Logger::Logger() : state_(std::make_unique<State>()) {}

Logger& Logger::Global() {
  // Never destroyed: background tasks may still log while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

void Logger::SetLevel(Level level) {
  std::lock_guard lock(state_->mu);
  state_->level = level;
}

Level Logger::GetLevel() const {
  std::lock_guard lock(state_->mu);
  return state_->level;
}

void Logger::SetFormatter(Formatter formatter) {
  std::lock_guard lock(state_->mu);
  state_->formatter = std::move(formatter);
}

// The output must not be null, since Log calls through it without a check.
void Logger::SetOutput(std::shared_ptr<Output> output) {
  std::lock_guard lock(state_->mu);
  state_->output = std::move(output);
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lock(state_->mu);
  state_->report_caller = on;
}

// Lower numbers are more severe: at threshold kInfo (4), kWarning (3) passes and kDebug (5) does
// not.
bool Logger::Enabled(Level level) const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(level) <= static_cast<int>(state_->level);
}

void Logger::Log(Level level, std::string message, std::vector<Field> fields,
                 const std::source_location& loc) {
  Entry entry;
  entry.level = level;
  entry.time = std::chrono::system_clock::now();
  entry.message = std::move(message);
  entry.fields = std::move(fields);
  std::lock_guard lock(state_->mu);
  // Checked again although callers ask Enabled first: that call has released the lock, and the
  // level may have changed since.
  if (static_cast<int>(level) > static_cast<int>(state_->level)) return;
  if (state_->report_caller) entry.caller = loc;
  // The formatter and the output run with the lock held, so neither may call the logger: the mutex
  // is not recursive.
  std::string line = state_->formatter(entry);
  auto written = state_->output->Write(line);
  if (!written) {
    // The line is lost; say so on standard error and carry on.
    std::string note = "Failed to write to log, " + written.error().message + "\n";
    (void)StderrOutput().Write(note);
  }
}

namespace {

std::string MaybeQuote(std::string_view s) { return KeyValueText(s, QuoteWhen::kNotAWord); }

std::string LowerLevelName(Level level) {
  if (level == Level::kWarning) return "warning";
  return ToLower(LevelName(level));
}

}  // namespace

std::string StartupFormat(const Entry& entry) {
  // A message that carries its own line end shows without it here; the line
  // gets exactly one.
  std::string_view message = entry.message;
  // Only one line feed is dropped; a further one stays in the message and makes MaybeQuote quote
  // it.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = "level=" + LowerLevelName(entry.level) + " msg=" + MaybeQuote(message);
  for (const auto& f : entry.fields) {
    std::string value = std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) return v;
          else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
          else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(v);
          else if constexpr (std::is_same_v<T, ErrorValue>) return v.text;
          else return LocalRfc3339(v, TimeFraction::kTrimmedNanos);
        },
        f.value);
    // Time values hold colons, which are not word bytes, so they come out quoted.
    line += " " + f.key + "=" + MaybeQuote(value);
  }
  line += "\n";
  return line;
}

void InitDefaultLog() {
  Init(nullptr, "info");
  auto& logger = Logger::Global();
  logger.SetFormatter(StartupFormat);
  logger.SetOutput(std::make_shared<StderrOutput>());
  logger.SetReportCaller(false);
}

void Init(std::shared_ptr<Output> output, std::string_view level) {
  auto& logger = Logger::Global();
  if (output) {
    logger.SetReportCaller(true);
    // Set before the output, so that the new output does not receive lines in the previous layout.
    logger.SetFormatter(FileFormat);
    logger.SetOutput(std::move(output));
  }
  const std::string lower = ToLower(level);
  if (lower == "debug") {
    logger.SetLevel(Level::kDebug);
  } else if (lower == "info") {
    logger.SetLevel(Level::kInfo);
  } else if (lower == "warn") {
    logger.SetLevel(Level::kWarning);
  } else {
    // The level is set before the warnings, which a stricter earlier threshold would drop.
    // "warning" lands here too, as only "warn" is matched.
    logger.SetLevel(Level::kWarning);
    Warnf("unknown log level: {}, use default level: warn", lower);
    Warnf("support level is [debug,info,warn]");
  }
}

void FieldLogger::Emit(Level level, const Msg& m) const {
  auto& logger = Logger::Global();
  if (!logger.Enabled(level)) return;
  // Passes a copy of the fields, so one FieldLogger can log several times.
  logger.Log(level, std::string(m.text), fields_, m.loc);
}

}  // namespace reachmeter::log
