#include "providers/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <tessuro/fatal.hpp>
#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/ascii.hpp"
#include "providers/audio_mime.hpp"

namespace tessuro {

namespace {

// Seconds of silence before the first keep-alive probe, and between probes.
constexpr long kKeepAliveIdle = 30;
constexpr long kKeepAliveInterval = 15;

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header value may hold tabs and visible bytes, never other control bytes: CR or LF would let
// a value (an API key, say) add headers of its own.
bool is_allowed_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

EngineError network(std::string text) {
  return errors::Network{std::move(text)};
}

// Parses the address without guessing a scheme: "127.0.0.1:8080/v1" is refused rather than
// sent as plain http.
Result<UrlHandle> parse_url(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle) fatal("http client");
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return fail(
        network(fmt::format("invalid address \"{}\": {}", utf8_lossy(url), curl_url_strerror(rc))));
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return fail(network(fmt::format("invalid address \"{}\": no scheme", utf8_lossy(url))));
  }
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return fail(network(
        fmt::format("invalid address \"{}\": only http and https are supported", utf8_lossy(url))));
  }
  return handle;
}

Result<Slist> build_headers(const HttpHeaders& headers) {
  curl_slist* list = nullptr;
  Slist owner;
  const auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) fatal("http client");
    list = next;
    (void)owner.release();  // the grown list holds the old one
    owner.reset(list);
  };
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        })) {
      return fail(network(fmt::format("invalid header name \"{}\"", utf8_lossy(name))));
    }
    // The value is not quoted: it may be a key.
    if (!is_allowed_value(value)) {
      return fail(network(fmt::format("invalid value for header {}", name)));
    }
    // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove it).
    append(value.empty() ? name + ";" : fmt::format("{}: {}", name, value));
  }
  // Without this libcurl waits for a 100 Continue before sending a large body.
  append("Expect:");
  return owner;
}

