// JSON forms of the records this area writes and reads.
#include <gtest/gtest.h>

#include "core/jsonio.h"
#include "core/machine/catalogue_json.h"
#include "core/machine/devices_fleet_json.h"
#include "core/machine/devices_json.h"
#include "core/machine/identity_json.h"
#include "core/machine/pair_json.h"

namespace {

using jsonio::Json;
using machine::Machine;

// In order: id, label, target, session, enabled, selected. The array form of a machine uses the
// same order.
const Machine STUDIO_M1{"m1", "Studio", "studio", "work", true, false};

TEST(CatalogueJson, ObjectAndArrayForms) {
  EXPECT_EQ(jsonio::compact(machine::to_json(STUDIO_M1)),
            R"({"id":"m1","label":"Studio","target":"studio","session":"work","enabled":true,"selected":false})");
  // Both forms may appear in one list. Objects accept their keys in any order and ignore unknown
  // ones such as "x", while arrays go by position. The trailing newline is accepted too.
  auto list = machine::parse_catalogue(
      R"([{"selected":false,"id":"m1","label":"Studio","target":"studio","session":"work","enabled":true,"x":[1]},)"
      R"(["m2","Mini","mini","default",false,true]])"
      "\n");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], STUDIO_M1);
  EXPECT_EQ((*list)[1], (Machine{"m2", "Mini", "mini", "default", false, true}));
  EXPECT_TRUE(machine::parse_catalogue("[]")->empty());
}

TEST(CatalogueJson, BadCatalogues) {
  struct Case {
    std::string text, message;
  };
  // An empty message means the exact wording isn't compared, only the "bad json: " prefix. The
  // other rows fix the wording for a missing field, a repeated key, a wrong type, an array of five
  // elements instead of six, and a top level that isn't a list.
  for (const auto& c : std::vector<Case>{
           {"[] x", ""},
           {R"([{"id":"m1","label":"S","target":"s","session":"w","enabled":true}])", "bad json: missing field `selected`"},
           {R"([{"id":"m1","id":"m2","label":"S","target":"s","session":"w","enabled":true,"selected":false}])",
            "bad json: duplicate key \"id\""},
           {R"([{"id":1,"label":"S","target":"s","session":"w","enabled":true,"selected":false}])",
            "bad json: invalid type for `id`: expected a string"},
           {R"([["m1","S","s","w",true]])", "bad json: invalid length 5, expected a machine of 6 elements"},
           {R"({"id":"m1"})", "bad json: invalid type for `catalogue`: expected a list"}}) {
    auto r = machine::parse_catalogue(c.text);
    ASSERT_FALSE(r) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(r.error().message().rfind("bad json: ", 0), 0u);
  }
}

TEST(IdentityJson, ReadsObjectsArraysAndNull) {
  machine::Info info{"SHA256:abc", "Mini", "0.0.1"};
  EXPECT_EQ(jsonio::compact(machine::to_json(info)), R"({"id":"SHA256:abc","label":"Mini","version":"0.0.1"})");
  // An unset id is written as null, not left out. Reading treats null and a missing key alike.
  EXPECT_EQ(jsonio::compact(machine::to_json(machine::Info{std::nullopt, "Mini", "0.0.1"})),
            R"({"id":null,"label":"Mini","version":"0.0.1"})");
  EXPECT_EQ(*machine::parse_info(R"({"label":"Mini","version":"0.0.1"})"),
            (machine::Info{std::nullopt, "Mini", "0.0.1"}));
  EXPECT_EQ(*machine::parse_info(R"({"id":null,"label":"Mini","version":"0.0.1","other":2})"),
            (machine::Info{std::nullopt, "Mini", "0.0.1"}));
  EXPECT_EQ(*machine::parse_info(R"(["SHA256:abc","Mini","0.0.1"])"), info);
  // The parse succeeds and yields no machine info, which is different from the failures below: the
  // result holds an empty optional.
  EXPECT_EQ(*machine::parse_info("null"), std::nullopt);
  // These fail in turn for a missing version, a repeated key, an array of two elements instead of
  // three, and a label that isn't a string.
  EXPECT_FALSE(machine::parse_info(R"({"label":"Mini"})"));
  EXPECT_FALSE(machine::parse_info(R"({"label":"Mini","label":"X","version":"1"})"));
  EXPECT_FALSE(machine::parse_info(R"(["a","b"])"));
  EXPECT_FALSE(machine::parse_info(R"({"label":1,"version":"1"})"));
}

