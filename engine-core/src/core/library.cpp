#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>
#include <tuple>

#include <tessuro/library.hpp>
#include <tessuro/path_compare.hpp>
#include <tessuro/utf8.hpp>

#include "base/atomic_write.hpp"
#include "base/file_checks.hpp"
#include "base/move_aside.hpp"
#include "base/read_file.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "core/library_store.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_bytes(const fs::path& path, std::size_t max_bytes) {
  Result<std::string> bytes = read_whole_file(path, max_bytes);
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
// twice, so that no reading of the file depends on which of two values wins. Read an element
// at a time: the file's text and the items are all that a long library holds in memory.
template <class T, class ParseOne>
std::optional<std::vector<T>> parse_array(std::string_view text, ParseOne parse_one) {
  std::vector<T> out;
  const bool valid = for_each_strict_json_element(text, [&](JsonNode&& element) {
    std::optional<T> parsed = parse_one(element);
    if (!parsed) return false;
    out.push_back(std::move(*parsed));
    return true;
  });
  if (!valid) return std::nullopt;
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

std::string bytes_text(std::size_t bytes) {
  return bytes % (1 << 20) == 0 ? fmt::format("{} MiB", bytes >> 20)
                                : fmt::format("{} bytes", bytes);
}

EngineError library_too_large(std::size_t max_bytes) {
  return io_error(fmt::format(
      "the library can't be saved: its file would be larger than {}; forget some subtitles to "
      "make room",
      bytes_text(max_bytes)));
}

// A JSON string: quotation mark, backslash and control characters escaped (the short forms
// where JSON has them), every other byte as it is. The text is valid UTF-8.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(text, plain);
  out.push_back('"');
}

// The bytes append_json_string writes for `text`.
std::size_t json_string_bytes(std::string_view text) {
  std::size_t bytes = text.size() + 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        bytes += 1;
        break;
      default:
        bytes += 5;
    }
  }
  return bytes;
}

// The shortest decimal that reads back as the same value; a whole number keeps ".0". JSON has
// no form for infinity or NaN (written as null, the reader would refuse the whole file at the
// next start): they are stored as 0.
std::string seconds_text(double value) {
  if (!std::isfinite(value)) value = 0.0;
  char buffer[32];
  const auto [end, ec] = std::to_chars(std::begin(buffer), std::end(buffer), value);
  const std::string_view digits(buffer, ec == std::errc{} ? end - buffer : 0);
  std::string out(digits.empty() ? "0" : digits);
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
  return out;
}

std::size_t decimal_digits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// One item's layout around its values, in field order.
constexpr std::string_view kOpenId = "  {\n    \"id\": ";
constexpr std::string_view kVideoKey = ",\n    \"video_path\": ";
constexpr std::string_view kSrtKey = ",\n    \"srt_path\": ";
constexpr std::string_view kCreatedKey = ",\n    \"created_at\": ";
constexpr std::string_view kDurationKey = ",\n    \"duration_secs\": ";
constexpr std::string_view kTranscriberKey = ",\n    \"transcriber\": ";
constexpr std::string_view kTranslatorKey = ",\n    \"translator\": ";
constexpr std::string_view kClose = "\n  }";
constexpr std::size_t kItemLayoutBytes =
    kOpenId.size() + kVideoKey.size() + kSrtKey.size() + kCreatedKey.size() + kDurationKey.size() +
    kTranscriberKey.size() + kTranslatorKey.size() + kClose.size();

void append_item(std::string& out, const LibraryItem& item) {
  out += kOpenId;
  append_json_string(out, item.id);
  out += kVideoKey;
  append_json_string(out, item.video_path.native());
  out += kSrtKey;
  append_json_string(out, item.srt_path.native());
  out += kCreatedKey;
  out += std::to_string(item.created_at);
  out += kDurationKey;
  out += seconds_text(item.duration_secs);
  out += kTranscriberKey;
  append_json_string(out, item.transcriber);
  out += kTranslatorKey;
  append_json_string(out, item.translator);
  out += kClose;
}

