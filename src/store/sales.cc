// Sales at the point of sale: a page advertises the receipt code it waits for
// ("advertise.dat") and keeps the sale's state ("active.dat") in the root
// content folder; a payment carrying that receipt settles the sale.

#include "content/content_folder.h"
#include "content/content_store.h"
#include "json/json.h"
#include "store/message_store.h"
#include "store/store_owner.h"

namespace parvel {

namespace {

ContentFolder* RootFolder(StoreOwner* owner) {
  ContentStore* content = owner->GetContentStore();
  return content == nullptr ? nullptr : content->GetFolder("");
}

}  // namespace

void MessageStore::SaleForNewPayment(const std::string& receipt, const std::string& todev, const std::string& own) {
  if (todev != own || receipt.empty()) return;
  ContentFolder* root = RootFolder(owner);
  if (root != nullptr && receipt == root->Load("advertise.dat")) SettleSale();
}

void MessageStore::SaleForAcknowledgedPayment(const std::string& receipt) {
  if (receipt.empty()) return;
  ContentFolder* root = RootFolder(owner);
  if (root != nullptr && receipt == root->Load("advertise.dat")) SettleSale();
}

bool MessageStore::SaleWaiting() {
  ContentFolder* root = RootFolder(owner);
  if (root == nullptr || root->Load("advertise.dat").empty()) return false;
  const std::string status = JSONObject(root->Load("active.dat")).GetObject("sales").GetString("status");
  return status != "paid" && status != "success";
}

void MessageStore::SettleSale() {
  ContentFolder* root = RootFolder(owner);
  if (root == nullptr) return;
  JSONObject active(root->Load("active.dat"));
  // Without a "sales" object there is nothing to settle, and the page's text
  // stays exactly as it wrote it.
  const JSONValue* member = active.Find("sales");
  if (member == nullptr || member->kind() != JSONValue::Object) return;
  JSONObject sales = active.GetObject("sales");
  sales.Set("status", sales.Has("total") ? "paid" : "success");
  active.Set("sales", sales);
  // Saving an unchanged text (a second matching payment) tells nobody.
  root->Save("active.dat", active.ToString(), 0);
}

}  // namespace parvel
