#pragma once
// A small JSON POST to the fake server's chat path, for the transport and retry tests.

#include <string>
#include <utility>

#include "fakes/fake_server.hpp"
#include "providers/http.hpp"

namespace tessuro::test {

inline HttpRequest json_post(const FakeServer& server, std::string body = R"({"a":1})") {
  HttpRequest r;
  r.url = server.url() + "/v1/chat/completions";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

}  // namespace tessuro::test
