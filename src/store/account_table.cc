// The account table ("account.dat" of the root folder): the own wallet, the
// merchants the user manages and the user's groups, with the balances the
// service certified and the payments still under way applied on top.

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "json/json.h"
#include "store/message_store.h"
#include "store/store_owner.h"

namespace parvel {

namespace {

// Every merchant entry gets this folder, and the own entry gets it too when the account
// description has no "folder" member.
constexpr char kDefaultFolder[] = "q7mrw2xk9vdt4hpa";
// Only merchant1 to merchant10 of the status are read, both when adjusting balances and when
// listing merchants.
constexpr int kMaxMerchants = 10;
constexpr size_t kMaxParts = 1000;

// Formats with "%f", so always six decimals: 10.5 less 2.5 becomes "8.000000", and an adjusted
// balance reads differently from the service's own text.
std::string FormatAmount(double value) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

/// A whole decimal number, or false (the text is then left as it is).
bool ParseDecimal(const std::string& text, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be consumed and strtod must not report a range error; "n/a" stops at its
  // first character and is refused.
  if (end != text.c_str() + text.size() || errno == ERANGE) return false;
  *out = value;
  return true;
}

// Rebuilds a balance text on '|' after one value in the split parts has changed.
std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) text += '|';
    text += parts[i];
  }
  return text;
}

/// The fixed members of every entry.
void SetCommon(JSONObject& entry, double version, const std::string& id, bool isMerchant, bool ble) {
  entry.Set("versionnr", version);
  entry.Set("id", id);
  entry.Set("serverack", true);
  entry.Set("working", false);
  entry.Set("isMerchant", isMerchant);
  entry.Set("bleAvailable", ble);
}

}  // namespace

// Adds delta to one currency's balance in L. The own user's balances live in "amount" as
// currency|value pairs from the first part; a merchant's follow its id and name in merchantN.
// Example: "m1|Shop|EUR|5" with EUR +2 becomes "m1|Shop|EUR|7.000000".
void MessageStore::AdjustBalance(JSONObject& L, const std::string& user, const std::string& currency, double delta) {
  std::string member;
  size_t firstPair = 0;
  std::string own;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    own = userId;
  }
  if (user == own) {
    member = "amount";
    // With no own balances yet the text becomes just this pair, e.g. "EUR|-2.500000" for an
    // outgoing 2.5.
    if (L.GetString(member).empty()) {
      L.Set(member, currency + "|" + FormatAmount(delta));
      return;
    }
  } else {
    for (int i = 1; i <= kMaxMerchants; ++i) {
      const std::string name = "merchant" + std::to_string(i);
      const std::string text = L.GetString(name);
      if (text.empty()) break;
      if (SplitAtMost(text, '|', kMaxParts)[0] == user) {
        member = name;
        break;
      }
    }
    // A user that is neither the own one nor a listed merchant leaves L unchanged.
    if (member.empty()) return;
    // Pair 0 of a merchant text is its id and name, so the currency search starts at pair 1.
    firstPair = 1;
  }
  std::vector<std::string> parts = SplitAtMost(L.GetString(member), '|', kMaxParts);
  // Only the first pair with this currency is changed, and an odd trailing part is never read as a
  // currency.
  for (size_t k = firstPair; 2 * k + 1 < parts.size(); ++k) {
    if (parts[2 * k] != currency) continue;
    double value;
    // A value that is not a number cannot be adjusted; it is shown as the
    // service sent it.
    if (ParseDecimal(parts[2 * k + 1], &value)) {
      parts[2 * k + 1] = FormatAmount(value + delta);
      L.Set(member, Join(parts));
    }
    return;
  }
  // A currency not yet in the text is appended as a new pair.
  L.Set(member, L.GetString(member) + "|" + currency + "|" + FormatAmount(delta));
}

std::string MessageStore::AccountTable() {
  std::string status, user, device, info;
  int32_t version;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    status = loginStatus;
    user = userId;
    device = deviceId;
    version = accountVersion;
  }
  JSONObject L(status);
  // Payments under way, copied under the lock and applied after it.
  struct Pending {
    std::string user, currency;
    double delta;
  };
  std::vector<Pending> pending;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    for (const auto& [id, r] : messages) {
      if (r.currency.empty() || r.amount == 0) continue;
      // An own payment without srccert is taken off the sender's balance; once srccert is set it
      // no longer counts as under way.
      if (r.srccert.empty() && r.devid == device) pending.push_back({r.userid, r.currency, -r.amount});
      // A payment to this device is credited to its addressee until dstcert arrives.
      if (r.dstcert.empty() && r.todev == device) pending.push_back({r.to, r.currency, r.amount});
    }
  }
  // AdjustBalance takes settingsLock itself, so it runs only after queueLock is released.
  for (const Pending& p : pending) AdjustBalance(L, p.user, p.currency, p.delta);

  const std::string ble = owner->GetCookie("ble");
  const double versionNumber = static_cast<double>(version);
  JSONObject table;

  JSONObject self;
  // The own wallet shows Bluetooth as available for the cookie "client" or "server"; merchants
  // show it only for "server", groups never.
  SetCommon(self, versionNumber, user, false, ble == "client" || ble == "server");
  self.Set("name", L.GetString("name"));
  self.Set("goto", L.GetString("goto"));
  const std::vector<std::string> amount = SplitAtMost(L.GetString("amount"), '|', kMaxParts);
  std::string details;
  // Pairs join with ';' and the leading one is dropped: "EUR|10.5|USD|3" gives "EUR 10.5;USD 3".
  for (size_t k = 0; 2 * k + 1 < amount.size(); ++k) details += ";" + amount[2 * k] + " " + amount[2 * k + 1];
  self.Set("details", details.empty() ? details : details.substr(1));
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    info = accountInfo;
  }
  const JSONObject account(info);
  self.Set("folder", account.Has("folder") ? account.GetString("folder") : std::string(kDefaultFolder));
  for (const char* member : {"phone", "email", "ui"}) {
    if (account.Has(member)) self.Set(member, account.GetString(member));
  }
  table.Set("-", self);

  for (int i = 1; i <= kMaxMerchants; ++i) {
    const std::string text = L.GetString("merchant" + std::to_string(i));
    // The first empty merchantN ends the list, so merchant3 behind a missing merchant2 is not
    // shown.
    if (text.empty()) break;
    const std::vector<std::string> parts = SplitAtMost(text, '|', kMaxParts);
    // A text without a name is skipped but does not end the list.
    if (parts.size() < 2) continue;
    JSONObject merchant;
    SetCommon(merchant, versionNumber, parts[0], true, ble == "server");
    merchant.Set("name", parts[1]);
    merchant.Set("folder", kDefaultFolder);
    std::string balances;
    for (size_t k = 1; 2 * k + 1 < parts.size(); ++k) balances += ", " + parts[2 * k] + " " + parts[2 * k + 1];
    // Balances start at part 2 and join with ", ", e.g. "EUR 5, USD 2".
    merchant.Set("details", balances.empty() ? std::string("No data yet") : balances.substr(2));
    table.Set(parts[0], merchant);
  }

  for (const auto& [group, value] : account.GetObject("groups").Members()) {
    // The group's own object carries whatever else the service put there.
    JSONObject entry = value.kind() == JSONValue::Object ? value.AsObject() : JSONObject();
    // SetCommon overwrites id, isMerchant and the flags on the service's object; its other
    // members, such as name or folder, stay.
    SetCommon(entry, versionNumber, group, true, false);
    entry.Set("details", "No wallet");
    table.Set(group, entry);
  }
  return table.ToString();
}

}  // namespace parvel
