// The account table the wallet page shows: the service's balance texts, the
// merchants and groups, and payments under way applied on top.

#include <gtest/gtest.h>

#include <map>

#include "store/store_test_world.h"

namespace parvel {
namespace {

using testing::StoreWorld;
using testing::TestDevice;

/// A payment under way: this device's own (until srccert) or one to it (until dstcert).
struct Pending {
  // True for a payment this device sends, false for one the peer sends to this device.
  bool outgoing;
  std::string to;  // the addressee user (incoming: whose balance rises)
  std::string currency;
  double amount;
  // An outgoing payment recorded with its srccert, so it no longer counts as under way.
  bool certified = false;
};

// One row: the stored log-in status and account description, the payments to record, the ble
// cookie, and what the resulting table must hold.
struct TableCase {
  const char* what;
  std::string loginStatus;
  std::string accountInfo;
  std::vector<Pending> pending;
  std::string ble;
  /// entry -> member -> expected text ("<absent>" for a missing member).
  std::map<std::string, std::map<std::string, std::string>> expected;
  // Entries that must not appear in the table.
  std::vector<std::string> absentEntries;
  // The exact number of entries, the own "-" included.
  size_t entries;
};

// Renders a member as the table holds it: booleans and numbers through ToString (true reads
// "true", the version "1"), strings as they are, and a missing member as "<absent>".
std::string Member(const JSONObject& entry, const std::string& name) {
  const JSONValue* v = entry.Find(name);
  if (v == nullptr) return "<absent>";
  switch (v->kind()) {
    case JSONValue::Bool:
      return v->ToString();
    case JSONValue::Number:
      return v->ToString();
    default:
      return v->AsString();
  }
}

TEST(AccountTableTest, EntriesAndBalancesAsThePagesSeeThem) {
  const std::string me = "+62-812-1";
  // An unfinished JSON object: each case closes it, adding its own members before the closing
  // brace.
  const std::string L = "{\"userid\":\"" + me + "\",\"name\":\"Ayu\",\"goto\":\"index\"";
  const TableCase cases[] = {
      {"nobody signed in", "", "", {}, "", {{"-", {{"id", ""}, {"name", ""}, {"goto", ""}, {"details", ""},
                                                    {"isMerchant", "false"}, {"folder", "q7mrw2xk9vdt4hpa"},
                                                    {"serverack", "true"}, {"working", "false"},
                                                    {"bleAvailable", "false"}, {"phone", "<absent>"}}}}, {}, 1},
      {"own balances", L + ",\"amount\":\"EUR|10.5|USD|3\"}", "", {}, "",
       {{"-", {{"id", me}, {"name", "Ayu"}, {"goto", "index"}, {"details", "EUR 10.5;USD 3"}}}}, {}, 1},
      {"odd last part ignored", L + ",\"amount\":\"EUR|10.5|USD\"}", "", {}, "", {{"-", {{"details", "EUR 10.5"}}}}, {}, 1},
      {"merchants", L + ",\"merchant1\":\"m1|Shop\",\"merchant2\":\"m2|Cafe|EUR|5|USD|2\"}", "", {}, "",
       {{"m1", {{"name", "Shop"}, {"details", "No data yet"}, {"isMerchant", "true"}, {"folder", "q7mrw2xk9vdt4hpa"},
                {"goto", "<absent>"}}},
        {"m2", {{"details", "EUR 5, USD 2"}, {"id", "m2"}}}}, {}, 3},
      {"the first empty merchant ends the list", L + ",\"merchant1\":\"m1|Shop\",\"merchant3\":\"m3|Late\"}", "", {}, "",
       {{"m1", {{"name", "Shop"}}}}, {"m3"}, 2},
      {"a one-part merchant is skipped", L + ",\"merchant1\":\"m1\",\"merchant2\":\"m2|Other\"}", "", {}, "",
       {{"m2", {{"name", "Other"}}}}, {"m1"}, 2},
      {"own payment under way", L + ",\"amount\":\"EUR|10.5|USD|3\"}", "", {{true, "+62-813-2", "EUR", 2.5}}, "",
       {{"-", {{"details", "EUR 8.000000;USD 3"}}}}, {}, 1},
      {"accepted payment shows the service's text", L + ",\"amount\":\"EUR|10.5|USD|3\"}", "",
       {{true, "+62-813-2", "EUR", 2.5, true}}, "", {{"-", {{"details", "EUR 10.5;USD 3"}}}}, {}, 1},
      {"new currency", L + ",\"amount\":\"EUR|10.5\"}", "", {{true, "+62-813-2", "USD", 1}}, "",
       {{"-", {{"details", "EUR 10.5;USD -1.000000"}}}}, {}, 1},
      {"no balance yet", L + "}", "", {{true, "+62-813-2", "EUR", 2.5}}, "", {{"-", {{"details", "EUR -2.500000"}}}}, {}, 1},
      {"a value that is not a number stays", L + ",\"amount\":\"EUR|n/a\"}", "", {{true, "+62-813-2", "EUR", 2.5}}, "",
       {{"-", {{"details", "EUR n/a"}}}}, {}, 1},
      {"payment to a merchant of ours", L + ",\"merchant1\":\"m1|Shop|EUR|5\"}", "", {{false, "m1", "EUR", 2}}, "",
       {{"m1", {{"details", "EUR 7.000000"}}}}, {}, 2},
      {"payment to somebody else changes nothing", L + ",\"merchant1\":\"m1|Shop|EUR|5\"}", "",
       {{false, "zz", "EUR", 2}}, "", {{"m1", {{"details", "EUR 5"}}}}, {}, 2},
      {"groups and the own folder", L + ",\"merchant1\":\"m1|Shop\"}",
       "{\"folder\":\"x\",\"phone\":\"+62\",\"email\":\"a@b\",\"ui\":\"dark\",\"groups\":{\"g1\":{\"name\":\"Club\","
       "\"folder\":\"f\",\"extra\":\"kept\"}}}",
       {}, "server",
       {{"-", {{"folder", "x"}, {"phone", "+62"}, {"email", "a@b"}, {"ui", "dark"}, {"bleAvailable", "true"}}},
        {"m1", {{"folder", "q7mrw2xk9vdt4hpa"}, {"bleAvailable", "true"}}},
        {"g1", {{"name", "Club"}, {"folder", "f"}, {"extra", "kept"}, {"details", "No wallet"}, {"id", "g1"},
                {"isMerchant", "true"}, {"bleAvailable", "false"}}}},
       {}, 3},
      {"a device that only looks for peers", L + ",\"merchant1\":\"m1|Shop\"}", "", {}, "client",
       {{"-", {{"bleAvailable", "true"}}}, {"m1", {{"bleAvailable", "false"}}}}, {}, 2},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A case with no log-in status gets a world with no user.
    StoreWorld world(c.loginStatus.empty() ? "" : me);
    // The peer pays this device and is the addressee of its payments.
    TestDevice peer(world.service, "AAAAAAAA.00000001", "+62-813-2");
    const std::string own = world.DeviceId();
    {
      std::lock_guard<std::mutex> guard(world.store->settingsLock);
      world.store->loginStatus = c.loginStatus;
      world.store->accountInfo = c.accountInfo;
    }
    // The ble cookie decides bleAvailable: "client" lights only the own entry, "server" merchants
    // too.
    world.owner.ble = c.ble;
    int n = 0;
    for (const Pending& p : c.pending) {
      char id[64];
      // Numbered ids keep the payments of one case apart.
      std::snprintf(id, sizeof id, "-20261215.101500.%08d", ++n);
      // An outgoing payment carries the own user and device, which AccountTable needs in order to
      // take it off the own balance.
      if (p.outgoing) {
        JSONObject pay = peer.Payment(own + id, p.to, peer.id, p.currency, p.amount);
        pay.Set("userid", me);
        pay.Set("devid", own);
        // A certified one as read back from the file: its certificate then
        // changes no log-in state, only what counts as under way.
        ASSERT_TRUE(world.store->ProcessMessage(p.certified ? 0 : 1, "", world.store->SignWithCert(pay.ToString()),
                                                p.certified ? world.service.CertFor(own + id, "t") : "", "", "", "", 1));
      } else {
        // A peer's payment to this device without dstcert; its addressee p.to is credited, e.g.
        // m1's EUR 5 plus 2 gives "EUR 7.000000".
        ASSERT_TRUE(world.store->ProcessMessage(2, "", peer.Sign(peer.Payment(peer.id + id, p.to, own, p.currency, p.amount)),
                                                "", "", "", "", 1));
      }
    }
    const JSONObject table(world.store->AccountTable());
    // The count is checked first, so a stray merchant or group fails even when every expected
    // member matches.
    EXPECT_EQ(table.Size(), c.entries);
    for (const auto& [name, members] : c.expected) {
      ASSERT_TRUE(table.Has(name)) << name;
      const JSONObject entry = table.GetObject(name);
      // Every entry carries the world's account version, which no case changes.
      EXPECT_EQ(Member(entry, "versionnr"), "1");
      for (const auto& [member, value] : members) EXPECT_EQ(Member(entry, member), value) << name << "." << member;
    }
    // E.g. merchant3 behind a missing merchant2, or a merchant text holding only an id.
    for (const std::string& name : c.absentEntries) EXPECT_FALSE(table.Has(name)) << name;
  }
}

}  // namespace
}  // namespace parvel
