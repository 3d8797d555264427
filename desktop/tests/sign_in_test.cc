/*
 * Checks the one-time sign-in link, the generated passwords and the credentials body against
 * expected results. The link tests walk tables of base address, token and outcome: a success is
 * compared through buffer(), a failure through its error message. Passwords are random, so they
 * are judged by length, alphabet and spread over many draws. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "desktop/app/sign_in.h"
#include "desktop/app/user.h"

namespace desktop::app {
namespace {

TEST(SignInURL, Built) {
  // The path is normalised before otat is added: /a/../b gives /b/otat, and a trailing slash is
  // not doubled. The token goes in the fragment, which browsers do not send to the server.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://app.example", "abc", "https://app.example/otat#token=abc"},
      {"https://app.example/", "abc", "https://app.example/otat#token=abc"},
      {"https://app.example/app/", "abc", "https://app.example/app/otat#token=abc"},
      {"https://app.example/a/../b", "abc", "https://app.example/b/otat#token=abc"},
      {"http://127.0.0.1:8080", "abc", "http://127.0.0.1:8080/otat#token=abc"},
      // The query of the base is dropped, an empty one too; a fragment is replaced.
      {"https://app.example/app?x=1", "abc", "https://app.example/app/otat#token=abc"},
      {"https://app.example?", "abc", "https://app.example/otat#token=abc"},
      {"https://app.example/#old", "abc", "https://app.example/otat#token=abc"},
      // Query-component escaping with spaces as %20.
      {"https://app.example", "a b", "https://app.example/otat#token=a%20b"},
      {"https://app.example", "a+b", "https://app.example/otat#token=a%2Bb"},
      {"https://app.example", "a/b=c&d#e", "https://app.example/otat#token=a%2Fb%3Dc%26d%23e"},
      {"https://app.example", "-_.~", "https://app.example/otat#token=-_.~"},
  };
  for (const auto& [base, token, want] : cases) {
    auto got = buildOneTimeSignInURL(base, token);
    ASSERT_TRUE(got) << base << " " << token << ": " << got.error().Message();
    EXPECT_EQ(got->buffer(), want) << base << " " << token;
  }
}

TEST(SignInURL, Rejected) {
  // User info in the address is refused even when the host is valid, and so is a base that lacks a
  // scheme or a host.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://user@app.example", "abc", "invalid customer UI address"},
      {"https://user:pw@app.example", "abc", "invalid customer UI address"},
      {"app", "abc", "invalid customer UI address"},
      {"/just/a/path", "abc", "invalid customer UI address"},
      {"https://", "abc", "invalid customer UI address"},
      {"https://app example", "abc", "invalid customer UI address"},
      {"https://app.example", "", "invalid one-time token"},
      {"app", "", "invalid customer UI address"},  // the address is checked first
  };
  for (const auto& [base, token, want] : cases) {
    auto got = buildOneTimeSignInURL(base, token);
    ASSERT_FALSE(got) << base;
    EXPECT_EQ(got.error().Message(), want) << base;
  }
}

TEST(Password, DrawnFromTheAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()";
  std::set<char> seen;
  std::set<std::string> passwords;
  // With 72^8 possible passwords, a repeat among 200 is practically impossible, so the uniqueness
  // check below does not fail by chance. Missing one of the 72 characters in 1600 draws has odds
  // of about one in 70 million.
  for (int i = 0; i < 200; ++i) {
    std::string p = mustGeneratePassword(8);
    ASSERT_EQ(p.size(), 8u);
    for (char c : p) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << p;
      seen.insert(c);
    }
    passwords.insert(p);
  }
  EXPECT_EQ(passwords.size(), 200u);
  // 1600 draws over 72 characters reach every one of them, the symbols at
  // the end of the alphabet included.
  EXPECT_EQ(seen.size(), alphabet.size());
  EXPECT_EQ(mustGeneratePassword(0), "");
  EXPECT_EQ(mustGeneratePassword(100).size(), 100u);
}

TEST(UserCreds, CarriesTheDigestNeverThePassword) {
  // The whole body is compared, so key order and the absence of spaces count too. The password
  // field holds 64 lowercase hex digits in place of the plain text.
  auto body = userCredsJSON("test-user-0123abcd", "abc");
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      R"({"username":"test-user-0123abcd","password":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
}

}  // namespace
}  // namespace desktop::app
