/*
 * Checks HTTP basic credentials against stored crypt(3) hashes and answers 401 when they do not
 * match. The middleware calls Check, which parses the header, looks for a salted digest of the
 * credentials among earlier successes, and runs the slow hash only when there is none. Cached and
 * NeedsCheck ask the same questions without hashing a password, so a caller can decide where to
 * run Check. The mutex guards only the set of remembered logins and is not held during the slow
 * hash; the users, the dummy hash and the salt are set in the constructor and only read
 * afterwards.
 */
#include "server/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>

#include "common/text.h"

namespace reachmeter {

namespace {

// Successful logins remembered at most; the set starts over when full.
constexpr size_t kMaxCachedLogins = 256;

// Gives 0 to 63, or -1 for a character outside the alphabet. The padding sign also gives -1, so
// the decoder has to handle it first.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: the length must be a multiple of four, and padding may stand only in the last
// two places of the last group. Empty input gives an empty string, not a failure.
std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Data after a padding sign is refused, as in "YQ=a".
      if (pad > 0) return std::nullopt;
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, which are cut into three bytes: "YTpi" is 24, 19, 41, 34, so
    // n is 0x613a62, the text "a:b". One padding sign drops the last byte, two drop the last two.
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

bool SameBytes(std::string_view a, std::string_view b) {
  // Lengths of hashes and names are no secret worth a timing channel here;
  // the contents are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// crypt(3) with the stored hash as setting; empty on failure.
std::string Crypt(const std::string& password, const std::string& setting) {
  // The structure is large, so it lives on the heap, and crypt_r needs it zeroed before its first
  // use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  // Depending on the library, a failure shows as null or as a string that starts with an asterisk;
  // both become the empty string.
  std::string hash = out != nullptr && out[0] != '*' ? std::string(out) : std::string();
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

std::string MakeDummyHash(const std::map<std::string, std::string>& users) {
  // Same algorithm and cost as a real user's hash.
  std::string prefix = "$2b$";
  unsigned long cost = 10;
  if (!users.empty()) {
    // The first user in name order sets the pattern: from "$2b$12$..." come the prefix "$2b$" and
    // the cost 12. A hash without digits in that place makes stoul throw.
    const std::string& h = users.begin()->second;
    prefix = h.substr(0, 4);
    cost = std::stoul(h.substr(4, 2));
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With null for the random bytes, the library draws the salt itself.
  if (crypt_gensalt_rn(prefix.c_str(), cost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return {};
  }
  unsigned char random[16];
  RAND_bytes(random, sizeof random);
  return Crypt(std::string(reinterpret_cast<char*>(random), sizeof random), setting);
}

std::string HeaderValue(const HttpRequest& req) {
  auto it = req.find(http::field::authorization);
  return it == req.end() ? std::string() : std::string(it->value());
}

}  // namespace

std::optional<Credentials> ParseBasicAuthorization(std::string_view value) {
  constexpr std::string_view kScheme = "basic ";
  if (value.size() <= kScheme.size() || !EqualFold(value.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  auto decoded = Base64Decode(value);
  // crypt(3) reads a C string: a password would be cut at its first NUL, so
  // "secret\0anything" would pass as "secret". No real credentials hold one.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  // Split at the first colon, since a password may contain more: "a:b:c" is user "a" with password
  // "b:c".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
  dummy_hash_ = MakeDummyHash(users_);
  unsigned char salt[32];
  RAND_bytes(salt, sizeof salt);
  cache_salt_.assign(reinterpret_cast<char*>(salt), sizeof salt);
}

// SHA-256 over salt, user, NUL and password, so the set holds no plain passwords. The NUL keeps
// "ab" with "c" apart from "a" with "bc"; parsed credentials cannot contain one themselves.
std::string BasicAuth::CacheKey(std::string_view user, std::string_view password) const {
  std::string input = cache_salt_;
  input.append(user);
  input.push_back('\0');
  input.append(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr);
  OPENSSL_cleanse(input.data(), input.size());
  return std::string(reinterpret_cast<char*>(md), len);
}

bool BasicAuth::Cached(const HttpRequest& req) const {
  auto creds = ParseBasicAuthorization(HeaderValue(req));
  if (!creds) return false;
  const std::string key = CacheKey(creds->user, creds->password);
  std::lock_guard lock(mu_);
  return verified_.contains(key);
}

// Malformed credentials give false because Check refuses them without hashing. The answer is a
// snapshot: another thread may fill or clear the set before Check runs.
bool BasicAuth::NeedsCheck(const HttpRequest& req) const {
  return ParseBasicAuthorization(HeaderValue(req)).has_value() && !Cached(req);
}

bool BasicAuth::Check(const HttpRequest& req) {
  auto creds = ParseBasicAuthorization(HeaderValue(req));
  if (!creds) return false;
  const std::string key = CacheKey(creds->user, creds->password);
  {
    std::lock_guard lock(mu_);
    if (verified_.contains(key)) return true;
  }
  // Every user name is compared, and an unknown one still pays for a hash.
  const std::string* hash = &dummy_hash_;
  bool known = false;
  for (const auto& [user, h] : users_) {
    const bool same = SameBytes(user, creds->user);
    if (same) hash = &h;
    known |= same;
  }
  const std::string got = Crypt(creds->password, *hash);
  // A password that happens to match the dummy hash must still fail, hence known; the empty test
  // keeps a failed crypt from counting as a match.
  const bool ok = !got.empty() && SameBytes(got, *hash) && known;
  OPENSSL_cleanse(creds->password.data(), creds->password.size());
  if (!ok) return false;
  std::lock_guard lock(mu_);
  // Starting over costs each remembered login one more slow hash at its next request.
  if (verified_.size() >= kMaxCachedLogins) verified_.clear();
  verified_.insert(key);
  return true;
}

HandlerFunc BasicAuthMiddleware(std::shared_ptr<BasicAuth> auth) {
  return [auth = std::move(auth)](Request& r) {
    if (auth->Check(r.request)) return;
    r.error = Error("Unauthorized");
    // Set before PlainError, which writes the status and the body.
    r.writer.Header().set(http::field::www_authenticate, "Basic");
    PlainError(r.writer, "Unauthorized", 401);
  };
}

}  // namespace reachmeter
