/*
 * Checks the bridge message layer from both sides: the reply texts built from a command's value or
 * error, and the parsing of a page's text into one of the request alternatives (invoke, open
 * dialog, save dialog, or a refusal with its text). A page call is read as a request plus an
 * optional id, and the id is kept even when the request is refused, so the page can still be
 * answered. A bound on nesting depth is checked at, just past and far past the limit.
 */
#include "bridge_messages.hpp"

#include <gtest/gtest.h>

#include <tessuro/strict_json.hpp>

namespace tessuro::shell {
namespace {

using nlohmann::json;

// nlohmann's default object keeps keys sorted, so a reparse would put alpha first; the expected
// text shows the value's bytes are spliced in as written.
TEST(BridgeReply, success_keeps_the_value_text_as_written) {
  EXPECT_EQ(success_reply("null"), R"({"ok":true,"value":null})");
  EXPECT_EQ(success_reply("3"), R"({"ok":true,"value":3})");
  EXPECT_EQ(success_reply(R"({"zeta":1,"alpha":2})"),
            R"({"ok":true,"value":{"zeta":1,"alpha":2}})");
  EXPECT_EQ(success_reply(R"(["a","b"])"), R"({"ok":true,"value":["a","b"]})");
}

// Covers error text with a quote, a backslash, a newline and a byte that is not UTF-8, and success
// values that are not one JSON text: each must still come out as a single parseable object with a
// boolean "ok".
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
    // With exceptions off, a failed parse returns a discarded value instead of throwing, so the
    // streamed reply names the case that failed.
    json parsed = json::parse(reply, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << reply;
    EXPECT_TRUE(parsed["ok"].is_boolean()) << reply;
  }
}

TEST(BridgeReply, a_value_the_page_could_not_read_whole_becomes_an_error) {
  // nlohmann accepts both: it stops at a NUL and skips a byte-order mark.
  const std::string cut = std::string("\"a\"", 3) + std::string("\0,\"b\"", 5);
  const std::string bom = "\xEF\xBB\xBF[1]";
  // The three inputs are a string cut by a NUL before more text, a byte-order mark before an
  // array, and a number followed by a NUL; none may reach the page, and the reply itself must
  // carry no NUL.
  for (const std::string& bad : {cut, bom, std::string("1\0", 2)}) {
    const std::string reply = success_reply(bad);
    EXPECT_EQ(reply.find('\0'), std::string::npos);
    json parsed = json::parse(reply);
    EXPECT_EQ(parsed["ok"], false) << reply;
    EXPECT_EQ(parsed["error"], "The command gave an answer that is not JSON");
  }
}

// Only a text whose first byte is '[' and that parses whole as one array counts as a part:
// trailing space passes, leading space, a mark, an object, a number, an unclosed array, two arrays
// or an inner NUL do not.
TEST(BridgeReply, a_part_goes_to_the_page_only_as_one_array_it_reads_whole) {
  const std::pair<std::string, bool> cases[] = {
      {"[]", true},
      {R"([{"id":"a"},{"id":"b"}])", true},
      {"[1] ", true},
      {"", false},
      {"{}", false},
      {"3", false},
      {" [1]", false},
      {"[1", false},
      {"[1][2]", false},
      {"\xEF\xBB\xBF[1]", false},
      {std::string("[\"a\0\"]", 6), false},
  };
  for (const auto& [text, part] : cases) EXPECT_EQ(is_list_part(text), part) << text;
}

// The error text comes back exactly, quotes and slashes included, beside "ok": false.
TEST(BridgeReply, error_carries_the_plain_text) {
  json parsed = json::parse(error_reply("subtitles already exist at /v/a \"x\".srt"));
  EXPECT_EQ(parsed, (json{{"ok", false}, {"error", "subtitles already exist at /v/a \"x\".srt"}}));
}

// Only the shape is checked here; the exact message is covered by the test for values the page
// could not read whole.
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

