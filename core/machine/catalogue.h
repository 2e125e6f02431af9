// One entry of the multiplexer's machine catalogue. The multiplexer owns the catalogue; this
// system reads it (`machine::profiles::list`) and copies entries into paired-device records.
#pragma once
#include <string>

namespace machine {

struct Machine {
  std::string id;       // the catalogue's identifier; "local" names this Mac in device records
  std::string label;    // display name
  std::string target;   // SSH target of the machine
  std::string session;  // multiplexer session to use there
  bool enabled = false; // false: kept in the catalogue, never contacted
  bool selected = false;

  bool operator==(const Machine&) const = default;
};

// The id that stands for this Mac inside device records and decisions.
inline constexpr const char* LOCAL_ID = "local";

}  // namespace machine
