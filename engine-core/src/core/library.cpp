#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include <tessuro/library.hpp>
#include <tessuro/path_compare.hpp>
#include <tessuro/strict_json.hpp>
#include <tessuro/utf8.hpp>

#include "base/atomic_write.hpp"
#include "base/move_aside.hpp"
#include "base/read_file.hpp"
#include "core/library_store.hpp"

namespace tessuro {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// library.json and history.json: about 400 bytes an item, so some 150,000 items.
constexpr std::size_t kMaxLibraryFileBytes = 64 << 20;

std::optional<std::string> read_bytes(const fs::path& path) {
  Result<std::string> bytes = read_whole_file(path, kMaxLibraryFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool read_string(const JsonNode* value, std::string& out) {
  if (value == nullptr || !value->is_string()) return false;
  out = value->string;
  return true;
}

bool read_path(const JsonNode* value, fs::path& out) {
  std::string text;
  if (!read_string(value, text)) return false;
  out = fs::path(std::move(text));
  return true;
}

bool read_number(const JsonNode* value, double& out) {
  if (value == nullptr) return false;
  switch (value->kind) {
    case JsonNode::Kind::Integer:
      out = static_cast<double>(value->integer);
      return true;
    case JsonNode::Kind::Unsigned:
      out = static_cast<double>(value->unsigned_);
      return true;
    case JsonNode::Kind::Float:
      out = value->real;
      return true;
    default:
      return false;
  }
}

bool read_unsigned(const JsonNode* value, std::uint64_t& out) {
  if (value == nullptr) return false;
  const std::optional<std::uint64_t> number = json_unsigned(*value);
  if (!number) return false;
  out = *number;
  return true;
}

// An optional string member: absent gives empty text, any other type is invalid.
bool read_optional_string(const JsonNode* value, std::string& out) {
  if (value == nullptr) {
    out.clear();
    return true;
  }
  return read_string(value, out);
}

std::optional<LibraryItem> parse_item(const JsonNode& element) {
  LibraryItem item;
  if (element.is_object()) {
    if (read_string(unique_member(element, "id"), item.id) &&
        read_path(unique_member(element, "video_path"), item.video_path) &&
        read_path(unique_member(element, "srt_path"), item.srt_path) &&
        read_unsigned(unique_member(element, "created_at"), item.created_at) &&
        read_number(unique_member(element, "duration_secs"), item.duration_secs) &&
        read_optional_string(unique_member(element, "transcriber"), item.transcriber) &&
        read_optional_string(unique_member(element, "translator"), item.translator)) {
      return item;
    }
    return std::nullopt;
  }
  if (element.is_array()) {
    // The values in field order; the two labels at the end may be left off.
    const std::vector<JsonNode>& values = element.items;
    const std::size_t n = values.size();
    if (n < 5 || n > 7) return std::nullopt;
    if (read_string(&values[0], item.id) && read_path(&values[1], item.video_path) &&
        read_path(&values[2], item.srt_path) && read_unsigned(&values[3], item.created_at) &&
        read_number(&values[4], item.duration_secs) &&
        (n < 6 || read_string(&values[5], item.transcriber)) &&
        (n < 7 || read_string(&values[6], item.translator))) {
      return item;
    }
  }
  return std::nullopt;
}

std::optional<LegacyItem> parse_legacy_item(const JsonNode& element) {
  LegacyItem item;
  const std::optional<std::vector<const JsonNode*>> fields =
      record_fields(element, {"id", "createdAt", "videoPath", "srtFileName", "durationSec"});
  if (fields && read_string((*fields)[0], item.id) && read_number((*fields)[1], item.created_at) &&
      read_string((*fields)[2], item.video_path) && read_string((*fields)[3], item.srt_file_name) &&
      read_number((*fields)[4], item.duration_sec)) {
    return item;
  }
  return std::nullopt;
}

// One JSON array, strictly: besides the strict reader's rules, no object anywhere gives a key
// twice, so that no reading of the file depends on which of two values wins.
template <class T, class ParseOne>
std::optional<std::vector<T>> parse_array(std::string_view text, ParseOne parse_one) {
  std::optional<JsonNode> document = parse_strict_json(text);
  if (!document || !document->is_array() || !keys_unique(*document)) return std::nullopt;
  std::vector<T> out;
  out.reserve(document->items.size());
  for (const JsonNode& element : document->items) {
    std::optional<T> parsed = parse_one(element);
    if (!parsed) return std::nullopt;
    out.push_back(std::move(*parsed));
  }
  return out;
}

// Truncates toward zero into the unsigned 64-bit range; negative values and NaN give 0.
std::uint64_t seconds_from_double(double value) {
  if (!(value > 0.0)) return 0;
  // 2^64 as a double; anything at or above it saturates.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

LibraryItem from_legacy(const DataDirs& dirs, LegacyItem legacy) {
  LibraryItem item;
  item.id = std::move(legacy.id);
  item.video_path = fs::path(std::move(legacy.video_path));
  item.srt_path = dirs.data / "transcripts" / legacy.srt_file_name;
  item.created_at = seconds_from_double(legacy.created_at);
  item.duration_secs = legacy.duration_sec;
  return item;
}

// The name of the first field of `item` that holds text which is not valid UTF-8, if any.
const char* invalid_text_field(const LibraryItem& item) {
  if (!is_valid_utf8(item.id)) return "id";
  if (!is_valid_utf8(item.video_path.native())) return "video path";
  if (!is_valid_utf8(item.srt_path.native())) return "subtitle path";
  if (!is_valid_utf8(item.transcriber)) return "transcriber label";
  if (!is_valid_utf8(item.translator)) return "translator label";
  return nullptr;
}

EngineError unwritable_item(const LibraryItem& item, const char* field) {
  return io_error(fmt::format("the library can't record {}: its {} is not valid UTF-8",
                              utf8_lossy(item.video_path.native()), field));
}

}  // namespace

std::optional<std::vector<LibraryItem>> parse_library(std::string_view text) {
  return parse_array<LibraryItem>(text, parse_item);
}

std::optional<std::vector<LegacyItem>> parse_history(std::string_view text) {
  return parse_array<LegacyItem>(text, parse_legacy_item);
}

Result<std::string> format_library(const std::vector<LibraryItem>& items) {
  ordered_json array = ordered_json::array();
  for (const LibraryItem& item : items) {
    if (const char* field = invalid_text_field(item)) return fail(unwritable_item(item, field));
    ordered_json object = ordered_json::object();
    object["id"] = item.id;
    object["video_path"] = item.video_path.native();
    object["srt_path"] = item.srt_path.native();
    object["created_at"] = item.created_at;
    // JSON has no form for infinity or NaN (nlohmann would write null, which the reader
    // refuses, losing the whole file at the next start).
    object["duration_secs"] = std::isfinite(item.duration_secs) ? item.duration_secs : 0.0;
    object["transcriber"] = item.transcriber;
    object["translator"] = item.translator;
    array.push_back(std::move(object));
  }
  return array.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Library load_library(const DataDirs& dirs) {
  Library library;
  library.path = dirs.data / "library.json";
  if (std::optional<std::string> bytes = read_bytes(library.path)) {
    if (auto items = parse_library(*bytes)) {
      library.items = std::move(*items);
    } else {
      library.keep_invalid_file = true;
    }
    return library;
  }
  // Present but unreadable (say, owned by another user): kept aside at the first save, never
  // overwritten as if it were empty.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(library.path, ec))) library.keep_invalid_file = true;
  std::optional<std::string> history = read_bytes(dirs.data / "history.json");
  if (!history) return library;
  std::optional<std::vector<LegacyItem>> legacy = parse_history(*history);
  if (!legacy) return library;
  library.items.reserve(legacy->size());
  for (LegacyItem& record : *legacy) library.items.push_back(from_legacy(dirs, std::move(record)));
  return library;
}

Status save_library(Library& library) {
  std::string text = TRY(format_library(library.items));
  if (library.keep_invalid_file) {
    if (Status moved = move_aside(library.path); !moved) return moved;
    library.keep_invalid_file = false;
  }
  return write_atomic(library.path, text);
}

Status upsert_item(Library& library, LibraryItem item) {
  // Checked before the list changes: one such item in memory would make every later save fail.
  if (const char* field = invalid_text_field(item)) return fail(unwritable_item(item, field));
  std::erase_if(library.items, [&](const LibraryItem& old) {
    return paths_equal(old.video_path, item.video_path);
  });
  library.items.insert(library.items.begin(), std::move(item));
  return save_library(library);
}

Status remove_item(Library& library, std::string_view id) {
  std::erase_if(library.items, [&](const LibraryItem& item) { return item.id == id; });
  return save_library(library);
}

std::vector<LibraryItem> list_items(const Library& library, std::chrono::milliseconds bound) {
  // Shared with the thread that asks the file system: a check stuck on a stalled mount keeps
  // it, and the list is given without waiting for it.
  struct Checks {
    std::mutex mutex;
    std::condition_variable checked;
    std::vector<LibraryItem> items;
    std::vector<bool> present;
    std::size_t done = 0;
  };
  auto checks = std::make_shared<Checks>();
  checks->items = library.items;
  const std::size_t count = checks->items.size();
  checks->present.assign(count, true);
  try {
    std::thread([checks, count] {
      for (std::size_t i = 0; i < count; ++i) {
        std::error_code ec;
        const bool file = fs::is_regular_file(fs::status(checks->items[i].srt_path, ec));
        std::lock_guard lock(checks->mutex);
        checks->present[i] = file;
        checks->done = i + 1;
        checks->checked.notify_all();
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to check with: every item is listed as it stands.
  }
  std::unique_lock lock(checks->mutex);
  checks->checked.wait_for(lock, bound, [&] { return checks->done == count; });
  std::vector<LibraryItem> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Not checked in time: listed as it stands rather than hidden.
    if (i >= checks->done || checks->present[i]) out.push_back(checks->items[i]);
  }
  return out;
}

}  // namespace tessuro
