#pragma once
// Desktop notifications.

#include <string>

namespace tessuro::shell {

// Shows a desktop notification on a thread of its own (showing blocks on D-Bus). Any thread.
void show_notification(const std::string& title, const std::string& body);

}  // namespace tessuro::shell
