/*
 * Transcribes one audio part through an OpenAI-style /audio/transcriptions endpoint. transcribe
 * builds a multipart upload per attempt, send_upload sends it again only after a 429, and
 * read_response and parse_json_reply turn the answer into JSON. read_openai_segments then makes
 * one cue per usable segment. The display name and id given at construction name the provider in
 * error texts and in describe.
 */
#include "providers/transcribe/openai.hpp"

#include <fmt/format.h>

#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/time_units.hpp"
#include "base/utf8.hpp"
#include "providers/audio_mime.hpp"
#include "providers/reply_rules.hpp"
#include "providers/transcribe/reply_values.hpp"

namespace tessuro {

OpenAiTranscriber::OpenAiTranscriber(std::string api_key, std::string model, std::string base_url,
                                     std::string provider_name, std::string provider_id,
                                     Sleeper sleeper)
    : ServiceTranscriber(std::move(api_key), std::move(model), std::move(base_url),
                         std::move(sleeper)),
      provider_name_(std::move(provider_name)),
      provider_id_(std::move(provider_id)) {}

std::string OpenAiTranscriber::describe() const {
  return fmt::format("{}:{}", provider_id_, model());
}

// For example, "en-US" gives "en" and "English" gives "En".
std::string openai_language_field(std::string_view language) {
  return std::string(utf8_prefix(language, 2));
}

// Unlike the Gemini reader, this one keeps an end at or before the start. For example, {start:
// "1.5", text: "ok"} gives "ok" from 1.5 s to 3.5 s, because the string start is read as a
// decimal.
std::vector<Cue> read_openai_segments(const nlohmann::json& segments) {
  std::vector<Cue> cues;
  if (!segments.is_array()) return cues;
  for (const nlohmann::json& segment : segments) {
    if (!segment.is_object()) continue;
    const auto text = segment.find("text");
    if (text == segment.end() || !text->is_string()) continue;
    const std::optional<double> start = member_seconds(segment, "start");
    if (!start) continue;
    const double end = member_seconds(segment, "end").value_or(*start + 2.0);
    const std::string_view trimmed = trim(text->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    cues.push_back(Cue{seconds_to_ms(*start), seconds_to_ms(end), std::string(trimmed)});
  }
  return cues;
}

Result<std::vector<Cue>> OpenAiTranscriber::transcribe(const std::filesystem::path& audio,
                                                       std::string_view language,
                                                       std::stop_token stop) const {
  const auto build = [&]() -> Result<MultipartRequest> {
    MultipartRequest request;
    request.url = fmt::format("{}/audio/transcriptions", base_url());
    if (!api_key().empty()) request.headers.emplace_back("Authorization", "Bearer " + api_key());
    request.key = api_key();
    request.parts.push_back({"model", model()});
    request.parts.push_back({"language", openai_language_field(language)});
    request.parts.push_back({"response_format", std::string("verbose_json")});
    request.parts.push_back({"timestamp_granularities[]", std::string("segment")});
    // The MIME type is derived from the audio's path by audio_mime_type and set on the file part
    // explicitly.
    FilePart file = TRY(file_part(audio, std::string(audio_mime_type(audio))));
    request.parts.push_back({"file", std::move(file)});
    return request;
  };
  const HttpResponse response = TRY(send_upload(build, stop, sleeper()));
  // Errors carry the name and id given at construction, together with the key to be masked.
  const std::string body = TRY(read_response(response, {provider_name_, provider_id_, api_key()}));
  const nlohmann::json json = TRY(parse_json_reply(provider_name_, body));
  // A JSON answer that is not an object, or that has no segments member, succeeds with no cues
  // instead of failing.
  if (!json.is_object()) return std::vector<Cue>{};
  const auto segments = json.find("segments");
  if (segments == json.end()) return std::vector<Cue>{};
  return read_openai_segments(*segments);
}

}  // namespace tessuro
