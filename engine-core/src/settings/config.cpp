#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <tessuro/config.hpp>
#include <tessuro/utf8.hpp>

#include "base/atomic_write.hpp"
#include "base/read_file.hpp"
#include <tessuro/trim.hpp>
#include "settings/config_text.hpp"
#include "settings/toml_write.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Reading

// A reading or parse error. `region` is where the reader points at; `keys` lead to the value
// and are only shown when there is no region.
struct Failure {
  std::string message;
  toml::source_region region;
  std::vector<std::string> keys;
};

template <class T>
using Read = tl::expected<T, Failure>;

bool located(const toml::source_region& r) {
  return r.begin.line > 0 && r.begin.column > 0;
}

tl::unexpected<Failure> failure_at(const toml::node& node, std::string message) {
  return tl::unexpected(Failure{std::move(message), node.source(), {}});
}

// A float as the reader shows it: shortest round-trip digits in positional notation, always
// with a decimal point.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent >= 0) {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// A string between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const DecodedChar d = decode_utf8_at(s, pos);
    const char32_t c = d.code_point;
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(s.substr(pos, d.length));
        }
    }
    pos += d.length;
  }
  out += '"';
  return out;
}

// How many characters of a found string are quoted; a 2 MB value must not become a 2 MB error.
constexpr std::size_t kFoundChars = 120;

// At most `max` characters of `s`, cut at a character boundary.
std::string_view first_chars(std::string_view s, std::size_t max) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < max && end < s.size(); ++n) end += decode_utf8_at(s, end).length;
  return s.substr(0, end);
}

// What was found, for "invalid type" and "invalid value" texts.
std::string found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      const std::string_view text = node.as_string()->get();
      const std::string_view shown = first_chars(text, kFoundChars);
      std::string quoted = quoted_text(shown);
      if (shown.size() < text.size()) quoted.insert(quoted.size() - 1, "\u2026");
      return "string " + quoted;
    }
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    default:  // tables, and dates and times, which the reader presents as maps
      return "map";
  }
}

tl::unexpected<Failure> invalid_type(const toml::node& node, std::string_view expected) {
  return failure_at(node, fmt::format("invalid type: {}, expected {}", found(node), expected));
}

Read<std::string> read_text(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return invalid_type(node, "a string");
}

Read<bool> read_flag(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return invalid_type(node, "a boolean");
}

Read<std::uint64_t> read_count(const toml::node& node) {
  if (const auto* i = node.as_integer()) {
    const std::int64_t v = i->get();
    if (v < 0) {
      return failure_at(node, fmt::format("invalid value: {}, expected u64", found(node)));
    }
    return static_cast<std::uint64_t>(v);
  }
  return invalid_type(node, "u64");
}

Read<fs::path> read_path(const toml::node& node) {
  if (const auto* s = node.as_string()) {
    // The system would read the path cut at the NUL: another folder than the one written.
    if (s->get().find('\0') != std::string::npos) {
      return failure_at(node,
                        fmt::format("invalid value: {}, expected a path without NUL", found(node)));
    }
    return fs::path(s->get());
  }
  return invalid_type(node, "path string");
}

Read<std::optional<fs::path>> read_optional_path(const toml::node& node) {
  return read_path(node).map([](fs::path p) { return std::optional<fs::path>(std::move(p)); });
}

// ---------------------------------------------------------------------------------------------
// Writing: the values, one function per kind; the keys come from the field tables below

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

std::string toml_string(std::string_view s) {
  const bool literal_ok =
      s.find('\\') != std::string_view::npos &&
      std::none_of(s.begin(), s.end(),
                   [](char c) {
                     return is_control(static_cast<unsigned char>(c)) && c != '\t' && c != '\n';
                   }) &&
      s.find("'''") == std::string_view::npos && (s.empty() || s.back() != '\'');
  const bool multiline = s.find('\n') != std::string_view::npos;
  if (literal_ok) {
    if (multiline) return fmt::format("'''\n{}'''", s);
    if (s.find('\'') != std::string_view::npos) return fmt::format("'''{}'''", s);
    return fmt::format("'{}'", s);
  }
  std::string out;
  append_toml_basic_string(out, s, multiline);
  return out;
}

