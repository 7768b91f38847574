#include "bridge_messages.hpp"

namespace tessuro::shell {

using nlohmann::json;

std::string to_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

BridgeRequest parse_bridge_request(std::string_view text) {
  json request = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) {
    return BadRequest{"The page sent a request the shell could not read"};
  }
  auto op = request.find("op");
  if (op == request.end() || !op->is_string()) {
    return BadRequest{"The page sent a request without an operation"};
  }
  const std::string& name = op->get_ref<const std::string&>();
  if (name == "invoke") {
    auto command = request.find("name");
    if (command == request.end() || !command->is_string()) {
      return BadRequest{"The page sent a command without a name"};
    }
    json args = json::object();
    if (auto given = request.find("args"); given != request.end() && !given->is_null()) {
      if (!given->is_object()) return BadRequest{"Command arguments must be an object"};
      args = *given;
    }
    return InvokeRequest{command->get<std::string>(), std::move(args)};
  }
  if (name == "openDialog" || name == "saveDialog") {
    json options = json::object();
    if (auto given = request.find("options"); given != request.end() && !given->is_null()) {
      if (!given->is_object()) return BadRequest{"Dialog options must be an object"};
      options = *given;
    }
    if (name == "openDialog") return OpenDialogRequest{std::move(options)};
    return SaveDialogRequest{std::move(options)};
  }
  return BadRequest{"Unknown bridge operation \"" + name + "\""};
}

std::string success_reply(std::string_view value_json) {
  if (!json::accept(value_json)) return error_reply("The command gave an answer that is not JSON");
  // Spliced rather than re-serialised: the value keeps its member order byte for byte.
  std::string out = R"({"ok":true,"value":)";
  out.append(value_json);
  out += '}';
  return out;
}

std::string error_reply(std::string_view text) {
  return R"({"ok":false,"error":)" + to_json_text(json(std::string(text))) + "}";
}

}  // namespace tessuro::shell
