/*
 * Transcribes an audio file with the ElevenLabs speech-to-text service. transcribe builds a
 * multipart upload, send_upload sends it, read_response turns a status outside 200 to 299 into an
 * Http error, and read_elevenlabs_answer turns the body into cues. The answer is read in order of
 * preference: first the first usable SRT export requested by kElevenLabsExportRequest, then the
 * timed words grouped by build_cues. A non-blank text with neither of these is BadReply. The
 * helpers read only their arguments, so calls share no state.
 */
#include "providers/transcribe/elevenlabs.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "formats/cue_builder.hpp"
#include "formats/srt.hpp"
#include "providers/audio_mime.hpp"
#include "providers/reply_rules.hpp"
#include "providers/transcribe/reply_values.hpp"

namespace tessuro {

namespace {

constexpr std::string_view kProvider = "ElevenLabs";

// Null for any non-object, so callers may pass any JSON value. The pointer refers into `object`
// and is valid only while it lives.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Null both for a missing key and for a value that is not a string, so a number or null in a text
// field counts as absent.
const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* m = member(object, key);
  return (m != nullptr && m->is_string()) ? &m->get_ref<const std::string&>() : nullptr;
}

// Strips every leading "speaker_", even a repeated one, then reads a whole signed decimal. For
// example, "speaker_2" gives 2, "speaker_speaker_-1" gives -1 and "speaker_+3" gives 3, while
// "speaker_", "speaker_-", "+-1" and "2a" give none.
std::optional<std::int64_t> read_speaker(const nlohmann::json& item) {
  const std::string* id = string_member(item, "speaker_id");
  if (id == nullptr) return std::nullopt;
  std::string_view rest = *id;
  constexpr std::string_view kPrefix = "speaker_";
  while (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  // from_chars takes no leading '+', so one is dropped by hand. A '-' right after it is refused,
  // so "+-5" is not read as -5.
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '-') return std::nullopt;
  }
  if (rest.empty() || rest == "-") return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Trailing text, or a value beyond int64, gives no speaker rather than a partial one.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

}  // namespace

ElevenLabsTranscriber::ElevenLabsTranscriber(std::string api_key, std::string model,
                                             std::string base_url, Sleeper sleeper)
    : ServiceTranscriber(std::move(api_key), std::move(model), std::move(base_url),
                         std::move(sleeper)) {}

std::string ElevenLabsTranscriber::describe() const {
  return fmt::format("elevenlabs:{}", model());
}

Result<std::vector<Cue>> ElevenLabsTranscriber::transcribe(const std::filesystem::path& audio,
                                                           std::string_view language,
                                                           std::stop_token stop) const {
  // send_upload calls this once per attempt, and the reference capture lets each call reopen the
  // audio through file_part. A file error ends the whole send with that error.
  const auto build = [&]() -> Result<MultipartRequest> {
    MultipartRequest request;
    request.parts.push_back({"model_id", model()});
    request.parts.push_back({"language_code", map_language_code(language)});
    request.parts.push_back({"diarize", std::string("true")});
    request.parts.push_back({"timestamps_granularity", std::string("word")});
    request.parts.push_back({"tag_audio_events", std::string("true")});
    request.parts.push_back({"no_verbatim", std::string("true")});
    request.parts.push_back({"additional_formats", std::string(kElevenLabsExportRequest)});
    request.parts.push_back({"file", TRY(file_part(audio))});
    request.url = fmt::format("{}/speech-to-text", base_url());
    request.headers.emplace_back("xi-api-key", api_key());
    request.key = api_key();
    return request;
  };
  const HttpResponse response = TRY(send_upload(build, stop, sleeper()));
  // "elevenlabs" is the catalog id the error names, and the key is passed so it can be masked in
  // the error message.
  const std::string body = TRY(read_response(response, {kProvider, "elevenlabs", api_key()}));
  return read_elevenlabs_answer(body);
}