// Builds the file text field by field; the first value that cannot be written ends it.
class Emitter {
 public:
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
  tl::expected<void, Failure> (*read)(const toml::node&, Record&);
  Status (*write)(Emitter&, std::string_view key, const Record&);
};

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

Read<TranscribeConfig> read_transcribe(const toml::node& node);
Read<TranslateConfig> read_translate(const toml::node& node);
Read<OutputConfig> read_output(const toml::node& node);
Read<std::vector<WatchFolder>> read_watch_list(const toml::node& node);
Status write_transcribe(Emitter& e, std::string_view key, const TranscribeConfig& record);
Status write_translate(Emitter& e, std::string_view key, const TranslateConfig& record);
Status write_output(Emitter& e, std::string_view key, const OutputConfig& record);
Status write_watch_list(Emitter& e, std::string_view key, const std::vector<WatchFolder>& list);

using TC = TranscribeConfig;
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
constexpr Field<WF> kWatchFields[] = {
    row<&WF::path, read_path, write_path>("path"),
    row<&WF::recursive, read_flag, write_flag>("recursive"),
    row<&WF::backfill, read_flag, write_flag>("backfill"),
    row<&WF::jav_only, read_flag, write_flag>("jav_only"),
    row<&WF::added_at, read_count, write_count>("added_at"),
};

using CF = Config;
constexpr Field<CF> kConfigFields[] = {
    row<&CF::transcribe, read_transcribe, write_transcribe>("transcribe"),
    row<&CF::translate, read_translate, write_translate>("translate"),
    row<&CF::output, read_output, write_output>("output"),
    row<&CF::watch, read_watch_list, write_watch_list>("watch"),
};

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
      for (const auto& field : fields) {
        if (key.str() == field.key) present.push_back({&field, &key, &value});
      }
    }
    std::stable_sort(present.begin(), present.end(), [](const Present& a, const Present& b) {
      return before(a.key->source().begin, b.key->source().begin);
    });
    bool has_path = false;
    for (const auto& p : present) {
      if (auto r = p.field->read(*p.value, record); !r) {
        Failure f = std::move(r).error();
        if (!located(f.region)) f.region = p.key->source();
        f.keys.insert(f.keys.begin(), std::string(p.key->str()));
        return tl::unexpected(std::move(f));
      }
      if (p.field->key == "path") has_path = true;
    }
    if (path_required && !has_path) return failure_at(node, "missing field `path`");
    return record;
  }
  if (const auto* array = node.as_array()) {
    if (path_required && array->empty()) {
      return failure_at(node,
                        fmt::format("invalid length 0, expected {} with {} elements", name, N));
    }
    // Elements after the last field are ignored unread.
    const std::size_t count = std::min(array->size(), N);
    for (std::size_t i = 0; i < count; ++i) {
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
  if (list.empty()) e.top(key, "[]");
  for (const WatchFolder& folder : list) {
    e.header(fmt::format("[[{}]]", key));
    TRY(write_fields(e, kWatchFields, folder));
  }
  return {};
}

// The text of line `line` (from 1) without its line ending; empty past the end.
std::string_view line_text(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < line; ++i) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::string_view rest = text.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return rest;
}

// Byte offset of character `index` in `text` (its size past the end).
std::size_t char_offset(std::string_view text, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < index && i < text.size(); ++n) i += decode_utf8_at(text, i).length;
  return i;
}

// How much of an offending line is quoted: a huge one-line file must not become a huge error.
constexpr std::size_t kQuotedChars = 120;
constexpr std::size_t kQuotedBefore = 40;  // characters kept before the error's column

