#pragma once
// OpenAiTranscriber: speech to text through the OpenAI audio-transcription interface, served by
// OpenAI itself or by any compatible server the user names. One multipart upload per audio
// file; each usable segment of the verbose JSON answer becomes one cue.
//
// Immutable after construction; one instance serves every audio part of a job, from several
// threads at once.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/transcriber.hpp>

#include "providers/reply_rules.hpp"
#include "providers/service_client.hpp"

namespace tessuro {

// The longest audio one request carries; longer audio is cut into parts by the pipeline.
inline constexpr std::uint32_t kOpenAiChunkSeconds = 600;

class OpenAiTranscriber final : public ServiceTranscriber {
 public:
  // `base_url` has no trailing "/"; an empty `api_key` sends no Authorization header.
  // `provider_name` is the display name used in error texts, `provider_id` the label's prefix.
  OpenAiTranscriber(std::string api_key, std::string model, std::string base_url,
                    std::string provider_name, std::string provider_id,
                    Sleeper sleeper = sleep_for);

  std::string describe() const override;  // "<provider id>:<model>"
  std::optional<std::uint32_t> chunk_seconds() const override { return kOpenAiChunkSeconds; }
  bool accepts_original_audio() const override { return false; }
  Result<std::vector<Cue>> transcribe(const std::filesystem::path& audio, std::string_view language,
                                      std::stop_token stop) const override;

  const std::string& provider_name() const { return provider_name_; }
  const std::string& provider_id() const { return provider_id_; }

 private:
  std::string provider_name_;
  std::string provider_id_;
};

// The `language` field: the first two characters of the language exactly as given (no
// trimming, no change of case).
std::string openai_language_field(std::string_view language);

// One cue per element that has a string `text`, a readable `start` and a text that is not
// blank; a missing or unreadable `end` is the start plus two seconds. Order is kept and times
// are passed on as they came (an end before the start included).
std::vector<Cue> read_openai_segments(const nlohmann::json& segments);

}  // namespace tessuro
