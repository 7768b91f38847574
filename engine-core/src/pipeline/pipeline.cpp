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
  std::stable_sort(cues.begin(), cues.end(),
                   [](const Cue& a, const Cue& b) { return a.start_ms < b.start_ms; });
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const std::uint64_t limit = saturating_add(cues[i].start_ms, 1000);
    if (cues[i].end_ms >= limit) continue;
    const std::uint64_t reach = i + 1 < cues.size() ? std::min(limit, cues[i + 1].start_ms) : limit;
    cues[i].end_ms = std::max(cues[i].end_ms, reach);
  }
}

Result<VideoOutcome> run_pipeline(const JobContext& context, const Transcriber& transcriber,
                                  const Translator* translator, const fs::path& video, bool replace,
                                  const ProgressFn& progress, std::stop_token stop) {
  const Config& config = context.config;
  const std::string language = config.transcribe.language;
  const MediaTools& tools = context.tools;

  const JobDir job = TRY(prepare_job_dir(context.dirs, language, video, replace, true));
  const MediaInfo probed =
      TRY(probe_video(tools, config.transcribe.original_audio, transcriber, job.video, stop));
  const double duration = probed.duration;
  const std::string label = transcriber.describe();
  const fs::path transcript_path = job.dir / "transcript.json";

  std::vector<Cue> cues;
  if (std::optional<Transcript> cached = read_transcript(transcript_path);
      cached && cached->transcriber == label) {
    cues = std::move(cached->cues);
  } else {
    const FractionFn on_extract = extract_progress(progress);
    const fs::path audio =
        TRY(extract_audio(tools, config.transcribe.original_audio, transcriber, job.video, job.dir,
                          duration, on_extract, stop, &probed));
    cues = TRY(
        transcribe_audio(transcriber, audio, job.dir, language, progress, duration, tools, stop));
    if (cues.empty()) return fail(errors::BadReply{"No speech was found in this video"});
    tidy_cues(cues);
    TRY(write_transcript(transcript_path, Transcript{label, cues}));
  }

  std::vector<Cue> final_cues;
  std::string translator_label;
  if (translator != nullptr) {
    progress(Progress{Stage::Translating, 0.0});
    const std::string prompt = TRY(system_prompt(config.translate, language));
    Checkpoint checkpoint = read_checkpoint(job.dir / "translation.json").value_or(Checkpoint{});
    const FractionFn on_translate = translate_progress(progress);
    final_cues = TRY(until_cancelled(stop, [&](std::stop_token st) {
      return translate_cues(*translator, prompt, cues, on_translate, config.translate.concurrency,
                            checkpoint, job.dir / "translation.json", std::move(st));
    }));
    translator_label = translator->describe();
  } else {
    final_cues = cues;
  }

  progress(Progress{Stage::Saving, std::nullopt});
  const fs::path srt_path = TRY(save_own_srt(context.dirs, job, format_srt(final_cues), replace));

  if (translator != nullptr && config.output.keep_original) {
    // The extra copy is a courtesy: its failure changes nothing.
    if (const std::optional<fs::path> copy = original_copy_path(job.video, language)) {
      const std::string original = format_srt(cues);
      // Without replace, a file of that name with other bytes (a hand-made one) stays.
      bool write = replace;
      if (!write) {
        const Result<std::string> there = read_whole_file(*copy);
        write = !there || *there == original;
      }
      if (write) {
        [[maybe_unused]] const Status ignored = write_atomic(*copy, original);
      }
    }
  }

  return VideoOutcome{srt_path, label, translator_label, duration};
}

Result<VideoOutcome> process_video(const JobContext& context, const fs::path& video, bool replace,
                                   const ProgressFn& progress, std::stop_token stop) {
  const bool translate = context.config.translate.provider != "none";
  const std::unique_ptr<Transcriber> transcriber =
      TRY(make_transcriber(context.config.transcribe, context.secrets));
  std::unique_ptr<Translator> translator;
  if (translate) translator = TRY(make_translator(context.config.translate, context.secrets));
  return run_pipeline(context, *transcriber, translator.get(), video, replace, progress,
                      std::move(stop));
}

}  // namespace tessuro
