// Opening the desktop's own settings windows. Programs are looked up only in the absolute
// folders of PATH and started with an argument vector, never through a shell.
#pragma once
#include <expected>
#include <string>

namespace platform::launch {

// Opens the desktop's network settings when a known settings program is installed
// (gnome-control-center, else nm-connection-editor); does nothing without one. The program is
// not waited for (a settings window stays open); only a failure to start it is an error, the
// system's text.
std::expected<void, std::string> network_settings();

}  // namespace platform::launch
