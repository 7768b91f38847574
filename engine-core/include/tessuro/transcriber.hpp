#pragma once
// layer: providers
// Transcriber: the speech-to-text client of one job.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/cue.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

class Transcriber {
 public:
  virtual ~Transcriber() = default;

  // "<provider id>:<model>"; compared byte for byte with the label of a cached transcript.
  virtual std::string describe() const = 0;
  // The longest audio, in seconds, the service takes in one request; none: no limit.
  virtual std::optional<std::uint32_t> chunk_seconds() const = 0;
  // Whether the video's own audio stream may be sent unconverted.
  virtual bool accepts_original_audio() const = 0;
  // Sends one audio file and returns its cues (times from the file's start). Blocks; may be
  // called from several threads at once. A stop request ends it with Cancelled.
  virtual Result<std::vector<Cue>> transcribe(const std::filesystem::path& audio,
                                              std::string_view language,
                                              std::stop_token stop) const = 0;
};

}  // namespace tessuro
