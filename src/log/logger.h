#pragma once

// The process-wide levelled logger. Everything the process itself reports goes
// here: start-up, configuration, set-up, HTTP and shutdown messages. It starts
// in the start-up form (standard error, info, no time stamps) and is switched
// once, during set-up, to the file form (line format + rotating file).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"

namespace reachmeter::log {

// Most severe first; a line is written when its level is at most the threshold.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "PANIC" ... "TRACE", or "UNKNOWN".
std::string_view LevelName(Level level);

// A field whose value is an error. The file form leaves such fields out.
struct ErrorValue {
  std::string text;
};
using TimeValue = std::chrono::system_clock::time_point;
using FieldValue = std::variant<std::string, bool, int64_t, ErrorValue, TimeValue>;

struct Field {
  std::string key;
  FieldValue value;
};

struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string message;
  std::vector<Field> fields;
  std::optional<std::source_location> caller;  // set when caller reporting is on
};

using Formatter = std::function<std::string(const Entry&)>;

// Where formatted lines go. Called under the logger's lock, one line at a time.
class Output {
 public:
  virtual ~Output() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Writes to standard error.
class StderrOutput : public Output {
 public:
  Result<size_t> Write(std::string_view bytes) override;
};

class Logger {
 public:
  static Logger& Global();

  void SetLevel(Level level);
  Level GetLevel() const;
  void SetFormatter(Formatter formatter);
  void SetOutput(std::shared_ptr<Output> output);
  void SetReportCaller(bool on);
  bool Enabled(Level level) const;

  void Log(Level level, std::string message, std::vector<Field> fields,
           const std::source_location& loc);

 private:
  Logger();
  struct State;
  std::unique_ptr<State> state_;
};

// The start-up form's layout: level=info msg="..." followed by the fields.
std::string StartupFormat(const Entry& entry);

// Installs the start-up form: Init without a rotator at level "info", then the
// start-up layout on standard error.
void InitDefaultLog();

// Configures the logger. With an output: caller reporting on, the file line
// format, and that output. Without: output and formatter stay. Then the level
// is set from `level` (unknown texts select warning and log two warnings).
void Init(std::shared_ptr<Output> output, std::string_view level);

// Captures the caller's location next to a plain message (WithFields' calls).
struct Msg {
  std::string_view text;
  std::source_location loc;
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
};

// A format string, checked against the arguments' types when the call
// compiles, and the caller's location.
template <typename... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  std::source_location loc;
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())
      : format(s), loc(l) {}
};

template <typename... Args>
void Logf(Level level, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  auto& logger = Logger::Global();
  if (!logger.Enabled(level)) return;
  logger.Log(level, fmt::format(f.format, std::forward<Args>(args)...), {}, f.loc);
}

// Formatted log lines: fmt's {} fields, a brace of the text itself doubled
// ("{{"). A format that does not fit its arguments does not compile.
// LogErrorf logs; common/error.h's Errorf makes an error value.
template <typename... Args>
void LogErrorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf(Level::kError, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf(Level::kWarning, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf(Level::kInfo, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf(Level::kDebug, f, std::forward<Args>(args)...);
}

// An entry with fields: WithFields({{"method", "GET"}}).Error("...").
class FieldLogger {
 public:
  explicit FieldLogger(std::vector<Field> fields) : fields_(std::move(fields)) {}
  void Error(const Msg& m) const { Emit(Level::kError, m); }
  void Warn(const Msg& m) const { Emit(Level::kWarning, m); }
  void Info(const Msg& m) const { Emit(Level::kInfo, m); }

 private:
  void Emit(Level level, const Msg& m) const;
  std::vector<Field> fields_;
};

inline FieldLogger WithFields(std::vector<Field> fields) { return FieldLogger(std::move(fields)); }

}  // namespace reachmeter::log
