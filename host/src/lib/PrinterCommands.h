#pragma once

#include "HostCommandRegistry.h"

namespace kivo::host {

// `print_to_network`, `print_to_usb`, `list_printers`, `list_usb_printers` and
// `get_printer_details_command`, all on the host command thread.
void registerPrinterCommands(HostCommandRegistry &registry);

} // namespace kivo::host
