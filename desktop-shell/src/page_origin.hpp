#pragma once
// The shell's own origin, tessuro://localhost/: which request gets which embedded file. Pure
// code (no GTK), so the tests can check it without a display.

#include <optional>
#include <string>
#include <string_view>

#include "page_files.hpp"

namespace tessuro::shell {

inline constexpr std::string_view kPageScheme = "tessuro";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "tessuro://localhost";
inline constexpr std::string_view kPageStart = "tessuro://localhost/index.html";

// Sent with every response of the origin, 404s included.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; "
    "img-src 'self' data:; connect-src 'none'; base-uri 'none'; form-action 'none'";

// The file a request URI names, or none (the caller answers 404). The URI is taken as WebKit
// hands it over: dot segments resolved, percent escapes left as they are. Only our scheme and
// host match, and the path must equal a table key exactly ("/" means "/index.html"); escapes
// are never decoded, so "%2F", "%5c" or "%00" can never name another file.
const PageFile* find_page_file(std::string_view uri);

// True when `uri` belongs to the own origin (scheme and host), whatever its path.
bool is_own_origin(std::string_view uri);

// The decompressed bytes of a table entry; none when the stored bytes do not decode to the
// recorded size (a broken build).
std::optional<std::string> page_file_bytes(const PageFile& file);

}  // namespace tessuro::shell
