/*
 * Pins the exact text that display gives for each EngineError kind, and which kinds is_auth_error
 * treats as key problems. Both tests walk a table of cases, and the auth test streams the display
 * text on failure to name the case.
 */
#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <tessuro/errors.hpp>

namespace tessuro {
namespace {

// Pairs an error with the exact string that display must produce for it.
struct DisplayCase {
  EngineError error;
  std::string text;
};

TEST(EngineError, display_texts_are_exact) {
  const DisplayCase cases[] = {
      {errors::NeedsKey{"openai"}, "openai needs an API key"},
      {errors::Http{"OpenAI", "M", 401}, "OpenAI returned 401: M"},
      {errors::Http{"OpenAI", "", 500}, "OpenAI returned 500: "},
      {errors::ToolMissing{"ffprobe"},
       "ffprobe was not found. Install ffmpeg or set TESSURO_FFMPEG_DIR"},
      {errors::Media{"This video has no audio track"}, "This video has no audio track"},
      {errors::Settings{"bad"}, "bad"},
      {errors::AlreadySubtitled{"/v/a.srt"}, "subtitles already exist at /v/a.srt"},
      {errors::Cancelled{}, "cancelled"},
      {errors::Network{"Timeout was reached"}, "network: Timeout was reached"},
      {io_error("stream did not contain valid UTF-8"), "stream did not contain valid UTF-8"},
      {io_error_from_errno(ENOENT), "No such file or directory (os error 2)"},
      {errors::BadReply{"No speech was found in this video"}, "No speech was found in this video"},
  };
  // Each row is checked on its own, so one wrong text does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(display(c.error), c.text);
}

TEST(EngineError, auth_errors_are_missing_or_refused_keys) {
  // A 401 or 403 counts whatever its message. Other statuses count only when the message holds
  // "api key" with one plain space, matched case-insensitively, as the 500 rows show: "Invalid API
  // Key" matches, while a hyphen, no space or two spaces do not.
  const std::pair<EngineError, bool> cases[] = {
      {errors::NeedsKey{"xai"}, true},
      {errors::Http{"X", "whatever", 401}, true},
      {errors::Http{"X", "", 403}, true},
      {errors::Http{"X", "payment required", 402}, false},
      {errors::Http{"X", "slow down", 429}, false},
      {errors::Http{"X", "Invalid API Key", 500}, true},
      {errors::Http{"X", "bad API-key", 500}, false},
      {errors::Http{"X", "bad apikey", 500}, false},
      {errors::Http{"X", "bad api  key", 500}, false},
      {errors::Http{"X", "", 500}, false},
      // Only ASCII letters are lowered: a dotted capital I is not an i.
      {errors::Http{"X", "AP\xC4\xB0 KEY", 500}, false},
      {errors::Settings{"api key missing"}, false},
      {errors::BadReply{"api key"}, false},
  };
  // Only Http and NeedsKey errors can count, so a Settings or BadReply error that mentions a key
  // does not.
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(is_auth_error(error), expected) << display(error);
  }
}

}  // namespace
}  // namespace tessuro
