#include "page_origin.hpp"

#include <brotli/decode.h>
#include <glib.h>

namespace tessuro::shell {

namespace {

// The path of a URI of the own origin, escapes untouched, or none for any other URI. Parsed by
// hand: a general URI parser would normalise escapes, and nothing here may be decoded.
std::optional<std::string_view> own_path(std::string_view uri) {
  const std::string_view scheme = kPageScheme;
  if (uri.size() < scheme.size() + 3 ||
      g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) != 0 ||
      uri.substr(scheme.size(), 3) != "://") {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(scheme.size() + 3);
  const std::size_t host_end = rest.find_first_of("/?#");
  if (rest.substr(0, host_end) != kPageHost) return std::nullopt;  // no port, no user either
  if (host_end == std::string_view::npos) return std::string_view();
  rest = rest.substr(host_end);
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

bool is_own_origin(std::string_view uri) {
  return own_path(uri).has_value();
}

const PageFile* find_page_file(std::string_view uri) {
  auto own = own_path(uri);
  if (!own) return nullptr;
  std::string_view path = *own;
  if (path.empty() || path == "/") path = "/index.html";
  for (const PageFile& file : page_files()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::optional<std::string> page_file_bytes(const PageFile& file) {
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(file.compressed_size, file.data, &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tessuro::shell
