#pragma once

// The web configuration file that Prometheus exporters share
// (--web.config.file): TLS for the listener, basic-auth users, extra response
// headers. Read once at start-up; any problem is an error that stops set-up.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace reachmeter {

enum class ClientAuth {
  kNone,            // NoClientCert
  kVerifyIfGiven,   // VerifyClientCertIfGiven
  kRequireVerified  // RequireAndVerifyClientCert
};

enum class TlsVersion { kTls12, kTls13 };

struct TlsServerConfig {
  // Paths, relative ones resolved against the web configuration file's folder.
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;
  ClientAuth client_auth = ClientAuth::kNone;
  TlsVersion min_version = TlsVersion::kTls12;
  TlsVersion max_version = TlsVersion::kTls13;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;
  // User name to bcrypt hash.
  std::map<std::string, std::string> basic_auth_users;
  // Added to every answer, in file order.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Parses the file's text; `dir` is the folder relative paths are taken from.
Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& dir);

// Reads and parses the file at `path`.
Result<WebConfig> LoadWebConfig(const std::string& path);

// True for a bcrypt hash as crypt(3) writes it: $2a$, $2b$ or $2y$, a
// two-digit cost, 53 characters of salt and hash.
bool IsBcryptHash(std::string_view hash);

}  // namespace reachmeter
