/*
 * Builds the translation system prompt from either the prompt file named in the settings or the
 * built-in text. {source} is replaced by a language name and {target} by the configured target
 * language. language_name maps two- and three-letter codes to English names through a fixed table,
 * and replace_all does the substitution.
 */
#include "providers/translate/prompt.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/ascii.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"

namespace tessuro {

namespace {

// A prompt is sent with every batch: far more than any chat model takes at once.
constexpr std::size_t kMaxPromptFileBytes = 1 << 20;

// Lines end in CRLF. {source} and {target} are the only placeholders that system_prompt fills. The
// braces of the JSON example stay as they are, because replace_all matches only the whole
// placeholder.
constexpr std::string_view kPrompt =
    "Translate {source} subtitle dialogue into natural, concise {target} for on-screen reading.\r\n"
    "\r\n"
    "- Keep meaning, tone, names and speaker intent. Keep honorifics such as -san or -chan only "
    "when they add flavor.\r\n"
    "- Translate explicit adult dialogue directly. Do not censor, soften or moralize.\r\n"
    "- Speech recognition output is often choppy or cut mid-phrase. Smooth the grammar when the "
    "meaning is clear.\r\n"
    "- Short acknowledgments become short acknowledgments (\"Yeah\", \"Mm-hm\", \"Okay\").\r\n"
    "- A cue that is only moans, breathing, kissing or other non-verbal sound becomes one "
    "bracketed tag such as [moaning], [heavy breathing] or [gasping]. Never transliterate the "
    "sounds.\r\n"
    "- A cue that is a list of unrelated words with no grammar is a recognition error. Treat it "
    "as [moaning].\r\n"
    "- A cue that mixes a real line with moans keeps the line and one tag: \"Don't\u2026 "
    "[moaning]\".\r\n"
    "- Do not invent dialogue, speaker names or sound effects that are not in the source.\r\n"
    "- Return exactly one translation for every index you are given, in the same order.\r\n"
    "\r\n"
    "Reply with JSON only, shaped like {\"translations\":[{\"index\":1,\"text\":\"\u2026\"}]}.\r\n";

// Codes are stored in lower case for the comparison in language_name. Several codes share one
// name: ja, jp and jpn all give Japanese.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kLanguages = {{
    {"ja", "Japanese"},
    {"jp", "Japanese"},
    {"jpn", "Japanese"},
    {"ko", "Korean"},
    {"kor", "Korean"},
    {"zh", "Chinese"},
    {"zho", "Chinese"},
    {"en", "English"},
    {"eng", "English"},
    {"es", "Spanish"},
    {"spa", "Spanish"},
    {"fr", "French"},
    {"fra", "French"},
    {"de", "German"},
    {"deu", "German"},
    {"", ""},
}};

// Builds a new string instead of editing in place, so a replacement is never searched again.
// Example: replacing "{target}" with "{target} x" yields "{target} x" once and does not loop.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

const std::string_view kBuiltInPrompt = kPrompt;

// Example: " JPN " trims to "JPN", lowers to "jpn" and gives "Japanese". "english" is too long and
// gives an empty name, as does any unknown code.
std::string_view language_name(std::string_view code) {
  const std::string_view trimmed = trim(code);
  if (trimmed.size() < 2 || trimmed.size() > 3) return {};
  const std::string lowered = ascii_lowercase(trimmed);
  for (const auto& [key, name] : kLanguages) {
    if (!key.empty() && key == lowered) return name;
  }
  return {};
}

Result<std::string> system_prompt(const TranslateConfig& config, std::string_view language) {
  std::string text;
  if (config.prompt_file) {
    // The read is capped at 1 MiB. A read error and invalid UTF-8 both become a Settings error
    // that names the file path.
    auto read = read_whole_file(*config.prompt_file, kMaxPromptFileBytes);
    std::string why;
    if (!read) {
      why = display(read.error());
    } else if (!is_valid_utf8(*read)) {
      why = "stream did not contain valid UTF-8";
    }
    if (!why.empty()) {
      return fail(
          errors::Settings{fmt::format("Couldn't read {}: {}", config.prompt_file->string(), why)});
    }
    text = std::move(*read);
  } else {
    text = std::string(kPrompt);
  }
  const std::string_view name = language_name(language);
  // An unknown code is inserted as given, untrimmed: "pt" yields "Translate pt subtitle
  // dialogue…". The target language is always inserted verbatim.
  replace_all(text, "{source}", name.empty() ? language : name);
  replace_all(text, "{target}", config.target_language);
  return text;
}

}  // namespace tessuro
