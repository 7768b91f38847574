/*
 * Tests the HTTP client behind http_client() and send_with_retry against a local FakeServer that
 * is told, reply by reply, to answer, stall, truncate or drop. Each test queues replies with push
 * or installs a handler, sends a JSON or multipart request, then checks three things: the kind of
 * error (Cancelled, Network, Http or Io), what the server recorded, and how many connections it
 * saw. Cancellation travels through a std::stop_source whose token is passed to send; a default
 * token {} never requests a stop. Several tests check that a key set on the request never shows in
 * error text or in returned bodies.
 */
#include "providers/http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <tessuro/version.hpp>

#include "fakes/fake_server.hpp"
#include "fakes/json_post.hpp"
#include "providers/reply_rules.hpp"
#include "providers/translate/gemini.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeServer;
using test::json_post;

// The stalled reply keeps the transfer open with no data, so only the stop token can end it; the
// async task runs the send on another thread while this one requests the stop.
TEST(HttpClient, cancel_during_a_stalled_reply_is_cancelled_not_network) {
  FakeServer server;
  server.push(FakeReply::stall());
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return send_with_retry(json_post(server), "xAI", stop.get_token());
  });
  // Waiting until the server holds the request makes the stop land mid-transfer rather than before
  // sending, which the next test covers; the 5s bound keeps a stuck client from hanging the test.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  // Timing starts at the stop request, so took measures only how long the client needs to notice
  // it, not connection setup.
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  const auto r = done.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Cancelled>(r.error())) << display(r.error());
  EXPECT_EQ(display(r.error()), "cancelled");
  // libcurl's progress callback runs at least once a second while a transfer is idle.
  EXPECT_LT(took, 3s);
  // Printed so the actual delay shows in the test log, beyond the pass or fail of the 3s bound.
  std::printf(
      "cancel of a stalled reply took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(HttpClient, stop_before_sending_sends_nothing) {
  FakeServer server;
  std::stop_source stop;
  // The stop is requested before send is called, so the client has to look at the token before
  // connecting; a request_count of 0 shows nothing reached the server.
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
  // The default stop token never fires, so only the 300ms limit can end the stalled reply, and
  // that ending is reported as Network, not as Cancelled.
  req.time_limit = 300ms;
  const auto r = http_client().send(req, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error())) << display(r.error());
}

