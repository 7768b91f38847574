#pragma once
// ElevenLabsTranscriber: sends one audio file, whole, to the ElevenLabs speech-to-text service
// and reads its cues from the SRT export of the answer, else from the timed words. Immutable
// after construction; several transcriptions may run on one instance at once.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/transcriber.hpp>

#include "providers/reply_rules.hpp"
#include "providers/service_client.hpp"

namespace tessuro {

// The additional_formats field of every request: one SRT export cut to Tessuro's own limits.
inline constexpr std::string_view kElevenLabsExportRequest =
    R"([{"format":"srt","include_speakers":false,"include_timestamps":true,)"
    R"("max_characters_per_line":48,"max_segment_chars":48,"max_segment_duration_s":7,)"
    R"("segment_on_silence_longer_than_s":0.85}])";

class ElevenLabsTranscriber final : public ServiceTranscriber {
 public:
  // `base_url` has no trailing "/"; the catalog's ends in /v1.
  ElevenLabsTranscriber(std::string api_key, std::string model, std::string base_url,
                        Sleeper sleeper = sleep_for);

  std::string describe() const override;  // "elevenlabs:<model>"
  std::optional<std::uint32_t> chunk_seconds() const override { return std::nullopt; }
  bool accepts_original_audio() const override { return true; }
  // One upload, sent again only after a 429. Errors: Io (the file), Network, Http, BadReply,
  // Cancelled.
  Result<std::vector<Cue>> transcribe(const std::filesystem::path& audio, std::string_view language,
                                      std::stop_token stop) const override;
};

// The language_code field: trimmed, ASCII lower case, two-letter codes of the common languages
// turned into their three-letter form ("ja" and "jp" -> "jpn"); anything else as it is.
std::string map_language_code(std::string_view language);

// The SRT text of the first usable SRT export of the answer, or none.
std::optional<std::string> select_srt_export(const nlohmann::json& answer);

// A TimedWord for each usable item of the answer's words array, in order.
std::vector<TimedWord> read_elevenlabs_words(const nlohmann::json& words);

// BadReply "ElevenLabs returned text without timestamps".
EngineError no_timestamps_error();

// The cues of a success answer's body: the export, else the words, CJK spaces removed.
Result<std::vector<Cue>> read_elevenlabs_answer(std::string_view body);

}  // namespace tessuro
