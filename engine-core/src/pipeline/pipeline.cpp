/*
 * Runs one job's stages in order on the calling thread. open_job prepares the work folder and
 * returns one of two things: the transcript an earlier run of the same transcriber cached, or the
 * audio and the video's length. run_pipeline then transcribes unless the transcript was cached,
 * tidies the cues and stores them in transcript.json, translates them when a translator is given,
 * and hands the result to save_subtitles. The work folder's transcript.json, kept duration and
 * extracted audio are the state shared between runs, so a resumed job skips the stages already
 * done. process_video only builds the clients before run_pipeline.
 */
#include "pipeline/pipeline.hpp"

#include <algorithm>

#include <tessuro/providers.hpp>

#include "base/atomic_write.hpp"
#include "base/read_file.hpp"
#include "base/time_units.hpp"
#include "formats/srt.hpp"
#include "formats/srt_placement.hpp"
#include "formats/transcript_files.hpp"
#include "media/media_probe.hpp"
#include "pipeline/audio_extraction.hpp"
#include "pipeline/audio_transcription.hpp"
#include "pipeline/translation_stage.hpp"
#include "pipeline/workdir.hpp"
#include "providers/translate/prompt.hpp"

namespace tessuro {

namespace fs = std::filesystem;

void tidy_cues(std::vector<Cue>& cues) {
  // Stable, so cues with the same start keep the part order that transcription gave them.
  std::stable_sort(cues.begin(), cues.end(),
                   [](const Cue& a, const Cue& b) { return a.start_ms < b.start_ms; });
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const std::uint64_t limit = saturating_add(cues[i].start_ms, 1000);
    // A cue already lasting a second or more is left alone.
    if (cues[i].end_ms >= limit) continue;
    // Example: a cue from 5000 to 5200 with the next one starting at 5600 has limit 6000 and reach
    // 5600, so it ends at 5600; the last cue reaches the full 6000.
    const std::uint64_t reach = i + 1 < cues.size() ? std::min(limit, cues[i + 1].start_ms) : limit;
    // The max keeps an end that already lies past the next start (overlapping cues), so a cue is
    // never shortened.
    cues[i].end_ms = std::max(cues[i].end_ms, reach);
  }
}

namespace {

// The last stage: the SRT of `final_cues` in its place and, when `spoken` is given (a translated
// job keeping the original), the spoken-language copy beside it.
Result<fs::path> save_subtitles(const JobContext& context, const JobDir& job,
                                const std::vector<Cue>& final_cues, const std::vector<Cue>* spoken,
                                bool replace, const StageEnv& env) {
  // No fraction: saving reports the stage only.
  env.progress(Progress{Stage::Saving, std::nullopt});
  // Another video's recorded subtitles are never written over, not even with replace.
  const auto recorded_elsewhere = [&](const fs::path& srt) {
    // An empty SrtOwner counts as nothing recorded, so every path passes.
    return context.recorded_elsewhere && context.recorded_elsewhere(srt, job.video);
  };
  // The main SRT's failure fails the job; save_own_srt gets the raw owner test and applies its own
  // rules.
  fs::path srt_path = TRY(
      save_own_srt(context.dirs, job, format_srt(final_cues), replace, context.recorded_elsewhere));

  if (spoken != nullptr) {
    // The extra copy is a courtesy: its failure changes nothing.
    if (const std::optional<fs::path> copy = original_copy_path(job.video, env.language);
        copy && !recorded_elsewhere(*copy)) {
      const std::string original = format_srt(*spoken);
      // Without replace, a file of that name with other bytes (a hand-made one) stays, and so
      // does one that can't be read or is no regular file.
      bool write = replace;
      if (!write) {
        const Result<std::string> there = read_whole_file(*copy, kMaxSrtFileBytes);
        // Without replace, the copy is written only when the file is missing or already holds
        // exactly these bytes; any other read error or other content keeps the file.
        write = there ? *there == original : is_missing_file(there.error());
      }
      if (write) {
        // The status is dropped: a failed copy leaves the job's outcome unchanged.
        [[maybe_unused]] const Status ignored = write_atomic(*copy, original);
      }
    }
  }
  return srt_path;
}

}  // namespace

