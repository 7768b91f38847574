#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include <tessuro/library.hpp>

#include "base/file_checks.hpp"
#include "core/library_store.hpp"
#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

// Without `srt`, one of the video's own: items of different videos never share it.
LibraryItem item(std::string id, fs::path video, fs::path srt = {}) {
  if (srt.empty()) srt = video.native() + ".srt";
  return LibraryItem{std::move(id), std::move(video),       std::move(srt), 1700000000,
                     61.5,          "elevenlabs:scribe_v2", "xai:grok-4.5"};
}

std::vector<std::string> ids(const std::vector<LibraryItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

std::vector<std::string> entries_starting_with(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(LibraryFile, empty_library_is_written_as_two_brackets_and_loads_back) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  Library library = load_library(dirs);
  EXPECT_EQ(library.path, dirs.data / "library.json");
  ASSERT_TRUE(remove_item(library, "nothing"));
  EXPECT_EQ(read_file(dirs.data / "library.json"), "[]");
  EXPECT_TRUE(load_library(dirs).items.empty());
}

TEST(LibraryFile, items_are_written_pretty_in_field_order) {
  LibraryItem a = item("18c5f0a1b2c", "/v/Ünïcode \"q\".mp4", "/v/a.srt");
  a.duration_secs = 3600.0;
  a.created_at = 18446744073709551615ull;
  LibraryItem b = item("ff", "/v/tab\there.mkv", "/v/b.srt");
  b.duration_secs = 0.1;
  b.translator = "";
  const auto text = format_library({a, b});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[\n"
            "  {\n"
            "    \"id\": \"18c5f0a1b2c\",\n"
            "    \"video_path\": \"/v/Ünïcode \\\"q\\\".mp4\",\n"
            "    \"srt_path\": \"/v/a.srt\",\n"
            "    \"created_at\": 18446744073709551615,\n"
            "    \"duration_secs\": 3600.0,\n"
            "    \"transcriber\": \"elevenlabs:scribe_v2\",\n"
            "    \"translator\": \"xai:grok-4.5\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"ff\",\n"
            "    \"video_path\": \"/v/tab\\there.mkv\",\n"
            "    \"srt_path\": \"/v/b.srt\",\n"
            "    \"created_at\": 1700000000,\n"
            "    \"duration_secs\": 0.1,\n"
            "    \"transcriber\": \"elevenlabs:scribe_v2\",\n"
            "    \"translator\": \"\"\n"
            "  }\n"
            "]");
  const auto back = parse_library(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<LibraryItem>{a, b}));
}

TEST(LibraryFile, non_finite_duration_is_written_as_zero_and_the_file_stays_readable) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    LibraryItem a = item("1", "/v/a.mp4");
    a.duration_secs = bad;
    const auto text = format_library({a});
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"duration_secs\": 0.0,"), std::string::npos) << *text;
    const auto back = parse_library(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0).duration_secs, 0.0);
  }
}

TEST(LibraryFile, every_text_and_number_written_reads_back_unchanged) {
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls += c;
  const std::vector<std::string> texts = {
      "", controls, "quote \" and backslash \\ and slash /", "\x7F del", "日本語 ü", "\\\\ \"\""};
  const std::vector<double> numbers = {0.0,    -0.0, 0.1,       1.0 / 3.0, 1e300,
                                       5e-324, 1e21, 123456.75, 1e-7,      4503599627370497.0};
  std::vector<LibraryItem> items;
  for (const std::string& text : texts) {
    for (const double number : numbers) {
      LibraryItem i = item(text, "/v/" + text, "/s/" + text);
      i.transcriber = text;
      i.translator = text + "x";
      i.duration_secs = number;
      items.push_back(std::move(i));
    }
  }
  const auto written = format_library(items);
  ASSERT_TRUE(written);
  const auto back = parse_library(*written);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), items.size());
  for (std::size_t n = 0; n < items.size(); ++n) {
    EXPECT_EQ(back->at(n), items[n]) << n;
    EXPECT_EQ(std::signbit(back->at(n).duration_secs), std::signbit(items[n].duration_secs)) << n;
  }
  // Whole numbers keep a fraction of zero; the general reader agrees with ours.
  EXPECT_NE(written->find("\"duration_secs\": 0.0,"), std::string::npos);
  EXPECT_NE(written->find("\"duration_secs\": -0.0,"), std::string::npos);
  const auto general = nlohmann::json::parse(*written, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(general.is_discarded());
  EXPECT_EQ(general.at(numbers.size()).at("id").get<std::string>(), controls);
}

constexpr const char* kGoodObject =
    R"({"id":"a","video_path":"/v.mp4","srt_path":"/v.srt","created_at":5,"duration_secs":1.5})";

struct ReadCase {
  const char* name;
  std::string text;
  int items;  // -1: invalid
};