TEST(DevicesJson, OptionalMembersOnlyWhenSet) {
  // Pending is empty and both flags are false, so the JSON leaves out all three keys.
  machine::devices::Device d{"SHA256:fp", "Phone", "ssh-ed25519 K", {STUDIO_M1}, {}, false, false};
  EXPECT_EQ(jsonio::compact(machine::devices::to_json(d)),
            R"({"fp":"SHA256:fp","name":"Phone","pubkey":"ssh-ed25519 K","machines":[{"id":"m1","label":"Studio",)"
            R"("target":"studio","session":"work","enabled":true,"selected":false}]})");
  d.pending = {STUDIO_M1};
  d.revoking = true;
  d.adopted_local = true;
  Json j = machine::devices::to_json(d);
  std::vector<std::string> keys;
  // Collects the keys in the order they are stored, so the check covers their order as well as
  // their presence.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fp", "name", "pubkey", "machines", "pending", "revoking", "adopted_local"}));
  // Writing and reading back must keep each member, including the three that are written only when
  // set.
  auto back = machine::devices::parse_devices(jsonio::pretty(machine::devices::to_json(std::vector{d})));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->front(), d);
}

TEST(DevicesJson, DefaultsAndRequiredFields) {
  // The public key, the pending list and both flags fall back to empty or false when absent, and
  // the unknown "future" key is ignored. The machines list is required even when it is empty, as
  // the next case shows.
  auto read = machine::devices::parse_devices(R"([{"fp":"f","name":"n","machines":[],"future":1}])");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->front(), (machine::devices::Device{"f", "n", "", {}, {}, false, false}));
  auto missing = machine::devices::parse_devices(R"([{"fp":"f","name":"n"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "bad json: missing field `machines`");
  EXPECT_FALSE(machine::devices::parse_devices(R"([{"fp":"f","fp":"g","name":"n","machines":[]}])"));
  // Text after the first complete value is an error, even if it is valid JSON itself.
  EXPECT_FALSE(machine::devices::parse_devices(R"([] [])"));
}

TEST(FleetEntryJson, EveryKeyWritten) {
  // Unlike a device, a fleet entry keeps its unset members: the missing host key is written as
  // null and the empty routes as [].
  machine::devices::FleetEntry e{"Studio", "studio.lan", "me", 2222, "work", std::nullopt, {}};
  EXPECT_EQ(jsonio::compact(machine::devices::to_json(e)),
            R"({"label":"Studio","host":"studio.lan","user":"me","port":2222,"session":"work","hostkey":null,"routes":[]})");
}

TEST(PairJson, PendingOfferRequestDecision) {
  auto pending = machine::pair::parse_pending(R"({"onetime":"ssh-ed25519 K"})");
  ASSERT_TRUE(pending);
  // Only the one-time key is required. The missing texts become empty, the port 0 and the last
  // member an empty list.
  EXPECT_EQ(*pending, (machine::pair::Pending{"ssh-ed25519 K", "", "", 0, {}}));
  EXPECT_FALSE(machine::pair::parse_pending(R"({"host":"h"})"));
  // 70000 is above 65535, the highest TCP port, so it is refused rather than wrapped to 4464.
  EXPECT_FALSE(machine::pair::parse_pending(R"({"onetime":"k","port":70000})"));

  // The version, port and routes are not set here, so the 1, 22 and [] in the output come from the
  // type's defaults.
  machine::pair::Offer o;
  o.host = "100.64.0.1";
  o.user = "me";
  o.hostkey_sha256 = "SHA256:x";
  o.key = "PRIVATE";
  o.expires = "20261214213000Z";
  EXPECT_EQ(jsonio::compact(machine::pair::to_json(o)),
            R"({"v":1,"host":"100.64.0.1","user":"me","port":22,"routes":[],"hostkey_sha256":"SHA256:x",)"
            R"("key":"PRIVATE","expires":"20261214213000Z"})");

  auto request = machine::pair::parse_request(R"({"name":"Phone","pubkey":"ssh-ed25519 K","extra":true})");
  ASSERT_TRUE(request);
  // The pubkey comes first in the struct though second in the JSON, and the last member is empty
  // because the request didn't give it.
  EXPECT_EQ(*request, (machine::pair::Request{"ssh-ed25519 K", "Phone", ""}));
  EXPECT_EQ(machine::pair::parse_request(R"({"name":"Phone"})").error().message(), "bad json: missing field `pubkey`");
  EXPECT_FALSE(machine::pair::parse_request(R"({"name":"Phone","pubkey":"k"} trailing)"));

  machine::pair::Decision d{true, {STUDIO_M1}, "SHA256:fp"};
  std::string text = jsonio::compact(machine::pair::to_json(d));
  // Searching backwards from position 0 can match only at the very start, so this compares the
  // beginning of the text and leaves the rest open. The fingerprint, which comes later, is checked
  // by reading the text back.
  EXPECT_EQ(text.rfind(R"({"allow":true,"machines":[{"id":"m1","label":"Studio","target":"studio","session":"work",)"
                       R"("enabled":true,"selected":false}])",
                       0),
            0u);
  auto back = machine::pair::parse_decision(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fp, "SHA256:fp");
  // An approval that says only "allow" is refused.
  EXPECT_FALSE(machine::pair::parse_decision(R"({"allow":true})"));
}

}  // namespace
