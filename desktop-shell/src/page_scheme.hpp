#pragma once
// The own origin: the page files served from the table built in. Main thread.

#include <webkit2/webkit2.h>

namespace tessuro::shell {

void register_page_scheme(WebKitWebContext* context);

}  // namespace tessuro::shell
