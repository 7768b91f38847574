/*
 * Turns config.toml into a Config and back, with one field table per record serving both reading
 * and writing. Reading parses the text with toml++ and walks each table through read_record: keys
 * go in the order they stand in the document, array elements in field order. Writing walks the
 * same tables into an Emitter, which builds the sections and puts root keys above every header. A
 * reading failure carries a message, a source region and the key path, and describe_failure turns
 * it into the error text. load_config caps the file size, checks UTF-8, parses and fills defaults;
 * save_config formats the Config and hands the text to write_atomic.
 */
#include "settings/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <tessuro/config.hpp>
#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/atomic_write.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"
#include "settings/config_errors.hpp"
#include "settings/config_text.hpp"
#include "settings/toml_write.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Reading

using Failure = ConfigFailure;

// A reader's result keeps the ConfigFailure rather than an EngineError, so the source position
// survives until describe_failure can quote the offending line.
template <class T>
using Read = tl::expected<T, Failure>;

// The failure points at the node's own region and starts with no keys; read_record prepends each
// key name as the failure leaves a table.
tl::unexpected<Failure> failure_at(const toml::node& node, std::string message) {
  return tl::unexpected(Failure{std::move(message), node.source(), {}});
}

tl::unexpected<Failure> invalid_type(const toml::node& node, std::string_view expected) {
  return failure_at(node, fmt::format("invalid type: {}, expected {}", found_text(node), expected));
}

Read<std::string> read_text(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return invalid_type(node, "a string");
}

Read<bool> read_flag(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return invalid_type(node, "a boolean");
}

// toml++ integers are signed 64-bit, so negatives are the only out-of-range input: `-1` gives
// "invalid value: integer `-1`, expected u64".
Read<std::uint64_t> read_count(const toml::node& node) {
  if (const auto* i = node.as_integer()) {
    const std::int64_t v = i->get();
    if (v < 0) {
      return failure_at(node, fmt::format("invalid value: {}, expected u64", found_text(node)));
    }
    return static_cast<std::uint64_t>(v);
  }
  return invalid_type(node, "u64");
}

Read<fs::path> read_path(const toml::node& node) {
  if (const auto* s = node.as_string()) {
    // The system would read the path cut at the NUL: another folder than the one written.
    if (s->get().find('\0') != std::string::npos) {
      return failure_at(
          node, fmt::format("invalid value: {}, expected a path without NUL", found_text(node)));
    }
    return fs::path(s->get());
  }
  return invalid_type(node, "path string");
}

// A present key always yields a path; an absent key is never read, so the record keeps its default
// of none.
Read<std::optional<fs::path>> read_optional_path(const toml::node& node) {
  return read_path(node).map([](fs::path p) { return std::optional<fs::path>(std::move(p)); });
}

// ---------------------------------------------------------------------------------------------
// Writing: the values, one function per kind; the keys come from the field tables below

// Builds the file text field by field; the first value that cannot be written ends it.
class Emitter {
 public:
  // Each header after the first is set off by a blank line; the first one opens the text with
  // none.
  void header(std::string_view name) {
    if (!out_.empty()) out_ += '\n';
    out_ += name;
    out_ += '\n';
  }

  Status text(std::string_view key, std::string_view value) {
    // Text always arrives as UTF-8 from the file or the page; anything else would make a file
    // that no load can read again.
    if (!is_valid_utf8(value)) {
      return fail(errors::Settings{"text contains invalid UTF-8 characters"});
    }
    line(key, toml_string(value));
    return {};
  }

  Status path(std::string_view key, const fs::path& value) {
    if (!is_valid_utf8(value.native())) {
      return fail(errors::Settings{"path contains invalid UTF-8 characters"});
    }
    if (value.native().find('\0') != std::string::npos) {
      return fail(errors::Settings{"path contains a NUL character"});
    }
    line(key, toml_string(value.native()));
    return {};
  }

  // Anything above INT64_MAX is refused because TOML integers are signed 64-bit, and such a file
  // could not be loaded again.
  Status count(std::string_view key, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(errors::Settings{"out-of-range value for u64 type"});
    }
    line(key, std::to_string(value));
    return {};
  }

  void flag(std::string_view key, bool value) { line(key, value ? "true" : "false"); }

  // A key of the document's root table: it goes above every header, as TOML wants.
  void top(std::string_view key, std::string_view value) { append_line(top_, key, value); }

  // Root keys come first, then a blank line, then the sections. The buffers are moved out, so the
  // Emitter is spent after this call.
  std::string take() {
    if (top_.empty()) return std::move(out_);
    if (out_.empty()) return std::move(top_);
    return top_ + '\n' + out_;
  }

 private:
  void line(std::string_view key, std::string_view value) { append_line(out_, key, value); }

  static void append_line(std::string& to, std::string_view key, std::string_view value) {
    to += key;
    to += " = ";
    to += value;
    to += '\n';
  }

  std::string top_;
  std::string out_;
};

