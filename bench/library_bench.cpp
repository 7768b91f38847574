// library_bench: what the library file costs at 1,000, 10,000 and 100,000 items (or at files
// of a given size): the start-up load (time and peak memory), the list the page asks for, and
// the save after each finished job (time and peak memory), which the engine runs under its
// state lock; and, with --list, the list behind every `subtitles` answer timed call by call
// (list_library: the items whose subtitle file is still a file).
//
//   library_bench [--items 1000,10000,100000 | --mib 16,64,256] [--jobs 20]
//   library_bench --list [Google Benchmark flags, e.g. --benchmark_repetitions=5]
//
// Each size is a fresh library.json in a temporary data folder, written once by the engine's
// own save; then it is loaded, and `--jobs` finished jobs are recorded one after another
// (upsert_item: the new item put first, the whole file written through write_atomic). The peak
// is the process's resident high-water mark (VmHWM), reset before each phase through
// /proc/self/clear_refs; the figures are that peak above the resident size at the phase's start.
// "list" is what the `subtitles` command has the engine do (list_library: a copy of the items,
// each subtitle file asked for, the listed copies), with every item's subtitle an existing file
// so that every item is listed; "whole" is the process's resident high-water mark after the
// load and that one list, the engine's part of a start-up that shows the library.
//
// --list: an engine whose library holds 1,000, 10,000 or 100,000 items whose subtitles lie in
// series folders of a temporary folder, one in ten of them deleted; each iteration is one
// list_library call, timed in real time since the files are asked on other threads. The first
// call on each library is made before the timed ones and printed on its own. With
// `--mounts N` (first, before the Google Benchmark flags) the process first mounts N small
// tmpfs in a mount namespace of its own, as on a container host; BM_list_with_a_slow_mount
// adds to 1,000 such items 20 on a FUSE mount that answers each lookup after 1.5 s, and
// BM_list_with_a_hung_share puts before them 50 in 50 folders of a FUSE mount that never
// answers.
//
//   library_bench --list [--mounts 2000] [Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tessuro/dirs.hpp>
#include <tessuro/engine.hpp>
#include <tessuro/library.hpp>