TEST(LibraryFile, reading_rules) {
  const std::string g = kGoodObject;
  const std::vector<ReadCase> cases = {
      {"empty array", "[]", 0},
      {"white space around", " \t\r\n[ ]\n\n", 0},
      {"empty text", "", -1},
      {"only white space", "  \n", -1},
      {"null", "null", -1},
      {"an object", g, -1},
      {"byte-order mark", "\xEF\xBB\xBF[]", -1},
      {"text after the array", "[] x", -1},
      {"a NUL byte after the array", std::string("[]\0garbage", 10), -1},
      {"a NUL byte after an item", "[" + g + std::string("]\0", 2), -1},
      {"two arrays", "[][]", -1},
      {"one good object", "[" + g + "]", 1},
      {"labels absent", "[" + g + "," + g + "]", 2},
      {"labels present",
       R"([{"id":"a","video_path":"/v","srt_path":"/s","created_at":0,"duration_secs":2,"transcriber":"t","translator":""}])",
       1},
      {"keys in another order and unknown keys",
       R"([{"x":[1,{"y":null}],"duration_secs":-1e3,"created_at":1,"srt_path":"/s","video_path":"/v","id":""}])",
       1},
      {"largest created_at",
       R"([{"id":"a","video_path":"/v","srt_path":"/s","created_at":18446744073709551615,"duration_secs":1}])",
       1},
      {"created_at too large",
       R"([{"id":"a","video_path":"/v","srt_path":"/s","created_at":18446744073709551616,"duration_secs":1}])",
       -1},
      {"created_at fraction",
       R"([{"id":"a","video_path":"/v","srt_path":"/s","created_at":1.5,"duration_secs":1}])", -1},
      {"created_at exponent",
       R"([{"id":"a","video_path":"/v","srt_path":"/s","created_at":1e3,"duration_secs":1}])", -1},
      {"created_at negative",
       R"([{"id":"a","video_path":"/v","srt_path":"/s","created_at":-1,"duration_secs":1}])", -1},
      {"created_at minus zero",
       R"([{"id":"a","video_path":"/v","srt_path":"/s","created_at":-0,"duration_secs":1}])", -1},
      {"duration null",
       R"([{"id":"a","video_path":"/v","srt_path":"/s","created_at":1,"duration_secs":null}])", -1},
      {"duration text",
       R"([{"id":"a","video_path":"/v","srt_path":"/s","created_at":1,"duration_secs":"1"}])", -1},
      {"id a number",
       R"([{"id":1,"video_path":"/v","srt_path":"/s","created_at":1,"duration_secs":1}])", -1},
      {"translator null",
       R"([{"id":"a","video_path":"/v","srt_path":"/s","created_at":1,"duration_secs":1,"translator":null}])",
       -1},
      {"srt_path missing", R"([{"id":"a","video_path":"/v","created_at":1,"duration_secs":1}])",
       -1},
      {"key given twice",
       R"([{"id":"a","id":"b","video_path":"/v","srt_path":"/s","created_at":1,"duration_secs":1}])",
       -1},
      {"key given twice in an unknown member",
       R"([{"u":{"k":1,"k":2},"id":"a","video_path":"/v","srt_path":"/s","created_at":1,"duration_secs":1}])",
       -1},
      {"one bad element spoils all", "[" + g + R"(,{"id":"b"}])", -1},
      {"cut short after good elements", "[" + g + "," + g + ",", -1},
      {"a scalar element", "[" + g + ",1]", -1},
      {"array form, five values", R"([["a","/v","/s",1,2.5]])", 1},
      {"array form, seven values", R"([["a","/v","/s",1,2.5,"t","u"]])", 1},
      {"array form, six values", R"([["a","/v","/s",1,2.5,"t"]])", 1},
      {"array form, four values", R"([["a","/v","/s",1]])", -1},
      {"array form, eight values", R"([["a","/v","/s",1,2.5,"t","u","w"]])", -1},
      {"array form, wrong type", R"([["a","/v","/s","1",2.5]])", -1},
      {"a string element", R"(["a"])", -1},
      {"invalid UTF-8 in a string", "[[\"\xFF\",\"/v\",\"/s\",1,2]]", -1},
      {"trailing comma", "[" + g + ",]", -1},
      {"comment", "[] // c", -1},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_library(c.text);
    if (c.items < 0) {
      EXPECT_FALSE(parsed) << c.name;
    } else {
      ASSERT_TRUE(parsed) << c.name;
      EXPECT_EQ(static_cast<int>(parsed->size()), c.items) << c.name;
    }
  }
}

TEST(LibraryFile, absent_labels_read_as_empty_and_array_form_fills_fields_in_order) {
  const auto parsed =
      parse_library(std::string("[") + kGoodObject + R"(,["b","/w","/t",7,0.5,"x"]])");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at(0), (LibraryItem{"a", "/v.mp4", "/v.srt", 5, 1.5, "", ""}));
  EXPECT_EQ(parsed->at(1), (LibraryItem{"b", "/w", "/t", 7, 0.5, "x", ""}));
}

TEST(LibraryLoad, invalid_library_gives_empty_and_history_is_not_read) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  write_file(dirs.data / "library.json", "null");
  write_file(
      dirs.data / "history.json",
      R"([{"id":"h","createdAt":1,"videoPath":"/v","srtFileName":"a.srt","durationSec":2}])");
  EXPECT_TRUE(load_library(dirs).items.empty());
}

