/*
 * Transcribes one audio part through Gemini content generation. transcribe reads the whole file,
 * up to kMaxInlineAudioBytes, and Base64-encodes it. gemini_transcribe_body puts the audio beside
 * the instruction and a response schema, gemini_generate sends the request, and
 * read_gemini_transcript turns the answer text, which must be a bare JSON array, into cues. The
 * instruction and body builders are pure functions of their arguments.
 */
#include "providers/transcribe/gemini.hpp"

#include <fmt/format.h>

#include <tessuro/trim.hpp>

#include "base/base64.hpp"
#include "base/read_file.hpp"
#include "base/time_units.hpp"
#include "providers/audio_mime.hpp"
#include "providers/transcribe/reply_values.hpp"
#include "providers/translate/gemini.hpp"

namespace tessuro {

namespace {

// The part length bounds the audio (360 s of it); this only keeps an odd file from filling
// memory.
constexpr std::size_t kMaxInlineAudioBytes = std::size_t{512} << 20;

// "{language}" is replaced by a plain text search rather than by fmt, so the language is inserted
// literally whatever characters it holds.
constexpr std::string_view kInstruction =
    "Transcribe the speech in this audio in its original language ({language}). Return one "
    "entry per spoken phrase of at most 7 seconds, with start and end in seconds from the "
    "beginning of the audio. Skip music, silence and sound effects. Do not translate or add "
    "commentary.";

}  // namespace

// Copies kInstruction up to each placeholder, then the language, and finally the tail after the
// last placeholder. For "ja", this gives "… original language (ja). …". Searching resumes in
// kInstruction after the placeholder and never in the inserted text, so a language containing
// "{language}" cannot repeat the replacement.
std::string gemini_transcribe_instruction(std::string_view language) {
  static constexpr std::string_view kPlaceholder = "{language}";
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = kInstruction.find(kPlaceholder, at);
    if (found == std::string_view::npos) break;
    out.append(kInstruction.substr(at, found - at));
    out.append(language);
    at = found + kPlaceholder.size();
  }
  out.append(kInstruction.substr(at));
  return out;
}

nlohmann::json gemini_transcribe_body(std::string base64_audio, std::string_view mime_type,
                                      std::string_view language) {
  using json = nlohmann::json;
  json audio_part = {
      {"inline_data", {{"data", std::move(base64_audio)}, {"mime_type", mime_type}}}};
  json text_part = {{"text", gemini_transcribe_instruction(language)}};
  // Asks for an array of objects with numeric start and end and a string text, all required.
  // read_gemini_entries still checks each field, and also accepts times given as strings.
  json schema = {
      {"items",
       {{"properties",
         {{"end", {{"type", "NUMBER"}}},
          {"start", {{"type", "NUMBER"}}},
          {"text", {{"type", "STRING"}}}}},
        {"required", json::array({"start", "end", "text"})},
        {"type", "OBJECT"}}},
      {"type", "ARRAY"},
  };
  json parts = json::array();
  parts.push_back(std::move(audio_part));
  parts.push_back(std::move(text_part));
  json content = json::object();
  content["parts"] = std::move(parts);
  return {
      {"contents", json::array({std::move(content)})},
      {"generationConfig",
       {{"responseMimeType", "application/json"},
        {"responseSchema", std::move(schema)},
        {"temperature", 0}}},
      {"safetySettings", gemini_safety_settings()},
  };
}

// For example, {start: 3, end: 1, text: " hi "} has an end not after its start, so it becomes "hi"
// from 3 s to 5 s. An entry whose text is not a string is skipped before its times are read.
std::vector<Cue> read_gemini_entries(const nlohmann::json& entries) {
  std::vector<Cue> cues;
  if (!entries.is_array()) return cues;
  for (const nlohmann::json& entry : entries) {
    if (!entry.is_object()) continue;
    const auto text = entry.find("text");
    if (text == entry.end() || !text->is_string()) continue;
    const std::string_view trimmed = trim(text->get_ref<const std::string&>());
    const std::optional<double> start = member_seconds(entry, "start");
    if (!start) continue;
    const std::optional<double> end = member_seconds(entry, "end");
    // A NaN end compares false and so takes the default as well.
    const double end_secs = (end && *end > *start) ? *end : *start + 2.0;
    if (trimmed.empty()) continue;
    cues.push_back(Cue{seconds_to_ms(*start), seconds_to_ms(end_secs), std::string(trimmed)});
  }
  return cues;
}

Result<std::vector<Cue>> read_gemini_transcript(std::string_view answer) {
  const auto bad = [] {
    return fail(errors::BadReply{"Gemini sent a transcript that isn't valid JSON"});
  };
  // The JSON reader would skip a byte-order mark; only white space may come before the array.
  if (answer.substr(0, 3) == "\xEF\xBB\xBF") return bad();
  // Parsing raises no exception; malformed JSON comes back discarded. Any value other than an
  // array, including an object wrapping one, is BadReply. An empty array succeeds with no cues.
  const nlohmann::json json = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_array()) return bad();
  return read_gemini_entries(json);
}

GeminiTranscriber::GeminiTranscriber(std::string api_key, std::string model, std::string base_url,
                                     Sleeper sleeper)
    : ServiceTranscriber(std::move(api_key), std::move(model), std::move(base_url),
                         std::move(sleeper)) {}

std::string GeminiTranscriber::describe() const {
  return fmt::format("gemini:{}", model());
}

Result<std::vector<Cue>> GeminiTranscriber::transcribe(const std::filesystem::path& audio,
                                                       std::string_view language,
                                                       std::stop_token stop) const {
  // The raw bytes go out of scope at the end of the block, so only the Base64 copy is held while
  // the request is built and sent.
  std::string base64;
  {
    const std::string bytes = TRY(read_whole_file(audio, kMaxInlineAudioBytes));
    base64 = encode_base64(bytes);
  }
  // Checks for a stop after the read and encoding, which may take long, and before anything is
  // sent.
  if (stop.stop_requested()) return fail(errors::Cancelled{});
  const nlohmann::json body =
      gemini_transcribe_body(std::move(base64), audio_mime_type(audio), language);
  const std::string answer =
      TRY(gemini_generate(base_url(), model(), api_key(), body, stop, sleeper()));
  return read_gemini_transcript(answer);
}

}  // namespace tessuro
