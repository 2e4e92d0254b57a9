#pragma once

// Captures the levelled logger's lines in the start-up layout for one test,
// then puts the start-up form back:
//   LogCapture logs; ...; EXPECT_THAT(logs.Text(), HasSubstr("level=warning msg=..."));

#include <memory>
#include <mutex>
#include <string>

#include "log/logger.h"

namespace reachmeter {

class LogCapture {
 public:
  LogCapture() : out_(std::make_shared<Sink>()) {
    log::InitDefaultLog();
    log::Logger::Global().SetOutput(out_);
  }
  ~LogCapture() { log::InitDefaultLog(); }
  std::string Text() const {
    std::lock_guard lock(out_->mu);
    return out_->text;
  }

 private:
  struct Sink : log::Output {
    std::mutex mu;
    std::string text;
    Result<size_t> Write(std::string_view bytes) override {
      std::lock_guard lock(mu);
      text.append(bytes);
      return bytes.size();
    }
  };
  std::shared_ptr<Sink> out_;
};

}  // namespace reachmeter
