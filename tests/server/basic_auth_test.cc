/*
 * Checks HTTP Basic authentication in three layers: the parser that splits an Authorization value
 * into user and password, the checker that compares the password with a stored bcrypt hash, and
 * the middleware that turns a failed check into a 401. Requests are built in memory and handed
 * straight to the code, so no server runs. The checker keeps state between calls: a successful
 * Check makes the same request Cached, and the test depends on trying the failing requests first.
 */
#include "server/basic_auth.h"

#include <crypt.h>

#include <gtest/gtest.h>

namespace reachmeter {
namespace {

// Uses cost 4, the lowest bcrypt accepts, to keep the tests quick. The null random bytes let the
// library draw its own salt, so two calls with one password give different hashes. Failure comes
// back as an empty string.
std::string Bcrypt(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  crypt_data data{};
  const char* out = crypt_r(password.c_str(), setting, &data);
  return out != nullptr ? out : "";
}

// An empty value leaves the header out altogether, which is how the callers express a request
// without credentials.
HttpRequest WithAuthorization(const std::string& value) {
  HttpRequest req{http::verb::get, "/metrics", 11};
  if (!value.empty()) req.set(http::field::authorization, value);
  return req;
}

TEST(BasicAuth, ParsesTheAuthorizationValue) {
  struct Case {
    std::string value;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"Basic YWxpY2U6c2VjcmV0", std::pair{"alice", "secret"}},
      {"basic  YWxpY2U6c2VjcmV0 ", std::pair{"alice", "secret"}},
      {"Basic YWxpY2U6YTpi", std::pair{"alice", "a:b"}},  // alice:a:b
      {"Basic OmVtcHR5", std::pair{"", "empty"}},         // :empty
      {"Basic YWxpY2U=", std::nullopt},                   // no colon
      {"Bearer YWxpY2U6c2VjcmV0", std::nullopt},
      {"Basic YWxpY2U6c2VjcmV0=", std::nullopt},  // bad length
      {"Basic ****", std::nullopt},
      {"Basic", std::nullopt},
      // A NUL anywhere: crypt(3) would stop reading there.
      {"Basic YWxpY2U6c2VjcmV0AGp1bms=", std::nullopt},  // alice:secret\0junk
      {"Basic YWxpY2U6c2VjcmV0AA==", std::nullopt},      // alice:secret\0
      {"Basic YWxpY2UAeDpzZWNyZXQ=", std::nullopt},      // alice\0x:secret
  };
  for (const auto& c : cases) {
    auto got = ParseBasicAuthorization(c.value);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (!got) continue;
    EXPECT_EQ(got->user, c.want->first) << c.value;
    EXPECT_EQ(got->password, c.want->second) << c.value;
  }
}

TEST(BasicAuth, ChecksAgainstBcryptAndRemembersOnlySuccess) {
  const std::string hash = Bcrypt("secret");
  // A bcrypt hash has 60 characters, so this also catches the empty string that Bcrypt returns on
  // failure.
  ASSERT_EQ(hash.size(), 60u);
  // Bob's password differs from alice's, so a check that accepted any known password would fail
  // the bob case below.
  BasicAuth auth({{"alice", hash}, {"bob", Bcrypt("other")}});

  const auto right = WithAuthorization("Basic YWxpY2U6c2VjcmV0");  // alice:secret
  struct Case {
    std::string name;
    std::string value;
  };
  for (const Case& c : {Case{"none", ""}, Case{"wrong password", "Basic YWxpY2U6c2VjcmVU"},
                        Case{"unknown user", "Basic Y2Fyb2w6c2VjcmV0"},           // carol:secret
                        Case{"other user's password", "Basic Ym9iOnNlY3JldA=="},  // bob:secret
                        Case{"password and more after a NUL", "Basic YWxpY2U6c2VjcmV0AGp1bms="},
                        Case{"not basic", "Digest x"}}) {
    const auto req = WithAuthorization(c.value);
    EXPECT_FALSE(auth.Check(req)) << c.name;
    EXPECT_FALSE(auth.Cached(req)) << c.name;
  }
  // The correct credentials are not cached until Check has accepted them once; the failures above
  // must not have changed that.
  EXPECT_FALSE(auth.Cached(right));
  EXPECT_TRUE(auth.Check(right));
  EXPECT_TRUE(auth.Cached(right));
  // Repeats the check now that the answer is remembered, which must not change the result.
  EXPECT_TRUE(auth.Check(right));
}

TEST(BasicAuth, MiddlewareRefusesWith401) {
  auto auth =
      std::make_shared<BasicAuth>(std::map<std::string, std::string>{{"alice", Bcrypt("secret")}});
  auto middleware = BasicAuthMiddleware(auth);
  for (const std::string& value : {std::string(), std::string("Basic YWxpY2U6c2VjcmVU")}) {
    const auto req = WithAuthorization(value);
    ResponseWriter w;
    // The error starts out empty, so a value found after the call was put there by the middleware.
    Request r{req, w, std::nullopt, {}};
    middleware(r);
    ASSERT_TRUE(r.error.has_value()) << value;
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.header().at(http::field::www_authenticate), "Basic");
    EXPECT_EQ(w.body(), "Unauthorized\n");
  }
  const auto ok = WithAuthorization("Basic YWxpY2U6c2VjcmV0");
  ResponseWriter w;
  Request r{ok, w, std::nullopt, {}};
  middleware(r);
  EXPECT_FALSE(r.error.has_value());
}

}  // namespace
}  // namespace reachmeter
