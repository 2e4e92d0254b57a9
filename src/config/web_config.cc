/*
 * Turns the YAML text of a web configuration into a WebConfig, or into an error. LoadWebConfig
 * reads the file and works out its folder, then ParseWebConfig loads the text and hands each
 * top-level section to its own parser. These parsers fill one WebConfig, which is returned only
 * once all sections have passed; the first problem ends the parse. The section helpers report bad
 * settings as Result or Status values but let yaml-cpp's exceptions through, so they must be
 * called inside ParseWebConfig's try block.
 */
#include "config/web_config.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <yaml-cpp/yaml.h>

#include "common/read_file.h"
#include "common/text.h"

namespace reachmeter {

namespace {

// Keys we take; anything else is refused rather than ignored, since an
// ignored security setting (a cipher list, allowed client names) would look
// applied when it is not.
constexpr std::array kTopKeys = {"tls_server_config", "basic_auth_users", "http_server_config"};
// Keep in step with the key table in ParseTls: a key added only here would be accepted and then
// never read.
constexpr std::array kTlsKeys = {"cert_file",        "key_file",    "client_ca_file",
                                 "client_auth_type", "min_version", "max_version"};
constexpr std::array kHttpKeys = {"headers", "http2"};

// The response headers that may be configured; the server itself owns every
// other one (framing, content type, authentication).
constexpr std::array kSettableHeaders = {"Strict-Transport-Security", "X-Content-Type-Options",
                                         "X-Frame-Options", "X-XSS-Protection",
                                         "Content-Security-Policy"};

template <size_t N>
Status CheckKeys(const YAML::Node& map, const std::array<const char*, N>& known,
                 std::string_view where) {
  for (const auto& kv : map) {
    // Throws when the key is itself a map or a list; ParseWebConfig turns that into an error.
    const std::string key = kv.first.as<std::string>();
    if (std::find_if(known.begin(), known.end(), [&](const char* k) { return key == k; }) ==
        known.end()) {
      return Errorf("line {}: {}{} is not supported", kv.first.Mark().line + 1, where, key);
    }
  }
  return {};
}

// Absent and null both give an empty string, so callers treat "not set" and "set to nothing"
// alike. The test for an absent node has to come first: yaml-cpp throws when asked for the type of
// a node that a const lookup did not find.
Result<std::string> Text(const YAML::Node& node, std::string_view name) {
  if (!node || node.IsNull()) return std::string();
  if (!node.IsScalar()) return Errorf("line {}: {} must be a string", node.Mark().line + 1, name);
  return node.Scalar();
}

// Null counts as a map so that a section name with nothing under it gets past this test. Each
// caller then decides what null means: ParseTls refuses it, ParseHttp keeps the defaults.
bool IsMap(const YAML::Node& node) { return node && (node.IsMap() || node.IsNull()); }

// An empty path stays empty rather than becoming the folder itself, because ParseTls tests
// client_ca_file for emptiness after resolving it.
std::string Resolve(const std::string& path, const std::string& dir) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

// Empty text means the setting was not given and yields `dflt`. The match is exact, so "tls12" is
// an unknown version.
Result<TlsVersion> Version(const std::string& text, std::string_view name, TlsVersion dflt) {
  if (text.empty()) return dflt;
  if (text == "TLS12") return TlsVersion::kTls12;
  if (text == "TLS13") return TlsVersion::kTls13;
  if (text == "TLS10" || text == "TLS11") {
    return Errorf(
        "tls_server_config.{} {} is not supported (TLS 1.0 and 1.1 are broken): use "
        "TLS12 or TLS13",
        name, text);
  }
  return Errorf("tls_server_config.{}: unknown TLS version \"{}\" (TLS12 or TLS13)", name, text);
}

// Checks settings against each other but opens no file: a path that leads nowhere passes here.
Result<TlsServerConfig> ParseTls(const YAML::Node& node, const std::string& dir) {
  if (!IsMap(node)) return MakeError("tls_server_config must be a map");
  TlsServerConfig tls;
  if (node.IsNull()) return MakeError("tls_server_config: cert_file and key_file are required");
  if (auto st = CheckKeys(node, kTlsKeys, "tls_server_config."); !st) {
    return std::unexpected(st.error());
  }
  std::string auth, min, max;
  // Paths go straight into the record, while the three enumerated settings are held as text and
  // translated below. Only the first entry spells out std::pair; it fixes the element type that
  // the others convert to.
  for (auto [key, out] : {std::pair{"cert_file", &tls.cert_file},
                          {"key_file", &tls.key_file},
                          {"client_ca_file", &tls.client_ca_file},
                          {"client_auth_type", &auth},
                          {"min_version", &min},
                          {"max_version", &max}}) {
    auto v = Text(node[key], std::string("tls_server_config.") + key);
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  if (tls.cert_file.empty() || tls.key_file.empty()) {
    return MakeError("tls_server_config: cert_file and key_file are required");
  }
  tls.cert_file = Resolve(tls.cert_file, dir);
  tls.key_file = Resolve(tls.key_file, dir);
  tls.client_ca_file = Resolve(tls.client_ca_file, dir);

  if (auth.empty() || auth == "NoClientCert") {
    tls.client_auth = ClientAuth::kNone;
  } else if (auth == "VerifyClientCertIfGiven") {
    tls.client_auth = ClientAuth::kVerifyIfGiven;
  } else if (auth == "RequireAndVerifyClientCert") {
    tls.client_auth = ClientAuth::kRequireVerified;
  } else if (auth == "RequestClientCert" || auth == "RequireAnyClientCert") {
    // Both take a client certificate without checking who signed it: anyone
    // could present one.
    return Errorf(
        "tls_server_config.client_auth_type {} accepts client certificates without verifying "
        "them: use VerifyClientCertIfGiven or RequireAndVerifyClientCert with client_ca_file",
        auth);
  } else {
    return Errorf("tls_server_config.client_auth_type: unknown value \"{}\"", auth);
  }
  // Together with the next test this makes client_ca_file non-empty exactly when client_auth is
  // not kNone. `auth` is never empty in this message, since empty text was mapped to kNone above.
  if (tls.client_auth != ClientAuth::kNone && tls.client_ca_file.empty()) {
    return Errorf("tls_server_config.client_auth_type {} needs client_ca_file", auth);
  }
  if (tls.client_auth == ClientAuth::kNone && !tls.client_ca_file.empty()) {
    return MakeError(
        "tls_server_config.client_ca_file is set but client_auth_type is NoClientCert: client "
        "certificates would not be checked");
  }
  // Defaults are filled in before the two bounds are compared, so a lone setting is checked
  // against the other's default: max_version TLS12 alone gives the range TLS12 to TLS12.
  auto lo = Version(min, "min_version", TlsVersion::kTls12);
  if (!lo) return std::unexpected(lo.error());
  auto hi = Version(max, "max_version", TlsVersion::kTls13);
  if (!hi) return std::unexpected(hi.error());
  // Relies on TlsVersion listing its values from oldest to newest. Only min TLS13 with max TLS12
  // fails.
  if (*lo > *hi) return MakeError("tls_server_config: min_version is above max_version");
  tls.min_version = *lo;
  tls.max_version = *hi;
  return tls;
}

// Writes into `out` as it goes, so an error can leave some users already added; ParseWebConfig
// then returns the error and drops the record.
Status ParseUsers(const YAML::Node& node, WebConfig& out) {
  if (node.IsNull()) return {};
  if (!node.IsMap())
    return MakeError("basic_auth_users must be a map of user names to bcrypt hashes");
  for (const auto& kv : node) {
    const std::string user = kv.first.as<std::string>();
    // Basic authentication sends "user:password" and is split at the first colon, so a name such
    // as "a:b" could never match.
    if (user.empty() || user.find(':') != std::string::npos) {
      return Errorf("line {}: basic_auth_users: a user name must be non-empty and without \":\"",
                    kv.first.Mark().line + 1);
    }
    // The value is never quoted back: it might be a password written in clear.
    if (!kv.second.IsScalar() || !IsBcryptHash(kv.second.Scalar())) {
      return Errorf("basic_auth_users: the password of user \"{}\" is not a bcrypt hash", user);
    }
    out.basic_auth_users[user] = kv.second.Scalar();
  }
  return {};
}

Status ParseHttp(const YAML::Node& node, WebConfig& out) {
  if (!IsMap(node)) return MakeError("http_server_config must be a map");
  if (node.IsNull()) return {};
  if (auto st = CheckKeys(node, kHttpKeys, "http_server_config."); !st) return st;
  // HTTP/2 is not served; the switch is accepted so that shared files load.
  if (const auto& h2 = node["http2"]; h2 && !h2.IsNull()) {
    bool v = false;
    // decode() reports a bad value through its result, where as<bool>() would throw and the
    // message would not name the setting. The decoded value itself is not used.
    if (!h2.IsScalar() || !YAML::convert<bool>::decode(h2, v)) {
      return MakeError("http_server_config.http2 must be true or false");
    }
  }
  const YAML::Node headers = node["headers"];
  if (!headers || headers.IsNull()) return {};
  if (!headers.IsMap()) return MakeError("http_server_config.headers must be a map");
  for (const auto& kv : headers) {
    const std::string name = kv.first.as<std::string>();
    auto known = std::find_if(kSettableHeaders.begin(), kSettableHeaders.end(),
                              [&](const char* h) { return EqualFold(name, h); });
    if (known == kSettableHeaders.end()) {
      return Errorf("http_server_config.headers: header \"{}\" cannot be configured", name);
    }
    if (!kv.second.IsScalar()) {
      return Errorf("http_server_config.headers.{} must be a string", name);
    }
    const std::string value = kv.second.Scalar();
    for (char c : value) {
      // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20, so
      // UTF-8 text would be refused without the cast.
      auto u = static_cast<unsigned char>(c);
      // A line feed in the value would end the header line early and make the rest a header of its
      // own. Tab is the one control character HTTP allows in a value.
      if ((u < 0x20 && c != '\t') || u == 0x7f) {
        return Errorf("http_server_config.headers.{}: the value holds a control character", name);
      }
    }
    // Stores the spelling from kSettableHeaders, not the file's: "x-frame-options" is kept as
    // "X-Frame-Options".
    out.headers.emplace_back(*known, value);
  }
  return {};
}

}  // namespace

// "$2b$12$" fills positions 0 to 6, which leaves 53 characters from position 7 on, 60 in all. The
// length is tested first so that the fixed indexes are in range. Only the form is checked: the
// cost may be any two digits.
bool IsBcryptHash(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (!std::isdigit(static_cast<unsigned char>(h[4])) ||
      !std::isdigit(static_cast<unsigned char>(h[5]))) {
    return false;
  }
  // bcrypt's own base64 alphabet is letters, digits, "." and "/", without "+" or "=".
  return std::all_of(h.begin() + 7, h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/';
  });
}

// Sections are parsed in a fixed order whatever their order in the file, so with several faults
// the TLS one is reported first.
Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& dir) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return MakeError(e.what());
  }
  // yaml-cpp reads some broken files as empty (a stray "," or "---" in front),
  // so an empty result may hide settings: a file that was named must hold a
  // map, or the service would come up without the TLS and users it names.
  if (!root || !root.IsMap()) {
    return MakeError(
        "the file must hold a map of settings (it reads as empty or as another "
        "kind of value)");
  }
  WebConfig out;
  try {
    if (auto st = CheckKeys(root, kTopKeys, ""); !st) return std::unexpected(st.error());
    // A section that is present but null still tests true, so an empty tls_server_config reaches
    // ParseTls and is refused instead of meaning "no TLS".
    if (const auto& tls = root["tls_server_config"]; tls) {
      auto t = ParseTls(tls, dir);
      if (!t) return std::unexpected(t.error());
      out.tls = std::move(*t);
    }
    if (const auto& users = root["basic_auth_users"]; users) {
      if (auto st = ParseUsers(users, out); !st) return std::unexpected(st.error());
    }
    if (const auto& http = root["http_server_config"]; http) {
      if (auto st = ParseHttp(http, out); !st) return std::unexpected(st.error());
    }
  } catch (const YAML::Exception& e) {
    return MakeError(e.what());
  }
  return out;
}

Result<WebConfig> LoadWebConfig(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) {
    return Errorf("reading web config file {}: {}", path, ErrnoText(text.error().err));
  }
  const auto slash = path.rfind('/');
  // "/etc/x/web.yml" gives "/etc/x", "web.yml" gives ".", and "/web.yml" gives "/": with the slash
  // at position 0 one character is kept, or the folder would be empty and Resolve would leave
  // relative paths as they are.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  auto cfg = ParseWebConfig(*text, dir);
  if (!cfg) return Errorf("parsing web config file {}: {}", path, cfg.error().message);
  return cfg;
}

}  // namespace reachmeter
