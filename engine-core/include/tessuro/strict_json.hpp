#pragma once
// layer: base
// A JSON reader for the work folder's own files, stricter than the general one: objects keep
// every member in file order (duplicates included, so a reader can refuse them), a byte-order
// mark or anything but white space after the value is refused. Pure; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessuro {

struct JsonMember;

struct JsonNode {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;     // Kind::Integer: written with a minus sign, "-0" included
  std::uint64_t unsigned_ = 0;  // Kind::Unsigned
  double real = 0;              // Kind::Float: with fraction, exponent or beyond 64 bits
  std::string string;
  std::vector<JsonNode> items;  // Kind::Array
  // A std::pair of the node itself cannot be named here, where JsonNode is incomplete.
  std::vector<JsonMember> members;  // Kind::Object, in file order

  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
};

struct JsonMember {
  std::string first;  // the key
  JsonNode second;
};

// Arrays and objects nested deeper than this give none, like any other unreadable text.
inline constexpr std::size_t kMaxJsonDepth = 256;

std::optional<JsonNode> parse_strict_json(std::string_view text);

// The member `key` of an object; none when it is missing or occurs more than once.
const JsonNode* unique_member(const JsonNode& object, std::string_view key);

}  // namespace tessuro
