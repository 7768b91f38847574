/*
 * Tests how cues are grouped into translation batches and how one batch goes through a chat
 * translator. batch_cues cuts a cue list into contiguous views under a weight limit and a count
 * limit. batch_key fingerprints a batch by its index and texts. translate_batch sends the numbered
 * texts as JSON and reads the answer back by index. When an answer can't be read for every text,
 * the batch is halved and each half is sent again, down to single texts. A single unreadable text,
 * a translator error or a stop ends the whole batch.
 */
#include "providers/translate/batch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <random>

#include <tessuro/utf8.hpp>

#include "base/utf8.hpp"
#include "providers/translate/chat_fake.hpp"

namespace tessuro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::chat_for;
using test::chat_reply;
using test::echo_handler;
using test::FakeReply;
using test::FakeServer;
using test::sent_texts;

// Gives each text a 1000 ms cue starting where the previous one ended, so times never affect
// batching.
std::vector<Cue> cues_of(std::initializer_list<std::string> texts) {
  std::vector<Cue> cues;
  cues.reserve(texts.size());
  std::uint64_t t = 0;
  for (const auto& text : texts) {
    cues.push_back({t, t + 1000, text});
    t += 1000;
  }
  return cues;
}

// Reduces a cut to its batch lengths, so a whole cut can be compared in one assertion.
std::vector<std::size_t> sizes(const std::vector<std::span<const Cue>>& batches) {
  std::vector<std::size_t> out;
  out.reserve(batches.size());
  for (const auto& b : batches) out.push_back(b.size());
  return out;
}

TEST(BatchCues, cuts_by_weight_and_count) {
  EXPECT_TRUE(batch_cues({}).empty());

  const std::string big(10000, 'x');
  auto cues = cues_of({"a", "b", big, "c"});
  // A cue weighs its character count plus 24, so "a" and "b" weigh 25 each. The cue of weight
  // 10024 cannot join them and sits alone, even though it exceeds the limit. "c" then starts a new
  // batch.
  EXPECT_EQ(sizes(batch_cues(cues)), (std::vector<std::size_t>{2, 1, 1}));

  const std::string w3000(2976, 'y');  // weight 3000
  // Two such cues reach 6000 and still fit. A third would make 9000, so it starts a second batch.
  cues = cues_of({w3000, w3000, w3000});
  EXPECT_EQ(sizes(batch_cues(cues)), (std::vector<std::size_t>{2, 1}));

  // 121 one-character cues: the count limit of 120 cuts before weight matters.
  cues.assign(121, Cue{0, 1, "z"});
  EXPECT_EQ(sizes(batch_cues(cues)), (std::vector<std::size_t>{120, 1}));

  // Weight counts characters: two CJK characters weigh 26, so 5974 + 26 still fits.
  cues = cues_of({std::string(5950, 'q'), "\xE6\x97\xA5\xE6\x9C\xAC"});
  // 5950 + 24 = 5974, and adding 26 gives exactly 6000, so a batch may reach the limit itself.
  EXPECT_EQ(sizes(batch_cues(cues)), (std::vector<std::size_t>{2}));
  // One more character makes 6001 and forces a second batch.
  cues = cues_of({std::string(5951, 'q'), "\xE6\x97\xA5\xE6\x9C\xAC"});
  EXPECT_EQ(sizes(batch_cues(cues)), (std::vector<std::size_t>{1, 1}));
}

TEST(BatchCues, covers_every_cue_once_in_order_within_limits) {
  // The fixed seed keeps the random lengths reproducible. Every 97th cue gets 7000 extra
  // characters, so some cues exceed the weight limit on their own.
  std::mt19937 rng(7);
  std::vector<Cue> cues;
  cues.reserve(2000);
  for (int i = 0; i < 2000; ++i) {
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
    // Only batches of two or more must stay within the weight limit, because an oversized cue
    // forms a batch by itself.
    if (b.size() > 1) {
      EXPECT_LE(weight, kBatchMaxWeight);
    }
  }
  // The views must end exactly at the end of the input, so no cue is dropped or repeated.
  EXPECT_EQ(next, cues.data() + cues.size());
}

TEST(BatchKey, known_vectors) {
  auto abc = cues_of({"abc"});
  // The hash values are pinned, so any change to the hash or to what it reads fails here. The
  // batch index appears as a decimal prefix before the colon.
  EXPECT_EQ(batch_key(0, abc), "0:dc1114cd074914bd");
  EXPECT_EQ(batch_key(12, abc), "12:dc1114cd074914bd");
  auto a_b = cues_of({"a", "b"});
  auto ab = cues_of({"ab"});
  // "a","b" and "ab" give different keys, so the boundary between texts is part of what is hashed.
  EXPECT_EQ(batch_key(0, a_b), "0:8fb20ef63ced4145");
  EXPECT_EQ(batch_key(0, ab), "0:969caaeb3626c0d5");
  // Only texts count, not times.
  auto shifted = ab;
  shifted[0].start_ms = 99;
  EXPECT_EQ(batch_key(0, shifted), batch_key(0, ab));
}

