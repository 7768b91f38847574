/*
 * Fetches the release feed once through libcurl, reads its tag_name and reports an update only
 * when that tag, stripped of leading "v"s, compares above the built-in version. In
 * check_for_update, prepare_update_check readies libcurl once, and a request limited to the
 * allowed protocols gathers the body. release_tag then reads the body, and version_pieces with
 * is_newer_version decide. A network, HTTP or parse failure yields no update rather than an error;
 * failing to build or set up the client calls fatal.
 */
#include "commands/update_check.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

#include <tessuro/fatal.hpp>
#include <tessuro/strict_json.hpp>
#include <tessuro/version.hpp>

#include "commands/views.hpp"

#ifndef TESSURO_UPDATE_FEED_URL
#error "TESSURO_UPDATE_FEED_URL must be defined by the build"
#endif
#ifndef TESSURO_DOWNLOAD_URL
#error "TESSURO_DOWNLOAD_URL must be defined by the build"
#endif

namespace tessuro::shell {

namespace {

// Reads one piece such as "12" or "+3". An empty piece, any other character or a value too large
// for 64 bits gives none; "3rc1" has an "r", so the version ends before it.
std::optional<std::uint64_t> piece_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Appends each chunk libcurl hands over to the std::string set as WRITEDATA; returning the full
// size tells libcurl the whole chunk was taken.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

template <class T>
void set(CURL* curl, CURLoption option, T value) {
  if (curl_easy_setopt(curl, option, value) != CURLE_OK)
    fatal("the update check could not set up its HTTP client");
}

}  // namespace

UpdateCheckSettings build_update_settings() {
  UpdateCheckSettings settings;
  settings.feed_url = TESSURO_UPDATE_FEED_URL;
  settings.download_url = TESSURO_DOWNLOAD_URL;
  settings.version = std::string(kVersion);
  return settings;
}

std::vector<std::uint64_t> version_pieces(std::string_view version) {
  std::vector<std::uint64_t> pieces;
  std::size_t start = 0;
  while (true) {
    // "1.10.2-beta" splits into 1, 10 and 2, then stops at "beta". When no separator is left,
    // `end` is npos and substr takes the rest.
    const std::size_t end = version.find_first_of(".-", start);
    const auto value = piece_number(version.substr(start, end - start));
    if (!value) break;
    pieces.push_back(*value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

bool is_newer_version(std::string_view latest, std::string_view current) {
  const std::vector<std::uint64_t> a = version_pieces(latest);
  // Pieces compare as numbers, not text: "1.10" is newer than "1.9" because 10 > 9.
  const std::vector<std::uint64_t> b = version_pieces(current);
  // Lexicographic: the first differing piece decides, a longer list with an equal start wins.
  return b < a;
}

std::optional<std::string> release_tag(std::string_view body) {
  // The strict reader bounds the nesting (kMaxJsonDepth), so a deep feed is refused.
  const std::optional<JsonNode> root = parse_strict_json(body);
  if (!root || !root->is_object()) return std::nullopt;
  const JsonNode* tag = unique_member(*root, "tag_name");
  if (tag == nullptr || !tag->is_string()) return std::nullopt;
  return tag->string;
}

void prepare_update_check() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      fatal("the update check could not start libcurl");
  });
}

std::optional<UpdateInfo> check_for_update(const UpdateCheckSettings& settings) {
  prepare_update_check();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) fatal("the update check could not build its HTTP client");
  const std::string user_agent = "User-Agent: Tessuro/" + settings.version;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  // `headers` owns the list's head after every step, so the list is freed exactly once when the
  // function returns.
  for (const char* line : {user_agent.c_str(), "Accept:"}) {  // "Accept:" drops curl's default
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown == nullptr) fatal("the update check could not build its request");
    (void)headers.release();  // the grown list holds the old one
    headers.reset(grown);
  }
  std::string body;
  set(curl.get(), CURLOPT_URL, settings.feed_url.c_str());
  set(curl.get(), CURLOPT_PROTOCOLS_STR, settings.protocols.c_str());
  set(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, settings.redirect_protocols.c_str());
  set(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  set(curl.get(), CURLOPT_MAXREDIRS, 10L);
  set(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  set(curl.get(), CURLOPT_NOSIGNAL, 1L);
  set(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
  set(curl.get(), CURLOPT_WRITEDATA, &body);
  // Redirects are followed first. A transport failure, or an HTTP 4xx or 5xx status, ends the
  // check with no update; any other status goes on to the body.
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && status <= 599) return std::nullopt;

  std::optional<std::string> tag = release_tag(body);
  if (!tag) return std::nullopt;
  // Every leading "v" is dropped, so "v1.4.0" compares as "1.4.0" and is reported without the
  // prefix.
  std::string_view stripped = *tag;
  while (stripped.starts_with('v')) stripped.remove_prefix(1);
  if (!is_newer_version(stripped, settings.version)) return std::nullopt;
  return UpdateInfo{std::string(stripped), settings.download_url};
}

// The page gets null when there is no newer release, else an object with the stripped version and
// the download address.
std::string update_answer(const std::optional<UpdateInfo>& info) {
  if (!info) return "null";
  nlohmann::ordered_json out;
  out["version"] = info->version;
  out["url"] = info->url;
  return to_json_text(out);
}

}  // namespace tessuro::shell
