/*
 * Transcribes the job's audio in one call, or in parts when the transcriber gives a chunk length
 * shorter than the audio. ffmpeg cuts parts into parts-<seconds>/part-NNNN.mp3, and split.done is
 * written only after every cut succeeds, so a folder without it is cut again from scratch. Each
 * part's cues are cached beside it as JSON under the transcriber's description; cached parts are
 * skipped, the rest go through bounded_fan_out, and all cues are joined with their times shifted
 * by their part's offset.
 */
#include "pipeline/audio_transcription.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>

#include <tessuro/fatal.hpp>

#include "base/bounded_fan_out.hpp"
#include "base/read_file.hpp"
#include "base/time_units.hpp"
#include "formats/transcript_files.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/media_probe.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

// The name's extension is "mp3" exactly (a leading dot alone does not start one).
bool has_mp3_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  // Examples: "part-0001.mp3" passes; ".mp3" fails since its only dot is at 0; "a.MP3" fails, as
  // case counts.
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  return std::string_view(name).substr(dot + 1) == "mp3";
}

Status create_empty_file(const fs::path& path) {
  // O_TRUNC empties a marker that already exists; only its existence is ever checked.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(io_error_from_errno(errno));
  ::close(fd);
  return {};
}

std::uint32_t part_count(double audio_seconds, std::uint32_t part_seconds) {
  // Example: 125 s at 60 s gives ceil(2.08) = 3 parts; 0 s still gives 1. A count at or above
  // 4294967295 is clamped to the 32-bit maximum instead of overflowing the cast.
  const double n = std::fmax(std::ceil(audio_seconds / part_seconds), 1.0);
  if (!(n < 4294967295.0)) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n);
}

// Cuts the audio into parts of `part_seconds` and writes the marker. Audio that is not MP3
// (kept by an earlier run for a transcriber that takes the original stream) cannot be copied
// into .mp3 parts, so it is re-encoded with the extraction's MP3 settings instead.
Status cut_parts(const MediaTools& tools, const fs::path& audio, const fs::path& parts_dir,
                 const fs::path& marker, std::uint32_t part_seconds, const std::stop_token& stop) {
  std::error_code ec;
  fs::remove_all(parts_dir, ec);  // a failure leaves old parts that the cut overwrites
  ec.clear();
  fs::create_directories(parts_dir, ec);
  if (ec) return fail(io_error(ec));

  // The audio file's own length is probed, not the job's duration, so the parts cover what was
  // actually extracted.
  const double audio_seconds = TRY(probe_duration(tools.ffprobe, audio, stop));
  const std::uint32_t n = part_count(audio_seconds, part_seconds);
  const bool copy = has_mp3_extension(audio);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t start = i * part_seconds;  // wraps as a 32-bit product, like the count
    std::vector<std::string> args = {
        "-ss", std::to_string(start), "-t", std::to_string(part_seconds), "-i", audio.native()};
    if (copy) {
      args.insert(args.end(), {"-c", "copy"});
    } else {
      args.insert(args.end(), kMp3EncodeArgs.begin(), kMp3EncodeArgs.end());
    }
    // Four zero-padded digits keep name order equal to cut order for indices up to 9999, which
    // list_parts relies on.
    args.push_back((parts_dir / fmt::format("part-{:04}.mp3", i)).native());
    if (Status run =
            run_ffmpeg(tools.ffmpeg, std::move(args), std::nullopt, ignore_fraction(), stop);
        !run) {
      return run;
    }
  }
  // Written only after every cut succeeded; a failed or cancelled cut leaves no marker, so the
  // next call cuts again.
  return create_empty_file(marker);
}

Result<std::vector<fs::path>> list_parts(const fs::path& parts_dir) {
  std::vector<fs::path> parts;
  std::error_code ec;
  fs::directory_iterator it(parts_dir, ec);
  if (ec) return fail(io_error(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(io_error(ec));
    // Only .mp3 names count, so the JSON caches and split.done are skipped.
    if (has_mp3_extension(it->path())) parts.push_back(it->path());
  }
  if (ec) return fail(io_error(ec));
  // Directory iteration has no set order; sorting by path restores cut order.
  std::stable_sort(parts.begin(), parts.end());
  return parts;
}

Result<std::vector<Cue>> transcribe_part(const Transcriber& transcriber, const fs::path& part,
                                         const std::string& language, const std::stop_token& stop) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(part, ec);
  // A part smaller than kMinPartBytes gives no cues without a call; when its size cannot be read,
  // it is sent anyway.
  if (!ec && size < kMinPartBytes) return std::vector<Cue>{};
  return until_cancelled(stop, [&](std::stop_token st) {
    return transcriber.transcribe(part, language, std::move(st));
  });
}