// The reader's error text: located with the line and carets when the place is known.
std::string describe(std::string_view text, const Failure& f) {
  std::string out;
  if (located(f.region)) {
    const auto& begin = f.region.begin;
    const auto& end = f.region.end;
    const std::string_view line = line_text(text, begin.line);
    const std::string gutter(std::to_string(begin.line).size() + 1, ' ');
    const std::size_t line_chars = utf8_length(line);
    const std::size_t column0 = begin.column - 1;
    // A window of the line around the column, marked with an ellipsis where it is cut.
    std::size_t first = 0;
    std::size_t last = line_chars;
    if (line_chars > kQuotedChars) {
      first = column0 > kQuotedBefore ? std::min(column0 - kQuotedBefore, line_chars) : 0;
      last = std::min(line_chars, first + kQuotedChars);
    }
    const std::size_t from = char_offset(line, first);
    std::string content(line.substr(from, char_offset(line.substr(from), last - first)));
    if (first > 0) content.insert(0, "\u2026");
    if (last < line_chars) content += "\u2026";
    const std::size_t chars = last;
    const std::size_t shown_column = begin.column - first + (first > 0 ? 1 : 0);
    std::size_t carets = chars > column0 ? chars - column0 : 0;
    if (end.line == begin.line && end.column > begin.column) {
      carets = std::min<std::size_t>(carets, end.column - begin.column);
    }
    carets = std::max<std::size_t>(carets, 1);
    out += fmt::format("TOML parse error at line {}, column {}\n", begin.line, begin.column);
    out += gutter + "|\n";
    out += fmt::format("{} | {}\n", begin.line, content);
    out += gutter + "|" + std::string(shown_column, ' ') + std::string(carets, '^') + "\n";
    out += f.message + "\n";
  } else {
    out += f.message + "\n";
    if (!f.keys.empty()) {
      std::string joined;
      for (const auto& k : f.keys) {
        if (!joined.empty()) joined += '.';
        joined += k;
      }
      out += fmt::format("in `{}`\n", joined);
    }
  }
  return out;
}

// toml++ reports parse errors by throwing; nothing it throws may leave this function.
Read<Config> parse_and_read(std::string_view text) noexcept {
  try {
    const toml::table root = toml::parse(text);
    return read_record(root, kConfigFields, Config{}, "struct Config", false);
  } catch (const toml::parse_error& e) {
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

Config fill_config_defaults(Config config) {
  if (is_blank(config.transcribe.language)) config.transcribe.language = "ja";
  if (is_blank(config.translate.target_language)) config.translate.target_language = "English";
  return config;
}

tl::expected<Config, std::string> parse_config(std::string_view toml_text) {
  auto read = parse_and_read(toml_text);
  if (!read) return tl::unexpected(describe(toml_text, read.error()));
  return std::move(*read);
}

Result<std::string> format_config(const Config& config) {
  Emitter e;
  TRY(write_fields(e, kConfigFields, fill_config_defaults(config)));
  return e.take();
}

Result<Config> load_config(const DataDirs& dirs) {
  const fs::path path = config_path(dirs);
  auto bytes = read_whole_file(path, kMaxConfigFileBytes);
  if (!bytes) {
    if (is_missing_file(bytes.error())) return Config{};
    return fail(std::move(bytes).error());
  }
  if (!is_valid_utf8(*bytes)) return fail(io_error("stream did not contain valid UTF-8"));
  auto parsed = parse_config(*bytes);
  if (!parsed) {
    return fail(errors::Settings{
        fmt::format("{} is not valid: {}", utf8_lossy(path.native()), parsed.error())});
  }
  return fill_config_defaults(std::move(*parsed));
}

Status save_config(const DataDirs& dirs, const Config& config) {
  const std::string text = TRY(format_config(config));
  return write_atomic(config_path(dirs), text);
}

}  // namespace tessuro
