/*
 * Clears a stopped node's group credentials in its configuration file and touches none of its
 * stored data. The checks run from cheap to exclusive: the file exists, the node is set up, then
 * the data-directory lock is obtained, and only after that is the configuration changed.
 */
#include "app/leave_group.hpp"

#include "core/files.hpp"
#include "logging/log.hpp"
#include "nodecfg/config.hpp"

namespace kivo::app {

Status leaveGroup(const std::filesystem::path& configPath) {
  if (!std::filesystem::exists(configPath)) return fail("no configuration at " + configPath.string());
  auto cfg = nodecfg::Config::Ensure(configPath);
  if (!cfg) return fail(cfg.error());
  if (!(*cfg)->SetupComplete()) return fail("this node is not set up: it belongs to no storage group");
  const nodecfg::Data d = (*cfg)->Snapshot();
  // A running node would carry on with the group it holds in memory.
  auto lock = files::DirLock::acquire(std::filesystem::path(d.DataDir) / "kivo-node.lock");
  // On success the lock stays held until the function returns, so it also covers the save below.
  if (!lock) {
    if (lock.error().is(files::ErrLocked))
      return failWrap("stop the node first: data directory " + d.DataDir + " is in use", lock.error());
    return failWrap("data directory lock", lock.error());
  }
  // Both credentials are cleared in one Update, so they are changed and saved together.
  if (auto st = (*cfg)->Update([](nodecfg::Data& n) {
        n.SignalingToken.clear();
        n.StorageSecret.clear();
      });
      !st)
    return failWrap("save configuration", st.error());
  logging::info("left the storage group: local data kept; it will be shared with the group this node joins next",
                {{"data_dir", d.DataDir}, {"next", "start the node and set it up (create or join)"}});
  return ok();
}

}  // namespace kivo::app