Result<std::vector<Cue>> transcribe_parts(const Transcriber& transcriber,
                                          const std::vector<fs::path>& parts,
                                          std::uint32_t part_seconds, const std::string& language,
                                          const ProgressFn& progress, const std::stop_token& stop) {
  const std::string label = transcriber.describe();
  std::vector<std::optional<std::vector<Cue>>> slots(parts.size());
  std::size_t done = 0;
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::optional<Transcript> cached =
        read_transcript(fs::path(parts[i]).replace_extension("json"));
    // A cache counts only when its transcriber description matches this one; a missing, unreadable
    // or foreign cache queues the part.
    if (cached && cached->transcriber == label) {
      slots[i] = std::move(cached->cues);
      ++done;
    } else {
      queue.push_back(i);
    }
  }

  const std::function<Result<std::vector<Cue>>(std::size_t, std::stop_token)> send =
      [&](std::size_t i, const std::stop_token& st) {
        return transcribe_part(transcriber, parts[i], language, st);
      };
  // Each finished part is cached before it counts, so a resumed job sends only the others.
  const std::function<Status(std::size_t, Result<std::vector<Cue>>, FanOutControl&)> keep =
      [&](std::size_t i, Result<std::vector<Cue>> cues, FanOutControl&) -> Status {
    if (!cues) return fail(std::move(cues).error());
    TRY(write_transcript(fs::path(parts[i]).replace_extension("json"), Transcript{label, *cues}));
    slots[i] = std::move(*cues);
    ++done;
    // Cached parts count too: with 3 of 10 cached, the first finish reports 0.4.
    progress(Progress{Stage::Transcribing,
                      static_cast<double>(done) / static_cast<double>(parts.size())});
    return {};
  };
  TRY(bounded_fan_out(std::move(queue), kMaxPartsInFlight, send, keep, stop));

  std::vector<Cue> joined;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) fatal("a part upload left no outcome");  // each one finished or failed the stage
    // Computed in 64 bits: part 2 at 60 s gives 120000 ms, added to each cue's start and end.
    const std::uint64_t offset = static_cast<std::uint64_t>(i) * part_seconds * 1000;
    for (Cue& cue : *slots[i]) {
      cue.start_ms = saturating_add(cue.start_ms, offset);
      cue.end_ms = saturating_add(cue.end_ms, offset);
      joined.push_back(std::move(cue));
    }
  }
  return joined;
}

}  // namespace

Result<std::vector<Cue>> transcribe_audio(const Transcriber& transcriber, const fs::path& audio,
                                          double duration, const StageEnv& env) {
  const fs::path& dir = env.dir;
  const std::string& language = env.language;
  const ProgressFn& progress = env.progress;
  const MediaTools& tools = env.tools;
  const std::stop_token& stop = env.stop;
  const std::optional<std::uint32_t> part_seconds = transcriber.chunk_seconds();
  // One call when there is no chunk length or the audio is not longer than it: 60 s of audio with
  // 60 s parts is sent whole. The negated test also sends a NaN duration whole.
  if (!part_seconds || !(duration > static_cast<double>(*part_seconds))) {
    progress(Progress{Stage::Transcribing, std::nullopt});
    return until_cancelled(stop, [&](std::stop_token st) {
      return transcriber.transcribe(audio, language, std::move(st));
    });
  }

  progress(Progress{Stage::Transcribing, 0.0});
  // The part length is in the folder name, so parts cut for another chunk length are never reused.
  const fs::path parts_dir = dir / fmt::format("parts-{}", *part_seconds);
  const fs::path marker = parts_dir / "split.done";
  if (!is_present_file(marker)) {
    TRY(cut_parts(tools, audio, parts_dir, marker, *part_seconds, stop));
  }
  const std::vector<fs::path> parts = TRY(list_parts(parts_dir));
  return transcribe_parts(transcriber, parts, *part_seconds, language, progress, stop);
}

}  // namespace tessuro