// These adapters give each Emitter call the exact signature that write_from expects (`const T&`),
// so one template serves every member type.
Status write_text(Emitter& e, std::string_view key, const std::string& value) {
  return e.text(key, value);
}

Status write_flag(Emitter& e, std::string_view key, const bool& value) {
  e.flag(key, value);
  return {};
}

Status write_count(Emitter& e, std::string_view key, const std::uint64_t& value) {
  return e.count(key, value);
}

Status write_path(Emitter& e, std::string_view key, const fs::path& value) {
  return e.path(key, value);
}

// None writes no key.
Status write_optional_path(Emitter& e, std::string_view key, const std::optional<fs::path>& value) {
  return value ? e.path(key, *value) : Status{};
}

// ---------------------------------------------------------------------------------------------
// The field tables, shared by reading and writing

// One field of a record: its key, how its value is read into the record and how it is written
// out. The order of a table is the order of the file.
template <class Record>
struct Field {
  std::string_view key;
  // The read stores into the record and returns only a failure, so rows for members of different
  // types share one function-pointer type.
  tl::expected<void, Failure> (*read)(const toml::node&, Record&);
  Status (*write)(Emitter&, std::string_view key, const Record&);
};

// Instantiated once per member. On failure the member keeps its previous value.
template <class Record, class T, T Record::*member, Read<T> (*reader)(const toml::node&)>
tl::expected<void, Failure> read_into(const toml::node& node, Record& record) {
  auto value = reader(node);
  if (!value) return tl::unexpected(std::move(value).error());
  record.*member = std::move(*value);
  return {};
}

template <class Record, class T, T Record::*member,
          Status (*writer)(Emitter&, std::string_view, const T&)>
Status write_from(Emitter& e, std::string_view key, const Record& record) {
  return writer(e, key, record.*member);
}

// Splits a pointer-to-member type into its record and member types, so row needs only the member
// pointer.
template <class Member>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

// The row of `member` under `key`, read by `reader` and written by `writer`.
template <auto member, auto reader, auto writer>
constexpr auto row(std::string_view key) {
  using R = typename MemberOf<decltype(member)>::Record;
  using T = typename MemberOf<decltype(member)>::Type;
  // Both function pointers are fixed at compile time, which lets the tables below be constexpr.
  return Field<R>{key, read_into<R, T, member, reader>, write_from<R, T, member, writer>};
}

template <class Record, std::size_t N>
Read<Record> read_record(const toml::node& node, const Field<Record> (&fields)[N], Record record,
                         std::string_view name, bool path_required);

template <class Record, std::size_t N>
Status write_fields(Emitter& e, const Field<Record> (&fields)[N], const Record& record) {
  for (const Field<Record>& field : fields) TRY(field.write(e, field.key, record));
  return {};
}

// The Config table takes the addresses of these functions before their definitions, and those
// definitions use the section tables.
Read<TranscribeConfig> read_transcribe(const toml::node& node);
Read<TranslateConfig> read_translate(const toml::node& node);
Read<OutputConfig> read_output(const toml::node& node);
Read<std::vector<WatchFolder>> read_watch_list(const toml::node& node);
Status write_transcribe(Emitter& e, std::string_view key, const TranscribeConfig& record);
Status write_translate(Emitter& e, std::string_view key, const TranslateConfig& record);
Status write_output(Emitter& e, std::string_view key, const OutputConfig& record);
Status write_watch_list(Emitter& e, std::string_view key, const std::vector<WatchFolder>& list);

using TC = TranscribeConfig;
// The order here is both the order in which fields are written and the order of elements when a
// record is given as an array.
constexpr Field<TC> kTranscribeFields[] = {
    row<&TC::provider, read_text, write_text>("provider"),
    row<&TC::model, read_text, write_text>("model"),
    row<&TC::base_url, read_text, write_text>("base_url"),
    row<&TC::language, read_text, write_text>("language"),
    row<&TC::original_audio, read_flag, write_flag>("original_audio"),
};

using TL = TranslateConfig;
constexpr Field<TL> kTranslateFields[] = {
    row<&TL::provider, read_text, write_text>("provider"),
    row<&TL::model, read_text, write_text>("model"),
    row<&TL::base_url, read_text, write_text>("base_url"),
    row<&TL::target_language, read_text, write_text>("target_language"),
    row<&TL::fallback, read_text, write_text>("fallback"),
    row<&TL::prompt_file, read_optional_path, write_optional_path>("prompt_file"),
    row<&TL::concurrency, read_count, write_count>("concurrency"),
    row<&TL::reasoning_effort, read_text, write_text>("reasoning_effort"),
};

