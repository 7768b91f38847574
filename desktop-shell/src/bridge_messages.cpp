#include "bridge_messages.hpp"

#include <tessuro/strict_json.hpp>

namespace tessuro::shell {

using nlohmann::json;

namespace {

// Reads one request without ever building (or freeing) a tree deeper than the engine's own
// bound: nlohmann copies and destroys a value one stack frame per level, so a page message
// nested 10^5 deep would overflow the main thread's stack. A deeper container is dropped as
// it starts and `too_deep` tells the caller.
json parse_bounded(std::string_view text, bool& too_deep) {
  too_deep = false;
  json::parser_callback_t bound = [&too_deep](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // `depth` counts the containers around this one, the envelope among them: all told at most
    // kMaxJsonDepth levels, as in the engine.
    if (opens && static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  return json::parse(text, bound, /*allow_exceptions=*/false);
}

std::string depth_limit_text() {
  return "at most " + std::to_string(kMaxJsonDepth) + " levels";
}

BridgeRequest read_request(json& request, bool too_deep) {
  if (request.is_discarded() || !request.is_object()) {
    return BadRequest{"The page sent a request the shell could not read"};
  }
  auto op = request.find("op");
  if (op == request.end() || !op->is_string()) {
    return BadRequest{"The page sent a request without an operation"};
  }
  const std::string name = op->get<std::string>();
  const std::string too_deep_text = depth_limit_text();
  if (name == "invoke") {
    auto command = request.find("name");
    if (command == request.end() || !command->is_string()) {
      return BadRequest{"The page sent a command without a name"};
    }
    if (too_deep) {
      return BadRequest{"The arguments of \"" + command->get<std::string>() +
                        "\" are nested too deeply (" + too_deep_text + ")"};
    }
    json args = json::object();
    if (auto given = request.find("args"); given != request.end() && !given->is_null()) {
      if (!given->is_object()) return BadRequest{"Command arguments must be an object"};
      args = std::move(*given);
    }
    return InvokeRequest{command->get<std::string>(), std::move(args)};
  }
  if (name == "openDialog" || name == "saveDialog") {
    if (too_deep) {
      return BadRequest{"The options of " + name + " are nested too deeply (" + too_deep_text +
                        ")"};
    }
    json options = json::object();
    if (auto given = request.find("options"); given != request.end() && !given->is_null()) {
      if (!given->is_object()) return BadRequest{"Dialog options must be an object"};
      options = std::move(*given);
    }
    if (name == "openDialog") return OpenDialogRequest{std::move(options)};
    return SaveDialogRequest{std::move(options)};
  }
  if (too_deep)
    return BadRequest{"The page sent a request nested too deeply (" + too_deep_text + ")"};
  return BadRequest{"Unknown bridge operation \"" + name + "\""};
}

std::optional<std::string> usable_call_id(const std::string& text) {
  if (text.empty() || text.size() > kMaxCallIdBytes) return std::nullopt;
  return text;
}

std::optional<std::string> read_call_id(const json& request) {
  if (!request.is_object()) return std::nullopt;
  auto id = request.find("id");
  if (id == request.end() || !id->is_string()) return std::nullopt;
  return usable_call_id(id->get_ref<const std::string&>());
}

// Finds the envelope's "id" member in a text the full reader refused (a lone surrogate in the
// arguments, say), so that the refusal still reaches the call. The reader gets only as far as
// the fault, so an id written before it is found; bridge.js writes the id first. No tree is
// built and the reader keeps its nesting in a vector, so any depth is safe.
class CallIdScan final : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> id;

  bool null() override { return other_value(); }
  bool boolean(bool) override { return other_value(); }
  bool number_integer(number_integer_t) override { return other_value(); }
  bool number_unsigned(number_unsigned_t) override { return other_value(); }
  bool number_float(number_float_t, const string_t&) override { return other_value(); }
  bool binary(binary_t&) override { return other_value(); }
  bool string(string_t& text) override {
    if (id_next_) {
      id = usable_call_id(text);
      return false;  // found: nothing after it matters
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (!other_value()) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Keys one level down are the envelope's own: a top-level array holds none.
    id_next_ = depth_ == 1 && name == "id";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!other_value()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The envelope's "id" is a string: any other value under that name ends the search.
  bool other_value() const { return !id_next_; }

  std::size_t depth_ = 0;
  bool id_next_ = false;
};

std::optional<std::string> scan_call_id(std::string_view text) {
  CallIdScan scan;
  json::sax_parse(text, &scan);
  return scan.id;
}

}  // namespace

BridgeRequest parse_bridge_request(std::string_view text) {
  return parse_bridge_call(text).request;
}

BridgeCall parse_bridge_call(std::string_view text) {
  bool too_deep = false;
  json request = parse_bounded(text, too_deep);
  std::optional<std::string> id =
      request.is_discarded() ? scan_call_id(text) : read_call_id(request);
  return BridgeCall{std::move(id), read_request(request, too_deep)};
}

namespace {

// nlohmann stops reading at a NUL and skips a leading byte-order mark; the page's parser does
// neither, so both would reach it as a cut or unreadable envelope.
bool page_reads_as_json(std::string_view value_json) {
  const bool holds_nul = value_json.find('\0') != std::string_view::npos;
  const bool starts_with_bom = value_json.substr(0, 3) == "\xEF\xBB\xBF";
  return !holds_nul && !starts_with_bom && json::accept(value_json);
}

}  // namespace

std::string success_reply(std::string_view value_json) {
  if (!page_reads_as_json(value_json)) {
    return error_reply("The command gave an answer that is not JSON");
  }
  // Spliced rather than re-serialised: the value keeps its member order byte for byte.
  std::string out = R"({"ok":true,"value":)";
  out.append(value_json);
  out += '}';
  return out;
}

bool is_list_part(std::string_view json) {
  return json.substr(0, 1) == "[" && page_reads_as_json(json);
}

std::string error_reply(std::string_view text) {
  return R"({"ok":false,"error":)" + to_json_text(json(std::string(text))) + "}";
}

}  // namespace tessuro::shell
