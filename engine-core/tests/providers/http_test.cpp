#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <future>
#include <thread>

#include <tessuro/version.hpp>

#include "fakes/fake_server.hpp"
#include "providers/reply_rules.hpp"
#include "providers/translate/gemini.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeServer;

// Records the waits instead of sleeping.
struct RecordingSleeper {
  std::vector<std::chrono::nanoseconds> waits;
  Sleeper fn() {
    return [this](std::chrono::nanoseconds d, std::stop_token) {
      waits.push_back(d);
      return true;
    };
  }
};

HttpRequest json_post(const FakeServer& server, std::string body = R"({"a":1})") {
  HttpRequest r;
  r.url = server.url() + "/v1/chat/completions";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

const errors::Http& http_error(const Result<std::string>& r) {
  EXPECT_FALSE(r.has_value());
  static const errors::Http kNone{};
  if (r.has_value()) return kNone;
  const auto* e = std::get_if<errors::Http>(&r.error());
  EXPECT_NE(e, nullptr) << display(r.error());
  return e != nullptr ? *e : kNone;
}

TEST(SendWithRetry, five_503s_make_five_requests_with_doubling_waits) {
  FakeServer server;
  for (int i = 0; i < 5; ++i) server.push(FakeReply::json(R"({"error":"busy )" + std::to_string(i) + "\"}", 503));
  RecordingSleeper sleeper;
  const auto r = send_with_retry(json_post(server), "xAI", {}, sleeper.fn());
  const auto& e = http_error(r);
  EXPECT_EQ(e.status, 503);
  EXPECT_EQ(e.provider, "xAI");
  EXPECT_EQ(e.message, "busy 4");  // the fifth answer is the one read
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 16s}));
  // Every attempt carries the same body.
  for (const auto& req : server.requests()) EXPECT_EQ(req.body, R"({"a":1})");
}

TEST(SendWithRetry, retryable_statuses_then_success_returns_the_body) {
  for (const int status : {429, 500, 502, 503, 504}) {
    FakeServer server;
    server.push(FakeReply::json("{}", status));
    server.push(FakeReply::json(R"({"ok":true})"));
    RecordingSleeper sleeper;
    const auto r = send_with_retry(json_post(server), "OpenAI", {}, sleeper.fn());
    ASSERT_TRUE(r.has_value()) << status << ": " << display(r.error());
    EXPECT_EQ(*r, R"({"ok":true})");
    EXPECT_EQ(server.request_count(), 2u) << status;
    EXPECT_EQ(sleeper.waits, std::vector<std::chrono::nanoseconds>{2s}) << status;
  }
}

TEST(SendWithRetry, other_statuses_are_not_retried) {
  for (const int status : {400, 401, 402, 403, 404, 501}) {
    FakeServer server;
    server.push(FakeReply::json(R"({"error":{"message":"  no  "}})", status));
    RecordingSleeper sleeper;
    const auto r = send_with_retry(json_post(server), "DeepSeek", {}, sleeper.fn());
    const auto& e = http_error(r);
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(e.message, "no");
    EXPECT_EQ(server.request_count(), 1u) << status;
    EXPECT_TRUE(sleeper.waits.empty());
  }
}

struct WaitCase {
  std::vector<std::optional<std::string>> retry_after;  // per retryable answer
  std::vector<std::chrono::nanoseconds> waits;
};

TEST(SendWithRetry, waits_follow_retry_after_and_the_backoff) {
  const WaitCase cases[] = {
      {{"120"}, {60s}},
      {{"1.5"}, {1500ms}},
      {{"Wed, 21 Oct 2015 07:28:00 GMT"}, {2s}},
      {{"0"}, {0s}},
      {{"3", std::nullopt}, {3s, 4s}},  // the backoff doubles after a Retry-After wait too
      {{std::nullopt, "100000000000000000000"}, {2s, 60s}},
      {{"-1", "inf", "nan", "0x10"}, {2s, 4s, 8s, 16s}},
  };
  for (const auto& c : cases) {
    FakeServer server;
    for (const auto& value : c.retry_after) {
      FakeReply reply = FakeReply::json("{}", 429);
      if (value) reply.header("Retry-After", *value);
      server.push(std::move(reply));
    }
    server.push(FakeReply::json("done"));
    RecordingSleeper sleeper;
    const auto r = send_with_retry(json_post(server), "xAI", {}, sleeper.fn());
    ASSERT_TRUE(r.has_value()) << display(r.error());
    EXPECT_EQ(sleeper.waits, c.waits) << (c.retry_after[0] ? *c.retry_after[0] : "none");
  }
}

