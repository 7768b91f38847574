/*
 * Checks SRT files by running the read_srt.py helper once over a batch of files with the system
 * python3 and parsing its JSON reply. The reply holds one entry per file in argument order, with
 * python and ffmpeg cue lists given as [start, end, text] triples. The python list must equal the
 * expected cues exactly. The ffmpeg list is compared only after empty-text cues are dropped and
 * the rest are stable-sorted by start, and after the end of each cue whose expected end lies
 * before its start is made to match. PrintTo lets gtest print cues readably.
 */
#include "formats/srt_readers.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

namespace tessuro {
void PrintTo(const Cue& cue, std::ostream* os) {
  *os << "{" << cue.start_ms << ", " << cue.end_ms << ", " << testing::PrintToString(cue.text)
      << "}";
}
}  // namespace tessuro

namespace tessuro::test {

namespace {

// at() makes a malformed item throw instead of reading past the array; each item must be two
// unsigned numbers then a string.
std::vector<Cue> cues_from(const nlohmann::json& list) {
  std::vector<Cue> cues;
  for (const auto& item : list) {
    cues.push_back(Cue{item.at(0).get<std::uint64_t>(), item.at(1).get<std::uint64_t>(),
                       item.at(2).get<std::string>()});
  }
  return cues;
}

// Text goes in unescaped between quotes, so a multi-line cue spreads over several lines of the
// message.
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
  expect_readers_agree(std::vector<SrtFileCheck>{{file, expected}});
}

void expect_readers_agree(const std::vector<SrtFileCheck>& checks) {
  // Debian's python3-srt is only visible to the system interpreter.
  std::string command = "/usr/bin/python3 '" TESSURO_READ_SRT_PY "'";
  // Each path is wrapped in single quotes so names with spaces reach the script as one argument.
  for (const SrtFileCheck& check : checks) command += " '" + check.file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // The captured output is put into the failure message so the script's own report is visible.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "read_srt.py failed: " << out;

  // Parsing with exceptions off yields a discarded value on bad JSON, which fails the is_array
  // check below instead of throwing.
  const auto result = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(result.is_array() && result.size() == checks.size()) << out;
  for (std::size_t f = 0; f < checks.size(); ++f) {
    const auto& entry = result[f];
    const auto& file = checks[f].file;
    const auto& expected = checks[f].expected;

    const std::vector<Cue> python = cues_from(entry.at("python"));
    EXPECT_EQ(python, expected) << "python3-srt read " << file << ":\n"
                                << describe(python) << "expected:\n"
                                << describe(expected);

    // A null ffmpeg list means ffmpeg could not read the file; its error text is reported and only
    // that file's ffmpeg comparison is skipped.
    if (entry.at("ffmpeg").is_null()) {
      ADD_FAILURE() << "ffmpeg refused " << file << ": "
                    << entry.at("ffmpeg_error").get<std::string>();
      continue;
    }
    std::vector<Cue> kept;
    for (const Cue& c : expected) {
      if (!c.text.empty()) kept.push_back(c);
    }
    // stable_sort keeps cues with equal starts in their written order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Cue& a, const Cue& b) { return a.start_ms < b.start_ms; });
    std::vector<Cue> ffmpeg = cues_from(entry.at("ffmpeg"));
    // The sizes are checked first because the end-time adjustment below indexes both lists by
    // position.
    if (ffmpeg.size() != kept.size()) {
      ADD_FAILURE() << "ffmpeg read " << file << ":\n"
                    << describe(ffmpeg) << "expected:\n"
                    << describe(kept);
      continue;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // For an expected cue {5000, 4000}, whatever end ffmpeg reports is replaced by 4000, so only
      // its start and text are compared.
      if (kept[i].end_ms < kept[i].start_ms) ffmpeg[i].end_ms = kept[i].end_ms;
    }
    EXPECT_EQ(ffmpeg, kept) << "ffmpeg read " << file << ":\n"
                            << describe(ffmpeg) << "expected:\n"
                            << describe(kept);
  }
}

}  // namespace tessuro::test