using OC = OutputConfig;
constexpr Field<OC> kOutputFields[] = {
    row<&OC::keep_original, read_flag, write_flag>("keep_original"),
};

using WF = WatchFolder;
// `path` is first, so any non-empty array form supplies it, and it is the key read_record checks
// when path_required is set.
constexpr Field<WF> kWatchFields[] = {
    row<&WF::path, read_path, write_path>("path"),
    row<&WF::recursive, read_flag, write_flag>("recursive"),
    row<&WF::backfill, read_flag, write_flag>("backfill"),
    row<&WF::jav_only, read_flag, write_flag>("jav_only"),
    row<&WF::added_at, read_count, write_count>("added_at"),
};

using CF = Config;
// Each row's writer emits a whole section: a `[key]` header, or `[[watch]]` per folder, or a root
// key.
constexpr Field<CF> kConfigFields[] = {
    row<&CF::transcribe, read_transcribe, write_transcribe>("transcribe"),
    row<&CF::translate, read_translate, write_translate>("translate"),
    row<&CF::output, read_output, write_output>("output"),
    row<&CF::watch, read_watch_list, write_watch_list>("watch"),
};

// Orders by line, then by column. The stable sort keeps table order for equal positions.
bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// A record given as a table (keys read in the order they stand in the document, so the first
// error in the text is the one reported) or as an array (elements in field order).
template <class Record, std::size_t N>
Read<Record> read_record(const toml::node& node, const Field<Record> (&fields)[N], Record record,
                         std::string_view name, bool path_required) {
  if (const auto* table = node.as_table()) {
    struct Present {
      const Field<Record>* field;
      const toml::key* key;
      const toml::node* value;
    };
    std::vector<Present> present;
    for (const auto& [key, value] : *table) {
      // Keys that match no field are skipped without error; a key matches at most one field, since
      // the keys in a table differ.
      for (const auto& field : fields) {
        if (key.str() == field.key) present.push_back({&field, &key, &value});
      }
    }
    std::stable_sort(present.begin(), present.end(), [](const Present& a, const Present& b) {
      return before(a.key->source().begin, b.key->source().begin);
    });
    bool has_path = false;
    for (const auto& p : present) {
      // A failure with no position takes the key's position. Keys are prepended, so a bad folder
      // path ends up as ["watch", "path"], shown as `watch.path`.
      if (auto r = p.field->read(*p.value, record); !r) {
        Failure f = std::move(r).error();
        if (!is_located(f.region)) f.region = p.key->source();
        f.keys.insert(f.keys.begin(), std::string(p.key->str()));
        return tl::unexpected(std::move(f));
      }
      // has_path is set only after the path was read successfully.
      if (p.field->key == "path") has_path = true;
    }
    if (path_required && !has_path) return failure_at(node, "missing field `path`");
    return record;
  }
  if (const auto* array = node.as_array()) {
    // An empty array for a watch folder gives "invalid length 0, expected struct WatchFolder with
    // 5 elements". A shorter array fills only its leading fields and leaves the rest at their
    // defaults.
    if (path_required && array->empty()) {
      return failure_at(node,
                        fmt::format("invalid length 0, expected {} with {} elements", name, N));
    }
    // Elements after the last field are ignored unread.
    const std::size_t count = std::min(array->size(), N);
    for (std::size_t i = 0; i < count; ++i) {
      // Unlike the table form, an element failure passes through unchanged: no key is added and no
      // region is filled in.
      TRY(fields[i].read(*array->get(i), record));
    }
    return record;
  }
  return invalid_type(node, name);
}

Read<TranscribeConfig> read_transcribe(const toml::node& node) {
  return read_record(node, kTranscribeFields, TranscribeConfig{}, "struct TranscribeConfig", false);
}

Read<TranslateConfig> read_translate(const toml::node& node) {
  return read_record(node, kTranslateFields, TranslateConfig{}, "struct TranslateConfig", false);
}

Read<OutputConfig> read_output(const toml::node& node) {
  return read_record(node, kOutputFields, OutputConfig{}, "struct OutputConfig", false);
}

// `watch` must be an array whose elements are each a table or an array. The first bad element ends
// the read, and earlier elements are discarded with the list.
Read<std::vector<WatchFolder>> read_watch_list(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return invalid_type(node, "a sequence");
  std::vector<WatchFolder> list;
  list.reserve(array->size());
  for (const auto& element : *array) {
    list.push_back(
        TRY(read_record(element, kWatchFields, WatchFolder{}, "struct WatchFolder", true)));
  }
  return list;
}

