#pragma once
// layer: core
// The library of finished subtitles and its file library.json (with the import of the older
// history.json). No lock here: the engine keeps its Library in its state, changed and saved under
// the state lock so list and file never disagree; load_library runs before the engine exists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/dirs.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

struct LibraryItem {
  std::string id;  // opaque text made by the job worker; compared byte for byte
  std::filesystem::path video_path;
  std::filesystem::path srt_path;
  std::uint64_t created_at = 0;  // Unix seconds
  double duration_secs = 0.0;
  std::string transcriber;  // the transcriber's label; empty for imported items
  std::string translator;   // empty when nothing was translated

  bool operator==(const LibraryItem&) const = default;
};

// One record of the legacy history.json; read only, never written.
struct LegacyItem {
  std::string id;
  double created_at = 0.0;    // "createdAt"
  std::string video_path;     // "videoPath"
  std::string srt_file_name;  // "srtFileName"
  double duration_sec = 0.0;  // "durationSec"
};

struct Library {
  std::filesystem::path path;      // data folder / library.json, also for imported items
  std::vector<LibraryItem> items;  // newest first
  // Set when library.json was read but did not parse: the first save moves that file aside
  // (library.json.invalid-<unix ms>) instead of overwriting what may be the user's only copy.
  bool keep_invalid_file = false;
};

// Reads library.json, or imports history.json when library.json cannot be read. Never fails:
// anything unreadable or invalid gives an empty library. Writes nothing.
Library load_library(const DataDirs& dirs);

// Writes every item to `path` (atomic replacement). Io error on failure; items are untouched.
Status save_library(Library& library);

// Drops every item with an equal video path (by components), puts `item` first and saves.
// An item that cannot be written (a path or text that is not valid UTF-8) is refused with an
// Io error before the list changes. A failed save keeps the change in memory.
Status upsert_item(Library& library, LibraryItem item);

// Drops every item whose id equals `id` exactly, then saves (also when nothing was dropped).
Status remove_item(Library& library, std::string_view id);

// Copies of the items whose subtitle file exists as a file (links followed), in order.
std::vector<LibraryItem> list_items(const Library& library);

// The exact text of library.json for `items`, or an Io error when an item holds a text that
// is not valid UTF-8. Exposed for tests.
Result<std::string> format_library(const std::vector<LibraryItem>& items);

// The items of a library.json text, or none when the text breaks any reading rule.
std::optional<std::vector<LibraryItem>> parse_library(std::string_view text);

// The records of a history.json text, or none when the text breaks any reading rule.
std::optional<std::vector<LegacyItem>> parse_history(std::string_view text);

}  // namespace tessuro
