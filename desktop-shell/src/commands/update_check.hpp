#pragma once
// The update check: one GET of the release feed, its tag compared with our own version.
//
// Threads: check_for_update blocks on the network and runs on a thread of its own, never on
// the main thread; the pure functions are safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessuro::shell {

struct UpdateCheckSettings {
  std::string feed_url;      // the latest release of the release repository
  std::string download_url;  // the page a newer release sends the user to
  std::string version;       // our own version, also sent as "Tessuro/<version>"
  // libcurl protocol lists: which schemes the first request and any redirect may use. The
  // build's settings allow https only; tests allow http so a loopback server can stand in.
  std::string protocols = "https";
  std::string redirect_protocols = "https";
};

// The build's settings: the feed and download addresses and the version fixed at build time.
UpdateCheckSettings build_update_settings();

struct UpdateInfo {
  std::string version;  // the tag without its leading "v"s
  std::string url;
};

// The numbers a version starts with, split at "." and "-"; the first piece that is not a
// decimal number (an optional "+" then digits, within 64 bits) ends the list.
std::vector<std::uint64_t> version_pieces(std::string_view version);

// True when `latest` is strictly greater than `current`, piece by piece.
bool is_newer_version(std::string_view latest, std::string_view current);

// The tag_name of a release feed body: one JSON object (nesting bounded) with exactly one
// string member "tag_name"; none for anything else.
std::optional<std::string> release_tag(std::string_view body);

// Readies libcurl once per process; call before the first check's thread starts.
void prepare_update_check();

// The UpdateInfo when the feed names a newer release; none when it does not or anything fails.
std::optional<UpdateInfo> check_for_update(const UpdateCheckSettings& settings);

// The JSON answer of the check: {"version":…,"url":…} or null.
std::string update_answer(const std::optional<UpdateInfo>& info);

}  // namespace tessuro::shell
