// Cue building, SRT writing and SRT reading on ten hours of speech, and Debian's python3-srt
// reading the same file for comparison.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/atomic_write.hpp"
#include "formats/cue_builder.hpp"
#include "formats/srt.hpp"

namespace {

using namespace tessuro;

constexpr std::size_t WORDS = 400'000;

// About ten hours of timed words, as a speech-to-text service returns them: English words
// with punctuation and runs of single Japanese characters, two speakers, short gaps and
// pauses that end lines.
const std::vector<TimedWord>& ten_hours_of_words() {
  static const std::vector<TimedWord> words = [] {
    static const char* english[] = {"the",   "quick", "brown", "fox",    "jumps", "over",
                                    "lazy",  "dog,",  "and",   "then",   "it",    "said:",
                                    "hello", "world.", "what?", "really!", "(yes)", "I'm"};
    static const char* japanese[] = {"日", "本", "語", "の", "字", "幕", "で", "す", "ね", "。",
                                     "は", "い", "そ", "う", "か", "、"};
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> length(0.03, 0.05);
    std::uniform_int_distribution<int> percent(0, 999);
    std::vector<TimedWord> out;
    out.reserve(WORDS);
    double t = 0;
    std::int64_t speaker = 1;
    bool in_japanese = false;
    for (std::size_t i = 0; i < WORDS; ++i) {
      if (percent(rng) < 20) speaker = 3 - speaker;
      if (percent(rng) < 10) in_japanese = !in_japanese;
      const double len = length(rng);
      TimedWord w;
      w.speaker = speaker;
      w.text = in_japanese ? japanese[rng() % std::size(japanese)]
                           : std::string(" ") + english[rng() % std::size(english)];
      w.start = t;
      w.end = t + len;
      out.push_back(std::move(w));
      t += len + 0.01;
      if (percent(rng) < 44) t += 0.9;  // a pause that ends the line
    }
    return out;
  }();
  return words;
}

const std::vector<Cue>& ten_hours_of_cues() {
  static const std::vector<Cue> cues = build_cues(ten_hours_of_words());
  return cues;
}

const std::string& ten_hours_srt() {
  static const std::string srt = format_srt(ten_hours_of_cues());
  return srt;
}

void BM_build_cues(benchmark::State& state) {
  const auto& words = ten_hours_of_words();
  std::size_t cues = 0;
  for (auto _ : state) {
    auto built = build_cues(words);
    cues = built.size();
    benchmark::DoNotOptimize(built);
  }
  state.counters["words"] = static_cast<double>(words.size());
  state.counters["cues"] = static_cast<double>(cues);
  state.counters["audio_hours"] = words.back().end / 3600.0;
}
BENCHMARK(BM_build_cues)->Unit(benchmark::kMillisecond);

void BM_format_srt(benchmark::State& state) {
  const auto& cues = ten_hours_of_cues();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto srt = format_srt(cues);
    bytes = srt.size();
    benchmark::DoNotOptimize(srt);
  }
  state.counters["cues"] = static_cast<double>(cues.size());
  state.counters["srt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_format_srt)->Unit(benchmark::kMillisecond);

void BM_parse_srt(benchmark::State& state) {
  const auto& srt = ten_hours_srt();
  std::size_t cues = 0;
  for (auto _ : state) {
    auto parsed = parse_srt(srt);
    cues = parsed.size();
    benchmark::DoNotOptimize(parsed);
  }
  if (cues != ten_hours_of_cues().size()) state.SkipWithError("parse_srt lost cues");
  state.counters["cues"] = static_cast<double>(cues);
}
BENCHMARK(BM_parse_srt)->Unit(benchmark::kMillisecond);

// The same file through Debian's python3-srt, timed inside the interpreter (start-up and file
// reading not counted): its parse, and its compose of the parsed cues.
void python_srt(benchmark::State& state, bool compose) {
  char path[] = "/tmp/tessuro-bench-XXXXXX.srt";
  const int fd = ::mkstemps(path, 4);
  if (fd < 0) {
    state.SkipWithError("mkstemps failed");
    return;
  }
  ::close(fd);
  if (!write_atomic(path, ten_hours_srt())) {
    state.SkipWithError("write failed");
    return;
  }
  const std::string command =
      std::string("/usr/bin/python3 '" TESSURO_PYTHON_SRT_PARSE "' '") + path + "'";
  unsigned long cues = 0;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    double parse_seconds = 0;
    double compose_seconds = 0;
    const bool read =
        pipe != nullptr && std::fscanf(pipe, "%lf %lf %lu", &parse_seconds, &compose_seconds, &cues) == 3;
    const bool ok = pipe != nullptr && ::pclose(pipe) == 0 && read;
    if (!ok) {
      state.SkipWithError("python3-srt run failed");
      break;
    }
    state.SetIterationTime(compose ? compose_seconds : parse_seconds);
  }
  ::unlink(path);
  state.counters["cues"] = static_cast<double>(cues);
}

void BM_python_srt_parse(benchmark::State& state) { python_srt(state, false); }
BENCHMARK(BM_python_srt_parse)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_python_srt_compose(benchmark::State& state) { python_srt(state, true); }
BENCHMARK(BM_python_srt_compose)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