// The bytes append_item writes for `item`.
std::size_t item_text_bytes(const LibraryItem& item) {
  return kItemLayoutBytes + json_string_bytes(item.id) +
         json_string_bytes(item.video_path.native()) + json_string_bytes(item.srt_path.native()) +
         decimal_digits(item.created_at) + seconds_text(item.duration_secs).size() +
         json_string_bytes(item.transcriber) + json_string_bytes(item.translator);
}

// The longest values the job worker gives an item's id (hexadecimal milliseconds of 64 bits,
// quoted), its time (decimal seconds of 64 bits) and its length (seconds_text of a double:
// "-1.0188235073922741e+21" is written "-1018823507392274100000.0").
constexpr std::size_t kLongestIdBytes = 16 + 2;
constexpr std::size_t kLongestTimeBytes = 20;
constexpr std::size_t kLongestSecondsBytes = 25;

// The most bytes append_item may write for `item` once its id, time and length are known.
std::size_t longest_item_text_bytes(const LibraryItem& item) {
  return kItemLayoutBytes + kLongestIdBytes + json_string_bytes(item.video_path.native()) +
         json_string_bytes(item.srt_path.native()) + kLongestTimeBytes + kLongestSecondsBytes +
         json_string_bytes(item.transcriber) + json_string_bytes(item.translator);
}

// The bytes of a label's model name ("<provider>:<model>").
std::size_t model_name_bytes(const std::string& label) {
  const std::size_t colon = label.find(':');
  return colon == std::string::npos ? label.size() : label.size() - colon - 1;
}

// The refusal of an item that does not fit. When it would not fit even in an empty library,
// forgetting never makes room: the text names the longest of its texts and how to shorten it.
// When its labels from the settings are most of it, the text names them beside forgetting.
EngineError item_does_not_fit(const LibraryItem& item, std::size_t own_bytes, bool alone,
                              std::size_t max_bytes) {
  struct Part {
    std::size_t bytes;
    std::size_t shown;
    const char* what;
    const char* way_out;
  };
  constexpr const char* kShorterModel = "choose a model with a shorter name";
  const Part parts[] = {
      {json_string_bytes(item.transcriber), model_name_bytes(item.transcriber),
       "the speech-to-text model's name in the settings", kShorterModel},
      {json_string_bytes(item.translator), model_name_bytes(item.translator),
       "the translation model's name in the settings", kShorterModel},
      {json_string_bytes(item.video_path.native()), item.video_path.native().size(),
       "the video's path", "move the video to a shorter path"},
      {json_string_bytes(item.srt_path.native()), item.srt_path.native().size(),
       "its subtitles' path", "move the video to a shorter path"},
  };
  const Part& longest =
      *std::max_element(std::begin(parts), std::end(parts),
                        [](const Part& a, const Part& b) { return a.bytes < b.bytes; });
  const std::string video = utf8_lossy(item.video_path.native());
  if (alone) {
    return io_error(fmt::format(
        "the library can't record {}: its record alone would be larger than {}, as {} is {} "
        "bytes long; {}",
        video, bytes_text(max_bytes), longest.what, longest.shown, longest.way_out));
  }
  const bool a_label = &longest == &parts[0] || &longest == &parts[1];
  if (!a_label || parts[0].bytes + parts[1].bytes <= own_bytes / 2) {
    return library_too_large(max_bytes);
  }
  return io_error(fmt::format(
      "the library can't be saved: its file would be larger than {} with the record of {}, as {} "
      "is {} bytes long; {}, or forget some subtitles to make room",
      bytes_text(max_bytes), video, longest.what, longest.shown, longest.way_out));
}

// The file's bound for a save that only shortens it: what the reader takes.
std::size_t read_limit(const Library& library) {
  return std::max(library.max_file_bytes, kLibraryReadBytes);
}

Status save_within(Library& library, std::size_t max_bytes) {
  // The reader's own bound at most: a file it would refuse is never written.
  Result<std::string> text = format_library(library.items, max_bytes);
  if (!text) {
    library.text_bytes = library_text_bytes(library.items);
    return fail(std::move(text).error());
  }
  library.text_bytes = text->size();
  // A folder moved or deleted under the engine may have a new one of its name, another
  // engine's: writing there would overwrite that engine's library.
  if (library.folder_lock != nullptr) TRY(library.folder_lock->check_in_place());
  if (library.keep_invalid_file) {
    if (Status moved = move_aside(library.path); !moved) return moved;
    library.keep_invalid_file = false;
  }
  return write_atomic(library.path, *text);
}

