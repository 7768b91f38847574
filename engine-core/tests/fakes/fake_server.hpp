#pragma once
// FakeServer: a scripted HTTP/1.1 server on 127.0.0.1 that stands in for a remote service in
// tests. It answers each request from a script of replies (then from a handler, then with a
// default reply), records every request it received (headers, body, multipart parts) and
// counts them.
//
//   tessuro::test::FakeServer server;
//   server.push(FakeReply::json(R"({"error":{"message":"slow down"}})", 429).header("Retry-After",
//   "0")); server.push(FakeReply::json(R"({"ok":true})"));
//   ... point the client at server.url() + "/v1/chat/completions" ...
//   EXPECT_EQ(server.request_count(), 2u);
//   EXPECT_EQ(server.request(0).header("authorization"), "Bearer k");
//
// A retryable status (429, 5xx) with "Retry-After: 0" makes the HTTP client retry at once, so
// tests that go through the factories never wait for the backoff.
//
// Keep-alive connections are served as real clients use them. Each connection has a thread of
// its own; every member function may be called from any thread. The destructor releases stalled
// replies, closes every connection and joins the threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessuro::test {

struct FakeReply {
  enum class Kind {
    respond,    // status, headers and body
    drop,       // close the connection without answering
    truncated,  // declare `declared_length` bytes, send `body`, then close
    stall,      // never answer: wait until the client goes away or the server stops
  };
  Kind kind = Kind::respond;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t declared_length = 0;
  std::chrono::milliseconds delay{0};  // wait before answering (a slow service)

  static FakeReply json(std::string body, int status = 200);
  static FakeReply text(std::string body, int status = 200,
                        std::string content_type = "text/plain; charset=utf-8");
  static FakeReply drop();
  static FakeReply truncated(std::string body, std::size_t declared_length, int status = 200);
  static FakeReply stall();

  FakeReply& header(std::string name, std::string value);
  FakeReply& after(std::chrono::milliseconds wait);
};

// One part of a multipart/form-data body.
struct FakeFormPart {
  std::string name;
  std::optional<std::string> filename;      // present for a file part
  std::optional<std::string> content_type;  // the part's own Content-Type
  std::string data;
};

struct ReceivedRequest {
  std::string method;
  std::string target;                                        // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // de-chunked when it came chunked
  bool chunked = false;

  // First header of that name, ASCII case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // The parts of a multipart/form-data body in order; empty for any other body.
  std::vector<FakeFormPart> form_parts() const;
};

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const ReceivedRequest&)>;

  FakeServer();  // binds 127.0.0.1 on a free port and starts serving
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Scripted replies, taken in order, one per request.
  void push(FakeReply reply);
  void script(std::vector<FakeReply> replies);
  // Answers requests once the script is used up.
  void set_handler(Handler handler);
  // Answers when there is neither script nor handler; by default 500 "no scripted reply".
  void set_default(FakeReply reply);

  std::size_t request_count() const;
  std::vector<ReceivedRequest> requests() const;
  ReceivedRequest request(std::size_t index) const;  // aborts the test binary when out of range
  // Waits until at least `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Connections accepted so far (a reused connection counts once).
  std::size_t connection_count() const;

 private:
  void accept_loop();
  void serve(int fd);
  FakeReply next_reply(const ReceivedRequest& request);
  // Sleeps up to `wait`, or until the peer closes or the server stops; false when it should end.
  bool pause(int fd, std::optional<std::chrono::milliseconds> wait);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: readable once the server stops
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<FakeReply> script_;
  Handler handler_;
  FakeReply default_;
  std::deque<ReceivedRequest> requests_;
  std::size_t connections_ = 0;
  std::vector<int> open_fds_;
  std::list<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tessuro::test
