/*
 * Sends one audio file to the xAI speech-to-text endpoint and turns its reply into cues.
 * transcribe checks the file size, hands send_upload a lambda that builds the multipart request,
 * then reads and parses the reply and passes the words from read_xai_words to build_cues.
 * xai_language_field normalizes the language code that is sent, and read_speaker normalizes the
 * speaker labels that come back. The address comes from the provider catalog unless the test
 * constructor is given another.
 */
#include "providers/transcribe/xai.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <system_error>

#include <tessuro/catalog.hpp>
#include <tessuro/fatal.hpp>
#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "formats/cue_builder.hpp"
#include "providers/audio_mime.hpp"
#include "providers/catalog.hpp"
#include "providers/reply_rules.hpp"
#include "providers/transcribe/reply_values.hpp"

namespace tessuro {

namespace {

constexpr std::string_view kXaiName = "xAI";

// Unsigned JSON numbers are tested first because is_number_integer is also true for them, and a
// value above the int64 maximum would wrap if read as int64; such a value gives none. Negative
// integers come through the second branch and strings through parse_signed_integer. Floats,
// booleans and null give none.
std::optional<std::int64_t> read_speaker(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return parse_signed_integer(value.get_ref<const std::string&>());
  return std::nullopt;
}

// xAI's own base address, the catalog's.
std::string xai_base_url() {
  // The catalog must have an xai row; without one the process stops through fatal instead of
  // building a transcriber with no address.
  const ProviderInfo* xai = find_provider("xai");
  if (xai == nullptr) fatal("the provider catalog has no xai row");
  return std::string(xai->base_url);
}

}  // namespace

// Delegates to the four-argument constructor with the catalog address and the default sleeper.
XaiTranscriber::XaiTranscriber(std::string api_key, std::string model)
    : XaiTranscriber(std::move(api_key), std::move(model), xai_base_url()) {}

XaiTranscriber::XaiTranscriber(std::string api_key, std::string model, std::string base_url,
                               Sleeper sleeper)
    : ServiceTranscriber(std::move(api_key), std::move(model), std::move(base_url),
                         std::move(sleeper)) {}

std::string XaiTranscriber::describe() const {
  return fmt::format("xai:{}", model());
}

// Example: " JPN " trims and lowers to "jpn" and becomes "ja"; "en-US" lowers to "en-us" and is
// cut to "en"; an empty code stays empty. utf8_prefix counts characters, so a non-ASCII code is
// not cut inside a character.
std::string xai_language_field(std::string_view language) {
  const std::string code = ascii_lowercase(trim(language));
  if (code == "jp" || code == "jpn") return "ja";
  return std::string(utf8_prefix(code, 2));
}

// Elements that are not objects, or that lack a string text, are skipped, so the result may be
// shorter than the array; order is kept. Example: {"text":"hi","start":"1.5"} gives start 1.5 and
// end 1.5.
std::vector<TimedWord> read_xai_words(const nlohmann::json& words) {
  std::vector<TimedWord> out;
  if (!words.is_array()) return out;
  for (const nlohmann::json& word : words) {
    if (!word.is_object()) continue;
    const auto text = word.find("text");
    if (text == word.end() || !text->is_string()) continue;
    TimedWord w;
    w.text = text->get<std::string>();
    w.start = member_seconds(word, "start").value_or(0.0);
    w.end = member_seconds(word, "end").value_or(w.start);
    // A speaker that is present but unreadable leaves none, the same as an absent one.
    if (const auto speaker = word.find("speaker"); speaker != word.end()) {
      w.speaker = read_speaker(*speaker);
    }
    out.push_back(std::move(w));
  }
  return out;
}

Result<std::vector<Cue>> XaiTranscriber::transcribe(const std::filesystem::path& audio,
                                                    std::string_view language,
                                                    std::stop_token stop) const {
  // Checked before the file is opened, so nothing of an oversized file is sent.
  std::error_code ec;
  // The error_code overload turns a missing or unreadable file into an io_error result instead of
  // an exception.
  const std::uintmax_t size = std::filesystem::file_size(audio, ec);
  if (ec) return fail(io_error(ec));
  // The limit is 524288000 bytes; a file of exactly that size passes.
  if (size > kXaiUploadLimit) {
    return fail(
        errors::BadReply{"This audio is over xAI's 500 MB limit. Try ElevenLabs for long videos."});
  }

  // The lambda captures by reference, which is valid because send_upload returns before this call
  // ends. A failure in file_part returns through TRY as the builder's error.
  const auto build = [&]() -> Result<MultipartRequest> {
    MultipartRequest request;
    request.url = fmt::format("{}/stt", base_url());
    request.headers.emplace_back("Authorization", "Bearer " + api_key());
    request.key = api_key();
    request.parts.push_back({"model", model()});
    request.parts.push_back({"language", xai_language_field(language)});
    request.parts.push_back({"format", std::string("true")});
    request.parts.push_back({"diarize", std::string("true")});
    request.parts.push_back({"filler_words", std::string("false")});
    FilePart file = TRY(file_part(audio, std::string(audio_mime_type(audio))));
    request.parts.push_back({"file", std::move(file)});
    return request;
  };
  const HttpResponse response = TRY(send_upload(build, stop, sleeper()));
  const std::string body = TRY(read_response(response, {kXaiName, "xai", api_key()}));
  const nlohmann::json json = TRY(parse_json_reply(kXaiName, body));
  std::vector<TimedWord> words;
  // A reply that is not an object, or that has no words member, gives an empty word list. That
  // list still goes to build_cues and is not treated as an error.
  if (json.is_object()) {
    if (const auto it = json.find("words"); it != json.end()) words = read_xai_words(*it);
  }
  return build_cues(words);
}

}  // namespace tessuro
