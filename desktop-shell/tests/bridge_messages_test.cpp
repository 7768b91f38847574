#include "bridge_messages.hpp"

#include <gtest/gtest.h>

namespace tessuro::shell {
namespace {

using nlohmann::json;

TEST(BridgeReply, success_keeps_the_value_text_as_written) {
  EXPECT_EQ(success_reply("null"), R"({"ok":true,"value":null})");
  EXPECT_EQ(success_reply("3"), R"({"ok":true,"value":3})");
  EXPECT_EQ(success_reply(R"({"zeta":1,"alpha":2})"),
            R"({"ok":true,"value":{"zeta":1,"alpha":2}})");
  EXPECT_EQ(success_reply(R"(["a","b"])"), R"({"ok":true,"value":["a","b"]})");
}

TEST(BridgeReply, every_reply_is_one_json_text) {
  const std::string replies[] = {
      success_reply("{}"),
      error_reply("plain"),
      error_reply("quote \" and \\ and\nnewline"),
      error_reply("\xff not utf-8"),
      success_reply("not json"),
      success_reply(""),
      success_reply("1 2"),
  };
  for (const std::string& reply : replies) {
    json parsed = json::parse(reply, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << reply;
    EXPECT_TRUE(parsed["ok"].is_boolean()) << reply;
  }
}

TEST(BridgeReply, error_carries_the_plain_text) {
  json parsed = json::parse(error_reply("subtitles already exist at /v/a \"x\".srt"));
  EXPECT_EQ(parsed, (json{{"ok", false}, {"error", "subtitles already exist at /v/a \"x\".srt"}}));
}

TEST(BridgeReply, a_value_that_is_not_json_becomes_an_error) {
  for (const char* bad : {"", "not json", "{", "1 2", "undefined"}) {
    json parsed = json::parse(success_reply(bad));
    EXPECT_EQ(parsed["ok"], false) << bad;
    EXPECT_TRUE(parsed["error"].is_string()) << bad;
  }
}

TEST(BridgeRequest, reads_the_three_operations) {
  auto invoke = parse_bridge_request(R"({"op":"invoke","name":"add","args":{"paths":["/a"]}})");
  ASSERT_TRUE(std::holds_alternative<InvokeRequest>(invoke));
  EXPECT_EQ(std::get<InvokeRequest>(invoke).name, "add");
  EXPECT_EQ(std::get<InvokeRequest>(invoke).args, (json{{"paths", {"/a"}}}));

  auto bare = parse_bridge_request(R"({"op":"invoke","name":"jobs"})");
  ASSERT_TRUE(std::holds_alternative<InvokeRequest>(bare));
  EXPECT_EQ(std::get<InvokeRequest>(bare).args, json::object());

  auto open = parse_bridge_request(R"({"op":"openDialog","options":{"multiple":true}})");
  ASSERT_TRUE(std::holds_alternative<OpenDialogRequest>(open));
  EXPECT_EQ(std::get<OpenDialogRequest>(open).options["multiple"], true);

  auto save = parse_bridge_request(R"({"op":"saveDialog"})");
  ASSERT_TRUE(std::holds_alternative<SaveDialogRequest>(save));
  EXPECT_EQ(std::get<SaveDialogRequest>(save).options, json::object());
}

TEST(BridgeRequest, malformed_requests_are_refused_with_a_text) {
  const char* bad[] = {
      "",
      "nonsense",
      "[]",
      R"("invoke")",
      R"({"name":"jobs"})",
      R"({"op":1})",
      R"({"op":"invoke"})",
      R"({"op":"invoke","name":3})",
      R"({"op":"invoke","name":"add","args":[1]})",
      R"({"op":"openDialog","options":"x"})",
      R"({"op":"eval","name":"x"})",
  };
  for (const char* text : bad) {
    auto request = parse_bridge_request(text);
    ASSERT_TRUE(std::holds_alternative<BadRequest>(request)) << text;
    EXPECT_FALSE(std::get<BadRequest>(request).error.empty()) << text;
  }
}

}  // namespace
}  // namespace tessuro::shell
