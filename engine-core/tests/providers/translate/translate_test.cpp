/*
 * Tests the translation pieces end to end against a local FakeServer. These pieces are the system
 * prompt, the cutting of cues into batches by weight and count, batch keys, and translate_batch.
 * translate_batch sends numbered cues as JSON and halves a batch whose answer is unreadable or
 * incomplete. Further tests cover the chat-completions translator's request and reply handling,
 * and the fallback translator, which hands a request to a second translator on key, payment or
 * rate-limit errors. Replies pushed onto a server are served first; after that comes a handler or
 * a default. RecordingSleeper records retry waits so that no test really sleeps.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <nlohmann/json.hpp>
#include <random>

#include <tessuro/utf8.hpp>
#include <tessuro/version.hpp>

#include "fakes/fake_server.hpp"
#include "providers/translate/batch.hpp"
#include "providers/translate/chat.hpp"
#include "providers/translate/fallback.hpp"
#include "providers/translate/prompt.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;
using test::FakeServer;
using test::ReceivedRequest;

// Same digest helper as in the prompt tests: SHA-256 through EVP_Digest, returned as lowercase
// hex.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Returns the first CRLF-delimited line, or the whole text when there is no CRLF.
std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// ---- system prompt ----

TEST(SystemPrompt, built_in_template_is_exact) {
  // This hash pins every byte of the built-in template and must change with it.
  EXPECT_EQ(sha256_hex(kBuiltInPrompt),
            "104ae2e8b3a3fae5136d407373a5c8c12a3144dcba6ccb8b791c2f2fedcdba9b");
  std::size_t crlf = 0;
  for (std::size_t p = kBuiltInPrompt.find("\r\n"); p != std::string_view::npos;
       p = kBuiltInPrompt.find("\r\n", p + 2)) {
    ++crlf;
  }
  EXPECT_EQ(crlf, 13u);
  EXPECT_TRUE(kBuiltInPrompt.ends_with("\"\xE2\x80\xA6\"}]}.\r\n"));
}

TEST(SystemPrompt, fills_language_names_and_target) {
  // Known codes become names whatever their case or padding. Unknown codes, including a region
  // form like "ja-JP", are inserted verbatim and are not trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {"ja", "Translate Japanese subtitle"},     {"JA", "Translate Japanese subtitle"},
      {" ja ", "Translate Japanese subtitle"},   {"jp", "Translate Japanese subtitle"},
      {"JPN", "Translate Japanese subtitle"},    {"deu", "Translate German subtitle"},
      {"kor", "Translate Korean subtitle"},      {"zh", "Translate Chinese subtitle"},
      {"eng", "Translate English subtitle"},     {"es", "Translate Spanish subtitle"},
      {"fra", "Translate French subtitle"},      {"ja-JP", "Translate ja-JP subtitle"},
      {" xx ", "Translate  xx  subtitle"},       {"", "Translate  subtitle"},
      {"\xE3\x80\x80ja", "Translate Japanese subtitle"},  // ideographic space is trimmed too
      {"jaa", "Translate jaa subtitle"},
  };
  TranslateConfig config;
  for (const auto& [code, start] : cases) {
    const auto prompt = system_prompt(config, code);
    ASSERT_TRUE(prompt.has_value());
    EXPECT_TRUE(prompt->starts_with(start)) << code << " -> " << first_line(*prompt);
  }
  config.target_language = "Brazilian Portuguese";
  const auto prompt = system_prompt(config, "ja").value();
  EXPECT_EQ(first_line(prompt),
            "Translate Japanese subtitle dialogue into natural, concise Brazilian Portuguese for "
            "on-screen reading.");
  // The size is built from a 1115 base, less two 8-byte placeholders, plus "Japanese" (8) and
  // "Brazilian Portuguese" (20).
  EXPECT_EQ(prompt.size(), 1115u - 8 - 8 + 8 + 20);
  // "{source}" goes in first, so a "{target}" inside the language is replaced as well.
  EXPECT_TRUE(system_prompt(config, "{target}").value().starts_with("Translate Brazilian Portuguese subtitle"));
}

TEST(SystemPrompt, prompt_file_replaces_the_template) {
  test::TempDir dir;
  TranslateConfig config;
  config.target_language = "German";
  config.prompt_file = dir / "plain.txt";
  test::write_file(*config.prompt_file, "No placeholders here.\n");
  EXPECT_EQ(system_prompt(config, "ja").value(), "No placeholders here.\n");
  config.prompt_file = dir / "many.txt";
  test::write_file(*config.prompt_file, "{source}/{target}/{source}");
  // With a prompt file, {source} is still filled with a language name and {target} with the
  // configured target, at every occurrence.
  EXPECT_EQ(system_prompt(config, "ko").value(), "Korean/German/Korean");
}

TEST(SystemPrompt, unreadable_prompt_file_is_a_settings_error) {
  test::TempDir dir;
  TranslateConfig config;
  config.prompt_file = dir / "missing.txt";
  auto r = system_prompt(config, "ja");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Settings>(r.error()));
  EXPECT_EQ(display(r.error()), "Couldn't read " + (dir / "missing.txt").string() +
                                    ": No such file or directory (os error 2)");
  config.prompt_file = dir / "latin1.txt";
  // A byte that isn't valid UTF-8 makes the read fail, even though the file exists.
  test::write_file(*config.prompt_file, "caf\xe9 {source}");
  r = system_prompt(config, "ja");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display(r.error()), "Couldn't read " + config.prompt_file->string() +
                                    ": stream did not contain valid UTF-8");
  config.prompt_file = dir.path();
  EXPECT_TRUE(holds<errors::Settings>(system_prompt(config, "ja").error()));
}

// ---- batches ----

std::vector<Cue> cues_of(std::initializer_list<std::string> texts) {
  // The cues get back-to-back one-second spans (0–1000, 1000–2000, ...), so only their texts
  // differ from one test to the next.
  std::vector<Cue> cues;
  std::uint64_t t = 0;
  for (const auto& text : texts) {
    cues.push_back({t, t + 1000, text});
    t += 1000;
  }
  return cues;
}

// Reduces batches to their sizes, so a test can compare how a list was cut.
std::vector<std::size_t> sizes(const std::vector<std::span<const Cue>>& batches) {
  std::vector<std::size_t> out;
  for (const auto& b : batches) out.push_back(b.size());
  return out;
}

TEST(BatchCues, cuts_by_weight_and_count) {
  // An empty list gives no batches at all.
  EXPECT_TRUE(batch_cues({}).empty());

  const std::string big(10000, 'x');
  auto cues = cues_of({"a", "b", big, "c"});
  // "a" and "b" weigh 25 each (one character plus 24) and share a batch. The 10000-character cue
  // is over the limit, so it stands alone. "c" then starts a fresh batch: sizes 2, 1, 1.
  EXPECT_EQ(sizes(batch_cues(cues)), (std::vector<std::size_t>{2, 1, 1}));

  // 2976 + 24 = 3000. Two such cues reach 6000 and still fit, but a third would make 9000, so the
  // cut falls after two.
  const std::string w3000(2976, 'y');  // weight 3000
  cues = cues_of({w3000, w3000, w3000});
  EXPECT_EQ(sizes(batch_cues(cues)), (std::vector<std::size_t>{2, 1}));

  // 121 one-character cues weigh far below the limit, so here the count cap of 120 makes the cut.
  cues.assign(121, Cue{0, 1, "z"});
  EXPECT_EQ(sizes(batch_cues(cues)), (std::vector<std::size_t>{120, 1}));

  // Weight counts characters: two CJK characters weigh 26, so 5974 + 26 still fits.
  cues = cues_of({std::string(5950, 'q'), "\xE6\x97\xA5\xE6\x9C\xAC"});
  EXPECT_EQ(sizes(batch_cues(cues)), (std::vector<std::size_t>{2}));
  // One more 'q' makes 5975 + 26 = 6001, one over the 6000 limit pinned above, so the two cues
  // split.
  cues = cues_of({std::string(5951, 'q'), "\xE6\x97\xA5\xE6\x9C\xAC"});
  EXPECT_EQ(sizes(batch_cues(cues)), (std::vector<std::size_t>{1, 1}));
}

TEST(BatchCues, covers_every_cue_once_in_order_within_limits) {
  // The fixed seed makes the 2000 lengths the same on every run.
  std::mt19937 rng(7);
  std::vector<Cue> cues;
  for (int i = 0; i < 2000; ++i) {
    // Lengths run up to 299. Every 97th cue (i = 0, 97, 194, ...) adds 7000, so each of those
    // exceeds the weight limit by itself.
    cues.push_back({0, 0, std::string(rng() % 300 + (i % 97 == 0 ? 7000 : 0), 'k')});
  }
  const auto batches = batch_cues(cues);
  const Cue* next = cues.data();
  for (const auto& b : batches) {
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.data(), next);  // views, contiguous, in order
    next += b.size();
    EXPECT_LE(b.size(), kBatchMaxCues);
    std::size_t weight = 0;
    for (const auto& c : b) weight += utf8_length(c.text) + 24;
    // A cue heavier than the limit may form a batch on its own, so the weight bound is checked
    // only for batches of two or more.
    if (b.size() > 1) {
      EXPECT_LE(weight, kBatchMaxWeight);
    }
  }
  // After the loop, next must sit exactly at the end, which proves that no cue was skipped or
  // repeated.
  EXPECT_EQ(next, cues.data() + cues.size());
}

TEST(BatchKey, known_vectors) {
  auto abc = cues_of({"abc"});
  // A key is the batch index, a colon, and 16 hex digits taken from the texts. Changing the index
  // changes only the prefix.
  EXPECT_EQ(batch_key(0, abc), "0:dc1114cd074914bd");
  EXPECT_EQ(batch_key(12, abc), "12:dc1114cd074914bd");
  auto a_b = cues_of({"a", "b"});
  auto ab = cues_of({"ab"});
  // Two texts "a" and "b" and one text "ab" give different keys, so where one text ends and the
  // next begins is part of what feeds the key.
  EXPECT_EQ(batch_key(0, a_b), "0:8fb20ef63ced4145");
  EXPECT_EQ(batch_key(0, ab), "0:969caaeb3626c0d5");
  // Only texts count, not times.
  auto shifted = ab;
  shifted[0].start_ms = 99;
  EXPECT_EQ(batch_key(0, shifted), batch_key(0, ab));
}

// ---- chat-completions service fake ----

std::string chat_reply_body(std::string_view content) {
  // Builds a minimal chat-completions reply: one choice whose assistant message content is the
  // given string, dumped as JSON.
  return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}}
      .dump();
}

FakeReply chat_reply(std::string_view content) { return FakeReply::json(chat_reply_body(content)); }

// The texts of the user message of a chat request, by index.
std::vector<std::string> sent_texts(const ReceivedRequest& req) {
  const json body = json::parse(req.body);
  // The user message content is itself a JSON string, so it is parsed a second time to reach the
  // cues. Message 0 is the system prompt.
  const json user = json::parse(body["messages"][1]["content"].get<std::string>());
  std::vector<std::string> texts;
  int expected = 1;
  for (const auto& c : user["cues"]) {
    // Indexes must run 1, 2, 3, ... in order, so a gap or a restart fails whichever test is
    // reading the request.
    EXPECT_EQ(c["index"], expected++);
    texts.push_back(c["text"]);
  }
  return texts;
}

// Answers every text T with "T!" except the ones `skip` names.
FakeServer::Handler echo_handler(std::function<bool(const std::string&)> skip = {}) {
  // The reply is built from the request itself, so it matches whatever sub-batch was sent after
  // any split. A skipped text is left out while i still advances, which leaves a gap in the
  // indexes.
  return [skip](const ReceivedRequest& req) {
    json out = json::array();
    int i = 1;
    for (const auto& text : sent_texts(req)) {
      if (!skip || !skip(text)) out.push_back({{"index", i}, {"text", text + "!"}});
      ++i;
    }
    return chat_reply(json{{"translations", out}}.dump());
  };
}

struct RecordingSleeper {
  // The vector is held through a shared_ptr, so the copies made when chat_for takes the sleeper by
  // value, and the lambda from fn(), all append to the vector the test reads.
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> waits =
      std::make_shared<std::vector<std::chrono::nanoseconds>>();
  Sleeper fn() const {
    // The sleeper records the requested duration and returns true at once, without blocking.
    return [w = waits](std::chrono::nanoseconds d, std::stop_token) {
      w->push_back(d);
      return true;
    };
  }
};

ChatTranslator chat_for(const FakeServer& server, std::string key = "sk-test",
                        std::optional<std::string> effort = std::nullopt,
                        std::string name = "xAI", RecordingSleeper sleeper = {}) {
  // Aims a chat translator at the fake server's /v1 with a fixed model and the id "xai". A default
  // key and name are supplied for tests that don't care about them.
  return ChatTranslator(std::move(key), "grok-4.5", server.url() + "/v1", std::move(effort),
                        std::move(name), "xai", sleeper.fn());
}

// ---- batch translation ----

TEST(TranslateBatch, user_message_is_compact_numbered_json) {
  const std::vector<std::string> texts = {"say \"hi\"\n", "\xE3\x81\x82\\", std::string("\x01", 1)};
  EXPECT_EQ(batch_user_message(texts),
            "{\"cues\":[{\"index\":1,\"text\":\"say \\\"hi\\\"\\n\"},"
            "{\"index\":2,\"text\":\"\xE3\x81\x82\\\\\"},{\"index\":3,\"text\":\"\\u0001\"}]}");
  EXPECT_EQ(batch_user_message({}), "{\"cues\":[]}");
}

struct AnswerCase {
  std::string name;
  std::string answer;  // the model's content for texts "a", "b"
  std::optional<std::vector<std::string>> result;  // none: the batch is split
};

TEST(TranslateBatch, reads_answers_by_index) {
  // The readable cases are: JSON found inside prose or a code fence, indexes in any order, texts
  // that are trimmed, a repeated index where the last one wins, and an index beyond the batch,
  // which is ignored. Everything else counts as unreadable and splits the batch: a second object,
  // blank text, an index written as 2.0, 2e0 or "2", a number as text, a top-level array, or
  // translations that aren't an array.
  const AnswerCase cases[] = {
      {"plain", R"({"translations":[{"index":1,"text":"A"},{"index":2,"text":"B"}]})",
       std::vector<std::string>{"A", "B"}},
      {"prose", "Sure! Here you go: {\"translations\":[{\"index\":1,\"text\":\"A\"},{\"index\":2,\"text\":\"B\"}]} Enjoy.",
       std::vector<std::string>{"A", "B"}},
      {"fenced", "```json\n{\"translations\":[{\"index\":2,\"text\":\"B\"},{\"index\":1,\"text\":\"A\"}]}\n```",
       std::vector<std::string>{"A", "B"}},
      {"trimmed", R"({"translations":[{"index":1,"text":"  A\n"},{"index":2,"text":"\tB "}]})",
       std::vector<std::string>{"A", "B"}},
      {"last wins", R"({"translations":[{"index":1,"text":"x"},{"index":2,"text":"B"},{"index":1,"text":"A"}]})",
       std::vector<std::string>{"A", "B"}},
      {"extra index", R"({"translations":[{"index":1,"text":"A"},{"index":2,"text":"B"},{"index":3,"text":"C"}]})",
       std::vector<std::string>{"A", "B"}},
      {"two objects", R"({"translations":[{"index":1,"text":"A"}]} and {"translations":[{"index":2,"text":"B"}]})",
       std::nullopt},
      {"blank text", R"({"translations":[{"index":1,"text":"A"},{"index":2,"text":"   "}]})", std::nullopt},
      {"float index", R"({"translations":[{"index":1,"text":"A"},{"index":2.0,"text":"B"}]})", std::nullopt},
      {"exponent index", R"({"translations":[{"index":1,"text":"A"},{"index":2e0,"text":"B"}]})", std::nullopt},
      {"string index", R"({"translations":[{"index":1,"text":"A"},{"index":"2","text":"B"}]})", std::nullopt},
      {"number text", R"({"translations":[{"index":1,"text":"A"},{"index":2,"text":5}]})", std::nullopt},
      {"not an object", R"([{"index":1,"text":"A"}])", std::nullopt},
      {"no array", R"({"translations":{"1":"A"}})", std::nullopt},
      {"not json", "I cannot help with that.", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeServer server;
    // The pushed answer serves only the first request. Later requests go to the echo handler, so a
    // split shows up as "a!" and "b!".
    server.push(chat_reply(c.answer));
    server.set_handler(echo_handler());
    const auto translator = chat_for(server);
    const std::vector<std::string> texts = {"a", "b"};
    // The empty braces give a default stop token, which can never be stopped.
    const auto r = translate_batch(translator, "sys", texts, {});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << display(r.error());
    if (c.result) {
      EXPECT_EQ(*r, *c.result) << c.name;
      EXPECT_EQ(server.request_count(), 1u) << c.name;
    } else {
      // Split: each text sent again on its own, numbered 1.
      EXPECT_EQ(*r, (std::vector<std::string>{"a!", "b!"})) << c.name;
      // There is one request for the pair, then one for each single text.
      ASSERT_EQ(server.request_count(), 3u) << c.name;
      EXPECT_EQ(sent_texts(server.request(1)), std::vector<std::string>{"a"});
      EXPECT_EQ(sent_texts(server.request(2)), std::vector<std::string>{"b"});
    }
  }
}

TEST(TranslateBatch, incomplete_answer_halves_with_renumbered_indexes) {
  FakeServer server;
  // Three texts, index 2 missing; then texts 1 and 2 answered without text 2 again.
  server.push(chat_reply(R"({"translations":[{"index":1,"text":"A"},{"index":3,"text":"C"}]})"));
  server.push(chat_reply(R"({"translations":[{"index":1,"text":"A"}]})"));
  server.set_handler(echo_handler());
  const auto translator = chat_for(server);
  const std::vector<std::string> texts = {"t1", "t2", "t3"};
  // Trace: the three texts come back without index 2, so they split into [t1, t2] and [t3]. Then
  // [t1, t2] again lacks index 2 and splits into [t1] and [t2]. All three singles are answered by
  // the echo handler, and the earlier "A" and "C" are not kept.
  const auto r = translate_batch(translator, "sys", texts, {});
  ASSERT_TRUE(r.has_value()) << display(r.error());
  EXPECT_EQ(*r, (std::vector<std::string>{"t1!", "t2!", "t3!"}));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(sent_texts(reqs[0]), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(sent_texts(reqs[1]), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(sent_texts(reqs[2]), std::vector<std::string>{"t1"});
  EXPECT_EQ(sent_texts(reqs[3]), std::vector<std::string>{"t2"});
  EXPECT_EQ(sent_texts(reqs[4]), std::vector<std::string>{"t3"});
  // The system prompt goes with every request.
  for (const auto& req : reqs) EXPECT_EQ(json::parse(req.body)["messages"][0]["content"], "sys");
}

TEST(TranslateBatch, single_unreadable_text_is_a_bad_reply) {
  // Index 0, a string index, or no JSON for a lone text: one text can't be halved, so each ends in
  // BadReply after a single request.
  for (const std::string answer : {R"({"translations":[{"index":0,"text":"A"}]})",
                                   R"({"translations":[{"index":"1","text":"A"}]})", "nope"}) {
    FakeServer server;
    server.push(chat_reply(answer));
    const auto translator = chat_for(server);
    const std::vector<std::string> texts = {"a"};
    const auto r = translate_batch(translator, "sys", texts, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display(r.error()), "The translation model sent an answer Tessuro couldn't read");
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(TranslateBatch, always_unreadable_answers_cost_two_n_minus_one_requests) {
  FakeServer server;
  server.set_default(chat_reply("no json at all"));
  const auto translator = chat_for(server);
  // Five identical texts, with every request answered by the same unreadable default.
  const std::vector<std::string> texts(5, "x");
  const auto r = translate_batch(translator, "sys", texts, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::BadReply>(r.error()));
  // 5 -> (3 -> (2 -> 1, 1), 1): the first single text fails and ends the batch.
  EXPECT_EQ(server.request_count(), 4u);
}

TEST(TranslateBatch, translator_errors_pass_through_without_a_split) {
  FakeServer server;
  // A dropped connection is a translator error, not an unreadable answer. It is returned as a
  // Network error without any split.
  server.push(FakeReply::drop());
  const auto translator = chat_for(server);
  const std::vector<std::string> texts = {"a", "b", "c"};
  auto r = translate_batch(translator, "sys", texts, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error())) << display(r.error());
  EXPECT_EQ(server.request_count(), 1u);

  // An error in the second half ends the batch: the first half's work is dropped.
  FakeServer second;
  second.push(chat_reply("unreadable"));
  // Trace: [a, b, c] is unreadable and splits into [a, b] and [c]. [a, b] is answered, then [c]
  // gets the 400, and that error is the whole result.
  second.push(chat_reply(R"({"translations":[{"index":1,"text":"A"},{"index":2,"text":"B"}]})"));
  second.push(FakeReply::json(R"({"error":{"message":"bad request"}})", 400));
  const auto t2 = chat_for(second);
  r = translate_batch(t2, "sys", texts, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display(r.error()), "xAI returned 400: bad request");
  EXPECT_EQ(second.request_count(), 3u);
}

TEST(TranslateBatch, empty_texts_still_send_one_request) {
  FakeServer server;
  // With no texts, one request is still sent, carrying an empty cues array. An empty translations
  // list is accepted. A bare array is a BadReply, because there is nothing to split.
  server.push(chat_reply(R"({"translations":[]})"));
  server.push(chat_reply("[]"));
  const auto translator = chat_for(server);
  auto r = translate_batch(translator, "sys", {}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(sent_texts(server.request(0)), std::vector<std::string>{});
  r = translate_batch(translator, "sys", {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::BadReply>(r.error()));
}

TEST(TranslateBatch, batches_share_one_translator_across_threads) {
  FakeServer server;
  server.set_handler(echo_handler());
  const auto translator = chat_for(server);
  std::vector<std::future<Result<std::vector<std::string>>>> running;
  std::vector<std::vector<std::string>> inputs;
  // Eight batches of ten texts run at once against one const translator. The echo handler makes
  // each reply depend only on its own request, so every result can be checked against its own
  // inputs.
  for (int b = 0; b < 8; ++b) {
    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i) texts.push_back(fmt::format("b{}c{}", b, i));
    inputs.push_back(std::move(texts));
  }
  for (const auto& texts : inputs) {
    running.push_back(std::async(std::launch::async, [&translator, &texts] {
      return translate_batch(translator, "sys", texts, {});
    }));
  }
  for (std::size_t b = 0; b < inputs.size(); ++b) {
    const auto r = running[b].get();
    ASSERT_TRUE(r.has_value()) << display(r.error());
    for (std::size_t i = 0; i < inputs[b].size(); ++i) EXPECT_EQ((*r)[i], inputs[b][i] + "!");
  }
}

TEST(TranslateBatch, cancel_ends_the_batch_as_cancelled) {
  FakeServer server;
  // The stall reply holds the request open. Waiting until it arrives makes sure the stop lands
  // during a request, not before one is sent.
  server.push(FakeReply::stall());
  const auto translator = chat_for(server);
  std::stop_source stop;
  const std::vector<std::string> texts = {"a", "b"};
  auto done = std::async(std::launch::async,
                         [&] { return translate_batch(translator, "sys", texts, stop.get_token()); });
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  stop.request_stop();
  const auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Cancelled>(r.error())) << display(r.error());
  // Cancelling ends the batch with Cancelled; the batch is not split and no other request is sent.
  EXPECT_EQ(server.request_count(), 1u);
}

// ---- chat translator ----

TEST(ChatTranslator, request_body_and_headers) {
  FakeServer server;
  // The padded content checks that translate hands the model's answer back untouched. The second
  // reply serves the request without a key below.
  server.push(chat_reply("  {\"translations\":[]}  "));
  server.push(chat_reply("ok"));
  const auto with_effort = chat_for(server, "sk-1", "low");
  const auto answer = with_effort.translate("S \"1\"", "U\u00e9", {});
  ASSERT_TRUE(answer.has_value()) << display(answer.error());
  EXPECT_EQ(*answer, "  {\"translations\":[]}  ");  // returned exactly, not trimmed
  const auto req = server.request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "tessuro/" + std::string(kVersion));
  // The body's keys are in sorted order, so it is compared as a string. reasoning_effort appears
  // because an effort was given, response_format asks for a JSON object, and stream is false.
  EXPECT_EQ(req.body,
            "{\"messages\":[{\"content\":\"S \\\"1\\\"\",\"role\":\"system\"},{\"content\":\"U\u00e9\","
            "\"role\":\"user\"}],\"model\":\"grok-4.5\",\"reasoning_effort\":\"low\","
            "\"response_format\":{\"type\":\"json_object\"},\"stream\":false}");

  // An empty key leaves out the Authorization header entirely. This call is the server's second
  // request, hence request(1).
  const auto no_key = chat_for(server, "");
  ASSERT_TRUE(no_key.translate("S", "U", {}).has_value());
  const auto plain = server.request(1);
  EXPECT_FALSE(plain.header("Authorization").has_value());
  EXPECT_EQ(plain.body,
            "{\"messages\":[{\"content\":\"S\",\"role\":\"system\"},{\"content\":\"U\",\"role\":"
            "\"user\"}],\"model\":\"grok-4.5\",\"response_format\":{\"type\":\"json_object\"},"
            "\"stream\":false}");
  // describe joins the short id and the model with a colon.
  EXPECT_EQ(no_key.describe(), "xai:grok-4.5");
}

TEST(ChatTranslator, unusable_replies_are_bad_replies) {
  // Replies that parse but lack a usable string content are an empty translation. That covers no
  // choice, null, a number, blank text, choices given as an object, and a top-level array. Bodies
  // that fail to parse are not JSON, including truncated JSON holding a bad byte and 5 MiB of '{'.
  // Each message starts with the name passed to the translator.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"choices":[]})", "DeepSeek sent an empty translation"},
      {R"({"choices":[{}]})", "DeepSeek sent an empty translation"},
      {R"({"choices":[{"message":{"content":null}}]})", "DeepSeek sent an empty translation"},
      {R"({"choices":[{"message":{"content":5}}]})", "DeepSeek sent an empty translation"},
      {R"({"choices":[{"message":{"content":" \n\t "}}]})", "DeepSeek sent an empty translation"},
      {R"({"choices":{"message":{"content":"x"}}})", "DeepSeek sent an empty translation"},
      {R"([1,2])", "DeepSeek sent an empty translation"},
      {"<html><body>Welcome</body></html>", "DeepSeek sent a reply that isn't JSON"},
      {"", "DeepSeek sent a reply that isn't JSON"},
      {"{\"choices\":[{\"message\":{\"content\":\"\xff\"", "DeepSeek sent a reply that isn't JSON"},
      {std::string(5 * 1024 * 1024, '{'), "DeepSeek sent a reply that isn't JSON"},
  };
  for (const auto& [body, text] : cases) {
    FakeServer server;
    server.push(FakeReply::text(body, 200));
    const auto t = chat_for(server, "k", std::nullopt, "DeepSeek");
    const auto r = t.translate("S", "U", {});
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_TRUE(holds<errors::BadReply>(r.error()));
    EXPECT_EQ(display(r.error()), text) << body;
  }
}

TEST(ChatTranslator, invalid_utf8_in_a_reply_becomes_replacement_characters) {
  FakeServer server;
  // The 0xFF byte sits inside an otherwise complete JSON reply. It comes back as the UTF-8 bytes
  // of U+FFFD rather than as an error.
  server.push(FakeReply::json("{\"choices\":[{\"message\":{\"content\":\"ok \xff\"}}]}"));
  const auto t = chat_for(server);
  EXPECT_EQ(t.translate("S", "U", {}).value(), "ok \xEF\xBF\xBD");
}

TEST(ChatTranslator, address_without_scheme_sends_nothing) {
  FakeServer server;
  ChatTranslator t("k", "m", "127.0.0.1:" + std::to_string(server.port()) + "/v1", std::nullopt,
                   "Custom (OpenAI-compatible)", "custom");
  const auto r = t.translate("S", "U", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error())) << display(r.error());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ChatTranslator, retries_rate_limits_with_the_injected_sleeper) {
  FakeServer server;
  // The 429 with Retry-After 7 waits 7s, the following 502 is also retried and waits 4s, and the
  // third reply succeeds.
  server.push(FakeReply::json(R"({"error":{"message":"slow"}})", 429).header("Retry-After", "7"));
  server.push(FakeReply::json("{}", 502));
  server.push(chat_reply("done"));
  RecordingSleeper sleeper;
  const auto t = chat_for(server, "k", std::nullopt, "xAI", sleeper);
  EXPECT_EQ(t.translate("S", "U", {}).value(), "done");
  EXPECT_EQ(*sleeper.waits, (std::vector<std::chrono::nanoseconds>{7s, 4s}));
  EXPECT_EQ(server.request_count(), 3u);
}

// ---- fallback translator ----

struct Pair {
  FakeServer primary_server;
  FakeServer fallback_server;
  RecordingSleeper sleeper;
  // Members are initialised in declaration order, so both servers and the sleeper exist before the
  // translator reads their url() and fn(). The primary sends effort "low"; the fallback sends
  // none.
  FallbackTranslator translator{
      std::make_unique<ChatTranslator>("k1", "grok-4.5", primary_server.url() + "/v1", "low", "xAI",
                                       "xai", sleeper.fn()),
      std::make_unique<ChatTranslator>("k2", "gpt-5-mini", fallback_server.url() + "/v1",
                                       std::nullopt, "OpenAI", "openai", sleeper.fn())};
};

TEST(FallbackTranslator, hands_over_on_key_payment_and_rate_limit) {
  // Statuses 401, 402, 403 and 429 hand over, and so does a 400 whose message speaks of an
  // incorrect API key.
  const std::pair<int, std::string> cases[] = {
      {401, "unauthorized"}, {402, "pay up"}, {403, "forbidden"}, {429, "slow down"},
      {400, "Incorrect API key provided"},
  };
  for (const auto& [status, message] : cases) {
    Pair p;
    p.primary_server.set_default(
        FakeReply::json(json{{"error", {{"message", message}}}}.dump(), status));
    p.fallback_server.push(chat_reply("from fallback"));
    const auto r = p.translator.translate("S", "U", {});
    ASSERT_TRUE(r.has_value()) << status << ": " << display(r.error());
    EXPECT_EQ(*r, "from fallback");
    // A 429 is retried before handing over: set_default keeps answering 429, and the primary sees
    // 5 requests. Every other status hands over after one request.
    EXPECT_EQ(p.primary_server.request_count(), status == 429 ? 5u : 1u);
    EXPECT_EQ(p.fallback_server.request_count(), 1u);
    // The fallback sends its own key and model.
    const auto req = p.fallback_server.request(0);
    EXPECT_EQ(req.header("Authorization"), "Bearer k2");
    EXPECT_EQ(json::parse(req.body)["model"], "gpt-5-mini");
    // The fallback was built with no effort, so its body leaves reasoning_effort out even though
    // the primary sends one.
    EXPECT_FALSE(json::parse(req.body).contains("reasoning_effort"));
  }
}

TEST(FallbackTranslator, keeps_the_primary_error_for_server_and_network_failures) {
  // A 500, a 400 that isn't about a key, a dropped connection and a 200 that isn't JSON: none of
  // these hand over, and the fallback server is never contacted.
  const FakeReply failures[] = {
      FakeReply::json(R"({"error":{"message":"internal"}})", 500),
      FakeReply::json(R"({"error":{"message":"bad"}})", 400),
      FakeReply::drop(),
      FakeReply::text("<html>not json</html>", 200),
  };
  for (const auto& failure : failures) {
    Pair p;
    p.primary_server.set_default(failure);
    const auto r = p.translator.translate("S", "U", {});
    ASSERT_FALSE(r.has_value());
    // hands_over is static and takes just the error, so the test checks the returned error against
    // the rule directly.
    EXPECT_FALSE(FallbackTranslator::hands_over(r.error())) << display(r.error());
    EXPECT_EQ(p.fallback_server.request_count(), 0u) << display(r.error());
  }
}

TEST(FallbackTranslator, fallback_error_is_returned_and_primary_is_asked_every_time) {
  Pair p;
  // The primary always answers 402, so every call hands over to the fallback.
  p.primary_server.set_default(FakeReply::json(R"({"error":"no credit"})", 402));
  p.fallback_server.push(FakeReply::json(R"({"error":{"message":"bad key"}})", 401));
  p.fallback_server.push(chat_reply("second"));
  auto r = p.translator.translate("S", "U", {});
  ASSERT_FALSE(r.has_value());
  // The fallback's own 401 is returned as it is, naming the fallback and not the primary.
  EXPECT_EQ(display(r.error()), "OpenAI returned 401: bad key");
  r = p.translator.translate("S", "U", {});
  EXPECT_EQ(r.value(), "second");
  // Each call starts again at the primary; its two requests show that the earlier hand-over isn't
  // remembered between calls.
  EXPECT_EQ(p.primary_server.request_count(), 2u);
  // describe chains both translators' descriptions with " then ".
  EXPECT_EQ(p.translator.describe(), "xai:grok-4.5 then openai:gpt-5-mini");
}

TEST(FallbackTranslator, hand_over_rule) {
  // NeedsKey and 401, 402, 403 and 429 hand over. A 400 hands over only when its message mentions
  // an API key, matched here without regard to case; "apikey" without the space does not count.
  // Server, network, cancel, bad-reply and settings errors stay with the primary.
  const std::pair<EngineError, bool> cases[] = {
      {errors::NeedsKey{"xai"}, true},
      {errors::Http{"xAI", "", 401}, true},
      {errors::Http{"xAI", "", 402}, true},
      {errors::Http{"xAI", "", 403}, true},
      {errors::Http{"xAI", "", 429}, true},
      {errors::Http{"xAI", "Your API KEY is wrong", 400}, true},
      {errors::Http{"xAI", "", 500}, false},
      {errors::Http{"xAI", "apikey", 400}, false},
      {errors::Network{"Timeout was reached"}, false},
      {errors::Cancelled{}, false},
      {errors::BadReply{"xAI sent an empty translation"}, false},
      {errors::Settings{"x"}, false},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(FallbackTranslator::hands_over(error), expected) << display(error);
  }
}

TEST(FallbackTranslator, cancel_does_not_start_the_fallback) {
  Pair p;
  p.primary_server.push(FakeReply::stall());
  std::stop_source stop;
  auto done = std::async(std::launch::async,
                         [&] { return p.translator.translate("S", "U", stop.get_token()); });
  // Waiting for the primary's request first makes the stop land during the primary's call.
  ASSERT_TRUE(p.primary_server.wait_for_requests(1, 5s));
  stop.request_stop();
  const auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Cancelled>(r.error()));
  // Cancelled is not a hand-over error, so the fallback server receives nothing.
  EXPECT_EQ(p.fallback_server.request_count(), 0u);
}

}  // namespace
}  // namespace tessuro
