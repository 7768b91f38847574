/*
 * Pins the exact JSON text that to_json gives for job_view and subtitle_view, one golden string
 * per case. job_with fixes the id at 7 and fromWatch at false, so each job case varies only the
 * status and the path; the subtitle cases vary only the duration. Together they cover non-finite
 * or absent numbers becoming null, whole doubles keeping a trailing .0, string escaping, and bytes
 * that are not UTF-8 coming out as replacement characters.
 */
#include "commands/views.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessuro::shell {
namespace {

// The fourth field is what the view writes as fromWatch (false here, true in the largest-id test);
// the fifth never shows up in any JSON checked here.
Job job_with(JobStatus status, std::filesystem::path path = "/videos/a.mkv") {
  return Job{std::move(path), std::move(status), 7, false, true};
}

TEST(JobViewJson, every_status_shape_as_golden_text) {
  // JSON has no literal for NaN or infinity, so the cases below expect both to be written as null,
  // the same as an absent fraction.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Job job;
    const char* json;
  };
  // Each expected string is a raw literal compared byte for byte, so key order and the lack of
  // spaces are part of what is checked. A failed status always writes keyNeeded, as null when no
  // provider is named, and 0.1 must print as the shortest text that reads back as the same double.
  const Case cases[] = {
      {"queued", job_with(job_status::Queued{}),
       R"({"id":7,"videoPath":"/videos/a.mkv","status":{"kind":"queued"},"fromWatch":false})"},
      {"working with a fraction", job_with(job_status::Working{Stage::Transcribing, 0.25}),
       R"({"id":7,"videoPath":"/videos/a.mkv","status":{"kind":"working","stage":"transcribing","fraction":0.25},"fromWatch":false})"},
      {"fraction zero is 0.0", job_with(job_status::Working{Stage::Extracting, 0.0}),
       R"({"id":7,"videoPath":"/videos/a.mkv","status":{"kind":"working","stage":"extracting","fraction":0.0},"fromWatch":false})"},
      {"fraction one", job_with(job_status::Working{Stage::Saving, 1.0}),
       R"({"id":7,"videoPath":"/videos/a.mkv","status":{"kind":"working","stage":"saving","fraction":1.0},"fromWatch":false})"},
      {"shortest form that reads back", job_with(job_status::Working{Stage::Translating, 0.1}),
       R"({"id":7,"videoPath":"/videos/a.mkv","status":{"kind":"working","stage":"translating","fraction":0.1},"fromWatch":false})"},
      {"absent fraction", job_with(job_status::Working{Stage::Translating, std::nullopt}),
       R"({"id":7,"videoPath":"/videos/a.mkv","status":{"kind":"working","stage":"translating","fraction":null},"fromWatch":false})"},
      {"NaN fraction", job_with(job_status::Working{Stage::Saving, nan}),
       R"({"id":7,"videoPath":"/videos/a.mkv","status":{"kind":"working","stage":"saving","fraction":null},"fromWatch":false})"},
      {"infinite fraction", job_with(job_status::Working{Stage::Saving, inf}),
       R"({"id":7,"videoPath":"/videos/a.mkv","status":{"kind":"working","stage":"saving","fraction":null},"fromWatch":false})"},
      {"failed without a provider keeps keyNeeded",
       job_with(job_status::Failed{"network: timeout", std::nullopt, false}),
       R"({"id":7,"videoPath":"/videos/a.mkv","status":{"kind":"failed","message":"network: timeout","keyNeeded":null,"alreadySubtitled":false},"fromWatch":false})"},
      {"failed for a key", job_with(job_status::Failed{"xai needs an API key", "xai", false}),
       R"({"id":7,"videoPath":"/videos/a.mkv","status":{"kind":"failed","message":"xai needs an API key","keyNeeded":"xai","alreadySubtitled":false},"fromWatch":false})"},
      {"already subtitled, escaping",
       job_with(
           job_status::Failed{"subtitles already exist at \"/v/a\\b.srt\"\n", std::nullopt, true},
           "/v/a\\b.mkv"),
       R"({"id":7,"videoPath":"/v/a\\b.mkv","status":{"kind":"failed","message":"subtitles already exist at \"/v/a\\b.srt\"\n","keyNeeded":null,"alreadySubtitled":true},"fromWatch":false})"},
      {"a name that is not UTF-8 still gives a view",
       job_with(job_status::Queued{}, std::string("/v/caf\xE9.mkv")),
       "{\"id\":7,\"videoPath\":\"/v/caf\xEF\xBF\xBD.mkv\",\"status\":{\"kind\":\"queued\"},"
       "\"fromWatch\":false}"},
  };
  // The case name goes into the failure message, so a mismatch says which shape broke.
  for (const Case& c : cases) {
    EXPECT_EQ(to_json(job_view(c.job)), c.json) << c.name;
  }
}

TEST(JobViewJson, largest_id_and_watch_flag) {
  // The largest 64-bit id must appear as its full integer, 18446744073709551615, with no rounding
  // or exponent; the fourth field true shows as fromWatch true.
  Job job{"/x.mp4", job_status::Queued{}, std::numeric_limits<std::uint64_t>::max(), true, false};
  EXPECT_EQ(
      to_json(job_view(job)),
      R"({"id":18446744073709551615,"videoPath":"/x.mp4","status":{"kind":"queued"},"fromWatch":true})");
}

TEST(SubtitleViewJson, golden_text_and_edge_numbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double duration;
    const char* duration_json;
  };
  // Each duration is paired with the text expected after durationSecs: 1432.5 stays as is, 0.0 and
  // 60.0 keep their .0, and infinity and NaN give null.
  const Case cases[] = {
      {"plain", 1432.5, "1432.5"}, {"zero", 0.0, "0.0"},          {"whole", 60.0, "60.0"},
      {"infinite", inf, "null"},   {"NaN", std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    // Only the duration changes, so the expected text is a fixed prefix, the duration text and a
    // closing brace; the last two fields never appear in the output.
    LibraryItem item{"18c2f3a9b10", "/videos/a.mkv",        "/videos/a.srt", 1700000000,
                     c.duration,    "elevenlabs:scribe_v2", "xai:grok-4.5"};
    EXPECT_EQ(
        to_json(subtitle_view(item)),
        std::string(
            R"({"id":"18c2f3a9b10","videoPath":"/videos/a.mkv","srtPath":"/videos/a.srt","createdAt":1700000000,"durationSecs":)") +
            c.duration_json + "}")
        << c.name;
  }
}

TEST(SubtitleViewJson, paths_that_are_not_utf8_read_as_replacement_characters) {
  LibraryItem item{"1", std::string("/v/\xFF\xFEx.mkv"), std::string("/v/\xC3.srt"), 0, 1.0, "",
                   ""};
  // The struct fields are checked rather than the JSON: two invalid bytes in a row give two
  // replacement sequences, and a single one gives one.
  const SubtitleView view = subtitle_view(item);
  EXPECT_EQ(view.video_path, "/v/\xEF\xBF\xBD\xEF\xBF\xBDx.mkv");
  EXPECT_EQ(view.srt_path, "/v/\xEF\xBF\xBD.srt");
}

}  // namespace
}  // namespace tessuro::shell
