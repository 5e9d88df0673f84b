// The device list: rows created by the user or by the mesh on a peer's first
// announce; local to this node, never replicated, no clock stamps.
#include <openssl/rand.h>

#include "core/bytes.hpp"
#include "store/internal.hpp"

namespace kivo::store {

namespace {

std::string newUUID() {
  auto id = bytes::uuidV4();
  if (!id) std::abort();  // no safe way to mint ids without randomness
  return *id;
}

bool isUniqueViolation(const Error& e) { return e.is(sqlite::ErrConstraint); }

// An id shorter than eight characters comes back whole.
std::string shortNodeID(std::string_view id) { return std::string(id.substr(0, std::min<std::size_t>(8, id.size()))); }


// Reads columns by position, so a SELECT passed here must list id, name, status, device_type,
// remote_node_id, created_at, updated_at in this order, which is also the field order the Device
// initializer relies on.
Device scanDevice(const sqlite::Stmt& s) {
  return Device{s.colText(0), s.colText(1), s.colText(2), s.colInt(3), s.colText(4), s.colText(5), s.colText(6)};
}

// Reads through the transaction's own connection, so names written earlier in the same transaction
// count as taken.
Result<bool> nameTaken(Tx& tx, const std::string& name) {
  auto s = tx.conn.prepare("SELECT 1 FROM devices WHERE name = ? LIMIT 1");
  if (!s) return fail(s.error());
  s->args(name);
  return s->step();
}

// Tries the base itself, then numbered forms built from the base rather than from the last
// candidate: with "nas" and "nas (1)" taken, the result is "nas (2)". The answer holds only inside
// the write transaction that asked, so the insert must follow in that same one.
Result<std::string> uniqueDeviceName(Tx& tx, const std::string& base) {
  std::string name = base;
  for (int n = 1;; ++n) {
    auto taken = nameTaken(tx, name);
    if (!taken) return fail(taken.error());
    if (!*taken) return name;
    name = base + " (" + std::to_string(n) + ")";
  }
}

}  // namespace

// The caller's ID and both timestamps are overwritten; the returned device is the value that was
// inserted, not a row read back.
Result<Device> Store::CreateDevice(Device d) {
  d.ID = newUUID();
  d.CreatedAt = rfc3339(env_->NowMs());
  d.UpdatedAt = d.CreatedAt;
  if (d.Status.empty()) d.Status = "offline";
  auto st = withWriteTx([&](Tx& tx) -> Status {
    auto s = tx.conn.prepare(
        "INSERT INTO devices(id, name, status, device_type, remote_node_id, created_at, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)");
    if (!s) return fail(s.error());
    return s->args(d.ID, d.Name, d.Status, d.DeviceType, d.RemoteNodeID, d.CreatedAt, d.UpdatedAt).exec();
  });
  if (!st) {
    if (isUniqueViolation(st.error())) return fail(ErrNameExists);
    return fail(st.error());
  }
  return d;
}

Result<Device> Store::GetDevice(std::string_view id) {
  Device d;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT id, name, status, device_type, remote_node_id, created_at, updated_at FROM devices "
                       "WHERE id = ?");
    if (!s) return fail(s.error());
    s->args(id);
    auto row = s->step();
    if (!row) return fail(row.error());
    // A step without an error but without a row means the id is unknown.
    if (!*row) return fail(ErrNotFound);
    d = scanDevice(*s);
    return ok();
  });
  if (!st) return fail(st.error());
  return d;
}

Result<std::vector<Device>> Store::ListDevices() {
  std::vector<Device> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT id, name, status, device_type, remote_node_id, created_at, updated_at FROM devices "
                       "ORDER BY name");
    if (!s) return fail(s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      out.push_back(scanDevice(*s));
    }
  });
  if (!st) return fail(st.error());
  return out;
}