TEST(HttpClient, addresses_without_http_scheme_are_refused_unsent) {
  FakeServer server;
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  // The cases are no scheme, a host name followed by a port, an ftp scheme, empty, a bare path,
  // and a valid address with a leading space. Each must fail as Network before a connection is
  // made, which the count of 0 after the loop checks.
  for (const std::string& url : std::vector<std::string>{
           host_port + "/v1/chat/completions", "localhost:" + std::to_string(server.port()) + "/x",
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
  // The values hold CR LF, a lone LF, a low control byte, DEL and an embedded NUL. The NUL case
  // uses the length-taking constructor, since a plain literal would end at the NUL.
  for (const std::string& value :
       {std::string("key\r\nX-Injected: 1"), std::string("k\ney"), std::string("k\x01y"),
        std::string("k\x7fy"), std::string("a\0b", 3)}) {
    HttpRequest req = json_post(server);
    req.headers.emplace_back("Authorization", "Bearer " + value);
    const auto r = http_client().send(req, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(holds<errors::Network>(r.error()));
    // The refused value may be a key: it is not repeated in the error.
    EXPECT_EQ(display(r.error()).find("key"), std::string::npos) << display(r.error());
  }
  // Header names with a space, a colon, nothing, or CR LF are refused the same way. No reply is
  // queued yet, so any refused request that got through would still show up in request_count.
  for (const char* name : {"X Bad", "X:Bad", "", "X\r\nY"}) {
    HttpRequest req = json_post(server);
    req.headers.emplace_back(name, "v");
    EXPECT_FALSE(http_client().send(req, {}).has_value()) << name;
  }
  EXPECT_EQ(server.request_count(), 0u);
  // A tab is allowed.
  server.push(FakeReply::json("{}"));
  // The only reply is pushed after the refusals, so this send is the one that receives it.
  HttpRequest ok = json_post(server);
  ok.headers.emplace_back("X-Tab", "a\tb");
  EXPECT_TRUE(http_client().send(ok, {}).has_value());
}

TEST(HttpClient, sends_user_agent_and_no_expect_and_reuses_the_connection) {
  FakeServer server;
  server.push(FakeReply::json("{}"));
  server.push(FakeReply::json("{}"));
  // The same 200000-byte body is sent twice on this thread; the server then reports one
  // connection, so the second send reused the first.
  HttpRequest req = json_post(server, std::string(200000, 'x'));
  ASSERT_TRUE(http_client().send(req, {}).has_value());
  ASSERT_TRUE(http_client().send(req, {}).has_value());
  const auto first = server.request(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/v1/chat/completions");
  // Exactly one User-Agent built from the library version, and no Expect header even for a body
  // this large.
  EXPECT_EQ(first.header("User-Agent"), "tessuro/" + std::string(kVersion));
  EXPECT_EQ(first.header_count("User-Agent"), 1u);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_FALSE(first.header("Expect").has_value());
  EXPECT_EQ(first.body.size(), 200000u);
  EXPECT_EQ(server.connection_count(), 1u);
}

// Each case drives the key into a different error path: an HTTP error body, a long body that gets
// cut, the address of a refused URL, and a reply that gemini_generate rejects. Only the key's
// first four characters are searched for, so even a partial leak fails the test.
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
         // 296 'x' put the key's first four characters at positions 296 to 299, inside a
         // 300-character cut; cutting before masking would leave exactly key_start in the text.
         server.push(FakeReply::text(std::string(296, 'x') + key, 400));
         return send_with_retry(keyed(server.url() + "/v1"), "DeepSeek", {});
       }},
      {"Network", [&] { return send_with_retry(keyed("ftp://127.0.0.1/" + key), "DeepSeek", {}); }},
      {"BadReply",
       [&] {
         // The key sits in the finishReason of a reply that gemini_generate rejects, and the check
         // below requires the resulting error text to carry no part of it.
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
    // The server lives in this inner scope, so it is gone before http_proxy is unset at the end.
    FakeServer server;
    const std::string port = std::to_string(server.port());
    // Every spelling of this machine; the proxy on port 1 refuses whatever reaches it.
    for (const std::string host :
         {"127.0.0.1", "127.1", "localhost", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "0.0.0.0"}) {
      // One reply is queued per host, so each successful send shows that this spelling reached the
      // server directly.
      server.push(FakeReply::json("{}"));
      HttpRequest req = json_post(server);
      req.url = fmt::format("http://{}:{}/v1/chat/completions", host, port);
      const auto r = http_client().send(req, {});
      EXPECT_TRUE(r.has_value()) << host << ": " << display(r.error());
    }
  }
  ::unsetenv("http_proxy");
}

// Whether this process's socket connected to `port` on 127.0.0.1 has TCP keep-alive on.
std::optional<bool> client_keepalive(std::uint16_t port) {
  // Scans this process's open descriptors by number; entries whose names are not numbers make stoi
  // throw and are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails on anything that is not a connected socket, so plain files and listening
    // sockets drop out here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // A peer port equal to the server's port marks the client end. The server's accepted socket
    // has the client's ephemeral port as its peer, so it never matches. The first match found is
    // returned.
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
    // The handler runs while the client still waits for this reply, so its socket is open and
    // findable; seen stays empty if the handler never runs.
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
    // The jthread is a temporary, joined at the end of this statement, so the two sends run one
    // after another and the first connection is idle when the second starts.
    std::jthread([&] { EXPECT_TRUE(http_client().send(json_post(server), {}).has_value()); });
  };
  send_on_a_thread();
  send_on_a_thread();
  // Each thread opens its own connection, even when the first one is idle.
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(HttpClient, truncated_or_dropped_answers_are_network_errors) {
  FakeServer server;
  // The 500 comes with a cut-off body, and the next reply drops the connection. Both must surface
  // as Network, not as an Http error carrying the 500.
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
  // The handler echoes each body back, so a reply delivered to the wrong caller shows up as a
  // mismatched number.
  server.set_handler([](const test::ReceivedRequest& req) { return FakeReply::json(req.body); });
  std::vector<std::future<Result<std::string>>> results;
  results.reserve(8);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value so each task keeps its own number while the loop moves on.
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

TEST(Multipart, fields_in_order_and_the_file_streamed_with_its_length) {
  test::TempDir dir;
  std::string audio;
  // 300000 bytes of varied values make a file worth streaming, and the byte-for-byte comparison at
  // the end catches any reordering or loss.
  for (int i = 0; i < 300000; ++i) audio.push_back(static_cast<char>(i * 7));
  test::write_file(dir / "clip.mp3", audio);
  FakeServer server;
  // A 503 is still a response: send returns it with its status rather than as an error.
  server.push(FakeReply::json("{}", 503));
  auto part = file_part(dir / "clip.mp3", "audio/mpeg");
  ASSERT_TRUE(part.has_value()) << display(part.error());
  EXPECT_EQ(part->size(), audio.size());
  EXPECT_EQ(part->file_name(), "clip.mp3");
  MultipartRequest req;
  req.url = server.url() + "/v1/speech-to-text";
  req.headers = {{"xi-api-key", "k"}};
  req.parts.push_back({"model_id", std::string("scribe_v2")});
  // An empty field is still sent as its own part, as the parts checks below show.
  req.parts.push_back({"language_code", std::string()});
  req.parts.push_back({"file", std::move(*part)});
  const auto resp = http_client().send(std::move(req), {});
  ASSERT_TRUE(resp.has_value()) << display(resp.error());
  EXPECT_EQ(resp->status, 503);
  ASSERT_EQ(server.request_count(), 1u);
  const auto got = server.request(0);
  // The file is streamed, yet not chunked: its length is known up front, so Content-Length matches
  // the body the server received.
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

TEST(Multipart, an_echoed_key_is_masked_in_the_body_and_the_error_text) {
  const std::string key = "tk-0123456789abcdef";
  test::TempDir dir;
  test::write_file(dir / "a.wav", "RIFF....");
  FakeServer server;
  const auto upload = [&](std::string url) {
    MultipartRequest req;
    req.url = std::move(url);
    req.headers = {{"xi-api-key", key}};
    req.key = key;
    req.parts.push_back({"file", file_part(dir / "a.wav", "audio/wav").value()});
    return http_client().send(std::move(req), {});
  };
  // The key comes back in a 401 body and in a 200 body. Both bodies returned by send have it
  // replaced with ***, whatever the status.
  server.push(FakeReply::json(R"({"detail":{"message":"Invalid API key: )" + key + R"("}})", 401));
  const auto refused = upload(server.url() + "/v1/speech-to-text");
  ASSERT_TRUE(refused.has_value()) << display(refused.error());
  EXPECT_EQ(refused->body, R"({"detail":{"message":"Invalid API key: ***"}})");
  server.push(FakeReply::json(R"({"text":")" + key + R"("})"));
  const auto echoed = upload(server.url() + "/v1/speech-to-text");
  ASSERT_TRUE(echoed.has_value()) << display(echoed.error());
  EXPECT_EQ(echoed->body, R"({"text":"***"})");
  // An ftp address carrying the key fails before sending, and its error text must not show the
  // key's first four characters.
  const auto failed = upload("ftp://127.0.0.1/" + key);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(holds<errors::Network>(failed.error())) << display(failed.error());
  EXPECT_EQ(display(failed.error()).find(key.substr(0, 4)), std::string::npos)
      << display(failed.error());
}

TEST(Multipart, missing_or_folder_audio_is_io_before_sending) {
  test::TempDir dir;
  // A missing file and a directory both fail in file_part itself, as Io, so no request is ever
  // built.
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
  // The stop lands once the upload has reached the server and its answer is stalled.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  stop.request_stop();
  const auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Cancelled>(r.error())) << display(r.error());
}

}  // namespace
}  // namespace tessuro
