/*
 * Checks a subtitle file against an expected cue list by running a Python helper with the system
 * interpreter and comparing the two readings it reports, one by python3-srt and one by ffmpeg. The
 * helper's output must be a JSON array holding one object, whose "python" and "ffmpeg" fields are
 * lists of [start_ms, end_ms, text] triples, with "ffmpeg_error" explaining a null "ffmpeg". The
 * python3-srt reading must equal the expected cues exactly. The ffmpeg reading is compared with
 * the expected cues after empty texts are dropped and the rest are ordered by start.
 */
#include "srt_readers.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

namespace tessuro {
// gtest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of Cue for
// failure messages to show cue values.
void PrintTo(const Cue& cue, std::ostream* os) {
  *os << "{" << cue.start_ms << ", " << cue.end_ms << ", " << testing::PrintToString(cue.text)
      << "}";
}
}  // namespace tessuro

namespace tessuro::test {

namespace {

// Each item must be an array of at least three elements of the right types; at() and get() throw
// otherwise.
std::vector<Cue> cues_from(const nlohmann::json& list) {
  std::vector<Cue> cues;
  for (const auto& item : list) {
    cues.push_back(Cue{item.at(0).get<std::uint64_t>(), item.at(1).get<std::uint64_t>(),
                       item.at(2).get<std::string>()});
  }
  return cues;
}

std::string describe(const std::vector<Cue>& cues) {
  std::string out;
  for (const Cue& c : cues) {
    out += "  {" + std::to_string(c.start_ms) + ", " + std::to_string(c.end_ms) + ", \"" + c.text +
           "\"}\n";
  }
  return out;
}

}  // namespace

void expect_readers_agree(const std::filesystem::path& file, const std::vector<Cue>& expected) {
  // Debian's python3-srt is only visible to the system interpreter.
  const std::string command = "/usr/bin/python3 '" TESSURO_READ_SRT_PY "' '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "read_srt.py failed: " << out;

  // With exceptions off, bad JSON yields a discarded value, which is not an array, so the check
  // below fails and shows the raw output.
  const auto result = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(result.is_array() && result.size() == 1) << out;
  const auto& entry = result[0];

  const std::vector<Cue> python = cues_from(entry.at("python"));
  EXPECT_EQ(python, expected) << "python3-srt read " << file << ":\n"
                              << describe(python) << "expected:\n"
                              << describe(expected);

  ASSERT_FALSE(entry.at("ffmpeg").is_null()) << "ffmpeg refused " << file << ": "
                                              << entry.at("ffmpeg_error").get<std::string>();
  std::vector<Cue> kept;
  for (const Cue& c : expected) {
    if (!c.text.empty()) kept.push_back(c);
  }
  // The sort is stable so that cues with equal starts keep their order from the expected list.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Cue& a, const Cue& b) { return a.start_ms < b.start_ms; });
  std::vector<Cue> ffmpeg = cues_from(entry.at("ffmpeg"));
  ASSERT_EQ(ffmpeg.size(), kept.size()) << "ffmpeg read " << file << ":\n"
                                        << describe(ffmpeg) << "expected:\n"
                                        << describe(kept);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Where an expected cue ends before it starts, the end ffmpeg reports is not checked. For an
    // expected {5000, 4000, "x"}, ffmpeg's end is overwritten with 4000, so only start and text
    // are compared. Indexing both lists by i relies on the size check above.
    if (kept[i].end_ms < kept[i].start_ms) ffmpeg[i].end_ms = kept[i].end_ms;
  }
  EXPECT_EQ(ffmpeg, kept) << "ffmpeg read " << file << ":\n"
                          << describe(ffmpeg) << "expected:\n"
                          << describe(kept);
}

}  // namespace tessuro::test