Result<JobOpening> open_job(const JobContext& context, const Transcriber& transcriber,
                            const fs::path& video, bool replace, OpeningFor turn,
                            const ProgressFn& progress, std::stop_token stop) {
  const Config& config = context.config;
  const std::string& language = config.transcribe.language;
  const bool original_audio = config.transcribe.original_audio;
  JobOpening opening;
  // Only at JobStart does prepare_job_dir run its job-start test; the extraction ahead opens the
  // same folder without it.
  opening.job = TRY(prepare_job_dir(context.dirs, language, video, replace,
                                    turn == OpeningFor::JobStart, context.recorded_elsewhere));
  // The token moves into the env, so every later stage watches it through env.stop.
  opening.env = StageEnv{opening.job.dir, context.tools, language, progress, std::move(stop)};
  const StageEnv& env = opening.env;

  const fs::path& canonical = opening.job.video;

  // The length the extraction ahead (or an earlier run) kept beside the audio; else one probe.
  bool was_kept = false;
  // was_kept records whether the length came from the folder, so it is not kept again.
  const auto known_duration = [&]() -> Result<double> {
    if (const std::optional<double> kept = kept_duration(env.dir)) {
      was_kept = true;
      return *kept;
    }
    return probe_duration(env.tools.ffprobe, canonical, env.stop);
  };

  // A transcript counts only if its label equals transcriber.describe(); a transcript made by
  // another transcriber is ignored, and the audio path runs.
  if (std::optional<Transcript> cached = read_transcript(env.dir / "transcript.json");
      cached && cached->transcriber == transcriber.describe()) {
    // Ahead the duration stays 0; this branch returns before keep_duration, so a length probed
    // here is not kept.
    if (turn == OpeningFor::JobStart) opening.duration = TRY(known_duration());
    opening.cached_cues = std::move(cached->cues);
    return opening;
  }
  if (std::optional<fs::path> audio = existing_audio(env.dir)) {
    // The stream decision is needed only to extract: the length alone is asked.
    opening.duration = TRY(known_duration());
    opening.audio = std::move(*audio);
  } else {
    const MediaInfo probed = TRY(probe_video(original_audio, transcriber, canonical, env));
    opening.duration = probed.duration;
    // probe_video's result goes to extract_audio so the video is not probed twice.
    opening.audio =
        TRY(extract_audio(original_audio, transcriber, canonical, probed.duration, env, &probed));
  }
  // A cache: without it the job probes again in its turn.
  if (!was_kept) {
    // A failed write only costs a probe on the next opening.
    [[maybe_unused]] const Status kept = keep_duration(env.dir, opening.duration);
  }
  return opening;
}

Result<VideoOutcome> run_pipeline(const JobContext& context, const Transcriber& transcriber,
                                  const Translator* translator, const fs::path& video, bool replace,
                                  const ProgressFn& progress, std::stop_token stop,
                                  const ExtractionEnded& extraction_ended) {
  const Config& config = context.config;
  // The result is held without TRY so that extraction_ended runs before an opening error returns.
  Result<JobOpening> opened = open_job(context, transcriber, video, replace, OpeningFor::JobStart,
                                       progress, std::move(stop));
  if (extraction_ended) extraction_ended();
  JobOpening opening = TRY(std::move(opened));
  const StageEnv& env = opening.env;
  const std::string label = transcriber.describe();

  std::vector<Cue> cues;
  if (opening.cached_cues) {
    cues = std::move(*opening.cached_cues);
  } else {
    cues = TRY(transcribe_audio(transcriber, opening.audio, opening.duration, env));
    // No transcript is written for an empty result, so a rerun transcribes again.
    if (cues.empty()) return fail(errors::BadReply{"No speech was found in this video"});
    // Tidied before writing, so cached cues come back already tidy.
    tidy_cues(cues);
    // A failure to write the transcript fails the job, even though the cues are in hand.
    TRY(write_transcript(env.dir / "transcript.json", Transcript{label, cues}));
  }

  std::vector<Cue> translated;
  std::string translator_label;
  if (translator != nullptr) {
    // Shown before the prompt is built, so the stage appears even if building the prompt fails.
    env.progress(Progress{Stage::Translating, 0.0});
    const std::string prompt = TRY(system_prompt(config.translate, env.language));
    translated = TRY(translate_cues(*translator, prompt, cues, config.translate.concurrency, env));
    translator_label = translator->describe();
  }

  // The spoken copy is only meaningful beside a translation; without a translator the SRT already
  // is the spoken language.
  const bool keep_spoken = translator != nullptr && config.output.keep_original;
  const fs::path srt_path =
      TRY(save_subtitles(context, opening.job, translator != nullptr ? translated : cues,
                         keep_spoken ? &cues : nullptr, replace, env));
  return VideoOutcome{srt_path, label, translator_label, opening.duration};
}

Result<JobClients> make_job_clients(const JobContext& context) {
  JobClients clients;
  clients.transcriber = TRY(make_transcriber(context.config.transcribe, context.secrets));
  // The literal "none" turns translation off; the translator stays null.
  if (context.config.translate.provider != "none") {
    clients.translator = TRY(make_translator(context.config.translate, context.secrets));
  }
  return clients;
}

Result<VideoOutcome> process_video(const JobContext& context, const fs::path& video, bool replace,
                                   const ProgressFn& progress, std::stop_token stop,
                                   const ExtractionEnded& extraction_ended) {
  // A failing factory returns here, so extraction_ended is never called in that case.
  const JobClients clients = TRY(make_job_clients(context));
  return run_pipeline(context, *clients.transcriber, clients.translator.get(), video, replace,
                      progress, std::move(stop), extraction_ended);
}

}  // namespace tessuro
