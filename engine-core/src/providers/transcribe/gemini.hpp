#pragma once
// GeminiTranscriber: speech to text through Gemini content generation. The audio travels
// inline, Base64-encoded, in the JSON request beside an instruction, and a response schema asks
// for a JSON array of timed phrases. Being a JSON request, it is retried like one, the audio
// in every attempt.
//
// Immutable after construction; one instance serves every audio part of a job, from several
// threads at once. The whole audio part is held in memory for the call (the part length bounds
// it).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/transcriber.hpp>

#include "providers/reply_rules.hpp"
#include "providers/service_client.hpp"

namespace tessuro {

inline constexpr std::uint32_t kGeminiChunkSeconds = 360;

class GeminiTranscriber final : public ServiceTranscriber {
 public:
  // `base_url` has no trailing "/". The sleeper serves the waits between retries.
  GeminiTranscriber(std::string api_key, std::string model, std::string base_url,
                    Sleeper sleeper = sleep_for);

  std::string describe() const override;  // "gemini:<model>"
  std::optional<std::uint32_t> chunk_seconds() const override { return kGeminiChunkSeconds; }
  bool accepts_original_audio() const override { return false; }
  Result<std::vector<Cue>> transcribe(const std::filesystem::path& audio, std::string_view language,
                                      std::stop_token stop) const override;
};

// The instruction with every "{language}" replaced by the language code, unchanged.
std::string gemini_transcribe_instruction(std::string_view language);

// The generateContent body for one audio file: its Base64 text and MIME type, the instruction,
// the safety settings and the response schema.
nlohmann::json gemini_transcribe_body(std::string base64_audio, std::string_view mime_type,
                                      std::string_view language);

// The answer must be one JSON array, with nothing but JSON white space around it; a fenced or
// wrapped array is refused with BadReply "Gemini sent a transcript that isn't valid JSON".
Result<std::vector<Cue>> read_gemini_transcript(std::string_view answer);

// One cue per object with a string `text` that is not blank and a readable `start`; an `end`
// that is missing, unreadable or not after the start becomes the start plus two seconds. The
// answer's order is kept.
std::vector<Cue> read_gemini_entries(const nlohmann::json& entries);

}  // namespace tessuro
