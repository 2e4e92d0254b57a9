#pragma once

// The command line: eight flags, --help and --version.

#include <cstdint>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace reachmeter {

// The folder keeps the name installed hosts and their configuration
// management already use, although the program is called otherwise: do not
// rename it.
inline constexpr const char kDefaultConfigPath[] = "/etc/ostrane-exporter/reachmeter.yaml";

struct Flags {
  std::string scrape_uri;
  bool insecure = false;
  std::string config = kDefaultConfigPath;
  std::string config_file = kDefaultConfigPath;
  Duration rate_limit_interval = std::chrono::seconds(1);
  int64_t rate_limit_size = 100;
  bool use_ratelimit = false;
  // The web configuration file (TLS, basic auth, headers); empty: plain HTTP.
  std::string web_config_file;
};

// What parsing decided.
struct ParseOutcome {
  enum class Kind { kOk, kHelp, kVersion, kError } kind = Kind::kOk;
  // kHelp: the usage text. kError: the line "<app>: error: <reason>, try --help".
  // kVersion: nothing; the caller prints its version.
  std::string text;
};

// Parses argv into `flags`. The application name is the base name of argv[0].
ParseOutcome ParseFlags(int argc, const char* const* argv, Flags& flags);

// The checks that run right after a successful parse: an invalid scrape_uri is
// logged and emptied; insecure logs a warning.
void CheckFlags(Flags& flags);

}  // namespace reachmeter