  // A missing "args" defaults to an empty object, as a missing "options" does below.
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

// The id must be a non-empty string of at most kMaxCallIdBytes bytes: the longest id passes, one
// more 'k' gives none, as do 7 and "". An unknown op or args 100,000 levels deep is refused yet
// keeps its id.
TEST(BridgeCall, the_call_id_is_read_beside_the_request_even_when_the_request_is_refused) {
  const std::string longest(kMaxCallIdBytes, 'k');
  const struct {
    std::string text;
    std::optional<std::string> id;
    bool refused;
  } cases[] = {
      {R"({"op":"invoke","name":"jobs","id":"p1.7"})", "p1.7", false},
      {R"({"id":"p1.8","op":"openDialog"})", "p1.8", false},
      {R"({"op":"invoke","name":"jobs","id":")" + longest + R"("})", longest, false},
      {R"({"op":"eval","id":"p1.9"})", "p1.9", true},
      {R"({"op":"invoke","name":"add","args":{"paths":)" + std::string(100'000, '[') +
           std::string(100'000, ']') + R"(},"id":"p1.10"})",
       "p1.10", true},
      {R"({"op":"invoke","name":"jobs"})", std::nullopt, false},
      {R"({"op":"invoke","name":"jobs","id":7})", std::nullopt, false},
      {R"({"op":"invoke","name":"jobs","id":""})", std::nullopt, false},
      {R"({"op":"invoke","name":"jobs","id":")" + longest + R"(k"})", std::nullopt, false},
      {"not json", std::nullopt, true},
      {R"(["p1.11"])", std::nullopt, true},
  };
  for (const auto& c : cases) {
    BridgeCall call = parse_bridge_call(c.text);
    // substr(0, 80) keeps the failure message short for the 200,000-byte inputs.
    EXPECT_EQ(call.id, c.id) << c.text.substr(0, 80);
    EXPECT_EQ(std::holds_alternative<BadRequest>(call.request), c.refused) << c.text.substr(0, 80);
  }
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

// `levels` arrays, one inside the other, around `inner`.
std::string nested(std::size_t levels, const std::string& inner = "1") {
  // nested(2) gives "[[1]]"; nested(3, "x") gives "[[[x]]]".
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The id is taken from the envelope only up to the point where reading fails: p1.5 survives a text
// cut off mid-object, while an id inside args, a first id that is not a string, or an id after the
// fault gives none.
TEST(BridgeCall, a_text_the_reader_refuses_is_refused_under_the_id_written_before_the_fault) {
  // JSON.stringify writes a lone surrogate as an escape the reader refuses.
  const std::string deep = nested(100'000);
  const struct {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"id":"p1.1","op":"invoke","name":"save_settings","args":{"language":"\ud800"}})",
       "p1.1"},
      {R"({"id":"p1.2","op":"invoke","name":"set_key","args":{"key":"a\udfffb"}})", "p1.2"},
      {R"({"op":"invoke","id":"p1.3","args":{"k":"\ud800"}})", "p1.3"},
      {R"({"op":"invoke","args":{"k":)" + deep + R"(},"id":"p1.4","x":"\ud800"})", "p1.4"},
      {R"({"id":"p1.5","op":"invoke",)", "p1.5"},
      {R"({"args":{"id":"p1.6","k":"\ud800"},"op":"invoke"})", std::nullopt},  // not the envelope's
      {R"([{"id":"p1.7"},"\ud800"])", std::nullopt},
      {R"({"id":7,"x":"\ud800","id":"p1.8"})", std::nullopt},
      {R"({"id":"","x":"\ud800"})", std::nullopt},
      {R"({"id":")" + std::string(kMaxCallIdBytes + 1, 'k') + R"(","x":"\ud800"})", std::nullopt},
      // Written after the fault, the id is out of reach; bridge.js writes it first.
      {R"({"op":"invoke","args":{"k":"\ud800"},"id":"p1.9"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    BridgeCall call = parse_bridge_call(c.text);
    EXPECT_EQ(call.id, c.id) << c.text.substr(0, 80);
    ASSERT_TRUE(std::holds_alternative<BadRequest>(call.request)) << c.text.substr(0, 80);
    // Whether or not an id is found, a text that cannot be read gets the same message.
    EXPECT_EQ(std::get<BadRequest>(call.request).error,
              "The page sent a request the shell could not read");
  }
}

// Errors name the command for invoke, the dialog for its options, and the request alone when the
// op is unknown.
TEST(BridgeRequest, nesting_deeper_than_the_engine_bound_is_refused_naming_the_command) {
  // 100,000 levels overflowed the main thread's stack when the tree was copied or freed.
  const std::size_t deep = 100'000;
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"op":"invoke","name":"add","args":{"paths":)" + nested(deep) + "}}",
       "The arguments of \"add\" are nested too deeply (at most 256 levels)"},
      {R"({"op":"invoke","args":{"x":)" + nested(deep) + R"(},"name":"set_settings"})",
       "The arguments of \"set_settings\" are nested too deeply (at most 256 levels)"},
      {R"({"op":"openDialog","options":{"filters":)" + nested(deep) + "}}",
       "The options of openDialog are nested too deeply (at most 256 levels)"},
      {R"({"op":"saveDialog","options":{"filters":)" + nested(deep) + "}}",
       "The options of saveDialog are nested too deeply (at most 256 levels)"},
      {R"({"op":"nope","extra":)" + nested(deep) + "}",
       "The page sent a request nested too deeply (at most 256 levels)"},
      // One past the bound: the envelope and `args` count as two of the levels.
      {R"({"op":"invoke","name":"add","args":{"paths":)" + nested(kMaxJsonDepth - 1) + "}}",
       "The arguments of \"add\" are nested too deeply (at most 256 levels)"},
  };
  for (const auto& c : cases) {
    auto request = parse_bridge_request(c.text);
    ASSERT_TRUE(std::holds_alternative<BadRequest>(request)) << c.error;
    EXPECT_EQ(std::get<BadRequest>(request).error, c.error);
  }
}

TEST(BridgeRequest, nesting_up_to_the_bound_is_read_whole) {
  // Envelope and args are two levels, so kMaxJsonDepth - 2 arrays reach the bound exactly and must
  // be accepted.
  const std::string text =
      R"({"op":"invoke","name":"echo","args":{"v":)" + nested(kMaxJsonDepth - 2) + "}}";
  auto request = parse_bridge_request(text);
  ASSERT_TRUE(std::holds_alternative<InvokeRequest>(request));
  const json* at = &std::get<InvokeRequest>(request).args["v"];
  std::size_t levels = 0;
  // Follows each first element down, counting arrays, until the 1 at the bottom.
  while (at->is_array()) {
    ++levels;
    at = &(*at)[0];
  }
  EXPECT_EQ(levels, kMaxJsonDepth - 2);
  EXPECT_EQ(*at, 1);
}

}  // namespace
}  // namespace tessuro::shell