struct Transfer {
  std::string body;
  HttpHeaders headers;
  std::stop_token stop;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->body.append(data, size * count);
  } catch (...) {
    return 0;  // ends the transfer with a write error
  }
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  try {
    // A status line starts the headers of a new answer (after a 100 Continue, say).
    if (line.starts_with("HTTP/")) {
      t->headers.clear();
      return size * count;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  } catch (...) {
    return 0;
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

// Streams a file part from its descriptor; positioned reads, so a rewind is a seek.
struct FileReader {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::error_code error;
  bool short_file = false;
};

size_t on_file_read(char* buffer, size_t size, size_t count, void* user) {
  auto* r = static_cast<FileReader*>(user);
  const std::uint64_t left = r->size - std::min(r->offset, r->size);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(r->fd, buffer, want, static_cast<off_t>(r->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r->error = std::error_code(errno, std::system_category());
      return CURL_READFUNC_ABORT;
    }
    if (n == 0) {
      // The file got shorter than the length already declared.
      r->short_file = true;
      return CURL_READFUNC_ABORT;
    }
    r->offset += static_cast<std::uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

int on_file_seek(void* user, curl_off_t offset, int origin) {
  auto* r = static_cast<FileReader*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  r->offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Loopback services (Ollama, a local server) are never reached through a proxy: a proxy could
// not reach them, and they would travel in clear text to it. The user's own no_proxy still
// counts.
std::string no_proxy_list() {
  const char* user = std::getenv("no_proxy");
  if (user == nullptr || *user == '\0') user = std::getenv("NO_PROXY");
  const std::string_view own = user != nullptr ? trim(user) : std::string_view();
  // libcurl takes "*" (every host) only as the whole list.
  if (own == "*") return "*";
  std::string list = "localhost,127.0.0.0/8,::1";
  if (!own.empty()) list.append(",").append(own);
  return list;
}

// Whether the address's host is a numeric address of this machine: 127.0.0.0/8, ::1, the same
// range IPv4-mapped, or 0.0.0.0, which a connection takes as this machine. libcurl's no_proxy
// compares IPv6 hosts as names, so the mapped forms would still go to a proxy.
bool is_loopback_host(CURLU* url) {
  char* raw = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
  std::string host = raw;
  curl_free(raw);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

void set(CURL* easy, CURLoption option, auto value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) fatal("http client");
}

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient() : shared_(new Shared) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("http client");
  shared_->share = curl_share_init();
  if (shared_->share == nullptr) fatal("http client");
  const auto share = [&](CURLSHoption option, auto value) {
    if (curl_share_setopt(shared_->share, option, value) != CURLSHE_OK) fatal("http client");
  };
  share(CURLSHOPT_LOCKFUNC, &Shared::lock);
  share(CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  share(CURLSHOPT_USERDATA, static_cast<void*>(shared_));
  share(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  share(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Never runs: the client lives as long as the process (threads may still be using it while
// static objects are destroyed).

const HttpClient& http_client() {
  static const HttpClient* client = new HttpClient();
  return *client;
}

namespace {

// The calling thread's handle, reset for a new request. Each thread keeps its own handle and
// with it its own connection cache: libcurl does not support sharing connections between
// threads (DNS and TLS sessions are shared).
CURL* thread_handle() {
  thread_local const EasyHandle kHandle(curl_easy_init());
  if (!kHandle) fatal("http client");
  curl_easy_reset(kHandle.get());
  return kHandle.get();
}

struct Prepared {
  CURL* easy = nullptr;  // the thread's handle
  UrlHandle url;
  Slist headers;
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> error{};
};

Result<std::unique_ptr<Prepared>> prepare(CURLSH* share, const std::string& url,
                                          const HttpHeaders& headers,
                                          const std::optional<std::chrono::milliseconds>& limit,
                                          std::stop_token stop) {
  auto p = std::make_unique<Prepared>();
  p->url = TRY(parse_url(url));
  p->headers = TRY(build_headers(headers));
  p->transfer.stop = std::move(stop);
  p->easy = thread_handle();
  CURL* e = p->easy;
  set(e, CURLOPT_SHARE, share);
  set(e, CURLOPT_CURLU, p->url.get());
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_USERAGENT, kUserAgent.data());
  set(e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  if (limit)
    set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limit->count())));
  set(e, CURLOPT_NOPROXY, no_proxy_list().c_str());
  // An empty proxy is libcurl's "no proxy at all", over the environment's.
  if (is_loopback_host(p->url.get())) set(e, CURLOPT_PROXY, "");
  // No limit on the whole request, but a peer that vanished without a word is noticed: the
  // wait for a long transcription's answer would otherwise never end.
  set(e, CURLOPT_TCP_KEEPALIVE, 1L);
  set(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdle);
  set(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveInterval);
  // Keys travel in headers: never follow a redirect to another host.
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Threads: no signals for DNS time-outs.
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_HTTPHEADER, p->headers.get());
  set(e, CURLOPT_WRITEFUNCTION, &on_body);
  set(e, CURLOPT_WRITEDATA, static_cast<void*>(&p->transfer));
  set(e, CURLOPT_HEADERFUNCTION, &on_header);
  set(e, CURLOPT_HEADERDATA, static_cast<void*>(&p->transfer));
  set(e, CURLOPT_NOPROGRESS, 0L);
  set(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(e, CURLOPT_XFERINFODATA, static_cast<void*>(&p->transfer));
  set(e, CURLOPT_ERRORBUFFER, p->error.data());
  return p;
}

Result<HttpResponse> perform(Prepared& p, const FileReader* file) {
  if (p.transfer.stop.stop_requested()) return fail(errors::Cancelled{});
  const CURLcode rc = curl_easy_perform(p.easy);
  // A stop wins over whatever the aborted transfer reports.
  if (p.transfer.stop.stop_requested()) return fail(errors::Cancelled{});
  if (rc != CURLE_OK) {
    if (file != nullptr && file->error) return fail(io_error(file->error));
    if (file != nullptr && file->short_file) {
      return fail(io_error("the audio file got shorter while it was being sent"));
    }
    const std::string detail = p.error[0] != '\0' ? std::string(p.error.data()) : std::string();
    std::string text = curl_easy_strerror(rc);
    if (!detail.empty() && detail != text) text = fmt::format("{}: {}", text, detail);
    return fail(network(utf8_lossy(text)));
  }
  long status = 0;
  curl_easy_getinfo(p.easy, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
  response.headers = std::move(p.transfer.headers);
  response.body = std::move(p.transfer.body);
  return response;
}

}  // namespace

namespace {

// The reply body and any error text with the request's key masked.
Result<HttpResponse> masked(Result<HttpResponse> result, std::string_view key) {
  if (key.size() < kShortestMaskedKey) return result;
  if (!result) return fail(mask_key(std::move(result).error(), key));
  result->body = mask_key(std::move(result->body), key);
  return result;
}

}  // namespace

std::string mask_key(std::string text, std::string_view key) {
  if (key.size() < kShortestMaskedKey) return text;
  for (std::size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + kMaskedKey.size())) {
    text.replace(at, key.size(), kMaskedKey);
  }
  return text;
}

EngineError mask_key(EngineError error, std::string_view key) {
  if (auto* e = std::get_if<errors::Http>(&error))
    e->message = mask_key(std::move(e->message), key);
  if (auto* e = std::get_if<errors::Network>(&error)) {
    e->description = mask_key(std::move(e->description), key);
  }
  if (auto* e = std::get_if<errors::BadReply>(&error)) e->text = mask_key(std::move(e->text), key);
  return error;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  return masked(send_unmasked(request, std::move(stop)), request.key);
}

Result<HttpResponse> HttpClient::send(MultipartRequest request, std::stop_token stop) const {
  const std::string key = request.key;
  return masked(send_unmasked(std::move(request), std::move(stop)), key);
}

Result<HttpResponse> HttpClient::send_unmasked(const HttpRequest& request,
                                               std::stop_token stop) const {
  auto p = TRY(
      prepare(shared_->share, request.url, request.headers, request.time_limit, std::move(stop)));
  CURL* e = p->easy;
  if (request.method == "GET") {
    set(e, CURLOPT_HTTPGET, 1L);
  } else {
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(e, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return perform(*p, nullptr);
}

Result<HttpResponse> HttpClient::send_unmasked(MultipartRequest request,
                                               std::stop_token stop) const {
  auto p = TRY(
      prepare(shared_->share, request.url, request.headers, request.time_limit, std::move(stop)));
  CURL* e = p->easy;
  Mime mime(curl_mime_init(e));
  if (!mime) fatal("http client");
  // Readers must stay where they are while the transfer runs.
  std::vector<std::unique_ptr<FileReader>> readers;
  const auto check = [](CURLcode rc) {
    if (rc != CURLE_OK) fatal("http client");
  };
  for (FormPart& part : request.parts) {
    curl_mimepart* m = curl_mime_addpart(mime.get());
    if (m == nullptr) fatal("http client");
    check(curl_mime_name(m, part.name.c_str()));
    if (auto* text = std::get_if<std::string>(&part.body)) {
      check(curl_mime_data(m, text->data(), text->size()));
    } else {
      auto& file = std::get<FilePart>(part.body);
      auto reader = std::make_unique<FileReader>();
      reader->fd = file.fd();
      reader->size = file.size();
      check(curl_mime_data_cb(m, static_cast<curl_off_t>(file.size()), &on_file_read, &on_file_seek,
                              nullptr, reader.get()));
      check(curl_mime_filename(m, file.file_name().c_str()));
      if (curl_mime_type(m, file.mime_type().c_str()) != CURLE_OK) fatal("static mime");
      readers.push_back(std::move(reader));
    }
  }
  set(e, CURLOPT_MIMEPOST, mime.get());
  const FileReader* file = readers.empty() ? nullptr : readers.front().get();
  auto result = perform(*p, file);
  // Any reader's failure is the file's failure, not the network's.
  if (!result && holds<errors::Network>(result.error())) {
    for (const auto& r : readers) {
      if (r->error) return fail(io_error(r->error));
      if (r->short_file)
        return fail(io_error("the audio file got shorter while it was being sent"));
    }
  }
  return result;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

FilePart::FilePart(int fd, std::uint64_t size, std::string file_name, std::string mime_type)
    : fd_(fd), size_(size), file_name_(std::move(file_name)), mime_type_(std::move(mime_type)) {}

FilePart::~FilePart() {
  if (fd_ >= 0) ::close(fd_);
}

FilePart::FilePart(FilePart&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      file_name_(std::move(other.file_name_)),
      mime_type_(std::move(other.mime_type_)) {}

FilePart& FilePart::operator=(FilePart&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    file_name_ = std::move(other.file_name_);
    mime_type_ = std::move(other.mime_type_);
  }
  return *this;
}

Result<FilePart> file_part(const std::filesystem::path& audio, std::string mime_type) {
  int fd = -1;
  do {
    fd = ::open(audio.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_error_from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(io_error_from_errno(err));
  }
  // A folder opens fine but cannot be read: say so now, before anything is sent.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(io_error_from_errno(EISDIR));
  }
  std::string name = utf8_lossy(audio.filename().string());
  return FilePart(fd, static_cast<std::uint64_t>(st.st_size), std::move(name),
                  std::move(mime_type));
}

Result<FilePart> file_part(const std::filesystem::path& audio) {
  return file_part(audio, std::string(audio_mime_type(audio)));
}

}  // namespace tessuro