TEST(TranslateBatch, user_message_is_compact_numbered_json) {
  const std::vector<std::string> texts = {"say \"hi\"\n", "\xE3\x81\x82\\", std::string("\x01", 1)};
  // Indexes start at 1. Quotes, newlines, backslashes and control bytes are escaped as in compact
  // JSON, while multibyte characters pass through unescaped.
  EXPECT_EQ(batch_user_message(texts),
            "{\"cues\":[{\"index\":1,\"text\":\"say \\\"hi\\\"\\n\"},"
            "{\"index\":2,\"text\":\"\xE3\x81\x82\\\\\"},{\"index\":3,\"text\":\"\\u0001\"}]}");
  // An empty list still gives the wrapper object with an empty array.
  EXPECT_EQ(batch_user_message({}), "{\"cues\":[]}");
}

struct AnswerCase {
  std::string name;
  std::string answer;                              // the model's content for texts "a", "b"
  std::optional<std::vector<std::string>> result;  // none: the batch is split
};

TEST(TranslateBatch, reads_answers_by_index) {
  // An answer is accepted if it is wrapped in prose or a code fence, or lists indexes in any
  // order. Padded texts, a repeated index (the last one wins) and unknown indexes are also
  // accepted. It is rejected if it holds two JSON objects, a blank text, an index that isn't a
  // plain integer or a non-string text. It is also rejected if it has no translations array.
  const AnswerCase cases[] = {
      {"plain", R"({"translations":[{"index":1,"text":"A"},{"index":2,"text":"B"}]})",
       std::vector<std::string>{"A", "B"}},
      {"prose",
       "Sure! Here you go: "
       "{\"translations\":[{\"index\":1,\"text\":\"A\"},{\"index\":2,\"text\":\"B\"}]} Enjoy.",
       std::vector<std::string>{"A", "B"}},
      {"fenced",
       "```json\n{\"translations\":[{\"index\":2,\"text\":\"B\"},{\"index\":1,\"text\":\"A\"}]}\n``"
       "`",
       std::vector<std::string>{"A", "B"}},
      {"trimmed", R"({"translations":[{"index":1,"text":"  A\n"},{"index":2,"text":"\tB "}]})",
       std::vector<std::string>{"A", "B"}},
      {"last wins",
       R"({"translations":[{"index":1,"text":"x"},{"index":2,"text":"B"},{"index":1,"text":"A"}]})",
       std::vector<std::string>{"A", "B"}},
      {"extra index",
       R"({"translations":[{"index":1,"text":"A"},{"index":2,"text":"B"},{"index":3,"text":"C"}]})",
       std::vector<std::string>{"A", "B"}},
      {"two objects",
       R"({"translations":[{"index":1,"text":"A"}]} and {"translations":[{"index":2,"text":"B"}]})",
       std::nullopt},
      {"blank text", R"({"translations":[{"index":1,"text":"A"},{"index":2,"text":"   "}]})",
       std::nullopt},
      {"float index", R"({"translations":[{"index":1,"text":"A"},{"index":2.0,"text":"B"}]})",
       std::nullopt},
      {"exponent index", R"({"translations":[{"index":1,"text":"A"},{"index":2e0,"text":"B"}]})",
       std::nullopt},
      {"string index", R"({"translations":[{"index":1,"text":"A"},{"index":"2","text":"B"}]})",
       std::nullopt},
      {"number text", R"({"translations":[{"index":1,"text":"A"},{"index":2,"text":5}]})",
       std::nullopt},
      {"not an object", R"([{"index":1,"text":"A"}])", std::nullopt},
      {"no array", R"({"translations":{"1":"A"}})", std::nullopt},
      {"not json", "I cannot help with that.", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeServer server;
    // The pushed answer serves the first request, and the echo handler answers every request after
    // it.
    server.push(chat_reply(c.answer));
    server.set_handler(echo_handler());
    const auto translator = chat_for(server);
    const std::vector<std::string> texts = {"a", "b"};
    const auto r = translate_batch(translator, "sys", texts, {});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << display(r.error());
    if (c.result) {
      EXPECT_EQ(*r, *c.result) << c.name;
      // An accepted answer costs exactly one request.
      EXPECT_EQ(server.request_count(), 1u) << c.name;
    } else {
      // Split: each text sent again on its own, numbered 1.
      EXPECT_EQ(*r, (std::vector<std::string>{"a!", "b!"})) << c.name;
      // A rejected answer costs 1 + 2 requests: the two-text batch splits into two single texts.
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
  const auto r = translate_batch(translator, "sys", texts, {});
  ASSERT_TRUE(r.has_value()) << display(r.error());
  // Text 1 was answered in the first reply, yet the result comes from the echo handler. A partly
  // answered batch is thrown away and its texts are sent again.
  EXPECT_EQ(*r, (std::vector<std::string>{"t1!", "t2!", "t3!"}));
  const auto reqs = server.requests();
  // The 3 texts split into 2 and 1. The 2-text half is again incomplete and splits into two
  // singles, and each first half is finished before its second half. That makes five requests in
  // all.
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
  // An index of 0, a string index and a non-JSON answer each fail a one-text batch. With nothing
  // left to halve, the error comes after one request.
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
  // set_default answers every request the same way, so every sub-batch fails as well.
  server.set_default(chat_reply("no json at all"));
  const auto translator = chat_for(server);
  const std::vector<std::string> texts(5, "x");
  const auto r = translate_batch(translator, "sys", texts, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::BadReply>(r.error()));
  // 5 -> (3 -> (2 -> 1, 1), 1): the first single text fails and ends the batch.
  EXPECT_EQ(server.request_count(), 4u);
}

TEST(TranslateBatch, translator_errors_pass_through_without_a_split) {
  FakeServer server;
  // A dropped connection is a Network error and is returned as it is; only unreadable answers
  // split a batch.
  server.push(FakeReply::drop());
  const auto translator = chat_for(server);
  const std::vector<std::string> texts = {"a", "b", "c"};
  auto r = translate_batch(translator, "sys", texts, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error())) << display(r.error());
  EXPECT_EQ(server.request_count(), 1u);

  // An error in the second half ends the batch: the first half's work is dropped.
  FakeServer second;
  // The unreadable first reply splits the three texts into 2 and 1. The pair is answered, then the
  // single text gets a 400.
  second.push(chat_reply("unreadable"));
  second.push(chat_reply(R"({"translations":[{"index":1,"text":"A"},{"index":2,"text":"B"}]})"));
  second.push(FakeReply::json(R"({"error":{"message":"bad request"}})", 400));
  const auto t2 = chat_for(second);
  r = translate_batch(t2, "sys", texts, {});
  ASSERT_FALSE(r.has_value());
  // The message carries the translator name that chat_for passes by default.
  EXPECT_EQ(display(r.error()), "xAI returned 400: bad request");
  EXPECT_EQ(second.request_count(), 3u);
}

TEST(TranslateBatch, empty_texts_still_send_one_request) {
  FakeServer server;
  server.push(chat_reply(R"({"translations":[]})"));
  server.push(chat_reply("[]"));
  const auto translator = chat_for(server);
  // An empty list still sends one request with an empty cues array. An empty translations array is
  // then a valid answer.
  auto r = translate_batch(translator, "sys", {}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(sent_texts(server.request(0)), std::vector<std::string>{});
  r = translate_batch(translator, "sys", {}, {});
  // A bare array isn't the expected object. With no texts to split, the result is a BadReply.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::BadReply>(r.error()));
}

TEST(TranslateBatch, batches_share_one_translator_across_threads) {
  FakeServer server;
  server.set_handler(echo_handler());
  const auto translator = chat_for(server);
  std::vector<std::future<Result<std::vector<std::string>>>> running;
  std::vector<std::vector<std::string>> inputs;
  // Eight batches of ten distinct texts run at once on one translator. Each result must match its
  // own inputs in order, so replies never cross between threads.
  for (int b = 0; b < 8; ++b) {
    std::vector<std::string> texts;
    texts.reserve(10);
    for (int i = 0; i < 10; ++i) texts.push_back(fmt::format("b{}c{}", b, i));
    inputs.push_back(std::move(texts));
  }
  running.reserve(inputs.size());
  for (const auto& texts : inputs) {
    // Captured by reference: inputs is complete before any task starts and outlives all futures,
    // so the references stay valid.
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
  // The stalled reply holds the first request open until the stop arrives.
  server.push(FakeReply::stall());
  const auto translator = chat_for(server);
  std::stop_source stop;
  const std::vector<std::string> texts = {"a", "b"};
  auto done = std::async(std::launch::async, [&] {
    return translate_batch(translator, "sys", texts, stop.get_token());
  });
  // The stop is requested only once the request is in flight, so it interrupts the wait rather
  // than preventing the send.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  stop.request_stop();
  const auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Cancelled>(r.error())) << display(r.error());
  // A cancelled batch is neither split nor retried.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace tessuro
