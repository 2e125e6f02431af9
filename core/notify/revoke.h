// Revocation of a removed device's phone registrations: a deliberately small stand-in that keeps
// device removal honest until the notification store with its push-relay client exists. It finds
// the phone grants (`notify/<uuid>.json`) of the device and, having no relay to tell, reports
// them as still pending; a device without grants revokes cleanly.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace notify::store {

// Nothing when the device has no phone grant; "push revocation pending" while one exists.
std::expected<void, std::string> revoke_device(std::string_view fp);

}  // namespace notify::store
