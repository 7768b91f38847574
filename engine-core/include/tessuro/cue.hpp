#pragma once
// layer: formats
// Cue and TimedWord: the records that pass between the speech-to-text clients, the cue builder,
// the SRT writer and the translation stage. Plain values.

#include <cstdint>
#include <optional>
#include <string>

namespace tessuro {

struct Cue {
  std::uint64_t start_ms = 0;  // from the start of the audio file the cue was made from
  std::uint64_t end_ms = 0;
  std::string text;  // UTF-8

  bool operator==(const Cue&) const = default;
};

// One timed word of a speech-to-text reply, in spoken order.
struct TimedWord {
  std::optional<std::int64_t> speaker;
  std::string text;  // exactly as received, not trimmed
  double start = 0;  // seconds
  double end = 0;

  bool operator==(const TimedWord&) const = default;
};

}  // namespace tessuro