// The patch is applied as one UPDATE per field present, all in one transaction, so a refused name
// leaves the type and timestamp untouched as well.
Result<Device> Store::UpdateDevice(std::string_view id, const DevicePatch& patch) {
  auto st = withWriteTx([&](Tx& tx) -> Status {
    auto s = tx.conn.prepare("SELECT 1 FROM devices WHERE id = ?");
    if (!s) return fail(s.error());
    s->args(id);
    auto row = s->step();
    if (!row) return fail(row.error());
    // An UPDATE that matches no row still succeeds, so an unknown id has to be caught here.
    if (!*row) return fail(ErrNotFound);
    if (patch.Name) {
      auto u = tx.conn.prepare("UPDATE devices SET name = ? WHERE id = ?");
      if (!u) return fail(u.error());
      if (auto e = u->args(*patch.Name, id).exec(); !e) return e;
    }
    if (patch.DeviceType) {
      auto u = tx.conn.prepare("UPDATE devices SET device_type = ? WHERE id = ?");
      if (!u) return fail(u.error());
      if (auto e = u->args(*patch.DeviceType, id).exec(); !e) return e;
    }
    // Runs even for an empty patch, which therefore still moves updated_at.
    auto u = tx.conn.prepare("UPDATE devices SET updated_at = ? WHERE id = ?");
    if (!u) return fail(u.error());
    return u->args(rfc3339(env_->NowMs()), id).exec();
  });
  if (!st) {
    if (isUniqueViolation(st.error())) return fail(ErrNameExists);
    return fail(st.error());
  }
  // Read after the transaction has ended, so the result shows the row as committed by then.
  return GetDevice(id);
}

// The lookup, the choice of name and the insert share one write transaction, so two announces of
// the same peer cannot both find no row and insert twice.
Status Store::UpsertMeshDevice(std::string_view remoteNodeID, std::string_view name, std::int64_t deviceType) {
  const std::string rid(trimSpace(remoteNodeID));
  if (rid.empty()) return fail("remote_node_id required");
  std::string nm(trimSpace(name));
  const std::string now = rfc3339(env_->NowMs());
  return withWriteTx([&](Tx& tx) -> Status {
    auto s = tx.conn.prepare("SELECT 1 FROM devices WHERE remote_node_id = ? LIMIT 1");
    if (!s) return fail(s.error());
    s->args(rid);
    auto row = s->step();
    if (!row) return fail(row.error());
    if (*row) return ok();  // announces never rename or retype an existing row
    // An id starting "a1b2c3d4e5" gives "node-a1b2c3d4"; peers sharing those eight characters are
    // told apart by the numbering below.
    if (nm.empty()) nm = "node-" + shortNodeID(rid);
    auto unique = uniqueDeviceName(tx, nm);
    if (!unique) return fail(unique.error());
    auto ins = tx.conn.prepare(
        "INSERT INTO devices(id, name, status, device_type, remote_node_id, created_at, updated_at) "
        "VALUES(?, ?, 'offline', ?, ?, ?, ?)");
    if (!ins) return fail(ins.error());
    return ins->args(newUUID(), *unique, deviceType, rid, now, now).exec();
  });
}

// An id that no row carries changes nothing and still returns ok.
Status Store::SetDeviceOnline(std::string_view remoteNodeID, bool online) {
  const std::string rid(trimSpace(remoteNodeID));
  // A blank id must not reach the UPDATE: CreateDevice stores the remote id as given, so rows with
  // an empty one could match.
  if (rid.empty()) return ok();
  return withWriteTx([&](Tx& tx) -> Status {
    auto u = tx.conn.prepare("UPDATE devices SET status = ?, updated_at = ? WHERE remote_node_id = ?");
    if (!u) return fail(u.error());
    return u->args(online ? "online" : "offline", rfc3339(env_->NowMs()), rid).exec();
  });
}

// Touches only rows that read online and leaves their updated_at as it was.
Status Store::ClearDeviceLiveness() {
  return withWriteTx([&](Tx& tx) -> Status {
    auto u = tx.conn.prepare("UPDATE devices SET status = 'offline' WHERE status = 'online'");
    if (!u) return fail(u.error());
    return u->exec();
  });
}

}  // namespace kivo::store
