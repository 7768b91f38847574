#include "pipeline/workdir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include <tessuro/json_text.hpp>
#include <tessuro/path_compare.hpp>
#include <tessuro/utf8.hpp>

#include "base/atomic_write.hpp"
#include "base/read_file.hpp"
#include "base/sha256.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "formats/srt_placement.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kManifestVersion = 1;
constexpr std::string_view kRetiredSuffix = ".removing";

constexpr const char* kSavedHash = "srt.sha256";
// Far more than 64 hex digits need.
constexpr std::size_t kMaxSavedHashBytes = 1024;
// A manifest holds one path and four short values.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// True when the SRT beside `video` holds exactly what this work folder's job saved.
bool is_own_srt(const fs::path& dir, const fs::path& video) {
  const Result<std::string> stored = read_whole_file(dir / kSavedHash, kMaxSavedHashBytes);
  const Result<std::string> srt =
      read_whole_file(path_with_extension(video, "srt"), kMaxSrtFileBytes);
  return stored && srt && *stored == hex_of(sha256(*srt));
}

constexpr const char* kDurationFile = "duration.txt";
// Far more than "<seconds> <64 hex digits>\n" needs.
constexpr std::size_t kMaxDurationBytes = 128;

std::optional<std::string> manifest_hash(const fs::path& dir) {
  const Result<std::string> manifest = read_whole_file(dir / "manifest.json", kMaxManifestBytes);
  if (!manifest) return std::nullopt;
  return hex_of(sha256(*manifest));
}

bool is_retired(const fs::path& entry) {
  return std::string_view(entry.filename().native()).ends_with(kRetiredSuffix);
}

std::uint64_t modified_ms_of(const struct stat& st) {
  const auto secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  const auto nanos = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  if (secs < 0 || (secs == 0 && nanos <= 0)) return 0;
  return static_cast<std::uint64_t>(secs) * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
}

bool manifests_match(const Manifest& stored, const Manifest& fresh) {
  return stored.version == fresh.version && stored.size == fresh.size &&
         stored.modified_ms == fresh.modified_ms && stored.language == fresh.language &&
         paths_equal(stored.video, fresh.video);
}

}  // namespace

Status check_srt_target(const fs::path& video, bool replace, const fs::path* own_dir,
                        const SrtOwner& owner, std::optional<std::string_view> bytes) {
  const fs::path target = path_with_extension(video, "srt");
  // Links followed. Only a missing entry (a dangling link too) is free outright; an error of
  // any other kind counts as something there.
  struct stat st {};
  const bool found = ::stat(target.c_str(), &st) == 0;
  const bool missing = !found && errno == ENOENT;
  // Decided first: the way out of this refusal is forgetting that video's item, which the
  // subtitle list shows only while its file is there as a file; a Replace could never help. With
  // no such file at the target there is nothing of theirs left to keep.
  if (owner && found && S_ISREG(st.st_mode)) {
    if (const std::optional<fs::path> other = owner(target, video)) {
      return fail(
          io_error(fmt::format("subtitles at {} belong to {}; forget that item to "
                               "replace them",
                               utf8_lossy(target.native()), utf8_lossy(other->native()))));
    }
  }
  if (!replace) {
    const auto holds_bytes = [&] {
      const Result<std::string> there = read_whole_file(target, kMaxSrtFileBytes);
      return there && *there == *bytes;
    };
    const bool free =
        missing || (S_ISREG(st.st_mode) &&
                    (st.st_size == 0 || (own_dir != nullptr && is_own_srt(*own_dir, video)) ||
                     (bytes && holds_bytes())));
    if (!free) return fail(errors::AlreadySubtitled{target});
  }
  return {};
}

std::string manifest_json(const Manifest& manifest) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["version"] = manifest.version;
  root["video"] = manifest.video.native();
  root["size"] = manifest.size;
  root["modified_ms"] = manifest.modified_ms;
  root["language"] = manifest.language;
  return to_json_text(root);
}

std::optional<Manifest> parse_manifest(std::string_view json) {
  const auto root = parse_strict_json(json);
  if (!root) return std::nullopt;
  const auto fields = record_fields(*root, {"version", "video", "size", "modified_ms", "language"});
  if (!fields) return std::nullopt;
  const auto version = json_unsigned(*(*fields)[0]);
  const auto size = json_unsigned(*(*fields)[2]);
  const auto modified = json_unsigned(*(*fields)[3]);
  if (!version || *version > std::numeric_limits<std::uint32_t>::max() || !size || !modified ||
      !(*fields)[1]->is_string() || !(*fields)[4]->is_string()) {
    return std::nullopt;
  }
  Manifest manifest;
  manifest.version = static_cast<std::uint32_t>(*version);
  manifest.video = (*fields)[1]->string;
  manifest.size = *size;
  manifest.modified_ms = *modified;
  manifest.language = (*fields)[4]->string;
  return manifest;
}

