#pragma once
// The MIME type an audio upload declares. Pure; safe from any thread.

#include <filesystem>
#include <string_view>

namespace tessuro {

// By the exact (case-sensitive) extension of the last path component: wav, m4a/mp4,
// ogg/opus, webm, flac; anything else, or no extension, gives "audio/mpeg". Reads nothing
// from the disk. The returned text is a constant.
std::string_view audio_mime_type(const std::filesystem::path& path);

}  // namespace tessuro
