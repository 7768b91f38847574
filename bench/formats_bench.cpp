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
#include "summary_stats.hpp"

namespace {

using namespace tessuro;

// Ten hours of speech are about 400,000 words; each size is the same sequence cut at that
// length. Every size but the largest two has its 4 x in the list, so the growth table covers
// the whole range in overlapping steps.
constexpr std::size_t kSizes[] = {10'000, 25'000, 40'000, 100'000, 160'000, 400'000, 1'600'000};
constexpr double kGrowthLimit = 4.5;  // for 4 x the words
constexpr double kPythonFactor = 50;  // at least this many times python3-srt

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

using bench::median_of;
using bench::min_of;

constexpr int kPythonRuns = 5;

// python3-srt's parse and compose of one size's SRT text, five runs, in processor time inside
// the interpreter (start-up and file reading not counted).
struct PythonTimes {
  std::vector<double> parse_runs, compose_runs;  // ms
  double parse_ms = 0;                           // medians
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
      for (int run = 0; run < kPythonRuns; ++run) {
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
      if (parse.size() == kPythonRuns) {
        times.parse_ms = median_of(parse);
        times.compose_ms = median_of(compose);
        times.parse_runs = std::move(parse);
        times.compose_runs = std::move(compose);
        times.ok = true;
      }
    }
    ::unlink(path);
  }
  return cache.emplace(words, times).first->second;
}

// The processor time per run of every repetition of each (function, size), in ms.
using Repetitions = std::map<std::string, std::map<std::size_t, std::vector<double>>>;

// The console output, with each benchmark's repetitions kept for the summary and only their
// aggregates shown.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        std::string name = run.run_name.function_name;
        if (name.starts_with("BM_")) name.erase(0, 3);
        const auto words = static_cast<std::size_t>(std::stoull(run.run_name.args));
        // The benchmarks report in ms (see sizes()).
        repetitions_[name][words].push_back(run.GetAdjustedCPUTime());
      }
      if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1 || run.error_occurred) {
        shown.push_back(run);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  const Repetitions& repetitions() const { return repetitions_; }

 private:
  Repetitions repetitions_;
};

// Processor time of this process: on a machine shared with other builds it is what the
// wall clock would show on a quiet one, and python3-srt is timed the same way.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs the benchmark loop; its counters give the mean processor time per word and the ratio to
// python3-srt.
template <class Body>
void measure(benchmark::State& state, double python_ms, Body run) {
  const auto words = static_cast<std::size_t>(state.range(0));
  const double begin = cpu_ms();
  for (auto _ : state) run();
  const double mean_ms = (cpu_ms() - begin) / static_cast<double>(state.iterations());
  state.counters["words"] = static_cast<double>(words);
  state.counters["ns_per_word"] = mean_ms * 1e6 / static_cast<double>(words);
  if (python_ms > 0) state.counters["x_python"] = python_ms / mean_ms;
}

void BM_build_cues(benchmark::State& state) {
  const Input& in = input(static_cast<std::size_t>(state.range(0)));
  measure(state, 0, [&] {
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
  measure(state, py.compose_ms, [&] {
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
  measure(state, py.parse_ms, [&] {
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

// The figures of every repetition, min and median: times, the ratio to python3-srt (its
// runs' min and median) and the growth from each size to 4 x its words.
void print_summary(const Repetitions& repetition_ms) {
  std::printf("\nSummary (processor time per run; min / median over the repetitions):\n");
  if (repetition_ms.empty()) {
    std::printf(
        "\nNo single repetitions were reported, so there is no summary (leave out "
        "--benchmark_report_aggregates_only).\n");
    return;
  }
  for (const auto& [name, by_size] : repetition_ms) {
    const bool compose = name == "format_srt";
    const bool parse = name == "parse_srt";
    std::printf("%s\n  %9s %5s %19s", name.c_str(), "words", "reps", "ms (min / median)");
    if (compose || parse) {
      std::printf(" %24s %22s", compose ? "compose ms (min / med)" : "parse ms (min / med)",
                  "x python (min / med)");
    }
    std::printf("\n");
    for (const auto& [words, runs] : by_size) {
      std::printf("  %9zu %5zu %9.3f / %7.3f", words, runs.size(), min_of(runs), median_of(runs));
      if (compose || parse) {
        const PythonTimes& py = python_times(words);
        const std::vector<double>& theirs = compose ? py.compose_runs : py.parse_runs;
        if (py.ok) {
          const double by_min = min_of(theirs) / min_of(runs);
          const double by_median = median_of(theirs) / median_of(runs);
          std::printf(" %11.1f / %10.1f %9.1f / %8.1f %s", min_of(theirs), median_of(theirs),
                      by_min, by_median,
                      std::min(by_min, by_median) >= kPythonFactor ? "ok" : "MISSED (< 50x)");
        } else {
          std::printf(" python3-srt did not run");
        }
      }
      std::printf("\n");
    }
    std::printf("  growth, time for 4x the words (min / median; target <= %.1fx):", kGrowthLimit);
    for (const auto& [words, runs] : by_size) {
      const auto four = by_size.find(words * 4);
      if (four == by_size.end()) continue;
      const double by_min = min_of(four->second) / min_of(runs);
      const double by_median = median_of(four->second) / median_of(runs);
      std::printf("\n    %zuk -> %zuk: x%.2f / x%.2f %s", words / 1000, words * 4 / 1000, by_min,
                  by_median, std::max(by_min, by_median) <= kGrowthLimit ? "ok" : "MISSED");
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  print_summary(collector.repetitions());
  return 0;
}
