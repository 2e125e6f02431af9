// JSON form of a paired-device record: {"fp","name","pubkey","machines"} then "pending" only when
// not empty, "revoking" and "adopted_local" only when set. Reading requires fp, name and machines.
#pragma once
#include <expected>
#include <string_view>
#include <vector>

#include "jsonio.h"
#include "machine/devices.h"

namespace machine::devices {

jsonio::Json to_json(const Device& device);
jsonio::Json to_json(const std::vector<Device>& list);
// Throws json_read::ReadError.
Device device_from_json(const jsonio::Json& value);
// A whole `devices.json`: one array of records, white space around it.
std::expected<std::vector<Device>, mulvo::Error> parse_devices(std::string_view text);

}  // namespace machine::devices
