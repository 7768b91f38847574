#pragma once
// The cache files of a job's work folder: transcripts (transcript.json and one per audio
// part) and the translation checkpoint (translation.json).
// Each file has one writer at a time (the caller's thread); readers may run on any thread.
// Writes go through write_atomic, so a reader never meets a half-written file.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tessuro/cue.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

struct Transcript {
  std::string transcriber;  // describe() label of the transcriber that made the cues
  std::vector<Cue> cues;

  bool operator==(const Transcript&) const = default;
};

struct Checkpoint {
  std::string signature;  // translator label, "|", hex SHA-256 of the prompt
  // Finished batches by batch key; std::string orders by UTF-8 bytes, so "10:…" < "2:…".
  std::map<std::string, std::vector<std::string>> chunks;

  bool operator==(const Checkpoint&) const = default;
};

// Compact JSON texts as stored: keys in field order, no white space, non-ASCII as UTF-8.
std::string transcript_json(const Transcript& transcript);
std::string checkpoint_json(const Checkpoint& checkpoint);

// Strict readers of those texts: an object (own keys once each, other keys ignored) or an
// array of the field values in order; times are integers 0..2^64-1; no byte-order mark and
// nothing but white space after the value. Anything else gives none.
std::optional<Transcript> parse_transcript(std::string_view json);
std::optional<Checkpoint> parse_checkpoint(std::string_view json);

// Writes the JSON text atomically (creating the parent folder). Error: Io.
Status write_transcript(const std::filesystem::path& path, const Transcript& transcript);
Status write_checkpoint(const std::filesystem::path& path, const Checkpoint& checkpoint);

// A missing, unreadable or malformed file gives none: a bad cache counts as no cache.
std::optional<Transcript> read_transcript(const std::filesystem::path& path);
std::optional<Checkpoint> read_checkpoint(const std::filesystem::path& path);

}  // namespace tessuro
