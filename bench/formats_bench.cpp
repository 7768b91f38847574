// Cue building, SRT writing and SRT reading from 10,000 to 1.6 million timed words, each size
// against Debian's python3-srt on the same text, and how the times grow with the words.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/atomic_write.hpp"
#include "formats/cue_builder.hpp"
#include "formats/srt.hpp"

namespace {

using namespace tessuro;

// Ten hours of speech are about 400,000 words; each size is the same sequence cut at that
// length, and 4 x the words sit next to each other for the growth table.
constexpr std::size_t kSizes[] = {10'000, 40'000, 100'000, 400'000, 1'600'000};

// Timed words as a speech-to-text service returns them: English words with punctuation and
// runs of single Japanese characters, two speakers, short gaps and pauses that end lines.
std::vector<TimedWord> make_words(std::size_t count) {
  static const char* english[] = {
      "the",  "quick", "brown", "fox",   "jumps",  "over",  "lazy",    "dog,",  "and",
      "then", "it",    "said:", "hello", "world.", "what?", "really!", "(yes)", "I'm"};
  static const char* japanese[] = {"日", "本", "語", "の", "字", "幕", "で", "す",
                                   "ね", "。", "は", "い", "そ", "う", "か", "、"};
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> length(0.03, 0.05);
  std::uniform_int_distribution<int> percent(0, 999);
  std::vector<TimedWord> out;
  out.reserve(count);
  double t = 0;
  std::int64_t speaker = 1;
  bool in_japanese = false;
  for (std::size_t i = 0; i < count; ++i) {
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
}

struct Input {
  std::vector<TimedWord> words;
  std::vector<Cue> cues;
  std::string srt;
};

const Input& input(std::size_t words) {
  static std::map<std::size_t, Input> inputs;
  auto it = inputs.find(words);
  if (it == inputs.end()) {
    Input in;
    in.words = make_words(words);
    in.cues = build_cues(in.words);
    in.srt = format_srt(in.cues);
    it = inputs.emplace(words, std::move(in)).first;
  }
  return it->second;
}

// python3-srt's parse and compose of one size's SRT text, median of three runs, in processor
// time inside the interpreter (start-up and file reading not counted).
struct PythonTimes {
  double parse_ms = 0;
  double compose_ms = 0;
  bool ok = false;
};

const PythonTimes& python_times(std::size_t words) {
  static std::map<std::size_t, PythonTimes> cache;
  auto it = cache.find(words);
  if (it != cache.end()) return it->second;
  PythonTimes times;
  char path[] = "/tmp/tessuro-bench-XXXXXX.srt";
  const int fd = ::mkstemps(path, 4);
  if (fd >= 0) {
    ::close(fd);
    if (write_atomic(path, input(words).srt)) {
      const std::string command =
          std::string("/usr/bin/python3 '" TESSURO_PYTHON_SRT_PARSE "' '") + path + "'";
      std::vector<double> parse;
      std::vector<double> compose;
      for (int run = 0; run < 3; ++run) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) break;
        double p = 0;
        double c = 0;
        unsigned long cues = 0;
        const bool read = std::fscanf(pipe, "%lf %lf %lu", &p, &c, &cues) == 3;
        if (::pclose(pipe) != 0 || !read || cues != input(words).cues.size()) break;
        parse.push_back(p * 1000);
        compose.push_back(c * 1000);
      }
      if (parse.size() == 3) {
        std::sort(parse.begin(), parse.end());
        std::sort(compose.begin(), compose.end());
        times = {parse[1], compose[1], true};
      }
    }
    ::unlink(path);
  }
  return cache.emplace(words, times).first->second;
}

// Fastest mean time per run seen for each (function, size), for the growth table.
std::map<std::string, std::map<std::size_t, double>>& best_ms() {
  static std::map<std::string, std::map<std::size_t, double>> best;
  return best;
}

// Processor time of this process: on a machine shared with other builds it is what the
// wall clock would show on a quiet one, and python3-srt is timed the same way.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs the benchmark loop and records its mean processor time per run.
template <class Run>
void measure(benchmark::State& state, const char* name, double python_ms, Run run) {
  const auto words = static_cast<std::size_t>(state.range(0));
  const double begin = cpu_ms();
  for (auto _ : state) run();
  const double mean_ms = (cpu_ms() - begin) / static_cast<double>(state.iterations());
  auto& best = best_ms()[name];
  const auto found = best.find(words);
  if (found == best.end() || mean_ms < found->second) best[words] = mean_ms;
  state.counters["words"] = static_cast<double>(words);
  state.counters["ns_per_word"] = mean_ms * 1e6 / static_cast<double>(words);
  if (python_ms > 0) state.counters["x_python"] = python_ms / mean_ms;
}

void BM_build_cues(benchmark::State& state) {
  const Input& in = input(static_cast<std::size_t>(state.range(0)));
  measure(state, "build_cues", 0, [&] {
    auto built = build_cues(in.words);
    benchmark::DoNotOptimize(built);
  });
  state.counters["cues"] = static_cast<double>(in.cues.size());
  state.counters["audio_hours"] = in.words.back().end / 3600.0;
}

void BM_format_srt(benchmark::State& state) {
  const Input& in = input(static_cast<std::size_t>(state.range(0)));
  const PythonTimes& py = python_times(static_cast<std::size_t>(state.range(0)));
  if (!py.ok) state.SkipWithError("python3-srt run failed");
  measure(state, "format_srt", py.compose_ms, [&] {
    auto srt = format_srt(in.cues);
    benchmark::DoNotOptimize(srt);
  });
  state.counters["srt_bytes"] = static_cast<double>(in.srt.size());
}

void BM_parse_srt(benchmark::State& state) {
  const Input& in = input(static_cast<std::size_t>(state.range(0)));
  const PythonTimes& py = python_times(static_cast<std::size_t>(state.range(0)));
  if (!py.ok) state.SkipWithError("python3-srt run failed");
  if (parse_srt(in.srt) != in.cues) state.SkipWithError("parse_srt does not read back the cues");
  measure(state, "parse_srt", py.parse_ms, [&] {
    auto parsed = parse_srt(in.srt);
    benchmark::DoNotOptimize(parsed);
  });
}

void sizes(benchmark::internal::Benchmark* b) {
  for (const std::size_t n : kSizes) b->Arg(static_cast<std::int64_t>(n));
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_build_cues)->Apply(sizes);
BENCHMARK(BM_format_srt)->Apply(sizes);
BENCHMARK(BM_parse_srt)->Apply(sizes);

// Time for 4 x the words over the time for the words (fastest repetition of each), and the
// python3-srt medians beside them.
void print_growth() {
  std::printf(
      "\nGrowth (fastest mean processor time per size; 4x words should take <= 4.5x time):\n");
  for (const auto& [name, by_size] : best_ms()) {
    std::printf("  %-11s", name.c_str());
    for (const auto& [words, ms] : by_size) {
      const auto four = by_size.find(words * 4);
      if (four != by_size.end())
        std::printf("  %zuk->%zuk: x%.2f", words / 1000, words * 4 / 1000, four->second / ms);
    }
    std::printf("\n");
  }
  std::printf("python3-srt medians (ms), parse / compose:");
  for (const std::size_t n : kSizes) {
    const PythonTimes& py = python_times(n);
    if (py.ok) std::printf("  %zuk: %.1f / %.1f", n / 1000, py.parse_ms, py.compose_ms);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_growth();
  return 0;
}