// The header is written before any field. A field that fails still leaves the header in the
// Emitter, but the caller then discards the whole text.
template <class Record, std::size_t N>
Status write_section(Emitter& e, std::string_view key, const Field<Record> (&fields)[N],
                     const Record& record) {
  e.header(fmt::format("[{}]", key));
  return write_fields(e, fields, record);
}

Status write_transcribe(Emitter& e, std::string_view key, const TranscribeConfig& record) {
  return write_section(e, key, kTranscribeFields, record);
}

Status write_translate(Emitter& e, std::string_view key, const TranslateConfig& record) {
  return write_section(e, key, kTranslateFields, record);
}

Status write_output(Emitter& e, std::string_view key, const OutputConfig& record) {
  return write_section(e, key, kOutputFields, record);
}

// An array of tables cannot be empty, so an empty list stays a plain key at the top.
Status write_watch_list(Emitter& e, std::string_view key, const std::vector<WatchFolder>& list) {
  // Root keys go to the Emitter's separate top buffer, so `watch = []` appears above
  // `[transcribe]` even though the watch row comes last.
  if (list.empty()) e.top(key, "[]");
  for (const WatchFolder& folder : list) {
    e.header(fmt::format("[[{}]]", key));
    TRY(write_fields(e, kWatchFields, folder));
  }
  return {};
}

// toml++ reports parse errors by throwing; nothing it throws may leave this function.
Read<Config> parse_and_read(std::string_view text) noexcept {
  try {
    // The root is read as the Config record, so a section that is absent keeps the default from
    // Config{}.
    const toml::table root = toml::parse(text);
    return read_record(root, kConfigFields, Config{}, "struct Config", false);
  } catch (const toml::parse_error& e) {
    // A parse error keeps toml++'s region, so its message is shown with the quoted line and
    // carets. Other exceptions have no position.
    return tl::unexpected(Failure{std::string(e.description()), e.source(), {}});
  } catch (const std::exception& e) {
    return tl::unexpected(Failure{e.what(), {}, {}});
  } catch (...) {
    return tl::unexpected(Failure{"unknown TOML reader failure", {}, {}});
  }
}

// Far more than any settings file; a larger one is refused like an unreadable one.
constexpr std::size_t kMaxConfigFileBytes = 4 << 20;

fs::path config_path(const DataDirs& dirs) {
  return dirs.config / "config.toml";
}

}  // namespace

// Only these two values are touched. A language judged blank by is_blank, such as "  ", becomes
// "ja".
Config fill_config_defaults(Config config) {
  if (is_blank(config.transcribe.language)) config.transcribe.language = "ja";
  if (is_blank(config.translate.target_language)) config.translate.target_language = "English";
  return config;
}

// The error text is built from the same input text, so the quoted line matches the reported line
// and column.
tl::expected<Config, std::string> parse_config(std::string_view toml_text) {
  auto read = parse_and_read(toml_text);
  if (!read) return tl::unexpected(describe_failure(toml_text, read.error()));
  return std::move(*read);
}

// Defaults are filled on a copy before writing, so a saved file always carries both languages even
// when the caller's Config has them blank.
Result<std::string> format_config(const Config& config) {
  Emitter e;
  TRY(write_fields(e, kConfigFields, fill_config_defaults(config)));
  return e.take();
}

// A missing file is not an error: it gives a default-constructed Config, returned as is.
Result<Config> load_config(const DataDirs& dirs) {
  const fs::path path = config_path(dirs);
  auto bytes = read_whole_file(path, kMaxConfigFileBytes);
  if (!bytes && is_missing_file(bytes.error())) return Config{};
  // Every job reads the file: a bare "not a regular file" would not say which file to mend.
  const auto unreadable = [&path](const std::string& why) {
    return fail(io_error(fmt::format("Couldn't read {}: {}", utf8_lossy(path.native()), why)));
  };
  if (!bytes) return unreadable(display(bytes.error()));
  // UTF-8 is checked before parsing, so invalid bytes are reported as unreadable rather than as a
  // TOML error.
  if (!is_valid_utf8(*bytes)) return unreadable("stream did not contain valid UTF-8");
  auto parsed = parse_config(*bytes);
  if (!parsed) {
    // The Settings error names the file, then gives the reader's text with its quoted line.
    return fail(errors::Settings{
        fmt::format("{} is not valid: {}", utf8_lossy(path.native()), parsed.error())});
  }
  return fill_config_defaults(std::move(*parsed));
}

Status save_config(const DataDirs& dirs, const Config& config) {
  // Formatting finishes before anything is written, so a value that cannot be written leaves the
  // existing file untouched.
  const std::string text = TRY(format_config(config));
  return write_atomic(config_path(dirs), text);
}

}  // namespace tessuro
