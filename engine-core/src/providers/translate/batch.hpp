#pragma once
// Cutting a job's cues into translation batches, naming each batch for the checkpoint, and
// translating one batch. batch_cues and batch_key are pure; translate_batch blocks on the
// translator. All may run on any thread; batches of one job may be translated at once.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/cue.hpp>
#include <tessuro/result.hpp>
#include <tessuro/translator.hpp>

namespace tessuro {

inline constexpr std::size_t kBatchMaxWeight = 6000;
inline constexpr std::size_t kBatchMaxCues = 120;
inline constexpr std::size_t kCueWeightExtra = 24;

// Contiguous runs of `cues`, in order, covering each cue once: a cue weighs its text's
// character count plus 24, a batch at most 6000 (a single heavier cue stands alone) and at most
// 120 cues. Views into `cues`, which must outlive them.
std::vector<std::span<const Cue>> batch_cues(std::span<const Cue> cues);

// "<index>:<16 hex digits>": the first 8 bytes of SHA-256 over each text followed by a zero byte.
std::string batch_key(std::uint64_t index, std::span<const Cue> batch);

// The user message for these texts: {"cues":[{"index":1,"text":...},...]}.
std::string batch_user_message(std::span<const std::string> texts);

// One translated text per input text, in input order. An unreadable or incomplete answer
// splits the texts in halves (the first takes the odd one), each translated afresh; for a single
// text it is BadReply. Errors of the translator are returned unchanged. Each text passes through
// the translator's mask_keys.
Result<std::vector<std::string>> translate_batch(const Translator& translator,
                                                 std::string_view system,
                                                 std::span<const std::string> texts,
                                                 const std::stop_token& stop);

}  // namespace tessuro