TEST(SendWithRetry, transport_failure_is_not_retried) {
  FakeServer server;
  server.push(FakeReply::drop());
  server.push(FakeReply::json("unused"));
  RecordingSleeper sleeper;
  const auto r = send_with_retry(json_post(server), "xAI", {}, sleeper.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error())) << display(r.error());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(sleeper.waits.empty());
}

TEST(SendWithRetry, refused_connection_is_a_network_error) {
  std::string url;
  {
    FakeServer gone;
    url = gone.url();
  }
  HttpRequest req;
  req.url = url + "/x";
  const auto r = send_with_retry(req, "xAI", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error()));
  EXPECT_TRUE(display(r.error()).starts_with("network: ")) << display(r.error());
}

TEST(SendWithRetry, stop_during_the_wait_is_cancelled) {
  FakeServer server;
  server.push(FakeReply::json("{}", 503).header("Retry-After", "30"));
  server.push(FakeReply::json("unused"));
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return send_with_retry(json_post(server), "xAI", stop.get_token());
  });
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  const auto r = done.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Cancelled>(r.error())) << display(r.error());
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, cancel_during_a_stalled_reply_is_cancelled_not_network) {
  FakeServer server;
  server.push(FakeReply::stall());
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return send_with_retry(json_post(server), "xAI", stop.get_token());
  });
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  const auto r = done.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Cancelled>(r.error())) << display(r.error());
  EXPECT_EQ(display(r.error()), "cancelled");
  // libcurl's progress callback runs at least once a second while a transfer is idle.
  EXPECT_LT(took, 3s);
  std::printf("cancel of a stalled reply took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(HttpClient, stop_before_sending_sends_nothing) {
  FakeServer server;
  std::stop_source stop;
  stop.request_stop();
  const auto r = http_client().send(json_post(server), stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Cancelled>(r.error()));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, time_limit_ends_a_stalled_request_as_network) {
  FakeServer server;
  server.push(FakeReply::stall());
  HttpRequest req = json_post(server);
  req.time_limit = 300ms;
  const auto r = http_client().send(req, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error())) << display(r.error());
}

