#include "formats/srt_placement.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <tessuro/utf8.hpp>

#include "base/atomic_write.hpp"
#include "base/sha256.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

// The last name of a path and where it starts; trailing separators do not count.
struct LastName {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the name; anything after it is separators
};

LastName last_name(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  const std::size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  return {slash == std::string::npos ? 0 : slash + 1, end};
}

// Offset of the extension's dot inside the last name, or npos when the name has none.
std::size_t extension_dot(std::string_view name) {
  if (name == "..") return std::string_view::npos;
  const std::size_t dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

}  // namespace

std::string job_key(const fs::path& path) {
  return hex_of(sha256(utf8_lossy(path.native())), 8);
}

fs::path path_with_extension(const fs::path& path, std::string_view extension) {
  const std::string& text = path.native();
  const LastName name = last_name(text);
  const std::string_view view(text.data() + name.begin, name.end - name.begin);
  if (view.empty()) return fs::path(text + "." + std::string(extension));
  const std::size_t dot = extension_dot(view);
  std::string out = text.substr(0, dot == std::string_view::npos ? name.end : name.begin + dot);
  out.push_back('.');
  out.append(extension);
  return fs::path(std::move(out));
}

bool has_srt_beside(const fs::path& video) {
  struct stat st {};
  if (::stat(path_with_extension(video, "srt").c_str(), &st) != 0) return false;
  return st.st_size > 0;
}

fs::path fallback_srt_path(const DataDirs& dirs, const fs::path& video) {
  // Named so that two videos of the same stem don't collide.
  const std::string& text = video.native();
  const LastName name = last_name(text);
  const std::string_view last(text.data() + name.begin, name.end - name.begin);
  const std::size_t dot = extension_dot(last);
  const std::string stem = utf8_lossy(dot == std::string_view::npos ? last : last.substr(0, dot));
  return dirs.data / "subtitles" / fmt::format("{}-{}.srt", stem, job_key(video).substr(0, 8));
}

Result<fs::path> save_srt(const DataDirs& dirs, const fs::path& video, std::string_view srt) {
  const fs::path target = path_with_extension(video, "srt");
  if (write_atomic(target, srt)) return target;

  // Beside the video failed (read-only folder, a folder in the way, ...): keep the work in the
  // data folder instead.
  const fs::path fallback = fallback_srt_path(dirs, video);
  TRY(write_atomic(fallback, srt));
  return fallback;
}

std::optional<fs::path> original_copy_path(const fs::path& video, const std::string& language) {
  // The language comes from the settings file: a separator or NUL in it would name another
  // folder (or cut the name short), so such a copy is skipped rather than written elsewhere.
  if (language.find('/') != std::string::npos || language.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return path_with_extension(video, language + ".srt");
}

}  // namespace tessuro