TEST(LibraryLoad, legacy_history_is_imported_in_order_and_nothing_is_written) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  write_file(
      dirs.data / "history.json",
      R"([{"id":"h1","createdAt":12.9,"videoPath":"/v/one.mp4","srtFileName":"one.srt","durationSec":2.5,"extra":true},
                 {"id":"h2","createdAt":-5,"videoPath":"/v/two.mp4","srtFileName":"/abs/two.srt","durationSec":3},
                 ["h3",1e300,"/v/three.mp4","sub/three.srt",0]])");
  const Library library = load_library(dirs);
  EXPECT_EQ(library.path, dirs.data / "library.json");
  ASSERT_EQ(ids(library.items), (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(library.items[0],
            (LibraryItem{"h1", "/v/one.mp4", dirs.data / "transcripts/one.srt", 12, 2.5, "", ""}));
  EXPECT_EQ(library.items[1].created_at, 0u);
  EXPECT_EQ(library.items[1].srt_path, "/abs/two.srt");
  EXPECT_EQ(library.items[2].created_at, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(library.items[2].srt_path, dirs.data / "transcripts/sub/three.srt");
  EXPECT_FALSE(fs::exists(dirs.data / "library.json"));
}

TEST(LibraryLoad, unreadable_library_falls_back_to_history) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  fs::create_directories(dirs.data / "library.json");  // a folder of that name cannot be read
  write_file(
      dirs.data / "history.json",
      R"([{"id":"h","createdAt":1,"videoPath":"/v","srtFileName":"a.srt","durationSec":2}])");
  Library library = load_library(dirs);
  EXPECT_EQ(ids(library.items), (std::vector<std::string>{"h"}));
  // The unreadable file is kept aside at the first save, never overwritten.
  fs::create_directories(dirs.data / "library.json" / "precious");
  ASSERT_TRUE(upsert_item(library, item("1", "/v/a.mp4")));
  const auto aside = entries_starting_with(dirs.data, "library.json.invalid-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::exists(dirs.data / aside[0] / "precious"));
  EXPECT_EQ(ids(load_library(dirs).items), (std::vector<std::string>{"1", "h"}));
}

TEST(LibraryLoad, history_missing_a_key_or_unreadable_gives_empty) {
  const std::vector<std::string> bad = {
      R"([{"id":"h","createdAt":1,"videoPath":"/v","srtFileName":"a.srt"}])",
      R"([{"id":"h","createdAt":"1","videoPath":"/v","srtFileName":"a.srt","durationSec":2}])",
      R"([["h",1,"/v","a.srt"]])",
      "[",
      R"([{"id":"h","createdAt":1,"videoPath":"/v","srtFileName":"a.srt","durationSec":2}])" +
          std::string("\0garbage", 8),
  };
  for (const auto& text : bad) {
    TempDir home;
    const DataDirs dirs = data_dirs_in_home(home.path());
    write_file(dirs.data / "history.json", text);
    EXPECT_TRUE(load_library(dirs).items.empty()) << text;
  }
  TempDir home;
  EXPECT_TRUE(load_library(data_dirs_in_home(home.path())).items.empty());
}

TEST(LibraryLoad, broken_library_is_moved_aside_before_the_first_save) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  const std::string broken = "[{\"id\":\"precious\",\"video_path\":\"/v\"";  // cut short
  write_file(dirs.data / "library.json", broken);
  Library library = load_library(dirs);
  EXPECT_TRUE(library.items.empty());
  EXPECT_TRUE(entries_starting_with(dirs.data, "library.json.invalid-").empty());

  ASSERT_TRUE(upsert_item(library, item("1", "/v/a.mp4")));
  const auto aside = entries_starting_with(dirs.data, "library.json.invalid-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(dirs.data / aside[0]), broken);
  EXPECT_EQ(ids(load_library(dirs).items), (std::vector<std::string>{"1"}));

  // Only once: the next save just rewrites library.json.
  ASSERT_TRUE(remove_item(library, "1"));
  EXPECT_EQ(entries_starting_with(dirs.data, "library.json.invalid-").size(), 1u);
  EXPECT_EQ(read_file(dirs.data / "library.json"), "[]");
}

TEST(LibraryChange, upsert_replaces_items_of_the_same_video_by_components) {
  TempDir home;
  Library library = load_library(data_dirs_in_home(home.path()));
  library.items = {item("old1", "/v//a.mp4"), item("other", "/v/b.mp4"),
                   item("old2", "/v/./a.mp4/"), item("last", "/v/c.mp4")};
  ASSERT_TRUE(upsert_item(library, item("new", "/v/a.mp4")));
  EXPECT_EQ(ids(library.items), (std::vector<std::string>{"new", "other", "last"}));
  // Letter case matters.
  ASSERT_TRUE(upsert_item(library, item("upper", "/v/A.mp4")));
  EXPECT_EQ(ids(library.items), (std::vector<std::string>{"upper", "new", "other", "last"}));
  EXPECT_EQ(ids(load_library(data_dirs_in_home(home.path())).items), ids(library.items));
}

// movie.srt of movie.mkv, written anew for movie.mp4 (its recorded file was gone): the old item
// would stand for subtitles that are no longer its own.
TEST(LibraryChange, upsert_drops_another_videos_item_that_recorded_the_same_subtitle_file) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  Library library = load_library(dirs);
  library.items = {item("mkv", "/v/movie.mkv", "/v//movie.srt"),
                   item("other", "/v/other.mkv", "/v/other.srt"),
                   item("case", "/v/movie.avi", "/v/Movie.srt")};
  ASSERT_TRUE(upsert_item(library, item("mp4", "/v/movie.mp4", "/v/movie.srt")));
  EXPECT_EQ(ids(library.items), (std::vector<std::string>{"mp4", "other", "case"}));
  EXPECT_EQ(ids(load_library(dirs).items), ids(library.items));
}

TEST(LibraryChange, remove_drops_exact_ids_and_saves_even_when_none_matched) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  Library library = load_library(dirs);
  library.items = {item("a", "/1"), item("A", "/2"), item("a", "/3")};
  ASSERT_TRUE(remove_item(library, "a"));
  EXPECT_EQ(ids(library.items), (std::vector<std::string>{"A"}));
  ASSERT_TRUE(remove_item(library, "zzz"));
  EXPECT_EQ(ids(load_library(dirs).items), (std::vector<std::string>{"A"}));
}

