#pragma once
// File drops onto the view. Main thread.

#include <webkit2/webkit2.h>

namespace tessuro::shell {

// Takes file drags away from WebKit (which would navigate to the file) and reports them to
// the page as "drop" deliveries with absolute paths.
void connect_file_drops(WebKitWebView* view);

}  // namespace tessuro::shell