TEST(HttpClient, addresses_without_http_scheme_are_refused_unsent) {
  FakeServer server;
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  for (const std::string& url : std::vector<std::string>{host_port + "/v1/chat/completions", "localhost:" + std::to_string(server.port()) + "/x",
                                "ftp://" + host_port + "/x", std::string(), std::string("/chat/completions"),
                                " " + server.url() + "/x"}) {
    HttpRequest req;
    req.url = url;
    const auto r = http_client().send(req, {});
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(holds<errors::Network>(r.error())) << url << ": " << display(r.error());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, header_values_with_control_bytes_are_refused_unsent) {
  FakeServer server;
  for (const std::string& value : {std::string("key\r\nX-Injected: 1"), std::string("k\ney"),
                                  std::string("k\x01y"), std::string("k\x7fy"), std::string("a\0b", 3)}) {
    HttpRequest req = json_post(server);
    req.headers.emplace_back("Authorization", "Bearer " + value);
    const auto r = http_client().send(req, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(holds<errors::Network>(r.error()));
    // The refused value may be a key: it is not repeated in the error.
    EXPECT_EQ(display(r.error()).find("key"), std::string::npos) << display(r.error());
  }
  for (const char* name : {"X Bad", "X:Bad", "", "X\r\nY"}) {
    HttpRequest req = json_post(server);
    req.headers.emplace_back(name, "v");
    EXPECT_FALSE(http_client().send(req, {}).has_value()) << name;
  }
  EXPECT_EQ(server.request_count(), 0u);
  // A tab is allowed.
  server.push(FakeReply::json("{}"));
  HttpRequest ok = json_post(server);
  ok.headers.emplace_back("X-Tab", "a\tb");
  EXPECT_TRUE(http_client().send(ok, {}).has_value());
}

TEST(HttpClient, sends_user_agent_and_no_expect_and_reuses_the_connection) {
  FakeServer server;
  server.push(FakeReply::json("{}"));
  server.push(FakeReply::json("{}"));
  HttpRequest req = json_post(server, std::string(200000, 'x'));
  ASSERT_TRUE(http_client().send(req, {}).has_value());
  ASSERT_TRUE(http_client().send(req, {}).has_value());
  const auto first = server.request(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/v1/chat/completions");
  EXPECT_EQ(first.header("User-Agent"), "tessuro/" + std::string(kVersion));
  EXPECT_EQ(first.header_count("User-Agent"), 1u);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_FALSE(first.header("Expect").has_value());
  EXPECT_EQ(first.body.size(), 200000u);
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(HttpClient, an_echoed_key_is_masked_in_every_error_text) {
  const std::string key = "tk-0123456789abcdef";
  const std::string key_start = key.substr(0, 4);
  FakeServer server;
  const auto keyed = [&](std::string url) {
    HttpRequest r = json_post(server);
    r.url = std::move(url);
    r.headers.emplace_back("Authorization", "Bearer " + key);
    r.key = key;
    return r;
  };
  struct Case {
    const char* what;
    std::function<Result<std::string>()> run;
  };
  const std::vector<Case> cases = {
      {"Http",
       [&] {
         server.push(FakeReply::json(
             R"({"error":{"message":"Incorrect API key provided: )" + key + R"(."}})", 401));
         return send_with_retry(keyed(server.url() + "/v1"), "DeepSeek", {});
       }},
      // Masked before the message is cut: no start of the key survives at the cut.
      {"Http cut",
       [&] {
         server.push(FakeReply::text(std::string(296, 'x') + key, 400));
         return send_with_retry(keyed(server.url() + "/v1"), "DeepSeek", {});
       }},
      {"Network", [&] { return send_with_retry(keyed("ftp://127.0.0.1/" + key), "DeepSeek", {}); }},
      {"BadReply",
       [&] {
         server.push(FakeReply::json(R"({"candidates":[{"finishReason":")" + key + R"("}]})"));
         return gemini_generate(server.url(), "m", key, nlohmann::json::object(), {});
       }},
  };
  for (const Case& c : cases) {
    const Result<std::string> r = c.run();
    ASSERT_FALSE(r.has_value()) << c.what;
    const std::string text = display(r.error());
    EXPECT_EQ(text.find(key_start), std::string::npos) << c.what << ": " << text;
  }
}

TEST(HttpClient, loopback_bypasses_a_proxy) {
  // Set before any thread of this test starts: setenv is not thread-safe.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  {
    FakeServer server;
    server.push(FakeReply::json("{}"));
    const auto r = http_client().send(json_post(server), {});
    EXPECT_TRUE(r.has_value()) << display(r.error());
  }
  ::unsetenv("http_proxy");
}

// Whether this process's socket connected to `port` on 127.0.0.1 has TCP keep-alive on.
std::optional<bool> client_keepalive(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
    int on = 0;
    socklen_t on_len = sizeof on;
    if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &on_len) != 0) continue;
    return on != 0;
  }
  return std::nullopt;
}

TEST(HttpClient, connections_keep_alive_at_tcp_level) {
  FakeServer server;
  std::optional<bool> seen;
  // Looked at while the request is open, from the server's side of the same process.
  server.set_handler([&](const test::ReceivedRequest&) {
    seen = client_keepalive(server.port());
    return FakeReply::json("{}");
  });
  ASSERT_TRUE(http_client().send(json_post(server), {}).has_value());
  ASSERT_TRUE(seen.has_value()) << "client socket not found";
  EXPECT_TRUE(*seen);
}

TEST(HttpClient, threads_do_not_share_connections) {
  FakeServer server;
  server.set_handler([](const test::ReceivedRequest&) { return FakeReply::json("{}"); });
  const auto send_on_a_thread = [&] {
    std::jthread([&] { EXPECT_TRUE(http_client().send(json_post(server), {}).has_value()); });
  };
  send_on_a_thread();
  send_on_a_thread();
  // Each thread opens its own connection, even when the first one is idle.
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(HttpClient, truncated_or_dropped_answers_are_network_errors) {
  FakeServer server;
  server.push(FakeReply::truncated(R"({"choices":[)", 500));
  server.push(FakeReply::drop());
  for (int i = 0; i < 2; ++i) {
    const auto r = http_client().send(json_post(server), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(holds<errors::Network>(r.error())) << display(r.error());
  }
}

TEST(HttpClient, concurrent_requests_share_the_client) {
  FakeServer server;
  server.set_handler([](const test::ReceivedRequest& req) { return FakeReply::json(req.body); });
  std::vector<std::future<Result<std::string>>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      return send_with_retry(json_post(server, std::to_string(i)), "xAI", {});
    }));
  }
  for (int i = 0; i < 8; ++i) {
    const auto r = results[i].get();
    ASSERT_TRUE(r.has_value()) << display(r.error());
    EXPECT_EQ(*r, std::to_string(i));
  }
}

