/*
 * Reads a command's arguments out of its JSON object, one typed accessor per kind of value. Every
 * accessor first calls find, which gives the missing-argument text; a value of the wrong type goes
 * through invalid, which adds the key and the command. type_word says only what kind of value was
 * found, never its content. record and records share record_complaint, which reports the first
 * problem only. Record pointers point into the JSON the Arguments was built from, so they are
 * valid only while that JSON lives.
 */
#include "commands/arguments.hpp"

#include <fmt/format.h>

namespace tessuro::shell {

namespace {

// A negative signed integer is named apart because unsigned_integer refuses it: -3 reads "a
// negative number", while 3 stored as signed reads "an integer".
std::string_view type_word(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>() < 0 ? "a negative number" : "an integer";
    case nlohmann::json::value_t::number_unsigned:
      return "an integer";
    case nlohmann::json::value_t::number_float:
      return "a number with a fraction or an exponent";
    default:
      return "an unreadable value";
  }
}

// An enum value outside the two cases falls through to false, so it never matches.
bool has_type(const nlohmann::json& value, MemberType type) {
  switch (type) {
    case MemberType::String:
      return value.is_string();
    case MemberType::Boolean:
      return value.is_boolean();
  }
  return false;
}

std::string_view expected_word(MemberType type) {
  // Every type other than String is described as a boolean.
  return type == MemberType::String ? "a string" : "a boolean";
}

// The first problem of a record, in the shape's member order; empty when it fits.
std::string record_complaint(const nlohmann::json& value, RecordShape shape) {
  // With the shape {"name": String, "on": Boolean} and the value {"on": 1}, the missing "name" is
  // reported and the wrongly typed "on" is not.
  if (!value.is_object()) return fmt::format("expected an object, got {}", type_word(value));
  for (const auto& [member, type] : shape) {
    const auto found = value.find(member);
    if (found == value.end()) return fmt::format("missing member \"{}\"", member);
    if (!has_type(*found, type)) {
      return fmt::format("member \"{}\" must be {}, got {}", member, expected_word(type),
                         type_word(*found));
    }
  }
  return {};
}

}  // namespace

Arg<const nlohmann::json*> Arguments::find(std::string_view key) const {
  // A non-object such as null or an array gives the same missing-argument text as an absent key.
  if (args_.is_object()) {
    const auto found = args_.find(key);
    // The pointer addresses the element inside args_, not a copy.
    if (found != args_.end()) return &*found;
  }
  return tl::unexpected(
      fmt::format("Command \"{}\" is missing the argument \"{}\"", command_, key));
}

std::string Arguments::invalid(std::string_view key, std::string_view complaint) const {
  return fmt::format("Invalid argument \"{}\" of command \"{}\": {}", key, command_, complaint);
}

Arg<std::string> Arguments::text(std::string_view key) const {
  auto value = find(key);
  // A missing key's text is passed on as it is, without the "Invalid argument" prefix.
  if (!value) return tl::unexpected(std::move(value).error());
  if (!(*value)->is_string()) {
    return tl::unexpected(
        invalid(key, fmt::format("expected a string, got {}", type_word(**value))));
  }
  return (*value)->get<std::string>();
}

Arg<std::vector<std::string>> Arguments::texts(std::string_view key) const {
  auto value = find(key);
  if (!value) return tl::unexpected(std::move(value).error());
  const nlohmann::json& list = **value;
  if (!list.is_array()) {
    return tl::unexpected(
        invalid(key, fmt::format("expected an array of strings, got {}", type_word(list))));
  }
  std::vector<std::string> out;
  out.reserve(list.size());
  // The loop stops at the first item that is not a string, counting from 0: ["a", 2] gives "item 1
  // must be a string, got an integer".
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) {
      return tl::unexpected(
          invalid(key, fmt::format("item {} must be a string, got {}", i, type_word(list[i]))));
    }
    out.push_back(list[i].get<std::string>());
  }
  return out;
}

Arg<std::uint64_t> Arguments::unsigned_integer(std::string_view key) const {
  auto value = find(key);
  if (!value) return tl::unexpected(std::move(value).error());
  const nlohmann::json& number = **value;
  // The reader keeps a number written with a fraction or an exponent as a float, and one
  // beyond 64 bits too; "-0" reads as the integer 0.
  if (number.is_number_unsigned()) return number.get<std::uint64_t>();
  // A non-negative value the reader stored as signed is still accepted: 5 becomes 5u, while -1 is
  // refused as "a negative number".
  if (number.is_number_integer() && number.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(number.get<std::int64_t>());
  }
  return tl::unexpected(
      invalid(key, fmt::format("expected an unsigned integer, got {}", type_word(number))));
}

Arg<bool> Arguments::boolean(std::string_view key) const {
  auto value = find(key);
  if (!value) return tl::unexpected(std::move(value).error());
  if (!(*value)->is_boolean()) {
    return tl::unexpected(
        invalid(key, fmt::format("expected a boolean, got {}", type_word(**value))));
  }
  return (*value)->get<bool>();
}

Arg<const nlohmann::json*> Arguments::record(std::string_view key, RecordShape shape) const {
  auto value = find(key);
  // The failed lookup is returned as it is, since its type already matches.
  if (!value) return value;
  if (std::string complaint = record_complaint(**value, shape); !complaint.empty()) {
    return tl::unexpected(invalid(key, complaint));
  }
  return value;
}

Arg<std::vector<const nlohmann::json*>> Arguments::records(std::string_view key,
                                                           RecordShape shape) const {
  auto value = find(key);
  if (!value) return tl::unexpected(std::move(value).error());
  const nlohmann::json& list = **value;
  if (!list.is_array()) {
    return tl::unexpected(invalid(key, fmt::format("expected an array, got {}", type_word(list))));
  }
  std::vector<const nlohmann::json*> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (std::string complaint = record_complaint(list[i], shape); !complaint.empty()) {
      return tl::unexpected(invalid(key, fmt::format("item {}: {}", i, complaint)));
    }
    // The pointers keep the array's order, and an empty array gives an empty vector.
    out.push_back(&list[i]);
  }
  return out;
}

}  // namespace tessuro::shell
