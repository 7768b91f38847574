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
  // The longest library.json (and history.json) that is read, and so the longest that is
  // written: a save past it is refused and the file keeps what the last save wrote. At some
  // 450 bytes an item this is over half a million items.
  std::size_t max_file_bytes = std::size_t{256} << 20;
};

// Reads library.json, or imports history.json when library.json cannot be read. Never fails:
// anything unreadable or invalid gives an empty library. Writes nothing.
Library load_library(const DataDirs& dirs);

}  // namespace tessuro
