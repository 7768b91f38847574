/*
 * Splits cues into weighted batches, names each batch by a hash of its texts, and translates one
 * batch. The texts go out as indexed JSON, and indexed translations are read back. translate_batch
 * builds the message with batch_user_message, asks the translator and checks the answer with
 * read_answer. If any slot is missing, it halves the texts and recurses; at a single text it fails
 * with BadReply. Texts that come through pass mask_keys.
 */
#include "providers/translate/batch.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include <tessuro/json_text.hpp>
#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/sha256.hpp"
#include "base/utf8.hpp"

namespace tessuro {

namespace {

constexpr std::string_view kUnreadable =
    "The translation model sent an answer Tessuro couldn't read";

// The translations read from an answer, by slot; none when the answer is unreadable.
std::optional<std::vector<std::optional<std::string>>> read_answer(std::string_view answer,
                                                                   std::size_t count) {
  // Text outside the outermost braces is dropped, so an answer wrapped in prose or a code fence
  // still parses. When there is no brace pair, the trimmed whole is tried.
  std::string_view text = trim(answer);
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    text = text.substr(open, close - open + 1);
  }
  // Parsing without exceptions marks bad JSON as discarded, which becomes none instead of a throw.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto list = json.find("translations");
  if (list == json.end() || !list->is_array()) return std::nullopt;
  // Slots are sized to count. An index of 0 or above count, or a text that is missing, empty or
  // only white space, is ignored and leaves its slot empty.
  std::vector<std::optional<std::string>> slots(count);
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    const auto index = entry.find("index");
    // Only a plain non-negative integer counts: 1.0, 1e0 and "1" do not.
    if (index == entry.end() || !index->is_number_unsigned()) continue;
    const std::uint64_t i = index->get<std::uint64_t>();
    const auto t = entry.find("text");
    const std::string raw = (t != entry.end() && t->is_string()) ? t->get<std::string>() : "";
    const std::string_view trimmed = trim(raw);
    if (i < 1 || i > count || trimmed.empty()) continue;
    slots[i - 1] = std::string(trimmed);  // a later entry for the same index wins
  }
  return slots;
}

}  // namespace

// Example: 200 cues of 26 characters weigh 50 each. 120 of them reach 6000, which is not over the
// cap, and the count cap cuts there, giving batches of 120 and 80. A cue weighing 7000 is still
// taken into an empty batch because count is 0, and the next cue then starts a new batch.
std::vector<std::span<const Cue>> batch_cues(std::span<const Cue> cues) {
  std::vector<std::span<const Cue>> batches;
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t weight = 0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const std::size_t w = utf8_length(cues[i].text) + kCueWeightExtra;
    if (count > 0 && (weight + w > kBatchMaxWeight || count >= kBatchMaxCues)) {
      batches.push_back(cues.subspan(first, count));
      first = i;
      count = 0;
      weight = 0;
    }
    ++count;
    weight += w;
  }
  if (count > 0) batches.push_back(cues.subspan(first, count));
  return batches;
}

// The zero byte after each text keeps ["ab","c"] and ["a","bc"] from hashing alike. The index
// prefix keeps equal texts at different positions apart.
std::string batch_key(std::uint64_t index, std::span<const Cue> batch) {
  Sha256 hash;
  for (const Cue& cue : batch) {
    hash.update(cue.text);
    hash.update(std::string_view("\0", 1));
  }
  return fmt::format("{}:{}", index, hex_of(hash.finish(), 8));
}

// Indexes count from 1, matching the range read_answer accepts. The texts go in as JSON strings,
// so quotes and newlines in them are escaped.
std::string batch_user_message(std::span<const std::string> texts) {
  nlohmann::json cues = nlohmann::json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    cues.push_back({{"index", i + 1}, {"text", texts[i]}});
  }
  const nlohmann::json message = {{"cues", std::move(cues)}};
  return to_json_text(message);
}

Result<std::vector<std::string>> translate_batch(const Translator& translator,
                                                 std::string_view system,
                                                 std::span<const std::string> texts,
                                                 const std::stop_token& stop) {
  // Checked on every call, including the recursive ones, so a cancelled job stops before the next
  // half is sent.
  if (stop.stop_requested()) return fail(errors::Cancelled{});
  const std::string user = batch_user_message(texts);
  const std::string answer = TRY(translator.translate(system, user, stop));
  if (auto slots = read_answer(answer, texts.size())) {
    bool complete = true;
    for (const auto& s : *slots) complete = complete && s.has_value();
    if (complete) {
      std::vector<std::string> out;
      out.reserve(texts.size());
      for (auto& s : *slots) out.push_back(translator.mask_keys(std::move(*s)));
      return out;
    }
  }
  // One text cannot be split further, so an unusable answer for it is final.
  if (texts.size() < 2) return fail(errors::BadReply{std::string(kUnreadable)});
  // Nothing of the rejected answer is kept: both halves are translated again.
  const std::size_t first = (texts.size() + 1) / 2;
  // Example: 5 texts split into 3 and 2. The first half must succeed before the second is sent. An
  // error in either is returned, and the first half's translations are then dropped.
  std::vector<std::string> out = TRY(translate_batch(translator, system, texts.first(first), stop));
  std::vector<std::string> second =
      TRY(translate_batch(translator, system, texts.subspan(first), stop));
  for (auto& s : second) out.push_back(std::move(s));
  return out;
}

}  // namespace tessuro
