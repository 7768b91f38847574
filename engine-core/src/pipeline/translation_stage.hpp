#pragma once
// translate_cues: the translation stage. Cuts the cues into batches, keeps up to `concurrency`
// batch requests in flight (fewer for good after a 429 while others were in flight), reuses
// the batches the checkpoint holds under the same signature, and rewrites the checkpoint file
// after every finished batch so an interrupted job never pays twice for a batch.
// Blocking; runs on the job's thread and starts one helper thread per batch in flight, all
// joined before it returns. `on_fraction` and the checkpoint writes happen on the job's thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <tessuro/cue.hpp>
#include <tessuro/result.hpp>
#include <tessuro/translator.hpp>

#include "formats/transcript_files.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/stage_env.hpp"

namespace tessuro {

// Translates the texts of one batch: exactly one text per input text, in order. Called from
// helper threads, several at once.
using BatchTranslateFn = std::function<Result<std::vector<std::string>>(
    const std::vector<std::string>& texts, std::stop_token stop)>;

// "<label>|<hex SHA-256 of the prompt>".
std::string translation_signature(const std::string& translator_label, std::string_view prompt);

// The translated cues, one per input cue with its times, in input order. `checkpoint` is
// brought to this signature and updated in memory; `checkpoint_path` is rewritten after each
// finished batch. After a stop request nothing more is written and the result is Cancelled.
// Errors: the first batch error (an Http 429 counts only when no other batch was in flight),
// Io from a checkpoint write, Cancelled.
Result<std::vector<Cue>> translate_cues(const std::string& translator_label,
                                        const BatchTranslateFn& translate_batch,
                                        std::string_view prompt, const std::vector<Cue>& cues,
                                        const FractionFn& on_fraction, std::uint64_t concurrency,
                                        Checkpoint& checkpoint,
                                        const std::filesystem::path& checkpoint_path,
                                        std::stop_token stop);

// The stage of a job: the same with the job's Translator (each batch sent through
// translate_batch), the checkpoint "translation.json" in env.dir (read here; a missing or
// unreadable one starts empty), Translating fractions to env.progress, and Cancelled whenever
// env.stop has fired by the end.
Result<std::vector<Cue>> translate_cues(const Translator& translator, std::string_view prompt,
                                        const std::vector<Cue>& cues, std::uint64_t concurrency,
                                        const StageEnv& env);

}  // namespace tessuro
