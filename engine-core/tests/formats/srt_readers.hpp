#pragma once
// Checks an SRT file against two readers nobody here wrote: Debian's python3-srt and ffmpeg's
// subrip demuxer (tests/tools/read_srt.py runs both).

#include <filesystem>
#include <ostream>
#include <vector>

#include <tessuro/cue.hpp>

namespace tessuro {
// Readable cues in test failure messages.
void PrintTo(const Cue& cue, std::ostream* os);
}  // namespace tessuro

namespace tessuro::test {

// Expects python3-srt to read exactly `expected` from `file`, and ffmpeg to read the same
// cues as far as it keeps them: ffmpeg leaves out cues with empty text and orders the rest by
// start time, and it mends an end that lies before its start (only the start and the text of
// such a cue are compared).
void expect_readers_agree(const std::filesystem::path& file, const std::vector<Cue>& expected);

// The same for several files with one run of the readers (each run costs an interpreter start).
struct SrtFileCheck {
  std::filesystem::path file;
  std::vector<Cue> expected;
};
void expect_readers_agree(const std::vector<SrtFileCheck>& checks);

}  // namespace tessuro::test
