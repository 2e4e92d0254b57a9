#pragma once

// The exporter settings (log, listen address, port, metrics path) and the
// scrape settings, and their readers.

#include <cstdint>
#include <string>

#include "common/duration.h"
#include "common/error.h"

namespace reachmeter {

// The "log" section.
struct LogConfig {
  std::string Level = "debug";
  std::string LogPath = "./reachmeter.log";
  std::string MaxSize = "10MB";
  Duration MaxAge = std::chrono::hours(168);
};

// The exporter settings record.
struct Config {
  LogConfig Logging;
  std::string Address = "127.0.0.1";
  int64_t Port = 9118;
  std::string MetricsPath = "/metrics";
};

// The scrape settings record.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// Decodes the first YAML document of `text` into `config`, which holds the
// defaults: keys that decode correctly apply, the others keep their defaults
// and are named in the error. An empty text changes nothing.
Status DecodeExporterConfig(const std::string& text, Config& config);

// Decodes the first YAML document of `text` into `settings`; a text without a
// document is an error.
Status DecodeSettings(const std::string& text, Settings& settings);

// Reads the exporter settings file at `path` into `config` (which holds the
// defaults). Never fails: problems are logged and the defaults stay. Keys that
// decode correctly apply even when another key has the wrong type.
Status LoadExporterConfig(const std::string& path, Config& config);

// Reads the scrape settings: from `config_file` when a file exists there, else
// from `config`. A missing file is logged and is not an error.
Status Unpack(const std::string& config_file, const std::string& config, Settings& settings);

// Accepts absolute http(s) URIs; rejects other schemes and bad syntax.
Status ValidateURI(std::string_view text);

}  // namespace reachmeter
