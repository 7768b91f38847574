#pragma once
// Where a finished SRT file goes: beside its video, or in the data folder when that fails, and
// the key that names a video's work folder. Runs on the caller's thread and takes no lock.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tessuro/dirs.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

// The work folder's name: the first 8 bytes of the SHA-256 of the path's UTF-8 text (invalid
// sequences as U+FFFD), as 16 lower-case hexadecimal digits.
std::string job_key(const std::filesystem::path& path);

// `path` with the extension of its last name replaced by `extension` (given without dot);
// a name with no extension, or whose only dot is its first character, gets it appended.
// movie.mp4 -> movie.srt, movie.tar.mp4 -> movie.tar.srt, movie -> movie.srt.
std::filesystem::path path_with_extension(const std::filesystem::path& path,
                                          std::string_view extension);

// The most of an SRT file beside a video that is read to compare it with one about to be saved:
// far more than a day of dense cues. A longer file counts as other subtitles.
inline constexpr std::size_t kMaxSrtFileBytes = 64 << 20;

// True when the SRT path beside the video (links followed) exists with a size above zero.
// The path is used as given. Never fails: any error answers false.
bool has_srt_beside(const std::filesystem::path& video);

// Where save_srt puts the SRT of `video` when it cannot go beside it:
// <data>/subtitles/<stem>-<first 8 digits of job_key(video)>.srt.
std::filesystem::path fallback_srt_path(const DataDirs& dirs, const std::filesystem::path& video);

// Writes `srt` beside the video (its extension replaced by "srt"); when that fails for any
// reason, to fallback_srt_path instead. Returns the path written. Error: Io, only when the
// fallback fails too.
Result<std::filesystem::path> save_srt(const DataDirs& dirs, const std::filesystem::path& video,
                                       std::string_view srt);

// The name of the untranslated copy beside `video` ("movie.ja.srt"), or none when the
// language would not stay a plain part of one file name.
std::optional<std::filesystem::path> original_copy_path(const std::filesystem::path& video,
                                                        const std::string& language);

}  // namespace tessuro
