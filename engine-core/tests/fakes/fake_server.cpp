/*
 * A loopback HTTP/1.1 server for tests. The constructor binds a free port and starts an acceptor
 * thread, which starts one worker thread per connection. Each worker parses requests, stores each
 * under `mutex_` and signals `arrived_`, then answers from the script, the handler or the default.
 * It can also drop the connection, stall, delay or truncate the reply. One eventfd wakes every
 * blocking poll at shutdown, and the destructor then joins the acceptor, shuts the open sockets
 * down and joins the workers, in that order.
 */
#include "fakes/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessuro::test {

namespace {

// Used where the server cannot go on: it reports the current errno text and aborts the whole test
// binary.
[[noreturn]] void die(const char* what) {
  // The abort follows whether or not stderr takes the line.
  (void)std::fprintf(stderr, "FakeServer: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// ASCII only: bytes outside A–Z, UTF-8 lead and continuation bytes included, pass through
// unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive ASCII comparison for header names and tokens such as "chunked" or "close";
// strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A trailing CR is stripped too, so a value taken from a CRLF-terminated line comes out clean; a
// leading CR is kept.
std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Any status not listed gets the phrase "Status", so 418 is sent as "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Retries short writes and EINTR until every byte is out. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. A zero-byte send also counts as failure.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The value of a parameter such as boundary="x" or name="y" in a header value.
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
  // Walks the ';'-separated items. For `multipart/form-data; boundary="xyz"` the first item has no
  // '=' and is skipped, the second matches the key case-insensitively and yields xyz. The first
  // matching item wins.
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) semi = value.size();
    std::string_view item = strip(value.substr(pos, semi - pos));
    pos = semi + 1;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (!iequals(strip(item.substr(0, eq)), key)) continue;
    std::string_view v = strip(item.substr(eq + 1));
    // Quotes are removed only when both ends carry one; escaped quotes inside are left as they
    // are.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

FakeReply FakeReply::json(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

FakeReply FakeReply::text(std::string body, int status, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

FakeReply FakeReply::drop() {
  FakeReply r;
  r.kind = Kind::drop;
  return r;
}

// serve sends `declared_length` as Content-Length but only `body`, then closes, so a client sees a
// short read.
FakeReply FakeReply::truncated(std::string body, std::size_t declared_length, int status) {
  FakeReply r;
  r.kind = Kind::truncated;
  r.status = status;
  r.body = std::move(body);
  r.declared_length = declared_length;
  return r;
}

FakeReply FakeReply::stall() {
  FakeReply r;
  r.kind = Kind::stall;
  return r;
}

// Headers are appended in order and duplicates are kept; returns *this so calls chain.
FakeReply& FakeReply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The delay applies to every kind, drop and stall included, since serve waits before looking at
// the kind.
FakeReply& FakeReply::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// Linear scan over headers in arrival order, so a repeated header yields its first value.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t ReceivedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) ++n;
  }
  return n;
}

// Needs Content-Type multipart/form-data with a boundary parameter, or returns no parts. Parsing
// starts after the first "--boundary". A part is taken only when its header block and the
// following CRLF delimiter are both found; otherwise parsing stops and earlier parts are kept.
std::vector<FakeFormPart> ReceivedRequest::form_parts() const {
  std::vector<FakeFormPart> parts;
  const auto type = header("Content-Type");
  if (!type || type->rfind("multipart/form-data", 0) != 0) return parts;
  const auto boundary = parameter(*type, "boundary");
  if (!boundary) return parts;
  const std::string delimiter = "--" + *boundary;
  std::string_view rest = body;
  std::size_t pos = rest.find(delimiter);
  if (pos == std::string_view::npos) return parts;
  rest.remove_prefix(pos + delimiter.size());
  const std::string next = "\r\n" + delimiter;
  // After the closing delimiter "--boundary--" the text goes on with "--", not CRLF, so the loop
  // ends there.
  while (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
    const std::size_t head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) break;
    std::string_view head = rest.substr(0, head_end);
    rest.remove_prefix(head_end + 4);
    const std::size_t end = rest.find(next);
    if (end == std::string_view::npos) break;
    FakeFormPart part;
    part.data = std::string(rest.substr(0, end));
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      if (eol == std::string_view::npos) eol = head.size();
      const std::string_view line = head.substr(0, eol);
      // The min keeps the last header line, which has no CRLF after it, from removing past the
      // end.
      head.remove_prefix(std::min(head.size(), eol + 2));
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = strip(line.substr(0, colon));
      const std::string_view value = strip(line.substr(colon + 1));
      if (iequals(key, "Content-Disposition")) {
        // A Content-Disposition without name gives an empty name; filename stays absent unless
        // present.
        part.name = parameter(value, "name").value_or("");
        part.filename = parameter(value, "filename");
      } else if (iequals(key, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    parts.push_back(std::move(part));
    rest.remove_prefix(end + next.size());
  }
  return parts;
}

// The default reply is set before the acceptor thread starts, so no request can see it unset.
FakeServer::FakeServer() {
  default_ = FakeReply::text("no scripted reply", 500);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads back the one chosen.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listen_fd_, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  port_ = ntohs(addr.sin_port);
  // The eventfd is never read. Once the destructor writes it, it stays readable and wakes every
  // poll that watches it.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) die("eventfd");
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Waking and joining the acceptor first stops `workers_` from growing. shutdown then makes blocked
// recv and poll calls in workers return, so the joins below can finish.
FakeServer::~FakeServer() {
  const std::uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) die("eventfd write");
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // No new worker can start once the acceptor has ended.
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string FakeServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::push(FakeReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeServer::script(std::vector<FakeReply> replies) {
  std::lock_guard lock(mutex_);
  for (auto& r : replies) script_.push_back(std::move(r));
}

void FakeServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeServer::set_default(FakeReply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Returns a copy under the lock, so later requests do not change it.
std::vector<ReceivedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

ReceivedRequest FakeServer::request(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= requests_.size()) {
    (void)std::fprintf(stderr, "FakeServer: request %zu asked for, %zu received\n", index,
                       requests_.size());
    std::abort();
  }
  return requests_[index];
}

// The predicate is checked under the lock; serve notifies after each stored request, so no arrival
// is missed.
bool FakeServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t FakeServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void FakeServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    // A wake-up ends the loop even when a connection is also waiting to be accepted.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop polls again.
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The worker is registered under the lock so the destructor sees every fd and thread; a
    // std::list never moves a running thread object.
    std::lock_guard lock(mutex_);
    ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Scripted replies are used front first. The handler is copied under the lock and called outside
// it, so a handler may call server members, which lock `mutex_`, without deadlocking.
FakeReply FakeServer::next_reply(const ReceivedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!script_.empty()) {
      FakeReply r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    if (!handler_) return default_;
    handler = handler_;
  }
  return handler(request);
}

// With no wait the deadline is the far future and poll blocks (-1). Returns true once the time has
// passed and false on wake-up, hang-up, error or a peer that has closed. For a 250 ms wait the
// remaining time is recomputed each round, so EINTR or pipelined data does not extend it.
bool FakeServer::pause(int fd, std::optional<std::chrono::milliseconds> wait) {
  const auto deadline = wait ? std::chrono::steady_clock::now() + *wait
                             : std::chrono::steady_clock::time_point::max();
  for (;;) {
    int timeout = -1;
    if (wait) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    // The client went away (or sent more): a stalled answer ends here.
    if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    // n == 0 is a poll time-out, which means the deadline was reached.
    if (n == 0) return true;
    if ((fds[0].revents & POLLIN) != 0) {
      char probe;
      // MSG_PEEK leaves pipelined bytes in the socket for the next request; a zero-byte peek means
      // the peer closed.
      if (::recv(fd, &probe, 1, MSG_PEEK) <= 0) return false;
      // Pipelined bytes: nothing to do but keep waiting without spinning.
      ::usleep(10000);
    }
  }
}

// Serves requests on one connection until it closes, fails, the server stops, or a reply kind or
// Connection: close ends it. `buffer` carries bytes read beyond the current line over to the next
// read.
void FakeServer::serve(int fd) {
  std::string buffer;
  // Reads more bytes into the buffer; false when the peer or the server ended.
  const auto fill = [&]() -> bool {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return false;
      break;
    }
    char chunk[65536];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  };
  // Only CRLF ends a line; a bare LF stays inside it. Returns false when the peer or server ends
  // before a full line arrives.
  const auto read_line = [&](std::string& line) -> bool {
    for (;;) {
      const std::size_t eol = buffer.find("\r\n");
      if (eol != std::string::npos) {
        line = buffer.substr(0, eol);
        buffer.erase(0, eol + 2);
        return true;
      }
      if (!fill()) return false;
    }
  };
  // Large bodies go straight from the socket into their place: page faults are the cost here.
  const auto read_bytes = [&](std::size_t count, std::string& out) -> bool {
    // Bytes already buffered are used first; the rest are received straight into the tail of
    // `out`, which is then resized down to what actually arrived.
    const std::size_t from_buffer = std::min(count, buffer.size());
    out.reserve(out.size() + count);
    out.append(buffer, 0, from_buffer);
    buffer.erase(0, from_buffer);
    std::size_t left = count - from_buffer;
    while (left > 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return false;
      const std::size_t at = out.size();
      out.resize(at + left);
      const ssize_t got = ::recv(fd, out.data() + at, left, 0);
      if (got <= 0) {
        out.resize(at);
        if (got < 0 && errno == EINTR) continue;
        return false;
      }
      out.resize(at + static_cast<std::size_t>(got));
      left -= static_cast<std::size_t>(got);
    }
    return true;
  };

  for (bool open = true; open;) {
    ReceivedRequest req;
    std::string line;
    if (!read_line(line)) break;
    {
      // The method is the text before the first space and the target the text between the first
      // and last spaces; the version is ignored. A line with fewer than two spaces ends the
      // connection.
      const std::size_t a = line.find(' ');
      const std::size_t b = line.rfind(' ');
      if (a == std::string::npos || b == a) break;
      req.method = line.substr(0, a);
      req.target = line.substr(a + 1, b - a - 1);
    }
    bool ok = true;
    for (;;) {
      if (!read_line(line)) {
        ok = false;
        break;
      }
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      // Lines without a colon are skipped; names are kept as sent and values are stripped.
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(line.substr(0, colon),
                               std::string(strip(std::string_view(line).substr(colon + 1))));
    }
    if (!ok) break;
    // The interim 100 Continue is sent before the body is read, since such a client waits for it
    // before sending.
    if (const auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
      if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    // Chunked takes precedence over Content-Length. The chunk size is hex, and from_chars stops at
    // an extension, so "1a;x" reads 26; an empty or non-hex line fails the request.
    if (const auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
      req.chunked = true;
      for (;;) {
        if (!read_line(line)) {
          ok = false;
          break;
        }
        std::size_t size = 0;
        const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (ec != std::errc()) {
          ok = false;
          break;
        }
        (void)p;
        if (size == 0) {
          // Trailers end with an empty line.
          while (read_line(line) && !line.empty()) {
          }
          break;
        }
        // Each chunk's data is followed by its own CRLF, which is read and discarded.
        if (!read_bytes(size, req.body) || !read_line(line)) {
          ok = false;
          break;
        }
      }
    } else if (const auto cl = req.header("Content-Length")) {
      std::size_t size = 0;
      // An unparsable Content-Length leaves size at 0, so the body is read as empty.
      std::from_chars(cl->data(), cl->data() + cl->size(), size);
      ok = read_bytes(size, req.body);
    }
    if (!ok) break;
    if (const auto conn = req.header("Connection"); conn && iequals(*conn, "close")) open = false;

    const ReceivedRequest* stored = nullptr;
    {
      std::lock_guard lock(mutex_);
      // A deque keeps the element in place as others are added.
      requests_.push_back(std::move(req));
      // The pointer is used after the lock is released; requests_ only grows at the back, so it
      // stays valid.
      stored = &requests_.back();
    }
    arrived_.notify_all();
    FakeReply reply = next_reply(*stored);

    // A delay ended by the peer or by shutdown closes the connection without a reply.
    if (reply.delay.count() > 0 && !pause(fd, reply.delay)) break;
    if (reply.kind == FakeReply::Kind::drop) break;
    if (reply.kind == FakeReply::Kind::stall) {
      pause(fd, std::nullopt);
      break;
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      if (iequals(k, "Content-Length")) has_length = true;
      // Connection: close in the reply's own headers also ends the connection after sending.
      if (iequals(k, "Connection") && iequals(v, "close")) open = false;
      head.append(k).append(": ").append(v).append("\r\n");
    }
    if (!has_length) {
      // Truncated replies announce the declared length: body "abc" with 10 declared sends
      // Content-Length: 10 and 3 body bytes.
      const std::size_t length =
          reply.kind == FakeReply::Kind::truncated ? reply.declared_length : reply.body.size();
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    head += "\r\n";
    head += reply.body;
    if (!send_all(fd, head)) break;
    // Closing after a truncated reply is what makes the missing bytes visible to the client.
    if (reply.kind == FakeReply::Kind::truncated) break;
  }
  {
    // The fd leaves `open_fds_` before close, so the destructor never shuts down a number the
    // kernel has since reused.
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
  }
  ::close(fd);
}

}  // namespace tessuro::test
