/*
 * Picks the MIME type an audio upload declares from the text after the last dot of the final path
 * component, with audio/mpeg for anything unmatched.
 */
#include "providers/audio_mime.hpp"

#include <tessuro/path_compare.hpp>

#include "base/path_compare.hpp"

namespace tessuro {

std::string_view audio_mime_type(const std::filesystem::path& path) {
  // The last name, trailing separators and "." components not counting.
  const std::vector<std::string_view> parts = path_components(path.native());
  if (parts.empty()) return "audio/mpeg";
  const std::string_view name = parts.back();
  const std::size_t dot = name.rfind('.');
  // A name whose only dot is its first byte, such as ".ogg", counts as having no extension; "a."
  // yields an empty extension and falls through to audio/mpeg.
  if (name == ".." || dot == std::string_view::npos || dot == 0) return "audio/mpeg";
  const std::string_view ext = name.substr(dot + 1);
  if (ext == "wav") return "audio/wav";
  if (ext == "m4a" || ext == "mp4") return "audio/mp4";
  if (ext == "ogg" || ext == "opus") return "audio/ogg";
  if (ext == "webm") return "audio/webm";
  if (ext == "flac") return "audio/flac";
  return "audio/mpeg";
}

}  // namespace tessuro
