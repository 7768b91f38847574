/*
 * Turns Transcript and Checkpoint values into compact JSON text and back, and moves that text to
 * and from disk. The writers build an ordered_json tree so that keys come out in field order, and
 * hand its text to write_atomic. The readers load the file with read_whole_file, parse it with
 * parse_strict_json, pick out fields by name with record_fields and check each type, giving none
 * at the first mismatch. cue_from checks one transcript cue and strings_from checks one checkpoint
 * batch.
 */
#include "formats/transcript_files.hpp"

#include <nlohmann/json.hpp>

#include <tessuro/json_text.hpp>

#include "base/atomic_write.hpp"
#include "base/read_file.hpp"
#include "base/strict_json.hpp"

namespace tessuro {

namespace {

// A transcript or translation of many hours of dense speech stays far below this.
constexpr std::size_t kMaxWorkFileBytes = 64 << 20;

using ordered_json = nlohmann::ordered_json;

// Both times must pass json_unsigned and the text must be a string; a single bad field makes the
// caller refuse the whole transcript.
std::optional<Cue> cue_from(const JsonNode& node) {
  const auto fields = record_fields(node, {"start_ms", "end_ms", "text"});
  if (!fields) return std::nullopt;
  const auto start = json_unsigned(*(*fields)[0]);
  const auto end = json_unsigned(*(*fields)[1]);
  if (!start || !end || !(*fields)[2]->is_string()) return std::nullopt;
  return Cue{*start, *end, (*fields)[2]->string};
}

// One non-string item rejects the whole batch rather than being skipped, so each position in the
// result matches its place in the stored array.
std::optional<std::vector<std::string>> strings_from(const JsonNode& node) {
  if (!node.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(node.items.size());
  for (const JsonNode& item : node.items) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.string);
  }
  return out;
}

}  // namespace

std::string transcript_json(const Transcript& transcript) {
  ordered_json cues = ordered_json::array();
  for (const Cue& cue : transcript.cues) {
    ordered_json c = ordered_json::object();
    c["start_ms"] = cue.start_ms;
    c["end_ms"] = cue.end_ms;
    c["text"] = cue.text;
    cues.push_back(std::move(c));
  }
  ordered_json root = ordered_json::object();
  root["transcriber"] = transcript.transcriber;
  root["cues"] = std::move(cues);
  return to_json_text(root);
}

std::string checkpoint_json(const Checkpoint& checkpoint) {
  ordered_json chunks = ordered_json::object();
  // Keys are written in the std::map's byte order, so equal checkpoints always give identical
  // text.
  for (const auto& [key, texts] : checkpoint.chunks) chunks[key] = texts;  // map order
  ordered_json root = ordered_json::object();
  root["signature"] = checkpoint.signature;
  root["chunks"] = std::move(chunks);
  return to_json_text(root);
}

std::optional<Transcript> parse_transcript(std::string_view json) {
  const auto root = parse_strict_json(json);
  if (!root) return std::nullopt;
  const auto fields = record_fields(*root, {"transcriber", "cues"});
  if (!fields || !(*fields)[0]->is_string() || !(*fields)[1]->is_array()) return std::nullopt;
  Transcript transcript;
  transcript.transcriber = (*fields)[0]->string;
  transcript.cues.reserve((*fields)[1]->items.size());
  // Any bad cue fails the whole transcript, so a parsed transcript never has a hole in its
  // timeline.
  for (const JsonNode& item : (*fields)[1]->items) {
    auto cue = cue_from(item);
    if (!cue) return std::nullopt;
    transcript.cues.push_back(std::move(*cue));
  }
  return transcript;
}

std::optional<Checkpoint> parse_checkpoint(std::string_view json) {
  const auto root = parse_strict_json(json);
  if (!root) return std::nullopt;
  const auto fields = record_fields(*root, {"signature", "chunks"});
  if (!fields || !(*fields)[0]->is_string() || !(*fields)[1]->is_object()) return std::nullopt;
  Checkpoint checkpoint;
  checkpoint.signature = (*fields)[0]->string;
  // A key given twice (a hand-edited file): the later member wins.
  for (const auto& [key, value] : (*fields)[1]->members) {
    auto texts = strings_from(value);
    if (!texts) return std::nullopt;
    checkpoint.chunks.insert_or_assign(key, std::move(*texts));
  }
  return checkpoint;
}

Status write_transcript(const std::filesystem::path& path, const Transcript& transcript) {
  return write_atomic(path, transcript_json(transcript));
}

Status write_checkpoint(const std::filesystem::path& path, const Checkpoint& checkpoint) {
  return write_atomic(path, checkpoint_json(checkpoint));
}

std::optional<Transcript> read_transcript(const std::filesystem::path& path) {
  // Reads at most kMaxWorkFileBytes. When read_whole_file gives nothing, the cache counts as
  // absent, exactly like a file that fails to parse.
  const auto bytes = read_whole_file(path, kMaxWorkFileBytes);
  if (!bytes) return std::nullopt;
  return parse_transcript(*bytes);
}

std::optional<Checkpoint> read_checkpoint(const std::filesystem::path& path) {
  const auto bytes = read_whole_file(path, kMaxWorkFileBytes);
  if (!bytes) return std::nullopt;
  return parse_checkpoint(*bytes);
}

}  // namespace tessuro
