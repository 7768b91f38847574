#pragma once
// Cue building: groups the timed words of a speech-to-text reply into subtitle cues.
// Pure functions without state; safe to call from any thread at once.

#include <string>
#include <string_view>
#include <vector>

#include <tessuro/cue.hpp>

namespace tessuro {

// Groups words (in spoken order) into cues by pauses, speaker changes, a 7-second span and
// a 48-character line, then merges very short cues into the one before. Times become whole
// milliseconds (half away from zero; negative and NaN give 0; saturated at the top). Blank
// words are skipped. The result is in word order and is not sorted.
std::vector<Cue> build_cues(const std::vector<TimedWord>& words);

// Joins the words of one line, putting a blank only where a reader expects one (between
// ASCII letters and digits, not before closing or after opening punctuation, never next to
// non-ASCII text). Empty texts are skipped; the result is trimmed.
std::string join_words(const std::vector<std::string_view>& texts);

// Removes each run of blanks and tabs that stands between two CJK characters.
std::string remove_cjk_spaces(std::string_view text);

}  // namespace tessuro