// The members' keys, quotes, layout and numbers of one item, beside its texts.
constexpr std::size_t kItemOverhead = 160;

}  // namespace

std::optional<std::vector<LibraryItem>> parse_library(std::string_view text) {
  return parse_array<LibraryItem>(text, parse_item);
}

std::optional<std::vector<LegacyItem>> parse_history(std::string_view text) {
  return parse_array<LegacyItem>(text, parse_legacy_item);
}

std::size_t library_text_bytes(const std::vector<LibraryItem>& items) {
  if (items.empty()) return 2;                     // []
  std::size_t bytes = 4 + 2 * (items.size() - 1);  // the brackets' lines and the separators
  for (const LibraryItem& item : items) bytes += item_text_bytes(item);
  return bytes;
}

Result<std::string> format_library(const std::vector<LibraryItem>& items, std::size_t max_bytes) {
  if (items.empty()) return std::string("[]");
  // Written straight into one buffer sized up front: the text is the only copy of the library
  // a save makes, and it never grows far past the bound before the save gives up.
  std::size_t estimate = 4;
  for (const LibraryItem& item : items) {
    estimate += kItemOverhead + item.id.size() + item.video_path.native().size() +
                item.srt_path.native().size() + item.transcriber.size() + item.translator.size();
    if (estimate > max_bytes) break;
  }
  std::string out;
  out.reserve(std::min(estimate, max_bytes) + 1);
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const LibraryItem& item = items[i];
    if (const char* field = invalid_text_field(item)) return fail(unwritable_item(item, field));
    if (i > 0) out += ",\n";
    append_item(out, item);
    if (out.size() + 2 > max_bytes) return fail(library_too_large(max_bytes));
  }
  out += "\n]";
  return out;
}

Library load_library(const DataDirs& dirs) {
  return load_library(dirs, Library{}.max_file_bytes);
}

Library load_library(const DataDirs& dirs, std::size_t max_file_bytes) {
  Library library;
  library.path = dirs.data / "library.json";
  library.max_file_bytes = max_file_bytes;
  const std::size_t limit = read_limit(library);
  if (std::optional<std::string> bytes = read_bytes(library.path, limit)) {
    if (auto items = parse_library(*bytes)) {
      library.items = std::move(*items);
      library.text_bytes = library_text_bytes(library.items);
    } else {
      library.keep_invalid_file = true;
    }
    return library;
  }
  // Present but unreadable (say, owned by another user): kept aside at the first save, never
  // overwritten as if it were empty.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(library.path, ec))) library.keep_invalid_file = true;
  std::optional<std::string> history = read_bytes(dirs.data / "history.json", limit);
  if (!history) return library;
  std::optional<std::vector<LegacyItem>> legacy = parse_history(*history);
  if (!legacy) return library;
  library.items.reserve(legacy->size());
  for (LegacyItem& record : *legacy) library.items.push_back(from_legacy(dirs, std::move(record)));
  library.text_bytes = library_text_bytes(library.items);
  return library;
}

Status save_library(Library& library) {
  return save_within(library, library.max_file_bytes);
}

Status room_for_item(const Library& library, const LibraryItem& item) {
  const std::size_t bound = library.max_file_bytes;
  const std::size_t own = longest_item_text_bytes(item);
  // Every item kept, one separator more: never less than the text upsert_item writes.
  if (library.text_bytes <= bound && own + 2 <= bound - library.text_bytes) return {};
  // Near the bound only: the exact length, without the items the job's own item replaces.
  std::size_t bytes = 4 + own;  // the brackets' lines
  if (bytes > bound) return fail(item_does_not_fit(item, own, true, bound));
  for (const LibraryItem& old : library.items) {
    if (paths_equal(old.video_path, item.video_path)) continue;
    bytes += item_text_bytes(old) + 2;
    if (bytes > bound) break;
  }
  if (bytes <= bound) return {};
  return fail(item_does_not_fit(item, own, false, bound));
}

