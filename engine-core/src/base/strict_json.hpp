#pragma once
// The engine's side of the strict JSON reader (<tessuro/strict_json.hpp>): the checks its own
// files' readers make, and a reading of a long array that holds one element at a time.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include <tessuro/strict_json.hpp>

namespace tessuro {

// Whether no object in `node`, at any depth, gives one key twice.
bool keys_unique(const JsonNode& node);

// A JSON integer from 0 to 2^64-1 (a fraction or an exponent does not count).
std::optional<std::uint64_t> json_unsigned(const JsonNode& node);

// The field values of a record given as an object (each of `keys` once, others ignored) or
// as an array of exactly its values in order. Pointers into `node`.
std::optional<std::vector<const JsonNode*>> record_fields(
    const JsonNode& node, std::initializer_list<std::string_view> keys);

// Takes one element of an array; false stops the reading as a failure.
using JsonElementSink = std::function<bool(JsonNode&&)>;

// Reads `text`, by the rules of parse_strict_json, as one JSON array and hands each element,
// in file order and as soon as it is complete, to `take`; no object anywhere may give one key
// twice. Only one element's tree is held at a time, so a long file costs little more than its
// text. False when the text breaks a rule or `take` returns false (elements already taken
// stay taken: the caller drops them).
bool for_each_strict_json_element(std::string_view text, const JsonElementSink& take);

}  // namespace tessuro
