#pragma once
// The native open and save dialogs, answered asynchronously. Main thread.

#include <gtk/gtk.h>

#include <memory>

#include "commands/platform.hpp"
#include "dialog_options.hpp"

namespace tessuro::shell {

void run_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                     std::unique_ptr<Responder> responder);
void run_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                     std::unique_ptr<Responder> responder);

}  // namespace tessuro::shell