TEST(ReadResponse, success_body_is_lossy_utf8_and_failure_is_http) {
  HttpResponse ok{200, {}, "a\xff" "b"};
  EXPECT_EQ(read_response(ok, "X").value(), "a\xEF\xBF\xBD" "b");
  HttpResponse created{299, {}, "x"};
  EXPECT_TRUE(read_response(created, "X").has_value());
  HttpResponse bad{302, {}, "<html><body>Moved</body></html>"};
  const auto r = read_response(bad, "ElevenLabs");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display(r.error()), "ElevenLabs returned 302: <html><body>Moved</body></html>");
}

TEST(ReadResponse, five_megabyte_bodies_are_read_whole) {
  FakeServer server;
  std::string big(5 * 1024 * 1024, 'a');
  server.push(FakeReply::text(big, 200));
  server.push(FakeReply::text(big, 500));
  const auto r = send_with_retry(json_post(server), "X", {}, [](auto, auto) { return true; });
  EXPECT_EQ(r.value().size(), big.size());
  HttpRequest req = json_post(server);
  const auto resp = http_client().send(req, {});
  const auto e = read_response(resp.value(), "X");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(std::get<errors::Http>(e.error()).message, std::string(300, 'a'));
}

struct MessageCase {
  std::string body;
  std::string message;
};

TEST(ErrorMessage, takes_the_first_string_of_the_five_places) {
  const std::string thousand(1000, 'z');
  const MessageCase cases[] = {
      {R"({"error":{"message":"  Incorrect API key provided  "}})", "Incorrect API key provided"},
      {R"({"error":"plain string"})", "plain string"},
      {R"({"error":{"code":5},"detail":{"message":"from detail"}})", "from detail"},
      {R"({"error":{"code":5}})", R"({"error":{"code":5}})"},
      {R"({"detail":"just detail","message":"m"})", "just detail"},
      {R"({"message":"only message"})", "only message"},
      {R"({"error":{"message":7},"message":"fallthrough"})", "fallthrough"},
      {R"({"error":{"message":"esc \"q\" \u00e9"}})", "esc \"q\" \u00e9"},
      {R"(["error"])", R"(["error"])"},
      {"Bad gateway\n", "Bad gateway"},
      {"", ""},
      {"  \t\n ", ""},
      {"<html><head><title>502</title></head></html>", "<html><head><title>502</title></head></html>"},
      {thousand, std::string(300, 'z')},
      {R"({"error":{"message":")" + std::string(400, 'e') + "\"}}", std::string(300, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.body), c.message) << c.body;
}

TEST(ErrorMessage, cuts_by_characters_never_inside_a_sequence) {
  std::string body;
  for (int i = 0; i < 400; ++i) body += "\xE3\x81\x82";  // あ
  const std::string m = error_message(body);
  EXPECT_EQ(m.size(), 900u);
  // Invalid bytes become U+FFFD before cutting.
  EXPECT_EQ(error_message("\xff"), "\xEF\xBF\xBD");
}

struct RetryAfterCase {
  std::string value;
  std::optional<std::chrono::nanoseconds> wait;
};

