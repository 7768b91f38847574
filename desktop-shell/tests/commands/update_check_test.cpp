/*
 * Tests the update check in layers: version_pieces turns a tag into leading numbers,
 * is_newer_version compares those pieces with the built-in version, and release_tag takes the tag
 * out of the feed's JSON body. check_for_update then sends one request to a loopback FakeServer
 * that replays queued replies, and update_answer turns the result into the JSON the page receives.
 * The fixture points the settings at the fake server over plain http, and the redirect and
 * build-settings tests check which protocols the request may use.
 */
#include "commands/update_check.hpp"

#include <gtest/gtest.h>

#include <tessuro/version.hpp>

#include "fakes/fake_server.hpp"

namespace tessuro::shell {
namespace {

using tessuro::test::FakeReply;
using tessuro::test::FakeServer;

// Parsing stops at the first piece that is not a plain decimal number, and a piece may begin with
// a single '+'; examples are "++1" and "-1", which give none, and "1.2.x.4", which gives {1, 2}.
TEST(VersionPieces, numbers_up_to_the_first_piece_that_is_none) {
  const struct {
    const char* text;
    std::vector<std::uint64_t> pieces;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"0.3.0-beta.2", {0, 3, 0}},
      {"1.2.x.4", {1, 2}},
      {"2..1", {2}},
      {"+1.0", {1, 0}},
      {"release-1.0", {}},
      {"0.2.6 ", {0, 2}},
      {"0.2.05", {0, 2, 5}},
      {"1.2.", {1, 2}},
      {"", {}},
      {"+", {}},
      {"++1", {}},
      {"-1", {}},
      {"1.+2", {1, 2}},
      {"18446744073709551615.1", {18446744073709551615u, 1}},
      {"1.18446744073709551616.3", {1}},
      {"V0.3.0", {}},
      {"1.\xEF\xBC\x92", {1}},  // a full-width digit is no ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(version_pieces(c.text), c.pieces) << '"' << c.text << '"';
}

// The user-agent test below shows the built-in version is "0.2.5"; pieces compare as numbers, so
// "0.10" is newer because 10 > 2, and "0.2.05" is equal.
TEST(IsNewerVersion, against_the_built_in_version) {
  const struct {
    const char* tag;
    bool newer;
  } cases[] = {
      {"0.2.6", true},        {"0.3", true},     {"1.0.0-rc.1", true},  {"0.2.5.1", true},
      {"0.2.5-1", true},      {"0.2.5", false},  {"0.2.5-beta", false}, {"0.2", false},
      {"0.2.05", false},      {"V0.3.0", false}, {"2..1", true},        {"+1.0", true},
      {"release-1.0", false}, {"0.2.4", false},  {"0.10", true},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.tag, "0.2.5"), c.newer) << c.tag;
}

// Wraps `depth` empty arrays in a field after the tag; at depth 2 the result is
// {"tag_name":"v9","x":[[]]}.
std::string nested(std::size_t depth) {
  return R"({"tag_name":"v9","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Whitespace around the body is allowed, but anything after the object, a repeated or non-string
// tag_name, or any other top-level value gives no tag.
TEST(ReleaseTag, one_object_with_exactly_one_string_tag_name) {
  const struct {
    std::string body;
    std::optional<std::string> tag;
  } cases[] = {
      {R"({"tag_name":"v0.2.6"})", "v0.2.6"},
      {" \n{\"name\":\"R\",\"tag_name\":\"v1\",\"assets\":[{\"id\":1}],\"draft\":false}\r\n ",
       "v1"},
      {R"({"tag_name":"v1","tag_name":"v2"})", std::nullopt},
      {R"({"tag_name":1})", std::nullopt},
      {R"({"tag_name":null})", std::nullopt},
      {R"({"name":"v1"})", std::nullopt},
      {R"([{"tag_name":"v1"}])", std::nullopt},
      {R"("v1")", std::nullopt},
      {R"({"tag_name":"v1"} x)", std::nullopt},
      {R"({"tag_name":"v1"}{})", std::nullopt},
      {std::string("{\"tag_name\":\"v1\"}\0garbage", 25), std::nullopt},
      {"\xEF\xBB\xBF{\"tag_name\":\"v1\"}", std::nullopt},
      {"{\"tag_name\":\"v\xFF\"}", std::nullopt},
      {R"({"tag_name":"v1")", std::nullopt},
      {"", std::nullopt},
      {"<html>rate limited</html>", std::nullopt},
      {R"({"tag_name":"v1","body":"[[[[{{{{ \" [[[["})", "v1"},  // brackets in strings
      {nested(60), "v9"},
      {nested(100'000), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(release_tag(c.body), c.tag) << c.body.substr(0, 80);
}

// Each test gets a new fake server; the feed path matches the one in the build settings so the
// request target can be checked.
class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() {
    settings_ = build_update_settings();
    settings_.feed_url = feed_.url() + "/repos/orbelkan/tessuro-releases/releases/latest";
    settings_.protocols = "http";  // the loopback feed cannot do TLS
  }
  FakeServer feed_;
  UpdateCheckSettings settings_;
};

// Only a newer release produces an answer with a version, from which every leading lower-case v is
// removed; any HTTP error, broken body or dropped connection gives "null".
TEST_F(UpdateCheckTest, answers_only_a_newer_release) {
  const struct {
    const char* name;
    FakeReply reply;
    const char* answer;
  } cases[] = {
      {"newer", FakeReply::json(R"({"tag_name":"v0.2.6"})"),
       R"({"version":"0.2.6","url":"https://tessuro.app/download"})"},
      {"equal", FakeReply::json(R"({"tag_name":"v0.2.5"})"), "null"},
      {"older", FakeReply::json(R"({"tag_name":"v0.2.4"})"), "null"},
      {"every leading v goes", FakeReply::json(R"({"tag_name":"vv0.3"})"),
       R"({"version":"0.3","url":"https://tessuro.app/download"})"},
      {"a suffix stays", FakeReply::json(R"({"tag_name":"v0.3.0-beta","name":"Beta","id":5})"),
       R"({"version":"0.3.0-beta","url":"https://tessuro.app/download"})"},
      {"an upper-case V stays and stops the pieces", FakeReply::json(R"({"tag_name":"V0.3.0"})"),
       "null"},
      {"malformed", FakeReply::json(R"({"tag_name":)"), "null"},
      {"duplicate tag_name", FakeReply::json(R"({"tag_name":"v0.1","tag_name":"v9.0"})"), "null"},
      {"a number as tag_name", FakeReply::json(R"({"tag_name":9})"), "null"},
      {"no tag_name", FakeReply::json(R"({"message":"Not Found"})"), "null"},
      {"no release yet", FakeReply::json(R"({"tag_name":"v9.0"})", 404), "null"},
      {"rate limited", FakeReply::json(R"({"tag_name":"v9.0"})", 403), "null"},
      {"server error", FakeReply::json(R"({"tag_name":"v9.0"})", 599), "null"},
      {"too deep", FakeReply::json(nested(100'000)), "null"},
      {"connection dropped", FakeReply::drop(), "null"},
      {"body cut short", FakeReply::truncated(R"({"tag_name":"v9.0"})", 500), "null"},
  };
  // The server is shared by all cases, so the request count grows by one per case.
  std::size_t requests = 0;
  for (const auto& c : cases) {
    feed_.push(c.reply);
    EXPECT_EQ(update_answer(check_for_update(settings_)), c.answer) << c.name;
    // One request, never retried.
    EXPECT_EQ(feed_.request_count(), ++requests) << c.name;
  }
}

// The request carries exactly two headers, and the user agent is the product name, a slash and the
// built-in version.
TEST_F(UpdateCheckTest, sends_one_get_with_only_the_user_agent) {
  feed_.push(FakeReply::json(R"({"tag_name":"v0.2.6"})"));
  ASSERT_TRUE(check_for_update(settings_));
  const auto request = feed_.request(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/repos/orbelkan/tessuro-releases/releases/latest");
  std::vector<std::string> names;
  // The names are collected in the order they were sent, so the check fixes the order as well as
  // the set.
  for (const auto& [name, value] : request.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent"}));
  EXPECT_EQ(request.header("user-agent"), "Tessuro/0.2.5");
  // This ties the "0.2.5" in the user agent to kVersion.
  EXPECT_EQ(settings_.version, kVersion);
}

TEST_F(UpdateCheckTest, follows_a_redirect_only_where_its_protocols_allow) {
  const std::string moved = feed_.url() + "/moved";
  // With redirects to http allowed (tests only), the redirect path itself is followed.
  settings_.redirect_protocols = "http";
  // The 302 sends the client to the second queued reply, whose newer tag becomes the answer.
  feed_.push(FakeReply::text("", 302).header("Location", moved));
  feed_.push(FakeReply::json(R"({"tag_name":"v1.0.0"})"));
  EXPECT_EQ(update_answer(check_for_update(settings_)),
            R"({"version":"1.0.0","url":"https://tessuro.app/download"})");
  ASSERT_EQ(feed_.request_count(), 2u);
  EXPECT_EQ(feed_.request(1).target, "/moved");

  // The build's setting: a redirect to plain http is refused, nothing more is asked.
  settings_.redirect_protocols = build_update_settings().redirect_protocols;
  // The build allows redirects only to https, so the http Location is not followed: the count
  // rises only to 3, and the queued reply is never requested.
  feed_.push(FakeReply::text("", 301).header("Location", moved));
  feed_.push(FakeReply::json(R"({"tag_name":"v1.0.0"})"));
  EXPECT_EQ(update_answer(check_for_update(settings_)), "null");
  EXPECT_EQ(feed_.request_count(), 3u);
}

// The build settings allow https for both the feed and any redirect.
TEST_F(UpdateCheckTest, the_build_settings_ask_only_over_https) {
  const UpdateCheckSettings built = build_update_settings();
  EXPECT_EQ(built.feed_url,
            "https://api.github.com/repos/orbelkan/tessuro-releases/releases/latest");
  EXPECT_EQ(built.download_url, "https://tessuro.app/download");
  EXPECT_EQ(built.protocols, "https");
  EXPECT_EQ(built.redirect_protocols, "https");
  // An http feed under the build's protocols is never asked.
  UpdateCheckSettings plain = built;
  plain.feed_url = settings_.feed_url;
  feed_.push(FakeReply::json(R"({"tag_name":"v9.0"})"));
  // Under https-only settings, an http feed gets no request at all and there is no result.
  EXPECT_EQ(check_for_update(plain), std::nullopt);
  EXPECT_EQ(feed_.request_count(), 0u);
}

}  // namespace
}  // namespace tessuro::shell
