/*
 * Tests the settings file round trip: parse_config turns TOML text into a Config record, and
 * fill_config_defaults replaces blank languages. load_config reads config.toml from the data dirs
 * and reports failures as Settings or Io errors; format_config renders a record in a fixed layout,
 * and save_config writes that text. Reading is lenient about unknown keys and accepts table,
 * dotted, inline and positional array forms, but its errors must match an exact located message.
 * Writing must pick a string style that reads back to the same value, and it must leave the
 * existing file untouched when any value cannot be written. Each test roots its data dirs in its
 * own TempDir.
 */
#include "settings/config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <tessuro/config.hpp>

#include "settings/config_text.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The exact text save_config writes for a default record. An empty watch list appears as watch =
// [] at the top, there is no prompt_file line, and sections are separated by single blank lines.
// Tests compare file contents against it byte for byte.
constexpr std::string_view kDefaultFile =
    "watch = []\n"
    "\n"
    "[transcribe]\n"
    "provider = \"elevenlabs\"\n"
    "model = \"\"\n"
    "base_url = \"\"\n"
    "language = \"ja\"\n"
    "original_audio = false\n"
    "\n"
    "[translate]\n"
    "provider = \"xai\"\n"
    "model = \"\"\n"
    "base_url = \"\"\n"
    "target_language = \"English\"\n"
    "fallback = \"\"\n"
    "concurrency = 8\n"
    "reasoning_effort = \"low\"\n"
    "\n"
    "[output]\n"
    "keep_original = false\n";

// Derives the data dirs from the temporary folder as if it were the home folder, so helpers and
// the code under test agree on where the config folder and file live.
DataDirs dirs_in(const TempDir& dir) {
  return data_dirs_in_home(dir.path());
}

fs::path config_file(const TempDir& dir) {
  return dirs_in(dir).config / "config.toml";
}

// Creates the config folder first so the file can be written beneath it; tests that need no folder
// at all skip this helper.
void put_config(const TempDir& dir, std::string_view text) {
  fs::create_directories(dirs_in(dir).config);
  write_file(config_file(dir), text);
}

// Returns the message of a Settings error. Any other variant yields a marked string naming that
// error, so an unexpected Io error shows up in the assertion output instead of being read through
// a null pointer.
std::string settings_text(const EngineError& e) {
  const auto* s = std::get_if<errors::Settings>(&e);
  return s == nullptr ? "<not a settings error: " + display(e) + ">" : s->text;
}

// --- defaults ---------------------------------------------------------------------------------

TEST(ConfigDefaults, fill_replaces_only_blank_languages) {
  struct Case {
    std::string language, target, want_language, want_target;
  };
  // Blank means whitespace only, Unicode spaces and the line separator included. A value with any
  // other character is kept exactly, surrounding spaces and tab too, so " fr " stays " fr ".
  const std::vector<Case> cases = {
      {"   ", "", "ja", "English"},
      {" fr ", " German\t", " fr ", " German\t"},
      {"\u3000\u00a0\n", "\u2028", "ja", "English"},
      {"en", "French", "en", "French"},
  };
  for (const auto& c : cases) {
    Config in;
    in.transcribe.language = c.language;
    in.translate.target_language = c.target;
    // Blank non-language fields are set to prove that filling touches only the two language
    // fields: the empty provider and the one-space model come out unchanged.
    in.transcribe.provider = "";
    in.translate.model = " ";
    const Config out = fill_config_defaults(in);
    EXPECT_EQ(out.transcribe.language, c.want_language) << c.language;
    EXPECT_EQ(out.translate.target_language, c.want_target) << c.target;
    EXPECT_EQ(out.transcribe.provider, "");
    EXPECT_EQ(out.translate.model, " ");
  }
}

// A missing file is not an error. The result is the default record, and loading must not create
// the config folder as a side effect.
TEST(ConfigFile, missing_file_gives_defaults_and_creates_nothing) {
  TempDir dir;
  const auto c = load_config(dirs_in(dir));
  ASSERT_TRUE(c) << display(c.error());
  EXPECT_EQ(*c, Config{});
  EXPECT_FALSE(fs::exists(dirs_in(dir).config));
}

TEST(ConfigFile, empty_file_gives_defaults) {
  TempDir dir;
  // An empty file is a valid TOML document with no keys, so every field keeps its default.
  put_config(dir, "");
  const auto c = load_config(dirs_in(dir));
  ASSERT_TRUE(c) << display(c.error());
  EXPECT_EQ(*c, Config{});
}

// --- reading ----------------------------------------------------------------------------------

