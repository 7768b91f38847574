#pragma once
// What a notification body looks like on the wire. Servers that list "body-markup" read the
// body as markup; the others show it literally, so escaping for them would show "&lt;". For
// both, the direction controls that reorder a name show as their code points, as on the page.

#include <string>
#include <string_view>
#include <vector>

namespace tessuro::shell {

bool server_reads_markup(const std::vector<std::string>& capabilities);

std::string body_for_server(std::string_view body, bool server_reads_markup);

}  // namespace tessuro::shell