#include "base/file_checks.hpp"
#include "core/library_store.hpp"
#include "proc_status.hpp"
#include "summary_stats.hpp"
#if TESSURO_BENCH_SLOW_MOUNT
#include "support/stalled_mount.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using namespace tessuro;
using bench::status_kib;
using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  (void)std::fprintf(stderr, "library_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string arg_string(int argc, char** argv, const char* name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

// Resets VmHWM to the current resident size, after handing freed heap back to the system so
// that a phase cannot reuse what an earlier one left behind.
void reset_peak() {
  (void)::malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double mb(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

double seconds_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// The process's processor time so far: on a machine shared with other work it tells what the
// phase itself needs, where the wall-clock time also holds the waits for a core.
double cpu_seconds() {
  timespec now{};
  (void)::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// An item as a job records it: a video in a series folder, its subtitle beside it.
LibraryItem make_item(std::size_t n) {
  const std::string folder =
      fmt::format("/home/someone/Videos/Series number {:04}/Season {:02}", n / 100, n % 7 + 1);
  const std::string name =
      fmt::format("Series number {:04} - S01E{:05} - An episode title 1080p", n / 100, n);
  return LibraryItem{std::to_string(1700000000000 + n),
                     folder + "/" + name + ".mkv",
                     folder + "/" + name + ".srt",
                     1700000000 + n,
                     1432.125 + static_cast<double>(n % 1000),
                     "elevenlabs:scribe_v2",
                     "xai:grok-4-fast-non-reasoning"};
}

void run(std::size_t count, int jobs, bool with_list) {
  char pattern[] = "/tmp/library_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  const fs::path home = pattern;
  const DataDirs dirs = data_dirs_in_home(home);
  // Written by a child process, so the measuring one starts as a fresh start-up would.
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    // Sizes past the bound too: what matters here is what a file of that size costs.
    Library library = load_library(dirs, kLibraryReadBytes);
    library.items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) library.items.push_back(make_item(count - 1 - i));
    if (Status saved = save_library(library); !saved) die(display(saved.error()));
    std::_Exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("writing the library failed");
  }
  std::error_code ec;
  const auto file_bytes = fs::file_size(dirs.data / "library.json", ec);

  reset_peak();
  long base = status_kib("VmRSS");
  const auto t0 = SteadyClock::now();
  const double c0 = cpu_seconds();
  Library library = load_library(dirs, kLibraryReadBytes);
  const double load_s = seconds_since(t0);
  const double load_cpu = cpu_seconds() - c0;
  const long load_peak = status_kib("VmHWM") - base;
  if (library.items.size() != count) die("the library did not load back");

  if (with_list) {
    // One subtitle file of a typical name's length stands for every item's.
    const fs::path srt =
        home / "Series number 0000 - S01E00000 - An episode title 1080p, the subtitles.srt";
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nx\n";
    std::vector<fs::path> own(count);
    for (std::size_t i = 0; i < count; ++i) std::swap(own[i], library.items[i].srt_path);
    for (LibraryItem& item : library.items) item.srt_path = srt;
    base = status_kib("VmRSS");
    const auto l0 = SteadyClock::now();
    const double lc0 = cpu_seconds();
    {
      // As list_library: a copy taken under the lock, then the checks on it.
      FileChecks checks;
      const std::vector<LibraryItem> listed =
          list_items(library.items, checks, std::chrono::minutes(10));
      if (listed.size() != count) die("the list left items out");
    }
    const double list_s = seconds_since(l0);
    const double list_cpu = cpu_seconds() - lc0;
    const long list_peak = status_kib("VmHWM") - base;
    for (std::size_t i = 0; i < count; ++i) std::swap(own[i], library.items[i].srt_path);
    std::printf(
        "%7zu items  %7.1f MB file  load %8.1f ms (cpu %7.1f)  peak +%6.1f MB  |  list %8.1f ms "
        "(cpu %7.1f)  peak +%6.1f MB  |  whole %7.1f MB\n",
        count, static_cast<double>(file_bytes) / 1e6, load_s * 1e3, load_cpu * 1e3, mb(load_peak),
        list_s * 1e3, list_cpu * 1e3, mb(list_peak), mb(status_kib("VmHWM")));
    (void)std::fflush(stdout);
  }

  reset_peak();
  base = status_kib("VmRSS");
  std::vector<double> saves;
  for (int j = 0; j < jobs; ++j) {
    LibraryItem item = make_item(count + static_cast<std::size_t>(j));
    const auto s0 = SteadyClock::now();
    if (Status saved = upsert_item(library, std::move(item)); !saved) die(display(saved.error()));
    saves.push_back(seconds_since(s0));
  }
  const long save_peak = status_kib("VmHWM") - base;
  // The text alone, as the save builds it, to tell serialising from writing and flushing.
  std::vector<double> texts;
  for (int j = 0; j < std::min(jobs, 5); ++j) {
    const auto s0 = SteadyClock::now();
    if (!format_library(library.items, library.max_file_bytes)) die("the text failed");
    texts.push_back(seconds_since(s0));
  }
  std::printf(
      "%7zu items  %7.1f MB file  load %8.1f ms  peak +%6.1f MB  |  save per job: "
      "median %7.1f ms  max %7.1f ms  (text %6.1f ms)  peak +%6.1f MB\n",
      count, static_cast<double>(file_bytes) / 1e6, load_s * 1e3, mb(load_peak),
      bench::median_of(saves) * 1e3, bench::max_of(saves) * 1e3, bench::median_of(texts) * 1e3,
      mb(save_peak));
  (void)std::fflush(stdout);
  fs::remove_all(home, ec);
}

// A library of `count` items whose subtitles lie under `home`, every tenth one deleted, held by
// an engine; made once per size and kept for the process's life.
struct ListFixture {
  fs::path home;
  std::vector<LibraryItem> items;  // the engine's, for the reference below
  std::unique_ptr<Engine> engine;
  std::size_t present = 0;

  ~ListFixture() {
    engine.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

ListFixture& list_fixture(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<ListFixture>> made;
  std::unique_ptr<ListFixture>& fixture = made[count];
  if (fixture) return *fixture;
  char pattern[] = "/tmp/library_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  const fs::path home = pattern;
  const DataDirs dirs = data_dirs_in_home(home);
  Library library = load_library(dirs);
  library.items.reserve(count);
  fixture = std::make_unique<ListFixture>();
  fixture->home = home;
  for (std::size_t i = 0; i < count; ++i) {
    LibraryItem item = make_item(count - 1 - i);
    item.video_path = home / item.video_path.relative_path();
    item.srt_path = home / item.srt_path.relative_path();
    if (i % 10 != 9) {
      std::error_code ec;
      fs::create_directories(item.srt_path.parent_path(), ec);
      std::ofstream(item.srt_path) << "1\n00:00:00,000 --> 00:00:01,000\nx\n";
      ++fixture->present;
    }
    library.items.push_back(std::move(item));
  }
  fixture->items = library.items;
  Result<DataFolderLock> lock = lock_data_folder(dirs);
  if (!lock) die(display(lock.error()));
  fixture->engine =
      std::make_unique<Engine>(std::move(*lock), std::nullopt, nullptr, std::move(library));
  // The first call, as the window's first list after a start: printed, not timed below.
  const auto t0 = SteadyClock::now();
  const std::size_t listed = list_library(*fixture->engine).size();
  std::printf("first list of %zu items: %.1f ms, %zu listed (%zu subtitles there)\n", count,
              seconds_since(t0) * 1e3, listed, fixture->present);
  (void)std::fflush(stdout);
  return *fixture;
}

void BM_list_library(benchmark::State& state) {
  ListFixture& fixture = list_fixture(static_cast<std::size_t>(state.range(0)));
  for ([[maybe_unused]] auto _ : state) {
    std::vector<LibraryItem> listed = list_library(*fixture.engine);
    if (listed.size() != fixture.present) {
      state.SkipWithError("the list did not leave out exactly the deleted items");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_list_library)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#if TESSURO_BENCH_SLOW_MOUNT
// 1,000 items as above and 20 more whose subtitles lie on a mount that answers every lookup,
// each after 1.5 s (all 20 deleted): what a `subtitles` call costs while such a mount is there.
// Ended before the process exits (main): a lookup left unanswered when its server thread is
// killed would hold the exiting process for good.
std::unique_ptr<test::StalledMount> slow;
std::unique_ptr<Engine> slow_engine;

void BM_list_with_a_slow_mount(benchmark::State& state) {
  static std::size_t present = 0;
  std::unique_ptr<Engine>& engine = slow_engine;
  if (!slow) {
    slow = std::make_unique<test::StalledMount>(test::SlowLookups{std::chrono::milliseconds(1500)});
    if (!slow->unavailable().empty()) {
      state.SkipWithError(slow->unavailable().c_str());
      return;
    }
    ListFixture& local = list_fixture(1000);
    Library library;
    library.items = local.items;
    for (int i = 0; i < 20; ++i) {
      LibraryItem item = make_item(100000 + static_cast<std::size_t>(i));
      item.srt_path = slow->path() / item.srt_path.filename();
      library.items.push_back(std::move(item));
    }
    present = local.present;
    char pattern[] = "/tmp/library_bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
    Result<DataFolderLock> lock = lock_data_folder(data_dirs_in_home(pattern));
    if (!lock) die(display(lock.error()));
    engine = std::make_unique<Engine>(std::move(*lock), std::nullopt, nullptr, std::move(library));
  }
  std::size_t extra = 0;
  for ([[maybe_unused]] auto _ : state) {
    std::vector<LibraryItem> listed = list_library(*engine);
    if (listed.size() < present) {
      state.SkipWithError("the list left out subtitles that are there");
      break;
    }
    extra = listed.size() - present;
    benchmark::DoNotOptimize(listed);
  }
  // Deleted subtitles of the slow mount still listed after the last call.
  state.counters["slow_listed"] = static_cast<double>(extra);
}
BENCHMARK(BM_list_with_a_slow_mount)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

std::size_t thread_count() {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

// 50 items, one in each folder of a share that stopped answering (no lookup in it is ever
// answered: more folders than the checks have helpers), before 1,000 items as above: what a
// `subtitles` call costs while such a share hangs, how many of the deleted local subtitles it
// still lists, and how many threads the process gained.
std::unique_ptr<test::StalledMount> hung;
std::unique_ptr<Engine> hung_engine;

void BM_list_with_a_hung_share(benchmark::State& state) {
  static std::size_t threads_before = 0;
  static std::vector<fs::path> deleted;
  if (!hung) {
    hung = std::make_unique<test::StalledMount>();
    if (!hung->unavailable().empty()) {
      state.SkipWithError(hung->unavailable().c_str());
      return;
    }
    ListFixture& local = list_fixture(1000);
    Library library;
    for (int i = 0; i < 50; ++i) {
      LibraryItem item = make_item(200000 + static_cast<std::size_t>(i));
      item.srt_path = hung->path() / fmt::format("Show {:02}", i) / item.srt_path.filename();
      library.items.push_back(std::move(item));
    }
    for (const LibraryItem& item : local.items) {
      std::error_code ec;
      if (!fs::exists(item.srt_path, ec)) deleted.push_back(item.srt_path);
      library.items.push_back(item);
    }
    std::sort(deleted.begin(), deleted.end());
    char pattern[] = "/tmp/library_bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
    Result<DataFolderLock> lock = lock_data_folder(data_dirs_in_home(pattern));
    if (!lock) die(display(lock.error()));
    threads_before = thread_count();
    hung_engine =
        std::make_unique<Engine>(std::move(*lock), std::nullopt, nullptr, std::move(library));
  }
  const auto deleted_listed = [&](const std::vector<LibraryItem>& listed) {
    std::size_t count = 0;
    for (const LibraryItem& item : listed) {
      count += std::binary_search(deleted.begin(), deleted.end(), item.srt_path) ? 1 : 0;
    }
    return count;
  };
  std::size_t extra = 0;
  std::string calls;
  for ([[maybe_unused]] auto _ : state) {
    const auto t0 = SteadyClock::now();
    std::vector<LibraryItem> listed = list_library(*hung_engine);
    const double ms = seconds_since(t0) * 1e3;
    extra = deleted_listed(listed);
    calls += fmt::format("{}{:.1f} ms ({} listed)", calls.empty() ? "" : ", ", ms, extra);
    benchmark::DoNotOptimize(listed);
  }
  std::printf("hung share, each call and the deleted local subtitles it listed (of %zu): %s\n",
              deleted.size(), calls.c_str());
  (void)std::fflush(stdout);
  state.counters["deleted_listed"] = static_cast<double>(extra);
  state.counters["threads_gained"] =
      static_cast<double>(thread_count()) - static_cast<double>(threads_before);
}
BENCHMARK(BM_list_with_a_hung_share)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

// For reference: the same list asked on the calling thread, as a list with no bound on a stalled
// mount would: the items copied as out of the engine, each file asked, the kept ones copied.
void BM_list_on_the_calling_thread(benchmark::State& state) {
  ListFixture& fixture = list_fixture(static_cast<std::size_t>(state.range(0)));
  for ([[maybe_unused]] auto _ : state) {
    const std::vector<LibraryItem> items = fixture.items;
    std::vector<LibraryItem> listed;
    for (const LibraryItem& item : items) {
      std::error_code ec;
      if (fs::is_regular_file(fs::status(item.srt_path, ec))) listed.push_back(item);
    }
    if (listed.size() != fixture.present) {
      state.SkipWithError("the list did not leave out exactly the deleted items");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_list_on_the_calling_thread)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// `count` small tmpfs mounted in a mount namespace of this process's own (they go with it), as
// the mounts of a container host. Before any thread starts: a namespace is the calling thread's.
void mount_many(std::size_t count) {
  if (::unshare(CLONE_NEWNS) != 0) die("unshare failed (needs root)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("private mounts");
  char pattern[] = "/tmp/library_bench_mounts.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path at = fs::path(pattern) / fmt::format("container {:05}/rootfs", i);
    fs::create_directories(at);
    if (::mount("bench", at.c_str(), "tmpfs", 0, "size=64k") != 0) die("mount failed");
  }
  std::printf("%zu mounts added\n", count);
}

// The most items whose file stays within `mib` MiB with room for `jobs` more.
std::size_t items_in(long mib, int jobs) {
  const std::size_t limit = (static_cast<std::size_t>(mib) << 20) - std::size_t(jobs) * 1024;
  std::size_t bytes = 2;  // "[\n" and "\n]", less the separator the first item does not have
  std::size_t count = 0;
  while (true) {
    bytes += library_text_bytes({make_item(count)}) - 4 + 2;
    if (bytes > limit) return count;
    ++count;
  }
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--list") == 0) {
    argv[1] = argv[0];
    int rest = argc - 1;
    char** args = argv + 1;
    if (rest > 2 && std::strcmp(args[1], "--mounts") == 0) {
      mount_many(std::strtoul(args[2], nullptr, 10));
      args[2] = args[0];
      args += 2;
      rest -= 2;
    }
    benchmark::Initialize(&rest, args);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#if TESSURO_BENCH_SLOW_MOUNT
    slow_engine.reset();
    slow.reset();
    hung_engine.reset();
    hung.reset();
#endif
    return 0;
  }
  const std::string mibs = arg_string(argc, argv, "--mib", "");
  const std::string sizes = arg_string(argc, argv, "--items", "1000,10000,100000");
  const int jobs = std::atoi(arg_string(argc, argv, "--jobs", "20").c_str());
  if (jobs < 1) die("--jobs must be at least 1");
  const bool by_size = !mibs.empty();
  std::printf("library.json: load,%s and the save after each of %d finished jobs\n",
              by_size ? " the list," : "", jobs);
  const std::string& list = by_size ? mibs : sizes;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const long value = std::strtol(list.substr(start, end - start).c_str(), nullptr, 10);
    if (value < 1 || (by_size && value > static_cast<long>(kLibraryReadBytes >> 20))) {
      die("--items takes counts above zero, --mib sizes from 1 to 256, separated by commas");
    }
    run(by_size ? items_in(value, jobs) : static_cast<std::size_t>(value), jobs, by_size);
    start = end + 1;
  }
  return 0;
}
