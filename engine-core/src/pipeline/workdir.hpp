#pragma once
// A job's work folder under <cache>/jobs, its manifest, the save of a finished SRT (its place
// is srt_placement's), the removal of finished folders and the pruning of abandoned ones.
// Everything here runs synchronously on the caller's thread and takes no lock. Two callers
// may work at once on the folders of different videos (the job worker prepares the next
// job's folder while the current one runs); different videos have different keys.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tessuro/dirs.hpp>
#include <tessuro/prune_jobs.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

// What pins a work folder to one state of one video and one transcription language.
struct Manifest {
  std::uint32_t version = 1;
  std::filesystem::path video;  // canonical
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;  // last-write time in ms since 1970; 0 at or before it
  std::string language;           // as stored in the settings

  bool operator==(const Manifest&) const = default;
};

// Compact JSON, keys in field order; and its strict reader (object with each key once in any
// order, or the array of the five values; anything else gives none).
std::string manifest_json(const Manifest& manifest);
std::optional<Manifest> parse_manifest(std::string_view json);

struct JobDir {
  std::filesystem::path video;  // canonical: used from here on for probing, extraction, saving
  std::filesystem::path dir;    // <cache>/jobs/<job_key(video)>
};

// The other video whose library item records the subtitles at `srt`, or none (the item of
// `video` itself does not count).
using SrtOwner = std::function<std::optional<std::filesystem::path>(
    const std::filesystem::path& srt, const std::filesystem::path& video)>;

// The one rule on writing the SRT beside `video` (canonical): taken at the job's start and
// again by the save, so the save never refuses what the start let through. Unless `replace`,
// only a missing file, an empty plain file, (with `own_dir`) the SRT that folder's job saved,
// or (with `bytes`, known only at the save) a file holding exactly those bytes is free;
// anything else there (other bytes, a FIFO, a device or a link to one, a file that can't be
// read) stops with AlreadySubtitled. Subtitles `owner` gives to another video, while they are
// there as a file (links followed), are never written over, not even with replace: an Io error
// naming that video, decided before the test above. With no file there, nothing is theirs.
Status check_srt_target(const std::filesystem::path& video, bool replace,
                        const std::filesystem::path* own_dir, const SrtOwner& owner,
                        std::optional<std::string_view> bytes = std::nullopt);

// Finds or makes the work folder of `video`. A stored manifest equal to the new one keeps the
// folder as it is. Otherwise check_srt_target (without own folder) may stop the job (nothing
// touched); else the folder is emptied and gets a new manifest. Errors: Media (the video can't
// be opened, or its path is not valid UTF-8), Io, AlreadySubtitled. `language` is the
// transcription language setting as stored.
//
// `job_start` (the job's own turn, not the extraction ahead): check_srt_target runs on a
// matching manifest too, where the SRT this folder's job saved itself is free (see
// save_own_srt): another video of the same stem may have saved it meanwhile.
Result<JobDir> prepare_job_dir(const DataDirs& dirs, const std::string& language,
                               const std::filesystem::path& video, bool replace,
                               bool job_start = false, const SrtOwner& owner = {});

// Saves the job's SRT beside `job.video` (or in its fallback place, see save_srt), once
// check_srt_target with the job's folder allows it: the last guard, whatever changed since the
// start. Just before saving, the hash of the bytes goes into the work folder, so a run killed
// after the save recognises the file as its own.
Result<std::filesystem::path> save_own_srt(const DataDirs& dirs, const JobDir& job,
                                           std::string_view srt, bool replace,
                                           const SrtOwner& owner = {});

// The probed length of the video kept in its work folder beside the extracted audio, so the
// job's own run needs no second probe: "duration.txt" holding "<seconds> <hex SHA-256 of the
// folder's manifest.json>\n", written atomically. The manifest pins the video's size and time,
// so while it matches the stored length cannot differ from a new probe's.
Status keep_duration(const std::filesystem::path& dir, double seconds);

// The kept length, read with a bounded reader; none when the file is missing, unreadable, not
// a plain file, too long, odd in any way, or written for another manifest (then the caller
// probes as before).
std::optional<double> kept_duration(const std::filesystem::path& dir);

// The work folder of `video` (canonicalised here when it can be).
std::filesystem::path job_dir_of(const DataDirs& dirs, const std::filesystem::path& video);

// First half of removing a work folder: renames it to "<key>.removing", a name no job key
// has, so a kill from here on leaves nothing a later job would take for its own folder.
// Gives the new name, or none when there was nothing to rename (or the rename failed).
std::optional<std::filesystem::path> retire_job_dir(const std::filesystem::path& dir);

// Removes a finished job's work folder: retired, then deleted. What an earlier removal left
// goes too; whatever can't be deleted is left for prune_jobs.
void remove_job_dir(const std::filesystem::path& dir);

// Removes the work folder of `video` (as remove_job_dir) when the SRT beside the video holds
// exactly what that folder's job saved (see save_own_srt). For a video the library records:
// a run killed after the library save but before its folder went leaves it done with. True
// when the folder was removed.
bool remove_job_dir_of_saved(const DataDirs& dirs, const std::filesystem::path& video);

}  // namespace tessuro