std::vector<LibraryItem> items_to_let_go(const Library& library, const LibraryItem& item,
                                         std::vector<LibraryItem> gone) {
  const std::size_t bound = library.max_file_bytes;
  const auto counted = [&](const LibraryItem& old) {
    return !paths_equal(old.video_path, item.video_path);
  };
  // The text room_for_item counts, exactly.
  std::size_t bytes = 4 + longest_item_text_bytes(item);
  for (const LibraryItem& old : library.items) {
    if (counted(old)) bytes += item_text_bytes(old) + 2;
  }
  std::erase_if(gone, [&](const LibraryItem& old) { return !counted(old); });
  std::vector<std::pair<std::size_t, std::size_t>> by_length;  // bytes freed, index
  by_length.reserve(gone.size());
  for (std::size_t i = 0; i < gone.size(); ++i) {
    by_length.emplace_back(item_text_bytes(gone[i]) + 2, i);
  }
  std::stable_sort(by_length.begin(), by_length.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<LibraryItem> chosen;
  for (const auto& [freed, index] : by_length) {
    if (bytes <= bound) break;
    bytes -= std::min(bytes, freed);
    chosen.push_back(std::move(gone[index]));
  }
  return chosen;
}

Result<std::size_t> drop_items(Library& library, std::vector<LibraryItem> gone) {
  const auto key = [](const LibraryItem& item) {
    return std::tie(item.id, item.srt_path.native(), item.video_path.native());
  };
  const auto before = [&](const LibraryItem& a, const LibraryItem& b) { return key(a) < key(b); };
  std::sort(gone.begin(), gone.end(), before);
  const auto is_gone = [&](const LibraryItem& item) {
    const auto [first, last] = std::equal_range(gone.begin(), gone.end(), item, before);
    return std::find(first, last, item) != last;
  };
  // Moved apart rather than copied, and put back in order when the save fails.
  std::vector<bool> dropped_at;
  dropped_at.reserve(library.items.size());
  std::vector<LibraryItem> kept;
  std::vector<LibraryItem> dropped;
  kept.reserve(library.items.size());
  for (LibraryItem& item : library.items) {
    dropped_at.push_back(is_gone(item));
    (dropped_at.back() ? dropped : kept).push_back(std::move(item));
  }
  const std::size_t count = dropped.size();
  library.items = std::move(kept);
  if (count == 0) return count;
  ++library.changes;
  if (Status saved = save_within(library, read_limit(library)); !saved) {
    std::vector<LibraryItem> restored;
    restored.reserve(dropped_at.size());
    auto next_kept = library.items.begin();
    auto next_dropped = dropped.begin();
    for (const bool was_dropped : dropped_at) {
      restored.push_back(std::move(was_dropped ? *next_dropped++ : *next_kept++));
    }
    library.items = std::move(restored);
    library.text_bytes = library_text_bytes(library.items);
    return fail(std::move(saved).error());
  }
  return count;
}

Status upsert_item(Library& library, LibraryItem item) {
  // Checked before the list changes: one such item in memory would make every later save fail.
  if (const char* field = invalid_text_field(item)) return fail(unwritable_item(item, field));
  // An item of another video that recorded the same subtitle file no longer tells the truth:
  // the file now holds this video's subtitles.
  std::erase_if(library.items, [&](const LibraryItem& old) {
    return paths_equal(old.video_path, item.video_path) || paths_equal(old.srt_path, item.srt_path);
  });
  library.items.insert(library.items.begin(), std::move(item));
  ++library.changes;
  return save_library(library);
}

Status remove_item(Library& library, std::string_view id) {
  if (std::erase_if(library.items, [&](const LibraryItem& item) { return item.id == id; }) > 0) {
    ++library.changes;
  }
  return save_within(library, read_limit(library));
}

std::vector<LibraryItem> list_items(std::vector<LibraryItem> items, FileChecks& checks,
                                    std::chrono::milliseconds bound) {
  std::vector<const fs::path*> paths;
  paths.reserve(items.size());
  for (const LibraryItem& item : items) paths.push_back(&item.srt_path);
  const std::vector<FileChecks::Checked> answers = checks.are_files(std::move(paths), bound);
  // Not checked in time, or a check that could not tell: listed as it stands rather than hidden.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FileChecks::Answer answer = answers[i].answer;
    if (answer == FileChecks::Answer::gone || answer == FileChecks::Answer::not_file) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  return items;
}

}  // namespace tessuro
