#include "config/flags.h"

#include <charconv>
#include <string_view>

#include <CLI/CLI.hpp>

#include "config/duration_text.h"
#include "config/exporter_config.h"
#include "log/logger.h"

namespace reachmeter {

namespace {

// The default that replaces a scrape_uri flag that fails the check.
constexpr const char kDefaultScrapeURI[] = "";

// Stands for an empty value while CLI11 parses.
constexpr const char kEmptyValue[] = "\x01empty\x01";

std::string BaseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

ParseOutcome ErrorLine(const std::string& app, std::string_view reason) {
  std::string text(reason);
  for (auto at = text.find(kEmptyValue); at != std::string::npos; at = text.find(kEmptyValue)) {
    text.erase(at, std::string_view(kEmptyValue).size());
  }
  return {ParseOutcome::Kind::kError, app + ": error: " + text + ", try --help"};
}

// A decimal integer with an optional sign, in the signed 64-bit range.
Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return MakeError("out of the 64-bit integer range");
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.starts_with("-+")) {
    return MakeError("not an integer");
  }
  return value;
}

}  // namespace

ParseOutcome ParseFlags(int argc, const char* const* argv, Flags& flags) {
  const std::string app_name = argc > 0 && argv[0] != nullptr ? BaseName(argv[0]) : "reachmeter";
  Flags parsed;  // start from the defaults; `flags` is only filled on success
  std::string interval_text = "1s";
  // Parsed here rather than by CLI11, which caps values beyond the 64-bit range.
  std::string size_text = "100";
  bool version = false;

  CLI::App app("", app_name);
  app.set_help_flag("--help", "Show help.");
  // Duplicate values: the last one wins, as with most long-flag parsers.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The flag spellings (underscores next to dots, use_ratelimit next to
  // rate_limit_*) are what unit files and scripts already pass: keep them.
  app.add_option("-s,--scrape_uri", parsed.scrape_uri, "Scrape URI");
  app.add_flag("--insecure,!--no-insecure", parsed.insecure,
               "Ignore server certificate if using https, Default: false.");
  app.add_option("-c,--config", parsed.config, "Configuration file")->capture_default_str();
  app.add_option("--config.file", parsed.config_file, "Reachmeter configuration file")
      ->capture_default_str();
  app.add_option("--rate_limit_interval", interval_text, "rate limit interval")
      ->capture_default_str();
  app.add_option("--rate_limit_size", size_text, "rate limit size")->capture_default_str();
  app.add_flag("--use_ratelimit,!--no-use_ratelimit", parsed.use_ratelimit, "use rate limit");
  app.add_flag("--version", version, "Show application version.");
  app.add_option("--web.config.file", parsed.web_config_file,
                 "Web configuration file that can enable TLS or basic authentication");

  // Unknown flags and positional arguments are reported in our own words.
  app.allow_extras(true);

  // CLI11 takes an empty value for a missing one, but an empty path is a
  // setting of its own (--config.file= skips the probe configuration).
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    std::string a = argv[i];
    if (a.empty()) {
      a = kEmptyValue;
    } else if (a.starts_with("--") && a.ends_with("=")) {
      a += kEmptyValue;
    }
    args.push_back(std::move(a));  // CLI11 reads the vector from the back
  }
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    return {ParseOutcome::Kind::kHelp, app.help()};
  } catch (const CLI::ParseError& e) {
    return ErrorLine(app_name, e.what());
  }
  if (version) return {ParseOutcome::Kind::kVersion, ""};
  auto extra = app.remaining();
  // A lone "--" ends the flags; whatever follows it is positional.
  bool after_dashes = !extra.empty() && extra.front() == "--";
  if (after_dashes) extra.erase(extra.begin());
  if (!extra.empty()) {
    const std::string& a = extra.front() == kEmptyValue ? std::string() : extra.front();
    if (after_dashes) return ErrorLine(app_name, "unexpected " + a);
    if (a.starts_with("--")) return ErrorLine(app_name, "unknown long flag '" + a + "'");
    if (a.size() > 1 && a.starts_with("-")) {
      return ErrorLine(app_name, "unknown short flag '" + a + "'");
    }
    return ErrorLine(app_name, "unexpected " + a);
  }
  for (std::string* text :
       {&parsed.scrape_uri, &parsed.config, &parsed.config_file, &parsed.web_config_file}) {
    if (*text == kEmptyValue) text->clear();
  }

  if (interval_text == kEmptyValue) interval_text.clear();
  auto interval = ParseDuration(interval_text);
  if (!interval) {
    return ErrorLine(app_name,
                     "invalid value '" + interval_text +
                         "' for flag '--rate_limit_interval': " + interval.error().message);
  }
  parsed.rate_limit_interval = *interval;

  if (size_text == kEmptyValue) size_text.clear();
  auto size = ParseInt64(size_text);
  if (!size) {
    return ErrorLine(app_name, "invalid value '" + size_text +
                                   "' for flag '--rate_limit_size': " + size.error().message);
  }
  parsed.rate_limit_size = *size;
  flags = std::move(parsed);
  return {};
}

void CheckFlags(Flags& flags) {
  if (!flags.scrape_uri.empty()) {
    if (auto st = ValidateURI(flags.scrape_uri); !st) {
      log::Warnf("Invalid scrape uri: {}", st.error().message);
      log::Warnf("Use default scrape uri: {}", kDefaultScrapeURI);
      flags.scrape_uri = kDefaultScrapeURI;
    }
  }
  if (flags.insecure) {
    log::Warnf("Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace reachmeter
