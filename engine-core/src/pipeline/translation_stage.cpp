#include "pipeline/translation_stage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <thread>

#include <tessuro/fatal.hpp>

#include "base/completion_queue.hpp"
#include "base/sha256.hpp"
#include "providers/translate/batch.hpp"

namespace tessuro {

namespace {

struct BatchDone {
  std::size_t index;
  Result<std::vector<std::string>> texts;
};

bool is_rate_limited(const EngineError& e) {
  const auto* http = std::get_if<errors::Http>(&e);
  return http != nullptr && http->status == 429;
}

}  // namespace

std::string translation_signature(const std::string& translator_label, std::string_view prompt) {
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
  if (checkpoint.signature != signature) {
    checkpoint.signature = signature;
    checkpoint.chunks.clear();
  }

  const std::vector<std::span<const Cue>> batches = batch_cues(cues);
  std::vector<std::string> keys;
  std::vector<std::optional<std::vector<std::string>>> results(batches.size());
  std::size_t done = 0;
  std::deque<std::size_t> pending;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    keys.push_back(batch_key(i, batches[i]));
    const auto stored = checkpoint.chunks.find(keys.back());
    if (stored != checkpoint.chunks.end() && stored->second.size() == batches[i].size()) {
      results[i] = stored->second;
      ++done;
    } else {
      pending.push_back(i);
    }
  }
  const double total = static_cast<double>(batches.size());
  on_fraction(static_cast<double>(done) / std::max(total, 1.0));

  std::uint64_t limit = std::max<std::uint64_t>(concurrency, 1);
  std::optional<EngineError> first_error;
  CompletionQueue<BatchDone> completions;
  std::map<std::size_t, std::jthread> in_flight;

  const auto fill = [&] {
    while (!first_error && in_flight.size() < limit && !pending.empty()) {
      const std::size_t i = pending.front();
      pending.pop_front();
      in_flight.emplace(i, std::jthread([&, i] {
                          Result<std::vector<std::string>> texts = fail(errors::Cancelled{});
                          try {
                            std::vector<std::string> sources;
                            sources.reserve(batches[i].size());
                            for (const Cue& cue : batches[i]) sources.push_back(cue.text);
                            texts = translate_batch(sources, stop);
                          } catch (...) {
                            texts = fail(error_from_exception(std::current_exception()));
                          }
                          completions.push({i, std::move(texts)});
                        }));
    }
  };

  fill();
  while (!in_flight.empty()) {
    BatchDone finished = completions.pop();
    in_flight.erase(finished.index);
    if (stop.stop_requested()) {
      // Cancelled: drain what is in flight, touch no file.
      if (!first_error) first_error = errors::Cancelled{};
      continue;
    }
    if (finished.texts && finished.texts->size() != batches[finished.index].size()) {
      // One text per cue is the batch translator's promise; never store a batch that breaks it.
      finished.texts =
          fail(errors::BadReply{"The translation model sent an answer Tessuro couldn't read"});
    }
    if (finished.texts) {
      checkpoint.chunks[keys[finished.index]] = *finished.texts;
      if (Status written = write_checkpoint(checkpoint_path, checkpoint); !written) {
        if (!first_error) first_error = std::move(written).error();
      }
      results[finished.index] = std::move(*finished.texts);
      ++done;
      on_fraction(static_cast<double>(done) / total);
    } else if (is_rate_limited(finished.texts.error()) && !in_flight.empty()) {
      limit = in_flight.size();
      pending.push_front(finished.index);
    } else if (!first_error) {
      first_error = std::move(finished.texts).error();
    }
    fill();
  }
  if (stop.stop_requested()) return fail(errors::Cancelled{});
  if (first_error) return fail(std::move(*first_error));

  std::vector<Cue> translated;
  translated.reserve(cues.size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (!results[b] || results[b]->size() != batches[b].size()) {
      fatal("a translation batch left no outcome");  // checked above
    }
    for (std::size_t j = 0; j < batches[b].size(); ++j) {
      translated.push_back(Cue{batches[b][j].start_ms, batches[b][j].end_ms, (*results[b])[j]});
    }
  }
  on_fraction(1.0);
  return translated;
}

Result<std::vector<Cue>> translate_cues(const Translator& translator, std::string_view prompt,
                                        const std::vector<Cue>& cues, std::uint64_t concurrency,
                                        const StageEnv& env) {
  const std::filesystem::path checkpoint_path = env.dir / "translation.json";
  Checkpoint checkpoint = read_checkpoint(checkpoint_path).value_or(Checkpoint{});
  const FractionFn on_fraction = translate_progress(env.progress);
  const BatchTranslateFn send = [&](const std::vector<std::string>& texts, std::stop_token st) {
    return translate_batch(translator, prompt, texts, std::move(st));
  };
  return until_cancelled(env.stop, [&](std::stop_token st) {
    return translate_cues(translator.describe(), send, prompt, cues, on_fraction, concurrency,
                          checkpoint, checkpoint_path, std::move(st));
  });
}

}  // namespace tessuro
