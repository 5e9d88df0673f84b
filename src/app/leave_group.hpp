// Leaving the storage group: the explicit way to move a device to another group.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace kivo::app {

// Forgets the storage group this node belongs to (its signaling token and storage
// secret) so that the next start waits for a setup, where the user creates or joins
// another group. The objects, buckets and versions stay on this device and are shared
// with the devices of the group it joins next; the devices of the old group are no
// longer reached. The node must not be running (its data-directory lock is taken).
// Errors: not set up; the data directory in use (naming the holder); the save.
Status leaveGroup(const std::filesystem::path& configPath);

}  // namespace kivo::app
