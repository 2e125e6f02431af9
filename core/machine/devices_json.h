// JSON form of a paired-device record: {"fp","name","pubkey","machines"} then "pending" only when
// not empty, "revoking" and "adopted_local" only when set. Reading requires fp, name and machines.
#pragma once
#include <expected>
#include <string_view>
#include <vector>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/machine/catalogue_json.h"
#include "core/machine/devices.h"

namespace machine::devices {

inline auto json_binding(std::type_identity<Device>) {
  using namespace jsonio::record;
  return binding<Device>("a device", by_key, member("fp", &Device::fp), member("name", &Device::name),
                         member("pubkey", &Device::pubkey, may_be_absent), member("machines", &Device::machines),
                         member("pending", &Device::pending, may_be_absent | omitted_when_empty),
                         member("revoking", &Device::revoking, may_be_absent | omitted_when_empty),
                         member("adopted_local", &Device::adopted_local, may_be_absent | omitted_when_empty));
}

jsonio::Json to_json(const Device& device);
jsonio::Json to_json(const std::vector<Device>& list);
// Throws read_json::ReadError.
Device device_from_json(const jsonio::Json& value);
// A whole `devices.json`: one array of records, white space around it.
std::expected<std::vector<Device>, mulvo::Error> parse_devices(std::string_view text);

}  // namespace machine::devices
