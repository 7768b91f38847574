// The translation stage with a scripted batch translator: limits, 429 handling, checkpoint
// reuse and the checkpoint bytes after each batch, cancellation.

#include "pipeline/translation_stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "providers/translate/batch.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The helpers assume the stage cuts 120 of these short cues into each batch, so a cue's index
// divided by 120 gives its batch.
constexpr std::size_t kPerBatch = 120;  // short texts: batches are cut by count

// `batches` full batches of short cues; cue k has the text "c<k>".
std::vector<Cue> make_cues(std::size_t batches) {
  std::vector<Cue> cues;
  for (std::size_t k = 0; k < batches * kPerBatch; ++k) {
    // Cue k runs from k seconds for half a second; for example, cue 121 is 121000–121500 ms with
    // the text "c121".
    cues.push_back(Cue{k * 1000, k * 1000 + 500, "c" + std::to_string(k)});
  }
  return cues;
}

std::size_t batch_of(const std::string& text) {
  // Reads the batch from a cue text as made by `make_cues`; for example, "c250" gives 250 / 120 =
  // 2.
  return std::stoul(text.substr(1)) / kPerBatch;
}

std::vector<std::string> translated(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  // The fake translation prefixes each text with "T", so "c5" comes back as "Tc5".
  for (const std::string& t : texts) out.push_back("T" + t);
  return out;
}

// Requests wait until the test decides their outcome (or answer at once when `automatic`).
class ScriptedBatches {
 public:
  // When true, every request is answered with its translation at once instead of waiting for
  // `release`.
  bool automatic = false;

  // The returned function captures `this`, so the object must outlive the stage that calls it.
  BatchTranslateFn fn() {
    return [this](const std::vector<std::string>& texts, std::stop_token stop) {
      return call(texts, std::move(stop));
    };
  }

  Result<std::vector<std::string>> call(const std::vector<std::string>& texts,
                                        std::stop_token stop) {
    // The first text of a batch identifies the whole batch, since batches are contiguous runs of
    // cues.
    const std::size_t id = batch_of(texts.front());
    std::unique_lock lock(mutex_);
    starts_.push_back(id);
    in_flight_.insert(id);
    max_in_flight_ = std::max(max_in_flight_, in_flight_.size());
    // Wakes `wait_for`, which watches the in-flight set and the start count.
    changed_.notify_all();
    // Blocks until the request is automatic, the test has set an outcome for this batch, or the
    // stage's stop token fires.
    changed_.wait(lock, std::move(stop), [&] { return automatic || outcomes_.count(id) != 0; });
    in_flight_.erase(id);
    changed_.notify_all();
    // Woken by a stop with no outcome set, the request reports Cancelled, as a real request would.
    if (!automatic && outcomes_.count(id) == 0) return fail(errors::Cancelled{});
    std::optional<EngineError> outcome;
    if (!automatic) {
      // The outcome is taken and then erased, so a retried batch waits for a fresh `release`; the
      // rate-limit test releases batch 0 twice this way.
      outcome = outcomes_[id];
      outcomes_.erase(id);
    }
    if (outcome) return fail(*outcome);
    return translated(texts);
  }

  // With no error given the batch succeeds; with an error the request fails with that error.
  void release(std::size_t id, std::optional<EngineError> error = std::nullopt) {
    std::lock_guard lock(mutex_);
    outcomes_[id] = std::move(error);
    changed_.notify_all();
  }
  // Waits until exactly these batches are in flight and `starts` requests were made.
  ::testing::AssertionResult wait_for(std::set<std::size_t> in_flight, std::size_t starts) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return in_flight_ == in_flight && starts_.size() == starts; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "in flight " << in_flight_.size() << ", starts " << starts_.size();
  }
  std::vector<std::size_t> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::size_t max_in_flight() {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::size_t, std::optional<EngineError>> outcomes_;
  std::set<std::size_t> in_flight_;
  std::vector<std::size_t> starts_;
  std::size_t max_in_flight_ = 0;
};

