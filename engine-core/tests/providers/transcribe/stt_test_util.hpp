#pragma once
// Shared by the speech-to-text and Gemini tests: readable cue output, the error checks, a
// sleeper that records instead of waiting, and Gemini answer fixtures.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <tessuro/cue.hpp>
#include <tessuro/result.hpp>

#include "providers/reply_rules.hpp"

namespace tessuro {

inline void PrintTo(const Cue& cue, std::ostream* os) {
  *os << "{" << cue.start_ms << ", " << cue.end_ms << ", \"" << cue.text << "\"}";
}

inline void PrintTo(const TimedWord& w, std::ostream* os) {
  *os << "{";
  if (w.speaker) {
    *os << *w.speaker;
  } else {
    *os << "none";
  }
  *os << ", \"" << w.text << "\", " << w.start << ", " << w.end << "}";
}

namespace test {

// The safety settings every Gemini body carries, as written.
inline constexpr const char* kSafety =
    R"([{"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"},)"
    R"({"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_NONE"},)"
    R"({"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_NONE"},)"
    R"({"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_NONE"}])";

// Records the waits between retries instead of sleeping.
struct RecordingSleeper {
  std::vector<std::chrono::nanoseconds> waits;
  Sleeper fn() {
    return [this](std::chrono::nanoseconds d, const std::stop_token&) {
      waits.push_back(d);
      return true;
    };
  }
};

// A generateContent answer whose first candidate holds the one text part.
inline std::string answer_with_text(const nlohmann::json& text) {
  using nlohmann::json;
  const json part = {{"text", text}};
  const json candidate = {{"content", {{"parts", json::array({part})}}}};
  return json{{"candidates", json::array({candidate})}}.dump();
}

// The error of a failed result, which must hold the alternative E.
template <class E, class T>
E error_of(const Result<T>& result) {
  if (result.has_value()) {
    ADD_FAILURE() << "expected an error, got a value";
    return E{};
  }
  const E* e = std::get_if<E>(&result.error());
  if (e == nullptr) {
    ADD_FAILURE() << "unexpected error: " << display(result.error());
    return E{};
  }
  return *e;
}

}  // namespace test
}  // namespace tessuro
