#pragma once
// XaiTranscriber: speech to text through xAI's speech-to-text endpoint. One multipart upload of
// the whole audio file; the timed words of the reply are grouped into cues by build_cues.
//
// The address is fixed: the base-address setting and variable of xai move its chat address
// (the translator) but never this one. Only tests name another address.
//
// Immutable after construction; safe to use from several threads at once.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/transcriber.hpp>

#include "providers/reply_rules.hpp"
#include "providers/service_client.hpp"

namespace tessuro {

// The largest file the service takes (500 MiB); a larger one is refused before it is opened.
inline constexpr std::uint64_t kXaiUploadLimit = 524'288'000;

class XaiTranscriber final : public ServiceTranscriber {
 public:
  XaiTranscriber(std::string api_key, std::string model);
  // For tests only: posts to `base_url` + "/stt" instead of xAI's own address.
  XaiTranscriber(std::string api_key, std::string model, std::string base_url,
                 Sleeper sleeper = sleep_for);

  std::string describe() const override;  // "xai:<model>"
  std::optional<std::uint32_t> chunk_seconds() const override { return std::nullopt; }
  bool accepts_original_audio() const override { return false; }
  Result<std::vector<Cue>> transcribe(const std::filesystem::path& audio, std::string_view language,
                                      std::stop_token stop) const override;
};

// The `language` field: trimmed and ASCII lower-cased; "jp" and "jpn" become "ja", anything
// else is cut to its first two characters.
std::string xai_language_field(std::string_view language);

// One word per element whose `text` is a string (taken untrimmed). A missing or unreadable
// `start` is 0 and such an `end` is the start; `speaker` is an integer or an integer string
// within the signed 64-bit range, else none.
std::vector<TimedWord> read_xai_words(const nlohmann::json& words);

}  // namespace tessuro
