/*
 * Exercises the store's device records through the fixture's store, from two sides: devices
 * created and patched directly, and devices upserted by the node id of a mesh peer. Generated ids
 * and timestamps differ on each run, so they are matched by shape rather than by value. The mesh
 * test builds up rows whose names collide, then flips their online status by node id and reads the
 * result back by device id.
 */
#include <map>

#include "fixture.hpp"

namespace kivo::store::testing {
namespace {

// Matches `text` against a shape where 'h' is a lowercase hex digit, 'd' a decimal
// digit, '*' any character, and every other character itself.
bool shaped(std::string_view text, std::string_view shape) {
  // Equal lengths keep shape[i] in range below and make the match cover the whole text, not a
  // prefix.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i], p = shape[i];
    if (p == 'h' && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (p == 'd' && !(c >= '0' && c <= '9')) return false;
    if (p != 'h' && p != 'd' && p != '*' && p != c) return false;
  }
  return true;
}

using DeviceTest = StoreTest;

TEST_F(DeviceTest, CreateGetListUpdate) {
  Device in;
  // Values the store must replace: "ignored" would fail the id and timestamp shapes checked below.
  in.ID = "ignored";
  in.CreatedAt = "ignored";
  in.Name = "Phone";
  in.DeviceType = 2;
  in.RemoteNodeID = "peer1";
  auto d = s_->CreateDevice(in);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(shaped(d->ID, "hhhhhhhh-hhhh-4hhh-*hhh-hhhhhhhhhhhh")) << d->ID;
  // Index 19 is the '*' in the shape above; a version 4 UUID allows only 8, 9, a or b there.
  EXPECT_NE(std::string("89ab").find(d->ID[19]), std::string::npos);
  EXPECT_EQ(d->Status, "offline");
  EXPECT_EQ(d->CreatedAt, d->UpdatedAt);
  EXPECT_TRUE(shaped(d->CreatedAt, "dddd-dd-ddTdd:dd:ddZ"));
  EXPECT_EQ(*s_->GetDevice(d->ID), *d);
  EXPECT_TRUE(s_->GetDevice("nope").error().is(ErrNotFound));
  EXPECT_EQ(s_->GetDevice("nope").error().message(), "not found");

  Device dup;
  dup.Name = "Phone";
  EXPECT_TRUE(s_->CreateDevice(dup).error().is(ErrNameExists));
  Device other;
  other.Name = "Anvil";
  other.Status = "online";
  auto o = s_->CreateDevice(other);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Status, "online");
  auto list = s_->ListDevices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Anvil");

  // Another device's name is refused, while a device's own name, patched in again below, is no
  // clash.
  EXPECT_TRUE(s_->UpdateDevice(d->ID, DevicePatch{std::string("Anvil"), {}}).error().is(ErrNameExists));
  EXPECT_TRUE(s_->UpdateDevice("nope", {}).error().is(ErrNotFound));
  auto same = s_->UpdateDevice(d->ID, DevicePatch{std::string("Phone"), 7});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Name, "Phone");
  EXPECT_EQ(same->DeviceType, 7);
  auto empty = s_->UpdateDevice(d->ID, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->DeviceType, 7);
  EXPECT_EQ(empty->CreatedAt, d->CreatedAt);
}

TEST_F(DeviceTest, MeshUpsertNamesAndLiveness) {
  ASSERT_TRUE(s_->UpsertMeshDevice("abcdef0123456789", "", 1));
  ASSERT_TRUE(s_->UpsertMeshDevice("abcdef0123456789", "Other name", 5));  // no change
  ASSERT_TRUE(s_->UpsertMeshDevice("p2", "Laptop", 1));
  // Id and name are both trimmed, so this asks for "Laptop", which p2 holds, and gets "Laptop
  // (1)"; p4 then gets "Laptop (2)".
  ASSERT_TRUE(s_->UpsertMeshDevice(" p3 ", " Laptop ", 1));
  ASSERT_TRUE(s_->UpsertMeshDevice("p4", "Laptop", 1));
  ASSERT_TRUE(s_->UpsertMeshDevice("p5", "   ", 1));
  EXPECT_EQ(s_->UpsertMeshDevice("  ", "x", 1).error().message(), "remote_node_id required");
  auto list = s_->ListDevices();
  ASSERT_TRUE(list);
  std::map<std::string, Device> byNode;
  for (auto& d : *list) byNode[d.RemoteNodeID] = d;
  // Checked before the lookups, since operator[] would insert a blank Device for a missing id.
  ASSERT_EQ(byNode.size(), 5u);
  // A blank name falls back to "node-" and the first eight characters of the node id; "p5" is
  // shorter and is used whole.
  EXPECT_EQ(byNode["abcdef0123456789"].Name, "node-abcdef01");
  EXPECT_EQ(byNode["abcdef0123456789"].DeviceType, 1);
  EXPECT_EQ(byNode["abcdef0123456789"].Status, "offline");
  EXPECT_EQ(byNode["p2"].Name, "Laptop");
  EXPECT_EQ(byNode["p3"].Name, "Laptop (1)");
  EXPECT_EQ(byNode["p4"].Name, "Laptop (2)");
  EXPECT_EQ(byNode["p5"].Name, "node-p5");

  ASSERT_TRUE(s_->SetDeviceOnline(" p2 ", true));
  ASSERT_TRUE(s_->SetDeviceOnline("p3", true));
  // An unknown or blank node id is reported as success, not as an error.
  ASSERT_TRUE(s_->SetDeviceOnline("unknown", true));
  ASSERT_TRUE(s_->SetDeviceOnline("  ", true));
  EXPECT_EQ(s_->GetDevice(byNode["p2"].ID)->Status, "online");
  ASSERT_TRUE(s_->SetDeviceOnline("p3", false));
  EXPECT_EQ(s_->GetDevice(byNode["p3"].ID)->Status, "offline");
  const std::string before = s_->GetDevice(byNode["p2"].ID)->UpdatedAt;
  ASSERT_TRUE(s_->ClearDeviceLiveness());
  auto p2 = s_->GetDevice(byNode["p2"].ID);
  EXPECT_EQ(p2->Status, "offline");
  // Clearing liveness resets the status without counting as an update of the device.
  EXPECT_EQ(p2->UpdatedAt, before);
}

}  // namespace
}  // namespace kivo::store::testing