Result<JobDir> prepare_job_dir(const DataDirs& dirs, const std::string& language,
                               const fs::path& video, bool replace, bool job_start,
                               const SrtOwner& owner) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(video, ec);
  if (ec) return fail(errors::Media{fmt::format("{} can't be opened", utf8_lossy(video.native()))});
  // The manifest stores the path as text; a name that is not UTF-8 can't be stored faithfully
  // (and two such names could share a key), so such a video fails on its own.
  if (!is_valid_utf8(canonical.native())) {
    return fail(errors::Media{fmt::format("{} can't be opened: its name is not valid UTF-8",
                                          utf8_lossy(video.native()))});
  }
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return fail(io_error_from_errno(errno));

  const fs::path dir = dirs.cache / "jobs" / job_key(canonical);
  Manifest fresh;
  fresh.version = kManifestVersion;
  fresh.video = canonical;
  fresh.size = static_cast<std::uint64_t>(st.st_size);
  fresh.modified_ms = modified_ms_of(st);
  fresh.language = language;

  const fs::path manifest_path = dir / "manifest.json";
  if (const auto bytes = read_whole_file(manifest_path, kMaxManifestBytes)) {
    if (const auto stored = parse_manifest(*bytes); stored && manifests_match(*stored, fresh)) {
      if (job_start) TRY(check_srt_target(canonical, replace, &dir, owner));
      return JobDir{canonical, dir};
    }
  }

  // The folder's old hash was for another state of the video: nothing here is its own.
  TRY(check_srt_target(canonical, replace, nullptr, owner));

  fs::remove_all(dir, ec);  // what can't be deleted stays; the new manifest still pins the folder
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error(ec));
  TRY(write_atomic(manifest_path, manifest_json(fresh)));
  return JobDir{canonical, dir};
}

Result<fs::path> save_own_srt(const DataDirs& dirs, const JobDir& job, std::string_view srt,
                              bool replace, const SrtOwner& owner) {
  TRY(check_srt_target(job.video, replace, &job.dir, owner, srt));
  if (Status s = write_atomic(job.dir / kSavedHash, hex_of(sha256(srt))); !s) {
    return fail(std::move(s).error());
  }
  return save_srt(dirs, job.video, srt);
}

Status keep_duration(const fs::path& dir, double seconds) {
  if (!std::isfinite(seconds) || !(seconds > 0)) {
    return fail(io_error(std::string("no duration to keep")));
  }
  const std::optional<std::string> hash = manifest_hash(dir);
  if (!hash) return fail(io_error(std::string("the work folder has no manifest")));
  return write_atomic(dir / kDurationFile, fmt::format("{} {}\n", seconds, *hash));
}

std::optional<double> kept_duration(const fs::path& dir) {
  const Result<std::string> text = read_whole_file(dir / kDurationFile, kMaxDurationBytes);
  if (!text || !text->ends_with('\n')) return std::nullopt;
  const std::string_view line = std::string_view(*text).substr(0, text->size() - 1);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  double seconds = 0;
  const char* first = line.data();
  const char* last = line.data() + blank;
  const auto [end, ec] = std::from_chars(first, last, seconds, std::chars_format::general);
  if (ec != std::errc() || end != last || !std::isfinite(seconds) || !(seconds > 0)) {
    return std::nullopt;
  }
  const std::optional<std::string> hash = manifest_hash(dir);
  if (!hash || line.substr(blank + 1) != *hash) return std::nullopt;
  return seconds;
}

fs::path job_dir_of(const DataDirs& dirs, const fs::path& video) {
  std::error_code ec;
  fs::path canonical = fs::canonical(video, ec);
  if (ec) canonical = video;
  return dirs.cache / "jobs" / job_key(canonical);
}

std::optional<fs::path> retire_job_dir(const fs::path& dir) {
  fs::path retired = dir;
  retired += kRetiredSuffix;
  std::error_code ec;
  fs::remove_all(retired, ec);  // a removal killed half-way left it
  fs::rename(dir, retired, ec);
  if (ec) return std::nullopt;
  return retired;
}

void remove_job_dir(const fs::path& dir) {
  std::error_code ec;
  if (const std::optional<fs::path> retired = retire_job_dir(dir)) {
    fs::remove_all(*retired, ec);
  } else {
    fs::remove_all(dir, ec);  // the rename failed: delete in place
  }
}

bool remove_job_dir_of_saved(const DataDirs& dirs, const fs::path& video) {
  std::error_code ec;
  fs::path canonical = fs::canonical(video, ec);
  if (ec) return false;
  const fs::path dir = dirs.cache / "jobs" / job_key(canonical);
  if (!is_own_srt(dir, canonical)) return false;
  remove_job_dir(dir);
  return true;
}

void prune_jobs(const DataDirs& dirs, std::chrono::nanoseconds max_age,
                std::chrono::system_clock::time_point now) {
  using Wide = __int128;
  const Wide now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::error_code ec;
  // A listing that fails part-way ends here: the entries after the failure cannot be had, and
  // each folder already met was judged by itself.
  for (fs::directory_iterator it(dirs.cache / "jobs", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // lstat: a link is judged by itself and never followed; only real folders are deleted
    // (remove_all would also delete a plain file, or the target of nothing but the link).
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    const Wide entry_ns = Wide(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (is_retired(it->path())) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);  // a removal that was cut short
      continue;
    }
    if (entry_ns > now_ns) continue;
    if (now_ns - entry_ns > Wide(max_age.count())) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace tessuro