TEST(RetryAfter, reads_decimal_seconds_only) {
  const RetryAfterCase cases[] = {
      {"120", 120s},
      {"1.5", 1500ms},
      {" 2 ", 2s},
      {"\t3\t", 3s},
      {"+4", 4s},
      {"0", 0s},
      {"-0", 0s},
      {"1e1", 10s},
      {".25", 250ms},
      {"0.000000001", 1ns},
      {"-1", std::nullopt},
      {"inf", std::nullopt},
      {"Infinity", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1 2", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5\x01", std::nullopt},
      {"5\xc3\xa9", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) {
    HttpResponse r{429, {{"retry-after", c.value}}, ""};
    EXPECT_EQ(retry_after_secs(r), c.wait) << c.value;
  }
  HttpResponse none{429, {}, ""};
  EXPECT_EQ(retry_after_secs(none), std::nullopt);
  // The first header decides.
  HttpResponse two{429, {{"Retry-After", "x"}, {"Retry-After", "1"}}, ""};
  EXPECT_EQ(retry_after_secs(two), std::nullopt);
  // Huge values saturate rather than overflow; the caller caps them at 60 s.
  HttpResponse huge{429, {{"Retry-After", "1e300"}}, ""};
  ASSERT_TRUE(retry_after_secs(huge).has_value());
  EXPECT_GT(*retry_after_secs(huge), 60s);
}

TEST(ParseJsonReply, not_json_is_a_bad_reply_naming_the_provider) {
  for (const std::string& text : std::vector<std::string>{"", "<html>oops</html>", "{\"a\":", "{} {}", "\xff"}) {
    const auto r = parse_json_reply("DeepSeek", text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(display(r.error()), "DeepSeek sent a reply that isn't JSON");
  }
  EXPECT_EQ(parse_json_reply("X", R"({"a":[1]})").value()["a"][0], 1);
  // Deep nesting is parsed without recursion and freed without a crash.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(parse_json_reply("X", deep).has_value());
}

TEST(Multipart, fields_in_order_and_the_file_streamed_with_its_length) {
  test::TempDir dir;
  std::string audio;
  for (int i = 0; i < 300000; ++i) audio.push_back(static_cast<char>(i * 7));
  test::write_file(dir / "clip.mp3", audio);
  FakeServer server;
  server.push(FakeReply::json("{}", 503));
  auto part = file_part(dir / "clip.mp3", "audio/mpeg");
  ASSERT_TRUE(part.has_value()) << display(part.error());
  EXPECT_EQ(part->size(), audio.size());
  EXPECT_EQ(part->file_name(), "clip.mp3");
  MultipartRequest req;
  req.url = server.url() + "/v1/speech-to-text";
  req.headers = {{"xi-api-key", "k"}};
  req.parts.push_back({"model_id", std::string("scribe_v2")});
  req.parts.push_back({"language_code", std::string()});
  req.parts.push_back({"file", std::move(*part)});
  const auto resp = http_client().send(std::move(req), {});
  ASSERT_TRUE(resp.has_value()) << display(resp.error());
  EXPECT_EQ(resp->status, 503);
  ASSERT_EQ(server.request_count(), 1u);
  const auto got = server.request(0);
  EXPECT_FALSE(got.chunked);
  EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
  EXPECT_EQ(got.header("xi-api-key"), "k");
  const auto parts = got.form_parts();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "model_id");
  EXPECT_EQ(parts[0].data, "scribe_v2");
  EXPECT_FALSE(parts[0].filename.has_value());
  EXPECT_FALSE(parts[0].content_type.has_value());
  EXPECT_EQ(parts[1].name, "language_code");
  EXPECT_EQ(parts[1].data, "");
  EXPECT_EQ(parts[2].name, "file");
  EXPECT_EQ(parts[2].filename, "clip.mp3");
  EXPECT_EQ(parts[2].content_type, "audio/mpeg");
  EXPECT_TRUE(parts[2].data == audio);
}

TEST(Multipart, missing_or_folder_audio_is_io_before_sending) {
  test::TempDir dir;
  for (const auto& path : {dir / "missing.mp3", dir.path()}) {
    const auto r = file_part(path, "audio/mpeg");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(holds<errors::Io>(r.error())) << display(r.error());
  }
}

TEST(Multipart, cancel_during_a_stalled_upload_answer) {
  test::TempDir dir;
  test::write_file(dir / "a.wav", "RIFF....");
  FakeServer server;
  server.push(FakeReply::stall());
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    MultipartRequest req;
    req.url = server.url() + "/v1/audio/transcriptions";
    req.parts.push_back({"file", file_part(dir / "a.wav", "audio/wav").value()});
    return http_client().send(std::move(req), stop.get_token());
  });
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  stop.request_stop();
  const auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Cancelled>(r.error())) << display(r.error());
}

}  // namespace
}  // namespace tessuro
