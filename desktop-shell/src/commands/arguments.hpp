#pragma once
// Reading a command's arguments by key, with the refusal texts the page shows: a missing key
// names the command and the key, a mistyped one also says what was expected. Nothing here
// echoes an argument's value (a key may be among them). Main thread; pure.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tessuro::shell {

template <class T>
using Arg = tl::expected<T, std::string>;

// The JSON type a record member must have.
enum class MemberType { String, Boolean };

using RecordMember = std::pair<std::string_view, MemberType>;
// The members of a record in their order.
using RecordShape = std::span<const RecordMember>;

class Arguments {
 public:
  Arguments(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(args) {}

  Arg<std::string> text(std::string_view key) const;
  Arg<std::vector<std::string>> texts(std::string_view key) const;
  // A JSON integer from 0 to 2^64-1, written without fraction or exponent.
  Arg<std::uint64_t> unsigned_integer(std::string_view key) const;
  Arg<bool> boolean(std::string_view key) const;
  // An object holding every member of `shape` with its type; other members are ignored.
  Arg<const nlohmann::json*> record(std::string_view key, RecordShape shape) const;
  // An array of such objects.
  Arg<std::vector<const nlohmann::json*>> records(std::string_view key, RecordShape shape) const;

 private:
  Arg<const nlohmann::json*> find(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view complaint) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace tessuro::shell

// Reads one argument into `var`, or returns the refusal from the enclosing command body.
#define TESSURO_ARG(var, expr)                                          \
  auto var##_arg_ = (expr);                                             \
  if (!var##_arg_) return Answer::error(std::move(var##_arg_).error()); \
  auto var = std::move(*var##_arg_)  // NOLINT(bugprone-macro-parentheses): a name declared