TEST(LibraryChange, failed_save_keeps_the_new_item_in_memory) {
  TempDir home;
  write_file(home / "blocker", "a file where the data folder should be");
  DataDirs dirs = data_dirs_in_home(home.path());
  dirs.data = home / "blocker/data";
  Library library = load_library(dirs);
  write_file(home / "a.srt", "1\n");
  const Status saved = upsert_item(library, item("1", "/v/a.mp4", home / "a.srt"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(holds<errors::Io>(saved.error()));
  EXPECT_EQ(ids(library.items), (std::vector<std::string>{"1"}));
  FileChecks checks;
  EXPECT_EQ(ids(list_items(library.items, checks, 20s)), (std::vector<std::string>{"1"}));
}

// Letting go of records drops only items equal to those given (one gained since stays, one
// with the same id but another file stays) and saves; a save that fails changes nothing, in
// memory either, and the order of the items is kept.
TEST(LibraryChange, dropping_items_saves_and_a_failed_save_leaves_the_library_as_it_was) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  Library library = load_library(dirs);
  library.items = {item("a", "/v/a.mp4"), item("b", "/v/b.mp4"), item("c", "/v/c.mp4"),
                   item("d", "/v/d.mp4")};
  ASSERT_TRUE(save_library(library));
  const std::vector<LibraryItem> gone = {item("d", "/v/d.mp4"), item("b", "/v/b.mp4"),
                                         item("c", "/v/other.mp4"), item("x", "/v/x.mp4")};
  library.items.insert(library.items.begin(), item("new", "/v/new.mp4"));
  const Result<std::size_t> dropped = drop_items(library, gone);
  ASSERT_TRUE(dropped) << display(dropped.error());
  EXPECT_EQ(*dropped, 2u);
  EXPECT_EQ(ids(library.items), (std::vector<std::string>{"new", "a", "c"}));
  EXPECT_EQ(load_library(dirs).items, library.items);
  EXPECT_EQ(library.text_bytes, read_file(dirs.data / "library.json").size());

  // A folder where the save's temporary file goes fails the save, also for root.
  fs::create_directories(dirs.data / fmt::format("library.json.{}.tmp", ::getpid()) / "x");
  const std::string before = read_file(dirs.data / "library.json");
  const std::size_t bytes = library.text_bytes;
  const Result<std::size_t> refused = drop_items(library, {item("a", "/v/a.mp4")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(holds<errors::Io>(refused.error()));
  EXPECT_EQ(ids(library.items), (std::vector<std::string>{"new", "a", "c"}));
  EXPECT_EQ(library.text_bytes, bytes);
  EXPECT_EQ(read_file(dirs.data / "library.json"), before);
  // Nothing to drop: nothing is saved, so nothing fails.
  const Result<std::size_t> none = drop_items(library, {item("zz", "/v/zz.mp4")});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// A full library lets go of the fewest records that make room for the job's item, longest
// first; never one of the job's own video (its record replaces those, freeing nothing); all of
// them when even that is not enough.
TEST(LibraryChange, only_as_many_gone_records_as_the_item_needs_are_let_go) {
  const auto with_path = [](const std::string& id, std::size_t length) {
    return item(id, "/v/" + std::string(length, 'x') + id + ".mp4");
  };
  Library library;
  library.items = {with_path("short", 10),
                   with_path("long", 400),
                   with_path("middle", 200),
                   with_path("longer", 600),
                   item("own", "/v/new.mp4", "/v/old.srt"),
                   with_path("kept", 50)};
  library.text_bytes = library_text_bytes(library.items);
  const LibraryItem planned = item("new", "/v/new.mp4");
  // The least bound with room for the item, as room_for_item counts.
  Library full = library;
  full.max_file_bytes = 2 * library.text_bytes + 4096;
  while (room_for_item(full, planned)) --full.max_file_bytes;
  const std::size_t least = full.max_file_bytes + 1;
  struct Case {
    const char* name;
    std::size_t short_by;  // bytes the library lacks for the item
    std::vector<std::string> let_go;
  };
  const std::vector<LibraryItem> gone = {library.items[0], library.items[1], library.items[2],
                                         library.items[3], library.items[4]};
  const Case cases[] = {
      {"one byte short", 1, {"longer"}},
      {"short by more than the longest", 1500, {"longer", "long"}},
      {"short by more than all", least - 10, {"longer", "long", "middle", "short"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    full.max_file_bytes = least - c.short_by;
    EXPECT_EQ(ids(items_to_let_go(full, planned, gone)), c.let_go);
  }
  library.max_file_bytes = least;
  EXPECT_TRUE(items_to_let_go(library, planned, gone).empty()) << "room enough: none";
}

// The bound the reader enforces is the one the save keeps: a file one byte past it is never
// written, and whatever is written loads back.
TEST(LibraryBound, the_save_writes_up_to_the_bound_and_refuses_past_it) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  const std::vector<LibraryItem> items = {item("2", "/v/b.mp4"), item("1", "/v/a.mp4")};
  const std::size_t exact = format_library(items)->size();
  struct Case {
    std::size_t bound;
    bool written;
  };
  for (const Case c : {Case{exact + 1, true}, Case{exact, true}, Case{exact - 1, false}}) {
    write_file(dirs.data / "library.json", "[]");
    Library library = load_library(dirs, c.bound);
    EXPECT_EQ(library.max_file_bytes, c.bound);
    library.items = items;
    const Status saved = save_library(library);
    EXPECT_EQ(static_cast<bool>(saved), c.written) << c.bound;
    if (c.written) {
      EXPECT_EQ(load_library(dirs, c.bound).items, items) << c.bound;
    } else {
      EXPECT_TRUE(holds<errors::Io>(saved.error()));
      EXPECT_EQ(display(saved.error()),
                fmt::format("the library can't be saved: its file would be larger than {} bytes; "
                            "forget some subtitles to make room",
                            c.bound));
      EXPECT_EQ(read_file(dirs.data / "library.json"), "[]");
      EXPECT_EQ(library.items, items);
    }
  }
  // A file past the bound (one an earlier, larger bound allowed) is still read whole.
  write_file(dirs.data / "library.json", *format_library(items));
  EXPECT_EQ(load_library(dirs, exact - 1).items, items);
  EXPECT_EQ(load_library(dirs, exact).items, items);
}

// The length the start-of-job check counts with is the save's, to the byte: escapes, numbers
// of every width, a duration that is stored as 0.
TEST(LibraryBound, the_counted_length_is_the_length_of_the_text) {
  LibraryItem odd = item("18c5f0a1b2c", "/v/\"q\" back\\slash\ttab\x01.mp4", "/v/Ünï.srt");
  odd.created_at = 18446744073709551615ull;
  odd.duration_secs = std::nan("");
  LibraryItem whole = item("0", "/v/a.mp4");
  whole.created_at = 0;
  whole.duration_secs = 3600.0;
  LibraryItem tiny = item("", "");
  tiny.duration_secs = 1e-300;
  const std::vector<std::vector<LibraryItem>> cases = {
      {}, {whole}, {odd}, {tiny, whole, odd}, {item("1", "/v/b.mp4"), item("2", "/v/c.mp4")}};
  for (const std::vector<LibraryItem>& items : cases) {
    SCOPED_TRACE(items.size());
    const Result<std::string> text = format_library(items);
    ASSERT_TRUE(text);
    EXPECT_EQ(library_text_bytes(items), text->size());
  }
  // What a load, a save and a refused save leave for the check.
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  write_file(dirs.data / "library.json", "[ [\"1\", \"/v/a.mp4\", \"/v/a.srt\", 1, 2] ]");
  Library library = load_library(dirs);
  EXPECT_EQ(library.text_bytes, format_library(library.items)->size());
  ASSERT_TRUE(upsert_item(library, odd));
  EXPECT_EQ(library.text_bytes, read_file(dirs.data / "library.json").size());
  library.max_file_bytes = 100;
  ASSERT_FALSE(upsert_item(library, whole));
  EXPECT_EQ(library.text_bytes, library_text_bytes(library.items));
}

// The item a job will record, with the values it learns only at its end at their longest.
LibraryItem at_longest(LibraryItem planned) {
  planned.id = "ffffffffffffffff";
  planned.created_at = std::numeric_limits<std::uint64_t>::max();
  planned.duration_secs = -1.0188235073922741e+21;  // the longest text of a length
  return planned;
}

// A job may start while the item it will record fits below the bound, its labels and paths
// counted as they are: exactly when the save of that item at its longest would be written. The
// items of its own video, which that item replaces, make room for it.
TEST(LibraryBound, a_job_starts_only_while_its_item_fits) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  Library library = load_library(dirs);
  library.items = {item("1", "/v/a.mp4"), item("2", "/v/b.mp4")};
  ASSERT_TRUE(save_library(library));
  const std::size_t text = library.text_bytes;
  const auto item_bytes = [](const LibraryItem& one) { return library_text_bytes({one}) - 4; };
  const LibraryItem fresh = item("", "/v/new.mp4");
  const std::size_t fresh_bytes = item_bytes(at_longest(fresh));
  const LibraryItem own = item("", "/v//a.mp4", "/v/a.mp4.srt");
  const std::size_t own_bytes = item_bytes(at_longest(own));
  const std::size_t without_own = text - item_bytes(library.items[0]) - 2;
  // A model name far past what a fixed margin would allow for.
  LibraryItem long_label = fresh;
  long_label.translator = "xai:" + std::string(70000, 'm');
  struct Case {
    const char* name;
    std::size_t bound;
    const LibraryItem& planned;
    bool starts;
  };
  const Case cases[] = {
      {"room for one more", text + 2 + fresh_bytes, fresh, true},
      {"a byte short", text + 1 + fresh_bytes, fresh, false},
      {"far past the bound", text - 1, fresh, false},
      {"its own item makes room", without_own + 2 + own_bytes, own, true},
      {"its own item, a byte short", without_own + 1 + own_bytes, own, false},
      {"a label longer than 64 KiB", text + (std::size_t{64} << 10), long_label, false},
      {"a label longer than 64 KiB that fits", text + 2 + item_bytes(at_longest(long_label)),
       long_label, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    library.max_file_bytes = c.bound;
    const Status room = room_for_item(library, c.planned);
    EXPECT_EQ(static_cast<bool>(room), c.starts);
    if (!c.starts) {
      EXPECT_TRUE(holds<errors::Io>(room.error()));
      // The long label alone does not fit: forgetting would never make room.
      EXPECT_EQ(display(room.error()),
                &c.planned == &long_label
                    ? fmt::format("the library can't record /v/new.mp4: its record alone would be "
                                  "larger than {} bytes, as the translation model's name in the "
                                  "settings is 70000 bytes long; choose a model with a shorter "
                                  "name",
                                  c.bound)
                    : fmt::format("the library can't be saved: its file would be larger than {} "
                                  "bytes; forget some subtitles to make room",
                                  c.bound));
    }
    // What the check allows is what the save writes.
    Library saved = library;
    EXPECT_EQ(static_cast<bool>(upsert_item(saved, at_longest(c.planned))), c.starts);
  }
  // The default bound, in MiB as the save says it.
  library.max_file_bytes = Library{}.max_file_bytes;
  library.items = {item("big", "/v/" + std::string(library.max_file_bytes, 'x'))};
  library.text_bytes = library_text_bytes(library.items);
  const Status full = room_for_item(library, fresh);
  ASSERT_FALSE(full);
  EXPECT_EQ(display(full.error()),
            fmt::format("the library can't be saved: its file would be larger than {} MiB; forget "
                        "some subtitles to make room",
                        Library{}.max_file_bytes >> 20));
}

// A library.json longer than the bound (an earlier version allowed up to kLibraryReadBytes) is
// read whole and never moved aside: no job starts until forgetting makes room, and each forget
// is saved on the way there.
TEST(LibraryBound, a_file_past_the_bound_is_read_and_forgetting_brings_it_back_below) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  std::vector<LibraryItem> items;
  items.reserve(20);
  for (int n = 0; n < 20; ++n) {
    // Long names, so that forgetting a few makes room for one item.
    items.push_back(
        item(std::to_string(n), "/v/" + std::string(8000, static_cast<char>('a' + n)) + ".mp4"));
  }
  const std::string written = *format_library(items, kLibraryReadBytes);
  write_file(dirs.data / "library.json", written);
  const std::size_t bound = written.size() / 2;
  Library library = load_library(dirs, bound);
  ASSERT_EQ(library.items, items);
  EXPECT_EQ(library.text_bytes, written.size());

  const Status refused = upsert_item(library, item("new", "/v/new.mp4"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file(dirs.data / "library.json"), written);
  ASSERT_TRUE(remove_item(library, "new"));
  EXPECT_TRUE(entries_starting_with(dirs.data, "library.json.invalid-").empty());
  EXPECT_EQ(load_library(dirs, bound).items, items);

  int forgotten = 0;
  while (!room_for_item(library, item("new", "/v/new.mp4"))) {
    ASSERT_LT(forgotten, 20) << "no room even when empty";
    ASSERT_TRUE(remove_item(library, std::to_string(forgotten++)));
    EXPECT_EQ(load_library(dirs, bound).items, library.items);
  }
  EXPECT_GT(forgotten, 10);
  ASSERT_TRUE(upsert_item(library, item("new", "/v/new.mp4")));
  EXPECT_EQ(load_library(dirs, bound).items.front().id, "new");
}

TEST(LibraryBound, a_job_past_the_bound_keeps_the_old_file_and_a_later_forget_saves_it) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  Library library = load_library(dirs, 4096);
  std::string last_written;
  int n = 0;
  Status saved;
  for (; n < 100; ++n) {
    saved = upsert_item(library, item(std::to_string(n), "/v/" + std::to_string(n) + ".mp4"));
    if (!saved) break;
    last_written = read_file(dirs.data / "library.json");
  }
  ASSERT_FALSE(saved) << "the bound was never reached";
  ASSERT_GT(n, 2);
  EXPECT_LE(last_written.size(), 4096u);
  EXPECT_EQ(display(saved.error()),
            "the library can't be saved: its file would be larger than 4096 bytes; forget some "
            "subtitles to make room");
  // library.json holds what the last successful save wrote, and the next start reads it all.
  EXPECT_EQ(read_file(dirs.data / "library.json"), last_written);
  const Library restarted = load_library(dirs, 4096);
  ASSERT_EQ(restarted.items.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(restarted.items.front().id, std::to_string(n - 1));
  EXPECT_TRUE(entries_starting_with(dirs.data, "library.json.invalid-").empty());
  // The refused item stays in memory, as after any failed save, and reaches the file once
  // forgetting an old item makes room.
  EXPECT_EQ(library.items.front().id, std::to_string(n));
  ASSERT_TRUE(remove_item(library, "0"));
  EXPECT_EQ(load_library(dirs, 4096).items, library.items);
}

TEST(LibraryChange, item_with_a_non_utf8_path_is_refused_and_the_library_stays_writable) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  Library library = load_library(dirs);
  ASSERT_TRUE(upsert_item(library, item("good", "/v/a.mp4")));
  const Status refused = upsert_item(library, item("bad", "/v/caf\xE9.mp4"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(holds<errors::Io>(refused.error()));
  EXPECT_EQ(display(refused.error()),
            "the library can't record /v/caf\xEF\xBF\xBD.mp4: its video path is not valid UTF-8");
  EXPECT_EQ(ids(library.items), (std::vector<std::string>{"good"}));
  ASSERT_TRUE(upsert_item(library, item("next", "/v/b.mp4")));
  EXPECT_EQ(ids(load_library(dirs).items), (std::vector<std::string>{"next", "good"}));
}

TEST(LibraryList, only_items_whose_subtitle_is_a_file_are_listed) {
  TempDir home;
  Library library = load_library(data_dirs_in_home(home.path()));
  write_file(home / "real.srt", "x");
  fs::create_directories(home / "folder.srt");
  fs::create_symlink(home / "real.srt", home / "link.srt");
  fs::create_symlink(home / "gone.srt", home / "broken.srt");
  library.items = {item("real", "/1", home / "real.srt"), item("missing", "/2", home / "no.srt"),
                   item("folder", "/3", home / "folder.srt"), item("link", "/4", home / "link.srt"),
                   item("broken", "/5", home / "broken.srt")};
  FileChecks checks;
  EXPECT_EQ(ids(list_items(library.items, checks, 20s)),
            (std::vector<std::string>{"real", "link"}));
  EXPECT_EQ(library.items.size(), 5u);
}

// The child of the test below: every descriptor the process may have is in use while the
// list asks its files, then some are free again.
TEST(LibraryListChild, DISABLED_short_of_descriptors_lists_every_item) {
  const char* dir_text = std::getenv("TESSURO_LIST_DIR");
  if (dir_text == nullptr) GTEST_SKIP() << "run by a_subtitle_whose_check_could_not_tell...";
  const fs::path dir = dir_text;
  const std::vector<LibraryItem> items = {item("real", "/1", dir / "real.srt"),
                                          item("missing", "/2", dir / "missing.srt"),
                                          item("in a show", "/3", dir / "show/real.srt"),
                                          item("missing in a show", "/4", dir / "show/missing.srt"),
                                          item("link", "/5", dir / "link.srt")};
  FileChecks checks;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest descriptor free: a limit there fails every open with EMFILE.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit limit = before;
  limit.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
  const std::vector<LibraryItem> short_of = list_items(items, checks, 20s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(ids(short_of), ids(items));
  // With descriptors to spare again, the next list tells.
  EXPECT_EQ(ids(list_items(items, checks, 20s)),
            (std::vector<std::string>{"real", "in a show", "link"}));
}

// A check that fails cannot tell whether the subtitle is there: a mount whose every lookup
// fails (EIO: a failing disk or a stale network handle; EACCES: a folder the engine may not
// search), at its root and in its folders, and a process short of file descriptors (EMFILE, in a
// child process whose limit is its own). The list shows every such item as it stands.
TEST(LibraryList, a_subtitle_whose_check_could_not_tell_is_listed_as_it_stands) {
  for (const int error : {EIO, EACCES}) {
    SCOPED_TRACE(std::strerror(error));
    test::StalledMount mount(test::FailingLookups{error});
    if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
    TempDir home;
    write_file(home / "real.srt", "x");
    fs::create_directory_symlink(mount.path() / "show", home / "show");
    const std::vector<LibraryItem> items = {item("at the root", "/1", mount.path() / "a.srt"),
                                            item("in a folder", "/2", mount.path() / "show/a.srt"),
                                            item("through a link", "/3", home / "show/b.srt"),
                                            item("real", "/4", home / "real.srt"),
                                            item("deleted", "/5", home / "deleted.srt")};
    FileChecks checks;
    EXPECT_EQ(ids(list_items(items, checks, 20s)),
              (std::vector<std::string>{"at the root", "in a folder", "through a link", "real"}));
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers test whether memory can be read through a pipe of their own: short of
  // descriptors, every check they make reports a fault that is not there.
  return;
#endif
  SCOPED_TRACE("short of descriptors");
  TempDir dir;
  write_file(dir / "real.srt", "x");
  write_file(dir / "show/real.srt", "x");
  fs::create_symlink(dir / "show/real.srt", dir / "link.srt");
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string env = "TESSURO_LIST_DIR=" + dir.path().native();
  const std::string filter = "--gtest_filter=LibraryListChild.*";
  const char* argv[] = {self.c_str(), filter.c_str(), "--gtest_also_run_disabled_tests", nullptr};
  const char* envp[] = {env.c_str(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve(self.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's list failed (its output is above)";
}

std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// True once the process runs at most `most` threads: one that has just been joined may linger
// in /proc for a moment.
bool threads_settle_at_most(std::size_t most) {
  for (int i = 0; i < 1000; ++i) {
    if (thread_count() <= most) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A stalled check holds only the files it has not answered: the deleted subtitles after it are
// still left out, each call answers within its bound, and later calls during the stall start
// no more threads. Which mount a file is on is the system's to say, not the path's text: a
// folder linked into the mount, or a path that reaches it through `..`, reads as a folder of
// the others.
TEST(LibraryList, a_subtitle_on_a_stalled_mount_is_listed_as_it_stands_without_holding_the_list) {
  test::StalledMount mount;
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  TempDir home;
  write_file(home / "real.srt", "x");
  fs::create_directory_symlink(mount.path(), home / "nas");
  fs::create_symlink(mount.path() / "a.srt", home / "linked.srt");
  fs::path up = home.path();
  for (const auto& part : home.path().relative_path()) {
    (void)part;
    up /= "..";
  }
  enum class Spelled { as_it_is, through_a_linked_folder, through_dot_dot, as_a_linked_file };
  struct Case {
    const char* name;
    Spelled spelled;
    std::size_t deleted_after;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"the stalled one last", Spelled::as_it_is, 0, {"real", "stalled"}},
      {"many deleted after it", Spelled::as_it_is, 2000, {"real", "stalled", "real again"}},
      {"a folder linked into the mount",
       Spelled::through_a_linked_folder,
       2000,
       {"real", "stalled", "real again"}},
      {"a path through `..` into the mount",
       Spelled::through_dot_dot,
       2000,
       {"real", "stalled", "real again"}},
      {"a subtitle that is a link into the mount",
       Spelled::as_a_linked_file,
       2000,
       {"real", "stalled", "real again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stalled = [&] {
      switch (c.spelled) {
        case Spelled::through_a_linked_folder:
          return home / "nas/a.srt";
        case Spelled::through_dot_dot:
          return up / mount.path().relative_path() / "a.srt";
        case Spelled::as_a_linked_file:
          return home / "linked.srt";
        case Spelled::as_it_is:
          break;
      }
      return mount.path() / "a.srt";
    }();
    std::vector<LibraryItem> items = {item("missing", "/1", home / "no.srt"),
                                      item("real", "/2", home / "real.srt"),
                                      item("stalled", "/3", stalled)};
    for (std::size_t i = 0; i < c.deleted_after; ++i) {
      items.push_back(item(fmt::format("gone {}", i), fmt::format("/v/{}.mp4", i),
                           home / fmt::format("gone {}.srt", i)));
    }
    if (c.deleted_after > 0) items.push_back(item("real again", "/4", home / "real.srt"));
    FileChecks checks;
    // On a thread of its own, so a list that waits for the mount fails here instead of hanging.
    const auto list = [&] {
      std::vector<LibraryItem> listed;
      std::thread caller([&] { listed = list_items(items, checks, 200ms); });
      caller.join();
      return ids(listed);
    };
    auto first = std::async(std::launch::async, list);
    const bool answered = first.wait_for(20s) == std::future_status::ready;
    ASSERT_TRUE(answered) << "the list waited for the stalled mount";
    EXPECT_EQ(first.get(), c.listed);
    EXPECT_TRUE(mount.wait_for_lookup(10s));

    const std::size_t threads = thread_count();
    for (int call = 0; call < 5; ++call) {
      auto again = std::async(std::launch::async, list);
      ASSERT_EQ(again.wait_for(20s), std::future_status::ready) << "call " << call;
      EXPECT_EQ(again.get(), c.listed) << "call " << call;
    }
    EXPECT_TRUE(threads_settle_at_most(threads))
        << thread_count() << " threads, " << threads << " before the calls";
  }
  mount.release();
}

// A share that stopped answering, with a folder per show, more folders than the checks have
// helpers: as it is, through a link per show, and as forty hung mounts. Every stalled subtitle
// is listed as it stands and the deleted local ones are left out, in every call; the stalled
// folders come first in the list, so the first helpers all stick and the local checks are
// answered only if they are replaced. Later calls start no more threads, and one share costs a
// few threads, not one a folder.
TEST(LibraryList, a_hung_share_with_more_folders_than_helpers_never_starves_the_other_checks) {
  constexpr int kFolders = 60;
  enum class Shape { folders, linked_folders, hung_mounts };
  struct Case {
    const char* name;
    Shape shape;
  };
  for (const Case c : {Case{"a folder per show", Shape::folders},
                       Case{"a link per show into the share", Shape::linked_folders},
                       Case{"forty hung mounts", Shape::hung_mounts}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<test::StalledMount>> mounts;
    const int mount_count = c.shape == Shape::hung_mounts ? 40 : 1;
    for (int m = 0; m < mount_count; ++m) {
      mounts.push_back(std::make_unique<test::StalledMount>());
      if (!mounts.back()->unavailable().empty()) GTEST_SKIP() << mounts.back()->unavailable();
    }
    TempDir home;
    std::vector<LibraryItem> items;
    std::vector<std::string> listed;
    const int stalled_count = c.shape == Shape::hung_mounts ? 40 : kFolders;
    for (int n = 0; n < stalled_count; ++n) {
      const std::string show = fmt::format("show {}", n);
      fs::path srt;
      switch (c.shape) {
        case Shape::folders:
          srt = mounts[0]->path() / show / "a.srt";
          break;
        case Shape::linked_folders:
          fs::create_directories(home / "shows");
          fs::create_directory_symlink(mounts[0]->path() / show, home / "shows" / show);
          srt = home / "shows" / show / "a.srt";
          break;
        case Shape::hung_mounts:
          srt = mounts[static_cast<std::size_t>(n)]->path() / show / "a.srt";
          break;
      }
      items.push_back(item(show, fmt::format("/s/{}.mp4", n), srt));
      listed.push_back(show);
    }
    write_file(home / "local/real.srt", "x");
    items.push_back(item("real", "/r.mp4", home / "local/real.srt"));
    listed.push_back("real");
    for (int n = 0; n < 500; ++n) {
      fs::create_directories(home / fmt::format("local/{}", n % 50));
      items.push_back(item(fmt::format("gone {}", n), fmt::format("/g/{}.mp4", n),
                           home / fmt::format("local/{}/gone {}.srt", n % 50, n)));
    }
    const std::size_t threads_before = thread_count();
    FileChecks checks;
    const auto list = [&] {
      std::vector<LibraryItem> out;
      std::thread caller([&] { out = list_items(items, checks, 2s); });
      caller.join();
      return ids(out);
    };
    for (int call = 0; call < 2; ++call) {
      auto first = std::async(std::launch::async, list);
      ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "the list waited for the share";
      EXPECT_EQ(first.get(), listed) << "call " << call;
    }
    // Once the stuck helpers are replaced.
    const std::size_t threads = thread_count();
    if (c.shape != Shape::hung_mounts) {
      EXPECT_LE(threads, threads_before + 12) << "threads for one share";
    }
    for (int call = 0; call < 3; ++call) {
      auto again = std::async(std::launch::async, list);
      ASSERT_EQ(again.wait_for(30s), std::future_status::ready) << "call " << call;
      EXPECT_EQ(again.get(), listed) << "call " << call;
    }
    if (c.shape == Shape::hung_mounts) {
      // Each hung mount may cost a thread, up to a bound.
      EXPECT_LE(thread_count(), threads_before + 44);
    } else {
      EXPECT_TRUE(threads_settle_at_most(threads))
          << thread_count() << " threads, " << threads << " after the second call";
    }
    for (auto& mount : mounts) mount->release();
  }
}

// A drive ejected (unmounted, not lazily) while the list checks its files, one of them a link
// into a share that hangs: nothing of the drive is held past the check that looked at it, so
// the eject goes through while that check still waits.
TEST(LibraryList, a_drive_can_be_ejected_while_a_check_of_its_files_waits) {
  test::StalledMount share;
  if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
  TempDir home;
  const fs::path drive = home / "drive";
  fs::create_directories(drive);
  ASSERT_EQ(::mount("drive", drive.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  write_file(drive / "show/real.srt", "x");
  fs::create_symlink(share.path() / "show/a.srt", drive / "show/linked.srt");
  const std::vector<LibraryItem> items = {item("real", "/1", drive / "show/real.srt"),
                                          item("linked", "/2", drive / "show/linked.srt")};
  FileChecks checks;
  std::vector<LibraryItem> during;
  std::thread caller([&] { during = list_items(items, checks, 2s); });
  ASSERT_TRUE(share.wait_for_lookup(10s));
  const int ejected = ::umount2(drive.c_str(), 0);
  const int error = errno;
  caller.join();
  EXPECT_EQ(ejected, 0) << std::strerror(error);
  if (ejected != 0) ::umount2(drive.c_str(), MNT_DETACH);
  EXPECT_EQ(ids(during), (std::vector<std::string>{"real", "linked"}));
  share.release();
}

// A stalled mount lazily unmounted and a healthy one mounted at its point: the files there are
// asked of the new mount, though the check on the old one still hangs.
TEST(LibraryList, a_mount_put_in_place_of_a_stalled_one_is_checked_anew) {
  test::StalledMount mount;
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  TempDir home;
  write_file(home / "real.srt", "x");
  const std::vector<LibraryItem> items = {item("gone", "/1", mount.path() / "a.srt"),
                                          item("kept", "/2", mount.path() / "b.srt"),
                                          item("real", "/3", home / "real.srt")};
  FileChecks checks;
  std::vector<LibraryItem> during;
  std::thread caller([&] { during = list_items(items, checks, 200ms); });
  ASSERT_TRUE(mount.wait_for_lookup(10s));
  caller.join();
  EXPECT_EQ(ids(during), (std::vector<std::string>{"gone", "kept", "real"}));

  // In the mount namespace the fixture made for this process. Changes elsewhere in the mount
  // table: the stalled mount is still there, and asking its files again costs no helper more
  // each time.
  std::size_t threads = 0;
  for (int call = 0; call < 4; ++call) {
    const fs::path other = home / fmt::format("other {}", call);
    fs::create_directories(other);
    ASSERT_EQ(::mount("other", other.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    std::vector<LibraryItem> still;
    std::thread caller_again([&] { still = list_items(items, checks, 200ms); });
    caller_again.join();
    EXPECT_EQ(ids(still), (std::vector<std::string>{"gone", "kept", "real"})) << "call " << call;
    if (call == 0) threads = thread_count();
  }
  EXPECT_TRUE(threads_settle_at_most(threads))
      << thread_count() << " threads, " << threads << " after the first change";

  ASSERT_EQ(::umount2(mount.path().c_str(), MNT_DETACH), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("replaced", mount.path().c_str(), "tmpfs", 0, "size=1m"), 0)
      << std::strerror(errno);
  write_file(mount.path() / "b.srt", "x");
  std::vector<LibraryItem> after;
  std::thread again([&] { after = list_items(items, checks, 2s); });
  again.join();
  EXPECT_EQ(ids(after), (std::vector<std::string>{"kept", "real"}));
  mount.release();
}

// The helper held by the stall serves the next call once the mount answers again (here it
// fails, as a mount whose server went away for good): the item is then checked anew, and
// listed as it stands since a failing check cannot tell whether its subtitle is there.
TEST(LibraryList, a_mount_that_answers_again_is_checked_again) {
  test::StalledMount mount;
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  TempDir home;
  write_file(home / "real.srt", "x");
  const std::vector<LibraryItem> items = {item("stalled", "/1", mount.path() / "a.srt"),
                                          item("real", "/2", home / "real.srt")};
  FileChecks checks;
  std::vector<LibraryItem> during;
  std::thread caller([&] { during = list_items(items, checks, 200ms); });
  ASSERT_TRUE(mount.wait_for_lookup(10s));
  caller.join();
  EXPECT_EQ(ids(during), (std::vector<std::string>{"stalled", "real"}));
  mount.release();
  EXPECT_EQ(ids(list_items(items, checks, 20s)), (std::vector<std::string>{"stalled", "real"}));
  const std::vector<FileChecks::Checked> answers = checks.are_files({&items[0].srt_path}, 20s);
  EXPECT_EQ(answers[0].answer, FileChecks::Answer::unknown);
  EXPECT_TRUE(answers[0].fresh);
}

// A mount that answers every check, but slowly: no call waits past its bound for all of them
// (here each check answers within the bound, twenty of them take ten times it). The checks go
// on after the call, and their answers serve the calls that follow, so the deleted subtitles
// there are left out once their checks are in.
TEST(LibraryList, a_slow_mount_holds_no_call_past_its_bound_and_its_answers_serve_later_calls) {
  test::StalledMount mount(test::SlowLookups{500ms});
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  TempDir home;
  write_file(home / "real.srt", "x");
  std::vector<LibraryItem> items = {item("real", "/0", home / "real.srt")};
  for (int i = 0; i < 20; ++i) {
    items.push_back(item(fmt::format("gone {}", i), fmt::format("/v/{}.mp4", i),
                         mount.path() / fmt::format("gone {}.srt", i)));
  }
  FileChecks checks;
  const auto list = [&] {
    std::vector<LibraryItem> listed;
    std::thread caller([&] { listed = list_items(items, checks, 1s); });
    caller.join();
    return ids(listed);
  };
  std::vector<std::string> listed;
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (int call = 0; std::chrono::steady_clock::now() < until; ++call) {
    auto answer = std::async(std::launch::async, list);
    // Half of what the checks take in all: a call that waits for every one of them fails here.
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "call " << call;
    listed = answer.get();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front(), "real") << "call " << call;
    if (listed.size() == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"real"}));
}

}  // namespace
}  // namespace tessuro