TEST(ConfigRead, documents_read_as_records) {
  struct Case {
    const char* name;
    std::string_view toml;
    Config want;
  };
  std::vector<Case> cases;
  {
    Config c;
    c.transcribe.model = "scribe_v2";
    cases.push_back({"only_a_model", "[transcribe]\nmodel = \"scribe_v2\"\n", c});
  }
  {
    // Unknown keys are skipped at every level, whatever their value type. A differently cased key
    // such as Provider or Path is just another unknown key, not the known one, and an unknown
    // section like [other] is dropped whole.
    Config c;
    c.watch = {WatchFolder{"/videos"}};
    cases.push_back({"unknown_keys_everywhere_ignored",
                     "Provider = \"x\"\nextra = [1, {a = 2}]\n"
                     "[transcribe]\nProvider = \"openai\"\nbar = 1979-05-27\n"
                     "[other]\nx = 1\n"
                     "[[watch]]\npath = \"/videos\"\nPath = 5\nnested = {x = 1}\n",
                     c});
  }
  {
    // In the positional array form of a watch entry, one element sets the path and the rest keep
    // their defaults. The single-quoted TOML literal keeps the backslash as written.
    Config c;
    c.watch = {WatchFolder{"D:\\Videos"}};
    cases.push_back({"watch_entry_as_array_of_one_path", "watch = [['D:\\Videos']]\n", c});
  }
  {
    // The positional form maps elements in field order: path, recursive, backfill, jav_only,
    // added_at. Anything from the sixth element on is ignored, whatever its type.
    Config c;
    c.watch = {WatchFolder{"a", true, false, false, 0}};
    cases.push_back({"watch_entry_array_ignores_after_fifth",
                     "watch = [[\"a\", true, false, false, 0, \"junk\", {x = 1}]]\n", c});
  }
  {
    // Inline tables and positional arrays may be mixed in one watch list. A table that omits keys
    // gets the defaults, so entry "a" keeps recursive true.
    Config c;
    c.watch = {WatchFolder{"a", true, false, true, 0}, WatchFolder{"b", false, true, false, 7}};
    cases.push_back({"mixed_inline_watch_entries",
                     "watch = [{path = \"a\", jav_only = true}, [\"b\", false, true, false, 7]]\n",
                     c});
  }
  {
    // A section given as an array is read positionally too, so output = [true] sets keep_original,
    // its first field.
    Config c;
    c.output.keep_original = true;
    cases.push_back({"output_as_array", "output = [true]\n", c});
  }
  {
    Config c;
    // transcribe = ["openai", "whisper-1"] fills provider and then model; the remaining fields
    // keep their defaults.
    c.transcribe.provider = "openai";
    c.transcribe.model = "whisper-1";
    cases.push_back({"transcribe_as_array", "transcribe = [\"openai\", \"whisper-1\"]\n", c});
  }
  // An empty array for a section or for the watch list gives that part its default, the same as
  // leaving the key out.
  cases.push_back({"empty_arrays_are_defaults", "translate = []\noutput = []\nwatch = []\n", {}});
  {
    Config c;
    // Reading accepts a zero concurrency and an empty prompt_file; the empty prompt_file becomes
    // an empty path rather than an error.
    c.translate.concurrency = 0;
    c.translate.prompt_file = fs::path();
    cases.push_back({"zero_count_and_empty_prompt_file",
                     "[translate]\nconcurrency = 0\nprompt_file = ''\n", c});
  }
  {
    Config c;
    // Reading keeps blank values as they are. Replacing blank languages is done by
    // fill_config_defaults, which load_config applies, as the blank-language load test shows.
    c.transcribe.provider = "";
    c.transcribe.language = "   ";
    c.translate.target_language = "";
    cases.push_back({"blank_values_kept_by_reading",
                     "[transcribe]\nprovider = \"\"\nlanguage = \"   \"\n"
                     "[translate]\ntarget_language = \"\"\n",
                     c});
  }
  {
    Config c;
    // The aggregate order is provider, model, base_url, language, original_audio for transcribe,
    // and provider, model, base_url, target_language, fallback, prompt_file, concurrency,
    // reasoning_effort for translate. The document sets the same fields with dotted keys, an
    // inline table and a [[watch]] table.
    c.transcribe = {"custom", "m", "http://127.0.0.1:9/v1", " fr ", true};
    c.translate = {"openai", "gpt", "u", "German", "xai", fs::path("/p.txt"), 3, "high"};
    c.watch = {WatchFolder{"/w", false, true, true, 1700000000}};
    cases.push_back({"every_field_set_with_dotted_and_inline_forms",
                     "transcribe.provider = \"custom\"\n"
                     "transcribe.model = \"m\"\n"
                     "transcribe.base_url = \"http://127.0.0.1:9/v1\"\n"
                     "transcribe.language = \" fr \"\n"
                     "transcribe.original_audio = true\n"
                     "translate = {provider = \"openai\", model = \"gpt\", base_url = \"u\", "
                     "target_language = \"German\", fallback = \"xai\", prompt_file = \"/p.txt\", "
                     "concurrency = 3, reasoning_effort = \"high\"}\n"
                     "[[watch]]\npath = \"/w\"\nrecursive = false\nbackfill = true\n"
                     "jav_only = true\nadded_at = 1700000000\n",
                     c});
  }
  for (const auto& c : cases) {
    // parse_config returns either the record or the reader's error text; a failure prints that
    // text under the case name.
    const auto got = parse_config(c.toml);
    ASSERT_TRUE(got) << c.name << ":\n" << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ConfigRead, a_huge_offending_line_is_quoted_cut_around_the_column) {
  // The offending line carries a 2,000,000-character comment. The quoted line stops after 120
  // characters (the 19 of "concurrency = -2 # " plus 101 x's), followed by an ellipsis. This keeps
  // the whole message under 1000 bytes, while the carets still sit under -2 at column 15.
  const std::string comment(2'000'000, 'x');
  const auto got = parse_config("[translate]\nconcurrency = -2 # " + comment + "\n");
  ASSERT_FALSE(got);
  EXPECT_LT(got.error().size(), 1000u);
  EXPECT_EQ(got.error(),
            "TOML parse error at line 2, column 15\n"
            "  |\n"
            "2 | concurrency = -2 # " +
                std::string(101, 'x') +
                "\u2026\n"
                "  |               ^^\n"
                "invalid value: integer `-2`, expected u64\n");
}

TEST(ConfigRead, a_huge_wrongly_typed_string_is_quoted_cut_at_a_character) {
  struct Case {
    const char* name;
    std::string value;
    std::string shown;  // between the quotes of the message
  };
  // A two-byte UTF-8 character, used to show that the cut counts characters rather than bytes.
  const std::string e_acute = "\xc3\xa9";
  // Repeats s n times to build long multi-byte values.
  auto times = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The value quoted in the message is cut after 120 characters. So 120 two-byte characters (240
  // bytes) are shown whole, a four-byte character in 120th place is kept entire before the
  // ellipsis, and a value of exactly 120 characters gets no ellipsis.
  const std::vector<Case> cases = {
      {"ascii", std::string(2'000'000, 'x'), std::string(120, 'x') + "\u2026"},
      {"two_byte_characters", times(e_acute, 1'000'000), times(e_acute, 120) + "\u2026"},
      {"four_byte_character_at_the_cut", std::string(119, 'x') + "\xf0\x9f\x8e\xac" + "tail",
       std::string(119, 'x') + "\xf0\x9f\x8e\xac\u2026"},
      {"exactly_the_limit_is_whole", times(e_acute, 120), times(e_acute, 120)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_config("[translate]\nconcurrency = \"" + c.value + "\"\n");
    ASSERT_FALSE(got);
    // The located snippet above the message also quotes the huge line, so this bound checks that
    // both copies are cut.
    EXPECT_LT(got.error().size(), 2000u);
    const std::string want = "invalid type: string \"" + c.shown + "\", expected u64\n";
    // Only the final message line is compared; the header and snippet above it are covered by
    // other tests.
    EXPECT_TRUE(got.error().ends_with("\n" + want)) << got.error();
  }
}

TEST(ConfigRead, bad_documents_give_the_located_reader_text) {
  struct Case {
    const char* name;
    std::string_view toml;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"section_as_string", "transcribe = \"openai\"\n",
       "TOML parse error at line 1, column 14\n"
       "  |\n"
       "1 | transcribe = \"openai\"\n"
       "  |              ^^^^^^^^\n"
       "invalid type: string \"openai\", expected struct TranscribeConfig\n"},
      {"negative_count", "[translate]\nconcurrency = -2\n",
       "TOML parse error at line 2, column 15\n"
       "  |\n"
       "2 | concurrency = -2\n"
       "  |               ^^\n"
       "invalid value: integer `-2`, expected u64\n"},
      {"float_count", "[translate]\nconcurrency = 1.5\n",
       "TOML parse error at line 2, column 15\n"
       "  |\n"
       "2 | concurrency = 1.5\n"
       "  |               ^^^\n"
       "invalid type: floating point `1.5`, expected u64\n"},
      {"watch_entry_without_path", "[[watch]]\nrecursive = false\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [[watch]]\n"
       "  | ^^^^^^^^^\n"
       "missing field `path`\n"},
      {"inline_watch_entry_without_path", "watch = [{recursive = true}]\n",
       "TOML parse error at line 1, column 10\n"
       "  |\n"
       "1 | watch = [{recursive = true}]\n"
       "  |          ^^^^^^^^^^^^^^^^^^\n"
       "missing field `path`\n"},
      {"empty_watch_entry_array", "watch = [[]]\n",
       "TOML parse error at line 1, column 10\n"
       "  |\n"
       "1 | watch = [[]]\n"
       "  |          ^^\n"
       "invalid length 0, expected struct WatchFolder with 5 elements\n"},
      {"watch_as_integer", "watch = 5\n",
       "TOML parse error at line 1, column 9\n"
       "  |\n"
       "1 | watch = 5\n"
       "  |         ^\n"
       "invalid type: integer `5`, expected a sequence\n"},
      {"watch_as_standard_table", "[watch]\npath = \"a\"\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [watch]\n"
       "  | ^^^^^^^\n"
       "invalid type: map, expected a sequence\n"},
      {"watch_entry_as_string", "watch = [\"a\"]\n",
       "TOML parse error at line 1, column 10\n"
       "  |\n"
       "1 | watch = [\"a\"]\n"
       "  |          ^^^\n"
       "invalid type: string \"a\", expected struct WatchFolder\n"},
      {"flag_as_string", "[output]\nkeep_original = \"yes\"\n",
       "TOML parse error at line 2, column 17\n"
       "  |\n"
       "2 | keep_original = \"yes\"\n"
       "  |                 ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean\n"},
      {"found_string_is_escaped", "[output]\nkeep_original = \"q\\\"\\\\\\t\\u0001\xc3\xa9\"\n",
       "TOML parse error at line 2, column 17\n"
       "  |\n"
       "2 | keep_original = \"q\\\"\\\\\\t\\u0001\xc3\xa9\"\n"
       "  |                 ^^^^^^^^^^^^^^^^\n"
       "invalid type: string \"q\\\"\\\\\\t\\u{1}\xc3\xa9\", expected a boolean\n"},
      {"element_of_watch_array_form", "watch = [[\"a\", \"yes\"]]\n",
       "TOML parse error at line 1, column 16\n"
       "  |\n"
       "1 | watch = [[\"a\", \"yes\"]]\n"
       "  |                ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean\n"},
      {"value_spanning_lines_carets_to_line_end", "[translate]\nprovider = [\n  \"a\",\n]\n",
       "TOML parse error at line 2, column 12\n"
       "  |\n"
       "2 | provider = [\n"
       "  |            ^\n"
       "invalid type: sequence, expected a string\n"},
      {"date_for_text", "[transcribe]\nmodel = 1979-05-27\n",
       "TOML parse error at line 2, column 9\n"
       "  |\n"
       "2 | model = 1979-05-27\n"
       "  |         ^^^^^^^^^^\n"
       "invalid type: map, expected a string\n"},
      {"table_for_text", "[transcribe]\nmodel = {}\n",
       "TOML parse error at line 2, column 9\n"
       "  |\n"
       "2 | model = {}\n"
       "  |         ^^\n"
       "invalid type: map, expected a string\n"},
      {"prompt_file_as_integer", "[translate]\nprompt_file = 3\n",
       "TOML parse error at line 2, column 15\n"
       "  |\n"
       "2 | prompt_file = 3\n"
       "  |               ^\n"
       "invalid type: integer `3`, expected path string\n"},
      {"column_counts_characters", "watch = [{path = \"\xc3\xa9\", added_at = -1}]\n",
       "TOML parse error at line 1, column 34\n"
       "  |\n"
       "1 | watch = [{path = \"\xc3\xa9\", added_at = -1}]\n"
       "  |                                  ^^\n"
       "invalid value: integer `-1`, expected u64\n"},
      {"two_digit_line_widens_the_gutter", "\n\n\n\n\n\n\n\n\nwatch = true\n",
       "TOML parse error at line 10, column 9\n"
       "   |\n"
       "10 | watch = true\n"
       "   |         ^^^^\n"
       "invalid type: boolean `true`, expected a sequence\n"},
      {"first_error_in_document_order_across_sections",
       "[transcribe]\nprovider = 1\n[output]\nkeep_original = 2\n",
       "TOML parse error at line 2, column 12\n"
       "  |\n"
       "2 | provider = 1\n"
       "  |            ^\n"
       "invalid type: integer `1`, expected a string\n"},
      {"first_error_in_document_order_within_a_section",
       "[translate]\nprovider = 1\nconcurrency = -1\n",
       "TOML parse error at line 2, column 12\n"
       "  |\n"
       "2 | provider = 1\n"
       "  |            ^\n"
       "invalid type: integer `1`, expected a string\n"},
      {"type_error_before_missing_path", "[[watch]]\nrecursive = \"no\"\n",
       "TOML parse error at line 2, column 13\n"
       "  |\n"
       "2 | recursive = \"no\"\n"
       "  |             ^^^^\n"
       "invalid type: string \"no\", expected a boolean\n"},
      {"dotted_implicit_table_points_at_its_key", "watch.x = 1\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | watch.x = 1\n"
       "  | ^^^^^\n"
       "invalid type: map, expected a sequence\n"},
  };
  // Each document must fail with exactly this text. When several things are wrong, the first in
  // document order is reported, and a wrongly typed key wins over a missing path in the same
  // table.
  for (const auto& c : cases) {
    const auto got = parse_config(c.toml);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

TEST(ConfigRead, floats_found_are_shown_positionally_with_a_point) {
  struct Case {
    std::string_view value, shown;
  };
  // Floats are printed in plain positional notation with at least one decimal digit: 1e20 becomes
  // 1 followed by twenty zeros and .0, 1.5e-7 becomes 0.00000015, and not-a-number is spelled NaN.
  const std::vector<Case> cases = {
      {"2.0", "2.0"},           {"-0.0", "-0.0"},       {"1e20", "100000000000000000000.0"},
      {"1.5e-7", "0.00000015"}, {"123.456", "123.456"}, {"inf", "inf"},
      {"-inf", "-inf"},         {"nan", "NaN"},
  };
  for (const auto& c : cases) {
    // concurrency expects an unsigned integer, so every float here triggers the type error whose
    // tail is checked.
    const std::string doc = "[translate]\nconcurrency = " + std::string(c.value) + "\n";
    const auto got = parse_config(doc);
    ASSERT_FALSE(got) << c.value;
    const std::string want_tail =
        "\ninvalid type: floating point `" + std::string(c.shown) + "`, expected u64\n";
    ASSERT_GE(got.error().size(), want_tail.size());
    EXPECT_EQ(got.error().substr(got.error().size() - want_tail.size()), want_tail) << c.value;
  }
}

TEST(ConfigRead, syntax_errors_are_located_with_the_reader_message) {
  const std::vector<std::string_view> docs = {
      "[transcribe]\nprovider = \"x\"\nmodel = \n",
      "[transcribe]\nprovider = \"x\"\nprovider = \"y\"\n",
      "a = 1\nb = 2\n[[[bad\n",
  };
  for (const auto doc : docs) {
    const auto got = parse_config(doc);
    ASSERT_FALSE(got) << doc;
    const std::string& text = got.error();
    EXPECT_EQ(text.rfind("TOML parse error at line 3, column ", 0), 0u) << text;
    EXPECT_NE(text.find("\n  |\n3 | "), std::string::npos) << text;
    EXPECT_NE(text.find('^'), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n') << text;
  }
}

// --- loading ----------------------------------------------------------------------------------

TEST(ConfigFile, syntax_error_names_the_file_and_the_place) {
  TempDir dir;
  put_config(dir, "[transcribe]\nprovider = \"x\"\nmodel = \n");
  const auto c = load_config(dirs_in(dir));
  ASSERT_FALSE(c);
  const std::string want_start =
      config_file(dir).string() + " is not valid: TOML parse error at line 3, column 9\n";
  const std::string text = settings_text(c.error());
  EXPECT_EQ(text.rfind(want_start, 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(ConfigFile, reading_error_names_the_file_and_the_reader_text) {
  TempDir dir;
  // A reading error, as opposed to a syntax error, gets the same path prefix followed by the full
  // located text.
  put_config(dir, "transcribe = \"openai\"\n");
  const auto c = load_config(dirs_in(dir));
  ASSERT_FALSE(c);
  EXPECT_EQ(settings_text(c.error()),
            config_file(dir).string() +
                " is not valid: TOML parse error at line 1, column 14\n"
                "  |\n"
                "1 | transcribe = \"openai\"\n"
                "  |              ^^^^^^^^\n"
                "invalid type: string \"openai\", expected struct TranscribeConfig\n");
}

TEST(ConfigFile, a_path_holding_a_nul_is_refused) {
  struct Case {
    const char* name;
    std::string_view toml;
    std::string_view message;  // the reader text's last line
  };
  const std::vector<Case> cases = {
      {"watch_table", "[[watch]]\npath = \"/videos\\u0000x\"\n",
       "invalid value: string \"/videos\\0x\", expected a path without NUL\n"},
      {"watch_array_form", "watch = [[\"/a\\u0000\", true]]\n",
       "invalid value: string \"/a\\0\", expected a path without NUL\n"},
      {"prompt_file", "[translate]\nprompt_file = \"\\u0000\"\n",
       "invalid value: string \"\\0\", expected a path without NUL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own TempDir, so a file left by one case cannot affect another.
    TempDir dir;
    put_config(dir, std::string(c.toml));
    const auto got = load_config(dirs_in(dir));
    ASSERT_FALSE(got);
    // The variant is checked first so that settings_text below reads a real Settings message.
    ASSERT_TRUE(holds<errors::Settings>(got.error()));
    EXPECT_TRUE(settings_text(got.error()).ends_with(c.message)) << settings_text(got.error());
  }
}

TEST(ConfigFile, bytes_that_are_not_utf8_give_an_io_error) {
  TempDir dir;
  // Bytes that are not UTF-8 fail before parsing. The error is therefore Io, worded as a failure
  // to read the file, not a Settings error.
  put_config(dir, "[transcribe]\nmodel = \"\xff\xfe\"\n");
  const auto c = load_config(dirs_in(dir));
  ASSERT_FALSE(c);
  EXPECT_TRUE(holds<errors::Io>(c.error()));
  EXPECT_EQ(display(c.error()),
            "Couldn't read " + config_file(dir).string() + ": stream did not contain valid UTF-8");
}

TEST(ConfigFile, unreadable_file_gives_the_os_error) {
  TempDir dir;
  // A folder at the file's path makes the read fail, and the operating system's own error text is
  // passed through after the path.
  fs::create_directories(config_file(dir));  // a folder where the file should be
  const auto c = load_config(dirs_in(dir));
  ASSERT_FALSE(c);
  EXPECT_TRUE(holds<errors::Io>(c.error()));
  EXPECT_EQ(display(c.error()),
            "Couldn't read " + config_file(dir).string() + ": Is a directory (os error 21)");
}

TEST(ConfigFile, blank_language_loads_as_ja_and_is_saved_so) {
  TempDir dir;
  // load_config fills the blank languages, so saving the loaded record writes exactly the default
  // file.
  put_config(dir, "[transcribe]\nlanguage = \"\"\n[translate]\ntarget_language = \" \"\n");
  const auto c = load_config(dirs_in(dir));
  ASSERT_TRUE(c) << display(c.error());
  EXPECT_EQ(c->transcribe.language, "ja");
  EXPECT_EQ(c->translate.target_language, "English");
  ASSERT_TRUE(save_config(dirs_in(dir), *c));
  EXPECT_EQ(read_file(config_file(dir)), kDefaultFile);
}

// --- writing ----------------------------------------------------------------------------------

TEST(ConfigSave, first_save_of_defaults_writes_the_fixed_layout) {
  TempDir dir;
  // A first save into an empty home creates the config folder and file; for the default record the
  // text must equal kDefaultFile.
  ASSERT_TRUE(save_config(dirs_in(dir), Config{}));
  EXPECT_EQ(read_file(config_file(dir)), kDefaultFile);
  // Saving fills blank languages: read back without that step, the file is the default record
  // itself, so it pins every default. A watch entry's defaults are pinned by the layout below.
  const auto parsed = parse_config(kDefaultFile);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, Config{});
}

TEST(ConfigSave, prompt_file_and_watch_entries_layout) {
  // format_config renders text without touching disk. Paths holding a backslash are written as
  // single-quoted literals, and a set prompt_file sits between fallback and concurrency. Watch
  // entries become [[watch]] tables after [output], replacing the top watch = [] line.
  Config c;
  c.translate.prompt_file = fs::path("D:\\prompts\\anime.txt");
  c.watch = {WatchFolder{"D:\\Videos\\Inbox"}};
  const auto text = format_config(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[transcribe]\n"
            "provider = \"elevenlabs\"\n"
            "model = \"\"\n"
            "base_url = \"\"\n"
            "language = \"ja\"\n"
            "original_audio = false\n"
            "\n"
            "[translate]\n"
            "provider = \"xai\"\n"
            "model = \"\"\n"
            "base_url = \"\"\n"
            "target_language = \"English\"\n"
            "fallback = \"\"\n"
            "prompt_file = 'D:\\prompts\\anime.txt'\n"
            "concurrency = 8\n"
            "reasoning_effort = \"low\"\n"
            "\n"
            "[output]\n"
            "keep_original = false\n"
            "\n"
            "[[watch]]\n"
            "path = 'D:\\Videos\\Inbox'\n"
            "recursive = true\n"
            "backfill = false\n"
            "jav_only = false\n"
            "added_at = 0\n");
}

TEST(ConfigSave, several_watch_entries_keep_list_order_and_empty_prompt_file_is_written) {
  Config c;
  // An explicitly empty prompt_file is still written, as prompt_file = "". The default record has
  // no such line.
  c.translate.prompt_file = fs::path();
  c.watch = {WatchFolder{"/z", false, true, true, 42}, WatchFolder{"/a"}};
  const auto text = format_config(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("fallback = \"\"\nprompt_file = \"\"\nconcurrency = 8\n"), std::string::npos)
      << *text;
  // Entries appear in list order, /z before /a. Each table is preceded by a blank line and lists
  // all five fields, even those holding defaults.
  const std::string tail =
      "[output]\nkeep_original = false\n"
      "\n[[watch]]\npath = \"/z\"\nrecursive = false\nbackfill = true\njav_only = true\n"
      "added_at = 42\n"
      "\n[[watch]]\npath = \"/a\"\nrecursive = true\nbackfill = false\njav_only = false\n"
      "added_at = 0\n";
  ASSERT_GE(text->size(), tail.size());
  EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
  // The text starts straight with [transcribe], so the top watch line is dropped when entries
  // exist.
  EXPECT_EQ(text->rfind("[transcribe]\n", 0), 0u);
}

TEST(ConfigSave, text_values_take_the_first_fitting_string_style) {
  struct Case {
    std::string value;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"D:\\a", "'D:\\a'"},
      {"it's", "\"it's\""},
      {"D:\\it's", "'''D:\\it's'''"},
      {"'D:\\x", "''''D:\\x'''"},
      {"a\\b\nc", "'''\na\\b\nc'''"},
      {"a\\b\tc", "'a\\b\tc'"},
      {"a\\b'", "\"a\\\\b'\""},
      {"a\\b'''c", "\"a\\\\b'''c\""},
      {"a\\b\rc", "\"a\\\\b\\rc\""},
      {"a\tb", "\"a\\tb\""},
      {"line1\nline2", "\"\"\"\nline1\nline2\"\"\""},
      {"q\"\n\\\r", "\"\"\"\nq\\\"\n\\\\\\r\"\"\""},
      {std::string("\x01\x7f\b\f\x1f\0", 6), "\"\\u0001\\u007F\\b\\f\\u001F\\u0000\""},
      {"\xc3\xa9\xe6\x97\xa5\xc2\x85", "\"\xc3\xa9\xe6\x97\xa5\xc2\x85\""},
      {"\"quoted\"", "\"\\\"quoted\\\"\""},
  };
  for (const auto& c : cases) {
    Config cfg;
    // The same value goes into a text field and, when it holds no NUL, into a watch path, so both
    // writers are checked to choose the same style.
    cfg.translate.model = c.value;
    // A path may not hold a NUL; text may.
    const bool as_path = c.value.find('\0') == std::string::npos;
    if (as_path) cfg.watch = {WatchFolder{fs::path(c.value)}};
    const auto text = format_config(cfg);
    ASSERT_TRUE(text) << c.value;
    // Anchoring on the neighbouring keys makes the match cover the whole written value, not just a
    // prefix of it.
    const std::string model_line = "\nmodel = " + std::string(c.written) + "\nbase_url";
    EXPECT_NE(text->find("[translate]\nprovider = \"xai\"" + model_line), std::string::npos)
        << c.value << "\n"
        << *text;
    if (as_path) {
      EXPECT_NE(text->find("\npath = " + std::string(c.written) + "\nrecursive"), std::string::npos)
          << c.value;
    }
    // Whatever the style, reading it back gives the same text.
    const auto back = parse_config(*text);
    ASSERT_TRUE(back) << c.value << "\n" << back.error();
    EXPECT_EQ(back->translate.model, c.value);
    // A case with a NUL adds no watch entry, so reading back must find none.
    ASSERT_EQ(back->watch.size(), as_path ? 1u : 0u);
    if (as_path) {
      EXPECT_EQ(back->watch[0].path.native(), c.value);
    }
  }
}

TEST(ConfigSave, unwritable_values_fail_and_leave_the_file_alone) {
  // TOML integers are signed 64-bit, so one more than the int64 maximum cannot be written even
  // though the fields are unsigned.
  constexpr std::uint64_t kTooBig =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  struct Case {
    const char* name;
    Config config;
    std::string_view error;
  };
  std::vector<Case> cases;
  {
    Config c;
    // The bad entry follows a good one, so the whole save fails even though earlier entries could
    // be written.
    c.watch = {WatchFolder{"/ok"}, WatchFolder{fs::path("/bad\xff")}};
    cases.push_back({"watch_path_not_utf8", c, "path contains invalid UTF-8 characters"});
  }
  {
    Config c;
    c.translate.prompt_file = fs::path("\xc3(");
    cases.push_back({"prompt_file_not_utf8", c, "path contains invalid UTF-8 characters"});
  }
  {
    Config c;
    c.translate.concurrency = kTooBig;
    cases.push_back({"concurrency_too_big", c, "out-of-range value for u64 type"});
  }
  {
    Config c;
    c.watch = {WatchFolder{"/w", true, false, false, std::numeric_limits<std::uint64_t>::max()}};
    cases.push_back({"added_at_too_big", c, "out-of-range value for u64 type"});
  }
  {
    // With two bad values, the error is the first one met in writing order: prompt_file is written
    // before concurrency, and concurrency before the watch entries.
    Config c;
    c.translate.prompt_file = fs::path("\xff");
    c.translate.concurrency = kTooBig;
    cases.push_back(
        {"prompt_file_written_before_concurrency", c, "path contains invalid UTF-8 characters"});
  }
  {
    Config c;
    c.translate.concurrency = kTooBig;
    c.watch = {WatchFolder{fs::path("\xff")}};
    cases.push_back({"concurrency_written_before_watch", c, "out-of-range value for u64 type"});
  }
  {
    Config c;
    c.watch = {WatchFolder{"/ok"}, WatchFolder{fs::path(std::string("/videos\0x", 9))}};
    cases.push_back({"watch_path_with_nul", c, "path contains a NUL character"});
  }
  {
    Config c;
    c.translate.prompt_file = fs::path(std::string("/p\0", 3));
    cases.push_back({"prompt_file_with_nul", c, "path contains a NUL character"});
  }
  {
    Config c;
    c.transcribe.model = "\xe6\x97";
    cases.push_back({"text_not_utf8", c, "text contains invalid UTF-8 characters"});
  }
  TempDir dir;
  // A hand-written file is placed first, and every failed save must leave its bytes as they are.
  put_config(dir, "# hand-written\n");
  // All cases share one folder and one file, so each case also shows that the earlier failures
  // left the file intact.
  for (const auto& c : cases) {
    const auto r = save_config(dirs_in(dir), c.config);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(settings_text(r.error()), c.error) << c.name;
    EXPECT_EQ(read_file(config_file(dir)), "# hand-written\n") << c.name;
  }
  // The config folder must still hold just the one file, so a failed save leaves nothing else
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dirs_in(dir).config), fs::directory_iterator{}),
            1);
}

TEST(ConfigSave, largest_toml_integer_is_written) {
  Config c;
  // The int64 maximum is the largest value that fits in a TOML integer, and it must be written in
  // full and read back unchanged.
  c.translate.concurrency = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto text = format_config(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nconcurrency = 9223372036854775807\n"), std::string::npos);
  const auto back = parse_config(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->translate.concurrency, c.translate.concurrency);
}

TEST(ConfigSave, write_failure_is_an_io_error) {
  TempDir dir;
  // A plain file named config where the folder should be makes the save fail, and that must
  // surface as an Io error rather than a Settings one.
  write_file(dir / "config", "a file where the folder should be");
  const auto r = save_config(dirs_in(dir), Config{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(holds<errors::Io>(r.error()));
}

// --- round trip -------------------------------------------------------------------------------

TEST(ConfigFile, save_then_load_gives_back_the_record) {
  TempDir dir;
  Config c;
  // Non-blank languages are used because loading fills blank ones, which would break the equality.
  // The quotes, apostrophe, backslashes and newline in paths exercise several string styles in one
  // save and load.
  c.transcribe = {"openai", "whisper-1", "http://127.0.0.1:8080/v1", "fr", true};
  c.translate = {"custom",  "llama",  "http://127.0.0.1:11434/v1",
                 "Deutsch", "gemini", fs::path("/home/u/prompts/it's \"mine\".txt"),
                 3,         "medium"};
  c.output.keep_original = true;
  c.watch = {WatchFolder{"/srv/Inbox", false, true, true, 1734300000},
             WatchFolder{"C:\\Users\\me\\Videos"}, WatchFolder{"/multi\nline"}};
  ASSERT_TRUE(save_config(dirs_in(dir), c));
  const auto back = load_config(dirs_in(dir));
  ASSERT_TRUE(back) << display(back.error());
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(back->transcribe.original_audio);
  EXPECT_EQ(back->translate.concurrency, 3u);
  EXPECT_EQ(back->translate.prompt_file, c.translate.prompt_file);
  EXPECT_EQ(back->watch, c.watch);
}

// Every field, one at a time away from its default: written under its own key and read back
// into the same field, so the reading and the writing tables cannot drift apart.
TEST(ConfigRoundTrip, every_field_is_written_and_read_back_by_itself) {
  struct Case {
    const char* field;
    const char* line;  // the line it writes
    void (*set)(Config&);
  };
  // Each setter moves one field off its default. For watch fields the other four keep their
  // default values, so only the named field's line differs from the default layout.
  const Case cases[] = {
      {"transcribe.provider", "provider = \"openai\"",
       [](Config& c) { c.transcribe.provider = "openai"; }},
      {"transcribe.model", "model = \"whisper-1\"",
       [](Config& c) { c.transcribe.model = "whisper-1"; }},
      {"transcribe.base_url", "base_url = \"http://127.0.0.1:1/v1\"",
       [](Config& c) { c.transcribe.base_url = "http://127.0.0.1:1/v1"; }},
      {"transcribe.language", "language = \"fr\"", [](Config& c) { c.transcribe.language = "fr"; }},
      {"transcribe.original_audio", "original_audio = true",
       [](Config& c) { c.transcribe.original_audio = true; }},
      {"translate.provider", "provider = \"none\"",
       [](Config& c) { c.translate.provider = "none"; }},
      {"translate.model", "model = \"llama\"", [](Config& c) { c.translate.model = "llama"; }},
      {"translate.base_url", "base_url = \"http://127.0.0.1:2/v1\"",
       [](Config& c) { c.translate.base_url = "http://127.0.0.1:2/v1"; }},
      {"translate.target_language", "target_language = \"Deutsch\"",
       [](Config& c) { c.translate.target_language = "Deutsch"; }},
      {"translate.fallback", "fallback = \"gemini\"",
       [](Config& c) { c.translate.fallback = "gemini"; }},
      {"translate.prompt_file", "prompt_file = \"/p/prompt.txt\"",
       [](Config& c) { c.translate.prompt_file = fs::path("/p/prompt.txt"); }},
      {"translate.concurrency", "concurrency = 3", [](Config& c) { c.translate.concurrency = 3; }},
      {"translate.reasoning_effort", "reasoning_effort = \"high\"",
       [](Config& c) { c.translate.reasoning_effort = "high"; }},
      {"output.keep_original", "keep_original = true",
       [](Config& c) { c.output.keep_original = true; }},
      {"watch", "[[watch]]", [](Config& c) { c.watch = {WatchFolder{"/w"}}; }},
      {"watch.path", "path = \"/videos\"", [](Config& c) { c.watch = {WatchFolder{"/videos"}}; }},
      {"watch.recursive", "recursive = false",
       [](Config& c) {
         c.watch = {WatchFolder{"/w", false, false, false, 0}};
       }},
      {"watch.backfill", "backfill = true",
       [](Config& c) {
         c.watch = {WatchFolder{"/w", true, true, false, 0}};
       }},
      {"watch.jav_only", "jav_only = true",
       [](Config& c) {
         c.watch = {WatchFolder{"/w", true, false, true, 0}};
       }},
      {"watch.added_at", "added_at = 1734300000",
       [](Config& c) {
         c.watch = {WatchFolder{"/w", true, false, false, 1734300000}};
       }},
  };
  for (const Case& c : cases) {
    Config changed;
    c.set(changed);
    // Guards the table itself: a setter that left the default in place would pass the round trip
    // without testing anything.
    ASSERT_NE(changed, Config{}) << c.field;
    const auto text = format_config(changed);
    ASSERT_TRUE(text) << c.field;
    // Surrounding newlines make the search match a complete line, so the expected line cannot be
    // found inside a longer one.
    EXPECT_NE(text->find(std::string("\n") + c.line + "\n"), std::string::npos) << c.field << "\n"
                                                                                << *text;
    const auto back = parse_config(*text);
    ASSERT_TRUE(back) << c.field << ": " << back.error();
    // Reading back must give the changed record, showing that the key written is the key read.
    EXPECT_EQ(*back, changed) << c.field << "\n" << *text;
  }
}

TEST(ConfigFile, hand_added_keys_and_comments_are_gone_after_save) {
  TempDir dir;
  // The file holds a full-line comment, an inline comment, unknown keys in a section and in a
  // watch table, and a single-quoted value.
  put_config(dir,
             "# my settings\n[transcribe]\nprovider = 'openai'  # inline\nmystery = 1\n"
             "[translate]\nconcurrency = 2\n[[watch]]\npath = '/v'\nnote = \"x\"\n");
  const auto c = load_config(dirs_in(dir));
  ASSERT_TRUE(c) << display(c.error());
  // Saving writes from the record alone. Unknown keys and every comment vanish, and the literal
  // 'openai' comes back in double quotes, while the loaded values stay the same.
  ASSERT_TRUE(save_config(dirs_in(dir), *c));
  const std::string text = read_file(config_file(dir));
  EXPECT_EQ(text.find("mystery"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_EQ(text.rfind("[transcribe]\nprovider = \"openai\"\n", 0), 0u) << text;
  const auto again = load_config(dirs_in(dir));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
}

}  // namespace
}  // namespace tessuro