bool wait_until(const std::function<bool()>& done) {
  // Polls every 2 ms up to 5000 times, giving up after roughly ten seconds.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

const std::string kLabel = "xai:grok";
const std::string kPrompt = "Translate into English.";

std::vector<std::string> batch_texts(const std::vector<Cue>& cues, std::size_t b) {
  std::vector<std::string> out;
  // The translated texts the stage should store for batch `b`; the `cues.size()` bound stops the
  // last batch at the end of the list.
  for (std::size_t k = b * kPerBatch; k < (b + 1) * kPerBatch && k < cues.size(); ++k) {
    out.push_back("Tc" + std::to_string(k));
  }
  return out;
}

std::string key_of(const std::vector<Cue>& cues, std::size_t b) {
  // Uses a fixed run of 120 cues, which relies on `make_cues` producing only whole batches.
  return batch_key(b, std::span<const Cue>(cues).subspan(b * kPerBatch, kPerBatch));
}

TEST(TranslationSignature, is_label_bar_and_prompt_hash) {
  // The expected value is the label, a bar, then the digest of the prompt.
  EXPECT_EQ(translation_signature("xai:grok", ""),
            "xai:grok|e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TranslateCues, translates_every_cue_in_order_and_keeps_times) {
  TempDir dir;
  const std::vector<Cue> cues = make_cues(3);
  ScriptedBatches s;
  s.automatic = true;
  Checkpoint cp;
  std::vector<double> fractions;
  auto out =
      translate_cues(kLabel, s.fn(), kPrompt, cues, [&](double f) { fractions.push_back(f); }, 8,
                     cp, dir / "translation.json", {});
  ASSERT_TRUE(out) << display(out.error());
  ASSERT_EQ(out->size(), cues.size());
  for (std::size_t k = 0; k < cues.size(); ++k) {
    EXPECT_EQ((*out)[k], (Cue{cues[k].start_ms, cues[k].end_ms, "T" + cues[k].text}));
  }
  // Three batches give 0 before any request, 1/3 and 2/3 after the first two, 1 after the third,
  // and one more 1 when the stage ends.
  EXPECT_EQ(fractions, (std::vector<double>{0.0, 1.0 / 3, 2.0 / 3, 1.0, 1.0}));
  // After the run, the file on disk matches the checkpoint held in memory.
  EXPECT_EQ(read_checkpoint(dir / "translation.json"), cp);
  EXPECT_EQ(cp.chunks.size(), 3u);
}

TEST(TranslateCues, concurrency_zero_sends_one_batch_at_a_time) {
  TempDir dir;
  ScriptedBatches s;
  s.automatic = true;
  Checkpoint cp;
  // A concurrency of 0 still sends batches, one at a time and in order.
  ASSERT_TRUE(translate_cues(kLabel, s.fn(), kPrompt, make_cues(4), ignore_fraction(), 0, cp,
                             dir / "translation.json", {}));
  EXPECT_EQ(s.max_in_flight(), 1u);
  EXPECT_EQ(s.starts(), (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(TranslateCues, stored_batches_are_reused_without_requests_or_writes) {
  TempDir dir;
  const std::vector<Cue> cues = make_cues(2);
  // Both batches are already stored under the current signature. `s` is not automatic, so any
  // request would block, which makes an empty `starts` prove the batches were reused.
  Checkpoint cp{translation_signature(kLabel, kPrompt),
                {{key_of(cues, 0), batch_texts(cues, 0)}, {key_of(cues, 1), batch_texts(cues, 1)}}};
  ScriptedBatches s;
  std::vector<double> fractions;
  auto out =
      translate_cues(kLabel, s.fn(), kPrompt, cues, [&](double f) { fractions.push_back(f); }, 8,
                     cp, dir / "translation.json", {});
  ASSERT_TRUE(out);
  EXPECT_TRUE(s.starts().empty());
  EXPECT_FALSE(fs::exists(dir / "translation.json"));
  // With everything already stored there is no 0 report; the first report is already 1, followed
  // by the final 1.
  EXPECT_EQ(fractions, (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(out->back().text, "Tc239");
}

TEST(TranslateCues, empty_cue_list_reports_zero_then_one) {
  TempDir dir;
  ScriptedBatches s;
  Checkpoint cp;
  std::vector<double> fractions;
  auto out = translate_cues(kLabel, s.fn(), kPrompt, {}, [&](double f) { fractions.push_back(f); },
                            8, cp, dir / "translation.json", {});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(fractions, (std::vector<double>{0.0, 1.0}));
  EXPECT_TRUE(s.starts().empty());
}

TEST(TranslateCues, another_signature_drops_stored_batches_but_keeps_the_file_until_a_batch_ends) {
  TempDir dir;
  const fs::path path = dir / "translation.json";
  const std::vector<Cue> cues = make_cues(2);
  // The stored batch was made under another prompt, so its signature no longer matches and it
  // cannot be reused.
  const Checkpoint old{translation_signature(kLabel, "Translate into German."),
                       {{key_of(cues, 0), batch_texts(cues, 0)}}};
  ASSERT_TRUE(write_checkpoint(path, old));
  const std::string old_bytes = test::read_file(path);
  Checkpoint cp = old;
  ScriptedBatches s;
  std::vector<std::string> file_at_each_batch;
  std::jthread driver([&] {
    ASSERT_TRUE(s.wait_for({0, 1}, 2));
    // With both batches in flight, the old file is still untouched: the stale checkpoint is not
    // cleared ahead of time.
    EXPECT_EQ(test::read_file(path), old_bytes);
    s.release(1);
    ASSERT_TRUE(s.wait_for({0}, 2));
    // Batch 1 must be stored before batch 0 ends.
    ASSERT_TRUE(wait_until([&] { return test::read_file(path) != old_bytes; }));
    s.release(0);
  });
  auto out = translate_cues(kLabel, s.fn(), kPrompt, cues,
                            [&](double f) {
                              // Only the report after the first finished batch (0.5) records the
                              // file's contents.
                              if (f > 0 && f < 1)
                                file_at_each_batch.push_back(test::read_file(path));
                            },
                            8, cp, path, {});
  ASSERT_TRUE(out);
  ASSERT_EQ(file_at_each_batch.size(), 1u);  // fractions 0, 0.5, 1, 1
  const Checkpoint after_first{translation_signature(kLabel, kPrompt),
                               {{key_of(cues, 1), batch_texts(cues, 1)}}};
  // After batch 1 the file holds only batch 1 under the new signature; the German entry for batch
  // 0 is gone.
  EXPECT_EQ(file_at_each_batch[0], checkpoint_json(after_first));
  EXPECT_EQ(read_checkpoint(path)->chunks.size(), 2u);
}

TEST(TranslateCues, stored_batch_of_another_length_is_sent_again_and_stale_keys_stay) {
  TempDir dir;
  const std::vector<Cue> cues = make_cues(2);
  // Batch 0 is stored with 2 texts instead of 120, so it is sent again. Batch 1 is reused. The
  // last key matches no batch of these cues.
  Checkpoint cp{translation_signature(kLabel, kPrompt),
                {{key_of(cues, 0), {"too", "short"}},
                 {key_of(cues, 1), batch_texts(cues, 1)},
                 {"7:0000000000000000", {"from another batching"}}}};
  ScriptedBatches s;
  s.automatic = true;
  auto out = translate_cues(kLabel, s.fn(), kPrompt, cues, ignore_fraction(), 8, cp,
                            dir / "translation.json", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(s.starts(), std::vector<std::size_t>{0});
  const auto stored = read_checkpoint(dir / "translation.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->chunks.at(key_of(cues, 0)), batch_texts(cues, 0));
  // A key that matches no current batch is carried into the rewritten file unchanged.
  EXPECT_EQ(stored->chunks.at("7:0000000000000000"),
            std::vector<std::string>{"from another batching"});
}

TEST(TranslateCues, failure_stops_new_batches_but_drains_and_stores_those_in_flight) {
  TempDir dir;
  const std::vector<Cue> cues = make_cues(4);
  ScriptedBatches s;
  Checkpoint cp;
  std::jthread driver([&] {
    // With concurrency 3 and four batches, batches 0–2 start and batch 3 waits for a free slot.
    ASSERT_TRUE(s.wait_for({0, 1, 2}, 3));
    s.release(1, EngineError(errors::BadReply{"unreadable"}));
    ASSERT_TRUE(s.wait_for({0, 2}, 3));
    // The failure is seen before the others end (nothing observable marks it).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.release(0);
    s.release(2);
  });
  auto out = translate_cues(kLabel, s.fn(), kPrompt, cues, ignore_fraction(), 3, cp,
                            dir / "translation.json", {});
  ASSERT_FALSE(out);
  // The batch's error reaches the caller unchanged, and batch 3 never starts after it.
  EXPECT_EQ(display(out.error()), "unreadable");
  std::vector<std::size_t> starts = s.starts();
  std::sort(starts.begin(), starts.end());  // started together, in any order
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 1, 2}));
  const auto stored = read_checkpoint(dir / "translation.json");
  ASSERT_TRUE(stored);
  // Batches 0 and 2 were in flight when batch 1 failed; they finish and are stored, while the
  // failed batch 1 is not.
  EXPECT_EQ(stored->chunks.size(), 2u);
  EXPECT_TRUE(stored->chunks.count(key_of(cues, 0)));
  EXPECT_TRUE(stored->chunks.count(key_of(cues, 2)));
}

TEST(TranslateCues,
     rate_limit_with_others_in_flight_lowers_the_limit_and_retries_that_batch_first) {
  TempDir dir;
  const fs::path path = dir / "translation.json";
  const std::vector<Cue> cues = make_cues(5);
  ScriptedBatches s;
  Checkpoint cp;
  const EngineError too_many = errors::Http{"xAI", "slow down", 429};
  std::vector<std::string> files;  // checkpoint bytes after each finished batch
  std::jthread driver([&] {
    // Concurrency 2 with five batches. Batch 1 finishes, so batch 2 starts; then batch 0 gets a
    // 429 while batch 2 still runs.
    ASSERT_TRUE(s.wait_for({0, 1}, 2));
    s.release(1);
    ASSERT_TRUE(s.wait_for({0, 2}, 3));
    s.release(0, too_many);
    // Limit is now 1: nothing new starts while batch 2 runs.
    ASSERT_TRUE(s.wait_for({2}, 3));
    // After a pause the state must be the same, showing the limit of 1 holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(s.wait_for({2}, 3));
    s.release(2);
    // Once batch 2 is done, the rate-limited batch 0 is retried ahead of batch 3, which is the
    // fourth start.
    ASSERT_TRUE(s.wait_for({0}, 4));
    s.release(0);
    ASSERT_TRUE(s.wait_for({3}, 5));
    s.release(3);
    ASSERT_TRUE(s.wait_for({4}, 6));
    s.release(4);
  });
  auto out = translate_cues(kLabel, s.fn(), kPrompt, cues,
                            [&](double f) {
                              if (f > 0) files.push_back(test::read_file(path));
                            },
                            2, cp, path, {});
  ASSERT_TRUE(out) << display(out.error());
  std::vector<std::size_t> starts = s.starts();
  ASSERT_EQ(starts.size(), 6u);
  std::sort(starts.begin(), starts.begin() + 2);  // 0 and 1 start together, in any order
  // Six starts: 0 and 1 together, then 2, the retry of 0, then 3 and 4.
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 1, 2, 0, 3, 4}));
  // One write per finished batch, each the whole checkpoint so far; the order of arrival is
  // 1, 2, 0, 3, 4.
  ASSERT_EQ(files.size(), 6u);  // five batches, then the final 1
  // Built up one batch at a time in arrival order, so each expected file is the whole checkpoint
  // after that batch.
  Checkpoint want{translation_signature(kLabel, kPrompt), {}};
  const std::vector<std::size_t> arrival = {1, 2, 0, 3, 4};
  for (std::size_t n = 0; n < arrival.size(); ++n) {
    want.chunks[key_of(cues, arrival[n])] = batch_texts(cues, arrival[n]);
    EXPECT_EQ(files[n], checkpoint_json(want)) << "after batch " << arrival[n];
  }
  EXPECT_EQ(out->front().text, "Tc0");
}

TEST(TranslateCues, rate_limit_on_the_only_batch_in_flight_fails) {
  TempDir dir;
  ScriptedBatches s;
  Checkpoint cp;
  std::jthread driver([&] {
    ASSERT_TRUE(s.wait_for({0}, 1));
    s.release(0, EngineError(errors::Http{"xAI", "slow down", 429}));
  });
  auto out = translate_cues(kLabel, s.fn(), kPrompt, make_cues(2), ignore_fraction(), 1, cp,
                            dir / "translation.json", {});
  ASSERT_FALSE(out);
  // With nothing else in flight there is no lower limit to fall back to, so the 429 error itself
  // ends the stage and batch 1 never starts.
  EXPECT_EQ(display(out.error()), "xAI returned 429: slow down");
  EXPECT_EQ(s.starts(), std::vector<std::size_t>{0});
}

TEST(TranslateCues, batches_finishing_out_of_order_give_cue_order) {
  TempDir dir;
  const std::vector<Cue> cues = make_cues(3);
  ScriptedBatches s;
  Checkpoint cp;
  std::jthread driver([&] {
    ASSERT_TRUE(s.wait_for({0, 1, 2}, 3));
    // Releasing the batches in the order 2, 0, 1 checks that results are put back by batch
    // position, not by finish time.
    s.release(2);
    ASSERT_TRUE(s.wait_for({0, 1}, 3));
    s.release(0);
    ASSERT_TRUE(s.wait_for({1}, 3));
    s.release(1);
  });
  auto out = translate_cues(kLabel, s.fn(), kPrompt, cues, ignore_fraction(), 8, cp,
                            dir / "translation.json", {});
  ASSERT_TRUE(out);
  for (std::size_t k = 0; k < cues.size(); ++k) ASSERT_EQ((*out)[k].text, "Tc" + std::to_string(k));
}

TEST(TranslateCues, cancel_mid_stage_ends_requests_and_writes_nothing_more) {
  TempDir dir;
  const fs::path path = dir / "translation.json";
  const std::vector<Cue> cues = make_cues(3);
  ScriptedBatches s;
  Checkpoint cp;
  std::stop_source stop;
  std::jthread driver([&] {
    ASSERT_TRUE(s.wait_for({0, 1, 2}, 3));
    s.release(0);
    ASSERT_TRUE(s.wait_for({1, 2}, 3));
    // Give the stage time to store batch 0, then cancel the two still in flight.
    for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.request_stop();
  });
  auto out = translate_cues(kLabel, s.fn(), kPrompt, cues, ignore_fraction(), 8, cp, path,
                            stop.get_token());
  ASSERT_FALSE(out);
  EXPECT_TRUE(holds<errors::Cancelled>(out.error()));
  const auto stored = read_checkpoint(path);
  ASSERT_TRUE(stored);
  // Only batch 0 was stored; batches 1 and 2 ended cancelled and added nothing to the file.
  EXPECT_EQ(stored->chunks.size(), 1u);
}

TEST(TranslateCues, checkpoint_write_failure_ends_the_stage_after_the_drain) {
  TempDir dir;
  // A non-empty folder at the checkpoint path cannot be replaced by a file, so the first
  // checkpoint write fails.
  fs::create_directories(dir / "translation.json" / "blocker");  // a folder: the rename fails
  ScriptedBatches s;
  s.automatic = true;
  Checkpoint cp;
  auto out = translate_cues(kLabel, s.fn(), kPrompt, make_cues(2), ignore_fraction(), 1, cp,
                            dir / "translation.json", {});
  ASSERT_FALSE(out);
  // The write failure is reported as an Io error once batch 0 has finished.
  EXPECT_TRUE(holds<errors::Io>(out.error()));
  // The first failed write stops new batches.
  EXPECT_EQ(s.starts(), std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace tessuro
