#pragma once
// The SRT subtitle format: writer and lenient reader. Pure functions without state; safe to
// call from any thread at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/cue.hpp>

namespace tessuro {

// One block per cue, numbered from 1, LF line ends, no byte-order mark, "HH:MM:SS,mmm" times
// (more hour digits from 100 hours on). Each text is trimmed, and lines inside it that are
// empty or only white space are left out, so no text can end its block early or start a
// forged one. No cues give the empty text.
std::string format_srt(const std::vector<Cue>& cues);

// Reads every block whose timing line is among its first two lines; anything else is
// dropped silently. Accepts LF, CRLF and lone CR line ends. Never fails.
std::vector<Cue> parse_srt(std::string_view srt);

// Reads "H:M:S,F" (or "." before the fraction): unsigned fields of any width, an optional
// "+" each, white space around the whole. The fraction counts milliseconds as written. A sum
// beyond the 64-bit range saturates.
std::optional<std::uint64_t> parse_srt_time(std::string_view text);

}  // namespace tessuro
