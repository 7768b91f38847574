#pragma once
// layer: core
// The library of finished subtitles: its records, and the reading of library.json (or of the
// older history.json) that start-up hands to the Engine before the engine exists. No lock here:
// the engine keeps its Library in its state, changed and saved under the state lock so list and
// file never disagree. Changes and the file format are the engine's own
// (src/core/library_store.hpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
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

struct Library {
  std::filesystem::path path;      // data folder / library.json, also for imported items
  std::vector<LibraryItem> items;  // newest first
  // Set when library.json was read but did not parse: the first save moves that file aside
  // (library.json.invalid-<unix ms>) instead of overwriting what may be the user's only copy.
  bool keep_invalid_file = false;
  // The longest library.json a finished job may make: past it the new item's save is refused,
  // and a job is refused at its start when the item it will record would not fit (see
  // library_store.hpp). At some 450 bytes an item this is some 37,000 items: about a second to
  // load, some 215 MB with its list; what larger sizes cost is in bench/README.md.
  std::size_t max_file_bytes = std::size_t{16} << 20;
  // The length of library.json's text for `items`, as the last load or save found it.
  std::size_t text_bytes = 2;
  // Counts the changes to `items` since the load, so that a verdict on them can tell it is
  // still about the same records.
  std::uint64_t changes = 0;
  // The engine's lock on the data folder, set when the engine takes the library: every save
  // first checks that the folder is still the one locked. None: saved wherever `path` leads.
  const DataFolderLock* folder_lock = nullptr;
};

// The longest library.json (and history.json) that is read, whatever the bound above: every
// file an earlier version may have written stays readable, and forgetting items in one that
// is past the bound saves it.
inline constexpr std::size_t kLibraryReadBytes = std::size_t{256} << 20;

// Reads library.json, or imports history.json when library.json cannot be read. Never fails:
// anything unreadable or invalid gives an empty library. Writes nothing.
Library load_library(const DataDirs& dirs);

}  // namespace tessuro
