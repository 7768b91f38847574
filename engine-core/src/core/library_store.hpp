#pragma once
// The library's store and its file format: changes to a Library (<tessuro/library.hpp>) and
// the texts of library.json and the older history.json. A Library belongs to the engine state:
// these run under the engine's state lock, and the store keeps no lock of its own.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/library.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

class FileChecks;

// One record of the legacy history.json; read only, never written.
struct LegacyItem {
  std::string id;
  double created_at = 0.0;    // "createdAt"
  std::string video_path;     // "videoPath"
  std::string srt_file_name;  // "srtFileName"
  double duration_sec = 0.0;  // "durationSec"
};

// load_library with another bound for the file's growth (the library it returns keeps it). A
// file longer than that bound is still read up to kLibraryReadBytes.
Library load_library(const DataDirs& dirs, std::size_t max_file_bytes);

// Writes every item to `path` (atomic replacement). Io error on failure, also when the text
// would be longer than `max_file_bytes` (then nothing is written); items are untouched. Sets
// `text_bytes` either way.
Status save_library(Library& library);

// Whether the item a job will record fits: an Io error with the text of the save's refusal when
// the library's text, with `item` put first and the items of its video dropped (as upsert_item
// does), would be longer than `max_file_bytes`. Its paths and labels count as given; its id, time
// and length, known only at the job's end, at their longest. Taken before the job does any work,
// so that a full library refuses it before its audio is sent and its SRT written.
Status room_for_item(const Library& library, const LibraryItem& item);

// Of `gone` (records whose subtitle a check of this job found gone), the fewest, longest first,
// whose letting go makes room for `item` as room_for_item counts it; all of them when even that
// is not enough. Records of `item`'s own video free nothing (the job's record replaces them) and
// are never chosen.
std::vector<LibraryItem> items_to_let_go(const Library& library, const LibraryItem& item,
                                         std::vector<LibraryItem> gone);

// Drops every item equal to one of `gone` (copies of items taken earlier: the library may have
// lost or gained some since) and saves within kLibraryReadBytes, as a forget does. A failed
// save leaves the library as it was. Gives the number of items dropped; with none, nothing is
// saved.
Result<std::size_t> drop_items(Library& library, std::vector<LibraryItem> gone);

// Drops every item with an equal video path or an equal subtitle path (by components), puts
// `item` first and saves.
// An item that cannot be written (a path or text that is not valid UTF-8) is refused with an
// Io error before the list changes. A failed save keeps the change in memory.
Status upsert_item(Library& library, LibraryItem item);

// Drops every item whose id equals `id` exactly, then saves (also when nothing was dropped).
// Forgetting only shortens the file: it is saved within kLibraryReadBytes, so a file loaded
// past `max_file_bytes` is saved too.
Status remove_item(Library& library, std::string_view id);

// The items whose subtitle file exists as a file (links followed), in order. The file system
// is asked through `checks` for at most `bound` in all: an item not checked anew by then (a
// subtitle on a stalled or slow mount) takes the answer of its last check, and is listed as it
// stands when none has answered yet, or when its check could not tell (an error).
std::vector<LibraryItem> list_items(std::vector<LibraryItem> items, FileChecks& checks,
                                    std::chrono::milliseconds bound);

// The exact text of library.json for `items`, or an Io error when an item holds a text that
// is not valid UTF-8 or the text would be longer than `max_bytes`.
Result<std::string> format_library(const std::vector<LibraryItem>& items,
                                   std::size_t max_bytes = Library{}.max_file_bytes);

// The length of format_library's text for `items` (without its bound), counted without
// building it.
std::size_t library_text_bytes(const std::vector<LibraryItem>& items);

// The items of a library.json text, or none when the text breaks any reading rule.
std::optional<std::vector<LibraryItem>> parse_library(std::string_view text);

// The records of a history.json text, or none when the text breaks any reading rule.
std::optional<std::vector<LegacyItem>> parse_history(std::string_view text);

}  // namespace tessuro
