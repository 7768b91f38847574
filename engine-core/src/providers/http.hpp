#pragma once
// The one HTTP client of the process, used by every speech-to-text and translation request,
// and the multipart file part of an audio upload. The rules for reading providers' replies
// (retry, error text, Retry-After, JSON) are in reply_rules.hpp.
//
// Every call blocks the calling thread and may run on any thread, several at once: each thread
// sends through its own libcurl handle and connection cache; DNS and TLS sessions are shared
// behind their own locks. Each
// call watches the given stop token: a stop request ends the transfer (or the wait between
// attempts) within about a second and the call returns Cancelled, never Network.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tessuro/result.hpp>
#include <tessuro/version.hpp>

namespace tessuro {

// Sent with every request.
inline const std::string kUserAgent = "tessuro/" + std::string(kVersion);
// Time allowed to establish a connection, TLS handshake included.
inline constexpr std::chrono::seconds kConnectTimeout{30};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A request whose body is held in memory (JSON), so it can be sent more than once.
struct HttpRequest {
  std::string method = "POST";
  std::string url;  // absolute, http or https
  HttpHeaders headers;
  std::string body;
  // Limit on the whole exchange, connecting to reading the body; none: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  // The API key the request carries: a service may echo it, so every occurrence in the reply
  // body and in an error text is masked before either leaves the client.
  std::string key;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;  // of the final answer, in received order
  std::string body;     // raw bytes

  // The value of the first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// The file of an audio upload: streamed from the open file as the request is sent, with the
// size measured at opening as the declared length. Owns the descriptor; move-only.
class FilePart {
 public:
  FilePart(int fd, std::uint64_t size, std::string file_name, std::string mime_type);
  ~FilePart();
  FilePart(FilePart&& other) noexcept;
  FilePart& operator=(FilePart&& other) noexcept;
  FilePart(const FilePart&) = delete;
  FilePart& operator=(const FilePart&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  const std::string& file_name() const { return file_name_; }
  const std::string& mime_type() const { return mime_type_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string file_name_;
  std::string mime_type_;
};

// Opens the audio file and measures it; the MIME type follows the file's extension
// (audio_mime_type). Errors: Io.
Result<FilePart> file_part(const std::filesystem::path& audio);
// The same with the MIME type given.
Result<FilePart> file_part(const std::filesystem::path& audio, std::string mime_type);

// One part of a multipart form: a plain text field, or a file.
struct FormPart {
  std::string name;
  std::variant<std::string, FilePart> body;
};

// A multipart upload. Its file body is consumed by sending, so it is sent once.
struct MultipartRequest {
  std::string url;
  HttpHeaders headers;
  std::vector<FormPart> parts;  // sent in this order
  std::optional<std::chrono::milliseconds> time_limit;
  std::string key;  // as HttpRequest::key
};

// Stands in for a masked key.
inline constexpr std::string_view kMaskedKey = "***";
// Shorter keys are no real service's and would mask ordinary letters of a message.
inline constexpr std::size_t kShortestMaskedKey = 8;
// `text` with every occurrence of `key` replaced by kMaskedKey; unchanged for a shorter key.
std::string mask_key(std::string text, std::string_view key);
// The same for the texts of Http, Network and BadReply.
EngineError mask_key(EngineError error, std::string_view key);

class HttpClient {
 public:
  // One send, no retry. An address without an http or https scheme, or a header that is not
  // allowed (control bytes, a malformed name), is refused with Network before anything is
  // sent. A transport failure or a body cut short gives Network; any status is an answer.
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop) const;
  // As above; a failure to read the file while sending gives Io. Both mask the request's key in
  // the reply body and in the error texts.
  Result<HttpResponse> send(MultipartRequest request, std::stop_token stop) const;

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

 private:
  friend const HttpClient& http_client();
  Result<HttpResponse> send_unmasked(const HttpRequest& request, std::stop_token stop) const;
  Result<HttpResponse> send_unmasked(MultipartRequest request, std::stop_token stop) const;
  HttpClient();
  ~HttpClient() = default;
  struct Shared;
  Shared* shared_;
};

// The shared client, built on first use (curl_global_init runs there, once) and kept until the
// process ends.
const HttpClient& http_client();

}  // namespace tessuro
