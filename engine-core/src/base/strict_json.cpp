#include "base/strict_json.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace tessuro {

namespace {

// Builds JsonNode trees from nlohmann's SAX events. With `take`, the root must be an array and
// each of its elements goes to `take` as soon as it is complete instead of into the tree.
class NodeBuilder {
 public:
  explicit NodeBuilder(const JsonElementSink* take = nullptr) : take_(take) {}

  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return add(JsonNode{}); }
  bool boolean(bool value) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = value;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t value) {
    // Only numbers written with a minus sign come here: "-0" stays signed, so that no reader
    // takes it for an unsigned value.
    JsonNode n;
    n.kind = JsonNode::Kind::Integer;
    n.integer = value;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t value) {
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.unsigned_ = value;
    return add(std::move(n));
  }
  bool number_float(number_float_t value, const string_t&) {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.real = value;
    return add(std::move(n));
  }
  bool string(string_t& value) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.string = std::move(value);
    return add(std::move(n));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (too_deep() || !fits_root(JsonNode::Kind::Object)) return false;
    JsonNode n;
    n.kind = JsonNode::Kind::Object;
    stack_.push_back(std::move(n));
    return true;
  }
  bool key(string_t& value) {
    keys_.push_back(std::move(value));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (too_deep() || !fits_root(JsonNode::Kind::Array)) return false;
    JsonNode n;
    n.kind = JsonNode::Kind::Array;
    stack_.push_back(std::move(n));
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  std::optional<JsonNode> result() {
    if (failed_ || !root_) return std::nullopt;
    return std::move(root_);
  }

 private:
  // The tree is freed one stack frame per level: a file nested deeper than any of ours is
  // refused before it can overflow the stack.
  bool too_deep() {
    if (stack_.size() < kMaxJsonDepth) return false;
    failed_ = true;
    return true;
  }
  // Streaming takes nothing but an array as the root.
  bool fits_root(JsonNode::Kind kind) {
    if (take_ == nullptr || !stack_.empty() || kind == JsonNode::Kind::Array) return true;
    failed_ = true;
    return false;
  }
  bool add(JsonNode node) {
    if (stack_.empty()) {
      if (!fits_root(node.kind)) return false;
      root_ = std::move(node);
      return true;
    }
    JsonNode& parent = stack_.back();
    if (take_ != nullptr && stack_.size() == 1) {
      if (!keys_unique(node) || !(*take_)(std::move(node))) {
        failed_ = true;
        return false;
      }
      return true;
    }
    if (parent.kind == JsonNode::Kind::Array) {
      parent.items.push_back(std::move(node));
    } else {
      parent.members.push_back(JsonMember{std::move(keys_.back()), std::move(node)});
      keys_.pop_back();
    }
    return true;
  }
  bool close() {
    JsonNode node = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(node));
  }

  const JsonElementSink* take_;
  std::vector<JsonNode> stack_;
  std::vector<std::string> keys_;
  std::optional<JsonNode> root_;
  bool failed_ = false;
};

}  // namespace

namespace {

std::optional<JsonNode> run_strict_parse(std::string_view text, NodeBuilder& builder) {
  // nlohmann skips a leading byte-order mark; these files never have one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // nlohmann takes a NUL byte for the end of the text: whatever follows it would go unread.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // strict: nothing but white space may follow the value. Invalid UTF-8 is a parse error.
  const bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return builder.result();
}

}  // namespace

std::optional<JsonNode> parse_strict_json(std::string_view text) {
  NodeBuilder builder;
  return run_strict_parse(text, builder);
}

bool for_each_strict_json_element(std::string_view text, const JsonElementSink& take) {
  NodeBuilder builder(&take);
  return run_strict_parse(text, builder).has_value();
}

bool keys_unique(const JsonNode& node) {
  if (node.is_array()) {
    return std::all_of(node.items.begin(), node.items.end(),
                       [](const JsonNode& item) { return keys_unique(item); });
  }
  if (!node.is_object()) return true;
  std::unordered_set<std::string_view> seen;
  seen.reserve(node.members.size());
  for (const auto& [name, value] : node.members) {
    if (!seen.insert(name).second || !keys_unique(value)) return false;
  }
  return true;
}

const JsonNode* unique_member(const JsonNode& object, std::string_view key) {
  const JsonNode* found = nullptr;
  for (const auto& [name, value] : object.members) {
    if (name != key) continue;
    if (found != nullptr) return nullptr;
    found = &value;
  }
  return found;
}

std::optional<std::uint64_t> json_unsigned(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Unsigned) return std::nullopt;
  return node.unsigned_;
}

std::optional<std::vector<const JsonNode*>> record_fields(
    const JsonNode& node, std::initializer_list<std::string_view> keys) {
  std::vector<const JsonNode*> fields;
  fields.reserve(keys.size());
  if (node.is_array()) {
    if (node.items.size() != keys.size()) return std::nullopt;
    for (const JsonNode& item : node.items) fields.push_back(&item);
    return fields;
  }
  if (!node.is_object()) return std::nullopt;
  for (const std::string_view key : keys) {
    const JsonNode* value = unique_member(node, key);
    if (value == nullptr) return std::nullopt;
    fields.push_back(value);
  }
  return fields;
}

}  // namespace tessuro
