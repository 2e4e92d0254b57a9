#pragma once

// The structured key=value logger of the collector and the metric families:
// time=... level=INFO msg=... key=value ..., one line per record, standard
// error by default, minimum level info unless told.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace reachmeter {

enum class SlogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct SlogValue {
  // std::monostate is the null value, written as null.
  std::variant<std::monostate, std::string, int64_t, double, bool> v;

  SlogValue() = default;
  SlogValue(std::nullptr_t) {}
  SlogValue(const char* s) : v(std::string(s)) {}
  SlogValue(std::string s) : v(std::move(s)) {}
  SlogValue(std::string_view s) : v(std::string(s)) {}
  SlogValue(int64_t i) : v(i) {}
  SlogValue(int i) : v(static_cast<int64_t>(i)) {}
  SlogValue(double d) : v(d) {}
  SlogValue(bool b) : v(b) {}
  SlogValue(const Error& e) : v(e.message) {}
  SlogValue(const std::optional<Error>& e) {
    if (e) v = e->message;
  }
};

struct SlogAttr {
  std::string key;
  SlogValue value;
};

class StructuredLogger {
 public:
  // Receives one or more whole lines at a time.
  using Sink = std::function<void(std::string_view lines)>;

  // Writes records of `min_level` and above to standard error.
  explicit StructuredLogger(SlogLevel min_level = SlogLevel::kInfo);
  // Writes each line to `sink` (tests).
  explicit StructuredLogger(Sink sink, SlogLevel min_level = SlogLevel::kInfo);

  void Debug(std::string_view msg, std::vector<SlogAttr> attrs = {}) const;
  void Info(std::string_view msg, std::vector<SlogAttr> attrs = {}) const;
  void Warn(std::string_view msg, std::vector<SlogAttr> attrs = {}) const;
  void Error(std::string_view msg, std::vector<SlogAttr> attrs = {}) const;

  void Log(SlogLevel level, std::string_view msg, const std::vector<SlogAttr>& attrs) const;

  // Holds lines back while it lives, so that a scrape's lines cost a few
  // writes instead of one each: they are written together, in order, when
  // 64 KiB have gathered, when a warning or an error comes, and when the last
  // open batch ends.
  class Batch {
   public:
    explicit Batch(const StructuredLogger& logger);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    const StructuredLogger& logger_;
  };

  // Formats one record without writing it (exposed for tests).
  static std::string Format(std::string_view time, SlogLevel level, std::string_view msg,
                            const std::vector<SlogAttr>& attrs);

 private:
  Sink sink_;
  SlogLevel min_level_ = SlogLevel::kInfo;
  mutable std::mutex mu_;
  mutable std::string held_;  // lines of open batches, guarded by mu_
  mutable int batches_ = 0;   // guarded by mu_
};

}  // namespace reachmeter
