// The devices role of the store: the list of the owner's devices, edited by the user
// (management API) and kept current by the mesh (a peer's first announce adds its row;
// sessions mark it online and offline). Local to this node, never replicated.
//
// Implemented by Store; thread-safety and errors as there.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/types.hpp"

namespace kivo::store {

class Devices {
 public:
  // ---- The user's edits ----
  // A new row with a fresh id; ErrNameExists when another device has the name.
  virtual Result<Device> CreateDevice(Device device) = 0;
  // ErrNotFound when there is no such device.
  virtual Result<Device> GetDevice(std::string_view id) = 0;
  virtual Result<std::vector<Device>> ListDevices() = 0;
  // ErrNotFound, or ErrNameExists when the new name is taken.
  virtual Result<Device> UpdateDevice(std::string_view id, const DevicePatch& patch) = 0;

  // ---- The mesh ----
  // Adds a peer's row on its first announce (offline, under a unique name made from
  // `name`, or from the node id when empty); an existing row is left as it is.
  virtual Status UpsertMeshDevice(std::string_view remoteNodeID, std::string_view name,
                                  std::int64_t deviceType) = 0;
  virtual Status SetDeviceOnline(std::string_view remoteNodeID, bool online) = 0;
  // Marks every device offline: at start, before any peer can be connected.
  virtual Status ClearDeviceLiveness() = 0;

 protected:
  // A role is borrowed, never owned or deleted through.
  ~Devices() = default;
};

}  // namespace kivo::store