// Only exact two-letter codes are mapped; any other length is returned trimmed and lower-cased.
// For example, " EN " gives "eng", "pt" stays "pt", and "en-us" stays "en-us".
std::string map_language_code(std::string_view language) {
  std::string code = ascii_lowercase(trim(language));
  if (code.size() != 2) return code;
  if (code == "ja" || code == "jp") return "jpn";
  if (code == "en") return "eng";
  if (code == "ko") return "kor";
  if (code == "zh") return "zho";
  if (code == "es") return "spa";
  if (code == "fr") return "fra";
  if (code == "de") return "deu";
  return code;
}

// An item counts as SRT when its requested_format (else format) or its file_extension, with
// leading dots removed, equals "srt" ignoring case. An item without string content, or with Base64
// that fails to decode or is not valid UTF-8, is skipped and the search goes on. For example,
// given [{format:"docx"}, {file_extension:".SRT", content:"…"}], the second item is chosen.
std::optional<std::string> select_srt_export(const nlohmann::json& answer) {
  const nlohmann::json* formats = member(answer, "additional_formats");
  if (formats == nullptr || !formats->is_array()) return std::nullopt;
  for (const nlohmann::json& item : *formats) {
    if (!item.is_object()) continue;
    const std::string* name = string_member(item, "requested_format");
    if (name == nullptr) name = string_member(item, "format");
    std::string_view extension;
    if (const std::string* ext = string_member(item, "file_extension")) extension = *ext;
    while (extension.starts_with('.')) extension.remove_prefix(1);
    const bool srt =
        (name != nullptr && ascii_iequals(*name, "srt")) || ascii_iequals(extension, "srt");
    if (!srt) continue;
    const std::string* content = string_member(item, "content");
    if (content == nullptr) continue;
    const nlohmann::json* encoded = member(item, "is_base64_encoded");
    // Only a boolean true means Base64. Otherwise the content is returned as given, without a
    // UTF-8 check.
    if (encoded != nullptr && encoded->is_boolean() && encoded->get<bool>()) {
      auto decoded = decode_base64_strict(*content);
      if (!decoded || !is_valid_utf8(*decoded)) continue;
      return decoded;
    }
    return *content;
  }
  return std::nullopt;
}

// Items of type "spacing" are dropped. A word needs a readable start and a string text; a missing
// end makes it zero-length (end equals start), and an unreadable speaker leaves it with none.
std::vector<TimedWord> read_elevenlabs_words(const nlohmann::json& words) {
  std::vector<TimedWord> out;
  if (!words.is_array()) return out;
  for (const nlohmann::json& item : words) {
    if (const std::string* type = string_member(item, "type");
        type != nullptr && *type == "spacing") {
      continue;
    }
    const std::optional<double> start = member_seconds(item, "start");
    if (!start) continue;
    const std::optional<double> end = member_seconds(item, "end");
    const std::string* text = string_member(item, "text");
    if (text == nullptr) continue;
    out.push_back(TimedWord{read_speaker(item), *text, *start, end.value_or(*start)});
  }
  return out;
}

EngineError no_timestamps_error() {
  return errors::BadReply{"ElevenLabs returned text without timestamps"};
}

// An SRT export that parses to no cues falls through to the words. When neither source yields
// cues, a missing or blank text returns an empty list as success, and only spoken text without
// timing is an error. CJK spaces are removed from cues of either source.
Result<std::vector<Cue>> read_elevenlabs_answer(std::string_view body) {
  const nlohmann::json answer = TRY(parse_json_reply(kProvider, body));
  std::vector<Cue> cues;
  if (auto srt = select_srt_export(answer)) cues = parse_srt(*srt);
  if (cues.empty()) {
    const nlohmann::json* words = member(answer, "words");
    cues = build_cues(words != nullptr && words->is_array() ? read_elevenlabs_words(*words)
                                                            : std::vector<TimedWord>{});
  }
  if (cues.empty()) {
    const std::string* text = string_member(answer, "text");
    if (text != nullptr && !is_blank(*text)) return fail(no_timestamps_error());
    return cues;
  }
  for (Cue& cue : cues) cue.text = remove_cjk_spaces(cue.text);
  return cues;
}

}  // namespace tessuro
