/*
 * Translates cues batch by batch with a resumable checkpoint. The checkpoint is tied to a
 * signature of the translator label and a SHA-256 of the prompt. Batches already stored with the
 * right text count are reused, and the rest go through bounded_fan_out with a bounded number in
 * flight. Each reply is checked, stored and written to the checkpoint file as it arrives, and a
 * 429 lowers the limit and retries that batch. The Translator overload loads translation.json from
 * the work folder and runs the core under until_cancelled; finally the cues are rebuilt in batch
 * order with their original timings.
 */
#include "pipeline/translation_stage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#include <tessuro/fatal.hpp>

#include "base/bounded_fan_out.hpp"
#include "base/sha256.hpp"
#include "providers/translate/batch.hpp"

namespace tessuro {

namespace {

// Only an HTTP 429 counts; any other error, including other HTTP codes, fails the stage.
bool is_rate_limited(const EngineError& e) {
  const auto* http = std::get_if<errors::Http>(&e);
  return http != nullptr && http->status == 429;
}

}  // namespace

std::string translation_signature(const std::string& translator_label, std::string_view prompt) {
  // The digest, not the prompt, goes in, so any change to the prompt changes the signature.
  return fmt::format("{}|{}", translator_label, hex_of(sha256(prompt)));
}

Result<std::vector<Cue>> translate_cues(const std::string& translator_label,
                                        const BatchTranslateFn& translate_batch,
                                        std::string_view prompt, const std::vector<Cue>& cues,
                                        const FractionFn& on_fraction, std::uint64_t concurrency,
                                        Checkpoint& checkpoint,
                                        const std::filesystem::path& checkpoint_path,
                                        std::stop_token stop) {
  const std::string signature = translation_signature(translator_label, prompt);
  // On a different translator or prompt every stored chunk is dropped, so translations made by two
  // setups never mix.
  if (checkpoint.signature != signature) {
    checkpoint.signature = signature;
    checkpoint.chunks.clear();
  }

  // The batches are spans into `cues`, which must outlive them.
  const std::vector<std::span<const Cue>> batches = batch_cues(cues);
  std::vector<std::string> keys;
  std::vector<std::optional<std::vector<std::string>>> results(batches.size());
  std::size_t done = 0;
  std::deque<std::size_t> pending;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    // Each batch has its own key from batch_key, which is given both its index and its cues.
    keys.push_back(batch_key(i, batches[i]));
    const auto stored = checkpoint.chunks.find(keys.back());
    // A stored chunk whose count differs from the batch's is ignored, and the batch is sent again.
    if (stored != checkpoint.chunks.end() && stored->second.size() == batches[i].size()) {
      results[i] = stored->second;
      ++done;
    } else {
      pending.push_back(i);
    }
  }
  const double total = static_cast<double>(batches.size());
  // The max avoids a division by zero when there are no batches: 0 / 1 gives 0.
  on_fraction(static_cast<double>(done) / std::max(total, 1.0));

  const std::function<Result<std::vector<std::string>>(std::size_t, std::stop_token)> send =
      [&](std::size_t i, std::stop_token st) {
        std::vector<std::string> sources;
        sources.reserve(batches[i].size());
        for (const Cue& cue : batches[i]) sources.push_back(cue.text);
        return translate_batch(sources, std::move(st));
      };
  const std::function<Status(std::size_t, Result<std::vector<std::string>>, FanOutControl&)> keep =
      [&](std::size_t i, Result<std::vector<std::string>> texts, FanOutControl& control) -> Status {
    // Cancelled: drain what is in flight, touch no file.
    if (stop.stop_requested()) return fail(errors::Cancelled{});
    // The reply is checked before anything is stored, so a short or long reply never reaches the
    // checkpoint.
    if (texts && texts->size() != batches[i].size()) {
      // One text per cue is the batch translator's promise; never store a batch that breaks it.
      texts = fail(errors::BadReply{"The translation model sent an answer Tessuro couldn't read"});
    }
    if (!texts) {
      // A rate limit while others were in flight: fewer at once for good, and this batch again.
      if (is_rate_limited(texts.error()) && control.in_flight() > 0) {
        // Example: with a limit of 4, if control reports 2 in flight the limit becomes 2 for the
        // rest of the run.
        control.set_limit(control.in_flight());
        control.retry_later(i);
        return {};
      }
      return fail(std::move(texts).error());
    }
    checkpoint.chunks[keys[i]] = *texts;
    // The write's status is returned only after the result is recorded, so a failed write fails
    // the fan-out but the batch still counts as done.
    Status written = write_checkpoint(checkpoint_path, checkpoint);
    results[i] = std::move(*texts);
    ++done;
    // total is at least 1 here, since this runs only for a batch that exists.
    on_fraction(static_cast<double>(done) / total);
    return written;
  };
  const auto limit = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(concurrency, 1, std::numeric_limits<std::size_t>::max()));
  Status fanned = bounded_fan_out(std::move(pending), limit, send, keep, stop);
  // A stop takes precedence over whatever error the fan-out returned.
  if (stop.stop_requested()) return fail(errors::Cancelled{});
  TRY(fanned);

  std::vector<Cue> translated;
  translated.reserve(cues.size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (!results[b] || results[b]->size() != batches[b].size()) {
      fatal("a translation batch left no outcome");  // checked above
    }
    for (std::size_t j = 0; j < batches[b].size(); ++j) {
      // The times come from the source cues; only the text is replaced, one text per cue in order.
      translated.push_back(Cue{batches[b][j].start_ms, batches[b][j].end_ms, (*results[b])[j]});
    }
  }
  // Also reports completion when every batch came from the checkpoint or there were none.
  on_fraction(1.0);
  return translated;
}

Result<std::vector<Cue>> translate_cues(const Translator& translator, std::string_view prompt,
                                        const std::vector<Cue>& cues, std::uint64_t concurrency,
                                        const StageEnv& env) {
  const std::filesystem::path checkpoint_path = env.dir / "translation.json";
  // A missing or unreadable checkpoint starts the run from an empty one.
  Checkpoint checkpoint = read_checkpoint(checkpoint_path).value_or(Checkpoint{});
  const FractionFn on_fraction = translate_progress(env.progress);
  const BatchTranslateFn send = [&](const std::vector<std::string>& texts,
                                    const std::stop_token& st) {
    return translate_batch(translator, prompt, texts, st);
  };
  // The core's result is dropped for Cancelled if the token fired during the run.
  return until_cancelled(env.stop, [&](std::stop_token st) {
    return translate_cues(translator.describe(), send, prompt, cues, on_fraction, concurrency,
                          checkpoint, checkpoint_path, std::move(st));
  });
}

}  // namespace tessuro
