/*
 * Checks that audio_mime_type uses only the final extension of the last path name, exactly as
 * written. So clip.MP4, .flac, no extension, .., a folder's extension, the empty path and unknown
 * extensions give audio/mpeg, while clip.wav/ still gives audio/wav and archive.tar.ogg gives
 * audio/ogg.
 */
#include "providers/audio_mime.hpp"

#include <gtest/gtest.h>

namespace tessuro {
namespace {

TEST(AudioMimeType, by_exact_extension_of_the_last_name) {
  struct Case {
    const char* path;
    const char* mime;
  };
  const Case cases[] = {
      {"/a/clip.wav", "audio/wav"},
      {"clip.m4a", "audio/mp4"},
      {"clip.mp4", "audio/mp4"},
      {"clip.ogg", "audio/ogg"},
      {"clip.opus", "audio/ogg"},
      {"clip.webm", "audio/webm"},
      {"clip.flac", "audio/flac"},
      {"clip.mp3", "audio/mpeg"},
      {"clip.MP4", "audio/mpeg"},
      {"/a/.flac", "audio/mpeg"},
      {"/a/noext", "audio/mpeg"},
      {"/a/..", "audio/mpeg"},
      {"/a.wav/clip", "audio/mpeg"},
      {"/a/clip.wav/", "audio/wav"},
      {"", "audio/mpeg"},
      {"/a/x.\xff", "audio/mpeg"},
      {"/a/archive.tar.ogg", "audio/ogg"},
  };
  for (const Case& c : cases) EXPECT_EQ(audio_mime_type(c.path), c.mime) << c.path;
}

}  // namespace
}  // namespace tessuro
