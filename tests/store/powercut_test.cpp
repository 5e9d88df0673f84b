// Power cuts: every write path runs in a child process whose disk loses power at one
// step (each file creation, fsync, rename, directory sync and sync of many is a step), for every step
// in turn. Losing power undoes what a real disk may lose: the content of files never
// fsynced and the directory entries (creations, renames) of directories never synced
// since. The index database is left as SQLite wrote it: with synchronous=FULL a commit
// that returned is on the disk. The parent then opens the data directory again and
// checks that every write the child saw acknowledged is there with its bytes, and that
// nothing is half-visible: every version the index lists reads back whole.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "fixture.hpp"
#include "nodecfg/config.hpp"
#include "remote.hpp"
#include "store/multipart.hpp"

namespace kivo::store::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kCutExit = 77;

// A disk that loses power at its `cutAt`-th step, before taking it.
class PowerCutEnv final : public Env {
 public:
  PowerCutEnv(int cutAt, fs::path saved) : cutAt_(cutAt), saved_(std::move(saved)) {}

  void Created(const fs::path& p) override {
    std::lock_guard lk(mu_);
    step("create", p);
    unsynced_.insert(p);
    pending_.push_back({p, {}, {}});
  }
  Status Fsync(int fd, const fs::path& p, std::string_view context) override {
    {
      std::lock_guard lk(mu_);
      step("fsync", p);
    }
    auto st = Env::Fsync(fd, p, context);
    std::lock_guard lk(mu_);
    if (st) unsynced_.erase(p);
    return st;
  }
  Status Rename(const fs::path& from, const fs::path& to) override {
    std::lock_guard lk(mu_);
    step("rename", to);
    // The file a rename replaces comes back if the rename is lost: keep a link to it.
    fs::path backup;
    std::error_code ec;
    if (fs::is_regular_file(to, ec)) {
      backup = saved_ / std::to_string(pending_.size());
      fs::create_hard_link(to, backup, ec);
      if (ec) return fail("power-cut disk: keep " + to.string() + ": " + ec.message());
    }
    auto st = Env::Rename(from, to);
    if (!st) return st;
    if (unsynced_.erase(from)) unsynced_.insert(to);
    pending_.push_back({to, from, backup});
    return ok();
  }
  Status SyncMany(std::span<const fs::path> files, std::span<const fs::path> dirs,
                  std::string_view context) override {
    {
      std::lock_guard lk(mu_);
      step("sync many", dirs.empty() ? fs::path() : dirs.front());
    }
    auto st = Env::SyncMany(files, dirs, context);
    std::lock_guard lk(mu_);
    if (st) {
      for (const auto& f : files) unsynced_.erase(f);
      std::erase_if(pending_, [&](const Entry& e) {
        return std::find(dirs.begin(), dirs.end(), e.at.parent_path()) != dirs.end();
      });
    }
    return st;
  }
  Status SyncDir(const fs::path& dir) override {
    {
      std::lock_guard lk(mu_);
      step("sync dir", dir);
    }
    auto st = Env::SyncDir(dir);
    std::lock_guard lk(mu_);
    if (st) std::erase_if(pending_, [&](const Entry& e) { return e.at.parent_path() == dir; });
    return st;
  }

 private:
  struct Entry {
    fs::path at;      // the entry made (a creation, or a rename's target)
    fs::path from;    // a rename's source; empty for a creation
    fs::path backup;  // what the rename replaced, if anything
  };

  // Called with mu_ held. The step cut at is printed, for the failure it may explain.
  void step(const char* what, const fs::path& p) {
    if (++steps_ != cutAt_) return;
    std::fprintf(stderr, "power cut at step %d, before %s %s\n", cutAt_, what, p.c_str());
    loseEverythingUnsynced();
  }

  [[noreturn]] void loseEverythingUnsynced() {
    std::error_code ec;
    for (const auto& p : unsynced_)
      if (fs::is_regular_file(p, ec)) fs::resize_file(p, 0, ec);
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      if (it->from.empty()) {
        fs::remove_all(it->at, ec);
        continue;
      }
      fs::rename(it->at, it->from, ec);
      if (!it->backup.empty()) fs::rename(it->backup, it->at, ec);
    }
    std::fflush(nullptr);
    ::_exit(kCutExit);
  }

  std::mutex mu_;
  int steps_ = 0;  // guarded by mu_
  const int cutAt_;
  const fs::path saved_;
  std::set<fs::path> unsynced_;  // guarded by mu_
  std::vector<Entry> pending_;    // guarded by mu_
};

// What the child reports: one line per acknowledged write ("<what> <fields...>").
class Acks {
 public:
  explicit Acks(int fd) : fd_(fd) {}
  void operator()(const std::string& line) const {
    std::string l = line + "\n";
    ASSERT_EQ(::write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

 private:
  int fd_;
};

struct Outcome {
  bool cut = false;
  std::vector<std::vector<std::string>> acks;  // each line split at spaces
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs `write` in a child process whose disk loses power at step `cutAt`.
Outcome runWithCut(const fs::path& dir, int cutAt, const std::function<void(Env&, const Acks&)>& write) {
  const fs::path saved = dir / "powercut-saved";
  fs::remove_all(saved);
  fs::create_directories(saved);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto env = std::make_shared<PowerCutEnv>(cutAt, saved);
    write(*env, Acks(fds[1]));
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  Outcome out;
  EXPECT_TRUE(WIFEXITED(status)) << "cut at " << cutAt;
  out.cut = WIFEXITED(status) && WEXITSTATUS(status) == kCutExit;
  EXPECT_TRUE(out.cut || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "the writes failed, cut at " << cutAt;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) out.acks.push_back(words(l));
  fs::remove_all(saved);
  return out;
}

std::string blockOf(char c, std::size_t n) { return std::string(n, c); }

class PowerCutTest : public StoreTest {
 protected:
  // Each case starts from the same data directory: bucket "b" with one object.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(s_->CreateBucket("b", "b"));
    put("b", "old", "old content");
    (void)s_->Close();
    s_.reset();
    seed_ = dir_.parent_path() / (dir_.filename().string() + "-seed");
    fs::copy(dir_, seed_, fs::copy_options::recursive);
  }
  void TearDown() override {
    StoreTest::TearDown();
    std::error_code ec;
    fs::remove_all(seed_, ec);
  }
  void restoreSeed() {
    if (s_) (void)s_->Close();
    s_.reset();
    fs::remove_all(dir_);
    fs::copy(seed_, dir_, fs::copy_options::recursive);
  }
  std::shared_ptr<Store> openWith(Env& env) {
    // The child's store uses the cutting disk; the Env must outlive it (the child ends
    // with it).
    std::shared_ptr<Env> shared(&env, [](Env*) {});
    auto r = Store::Open(Options{dir_.string(), "node-a", shared});
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? *r : nullptr;
  }

  // Every version of every key the index lists reads back whole.
  void expectNothingHalfVisible(const std::vector<std::string>& keys, int cutAt) {
    for (const auto& key : keys) {
      auto vs = s_->ListVersions("b", key);
      if (!vs) continue;  // no such key
      for (const auto& v : *vs) {
        if (v.Deleted) continue;
        std::string data = content(v);
        EXPECT_EQ(static_cast<std::int64_t>(data.size()), v.Size) << key << " cut at " << cutAt;
        EXPECT_EQ(sha256Hex(data), v.ContentHash) << key << " cut at " << cutAt;
      }
    }
  }

  // Runs `write` with the cut at every step until a run finishes uncut; after each, the
  // directory opens and `check` sees what was acknowledged. Returns the number of steps.
  int everyCut(const std::function<void(Env&, const Acks&)>& write,
               const std::function<void(const Outcome&, int cutAt)>& check) {
    for (int cutAt = 1; cutAt < 500; ++cutAt) {
      restoreSeed();
      Outcome out = runWithCut(dir_, cutAt, write);
      reopen();
      if (!s_) return 0;
      check(out, cutAt);
      if (::testing::Test::HasFailure() || !out.cut) return cutAt - 1;
    }
    ADD_FAILURE() << "the writes never finished";
    return 0;
  }

  fs::path seed_;
};

TEST_F(PowerCutTest, PutsReplacingPutsAndDeletes) {
  int steps = everyCut(
      [&](Env& env, const Acks& ack) {
        auto s = openWith(env);
        ASSERT_TRUE(s);
        for (auto [key, data] : {std::pair{"k", blockOf('1', 300000)}, {"k", blockOf('2', 10)}, {"old", "new"}}) {
          auto v = s->PutVersion("b", key, "text/plain", readerFromString(data));
          ASSERT_TRUE(v) << v.error().message();
          ack("put " + std::string(key) + " " + v->VersionID + " " + sha256Hex(data));
        }
        auto d = s->DeleteObject("b", "old");
        ASSERT_TRUE(d) << d.error().message();
        ack("delete old " + d->VersionID);
      },
      [&](const Outcome& out, int cutAt) {
        for (const auto& a : out.acks) {
          auto v = s_->GetVersion("b", a[1], a[2]);
          ASSERT_TRUE(v) << a[0] << " " << a[1] << " lost, cut at " << cutAt;
          if (a[0] == "put") {
            EXPECT_EQ(sha256Hex(content(*v)), a[3]) << "cut at " << cutAt;
          } else {
            EXPECT_TRUE(v->Deleted);
          }
        }
        expectNothingHalfVisible({"k", "old"}, cutAt);
        // The seed's object is never lost by a later write to its key.
        auto old = s_->ListVersions("b", "old");
        ASSERT_TRUE(old);
        EXPECT_FALSE(old->empty());
      });
  EXPECT_GT(steps, 6);
}

TEST_F(PowerCutTest, MultipartPartsAndCompletion) {
  const std::string part1 = blockOf('a', 200000), part2 = blockOf('b', 1000);
  int steps = everyCut(
      [&](Env& env, const Acks& ack) {
        auto s = openWith(env);
        ASSERT_TRUE(s);
        auto& uploads = s->Uploads();
        auto id = uploads.Create("b", "video", "video/mp4", {});
        ASSERT_TRUE(id) << id.error().message();
        ack("upload " + *id);
        std::vector<PartRef> refs;
        int n = 0;
        for (const auto& data : {part1, part2}) {
          auto etag = uploads.PutPart(*id, ++n, readerFromString(data));
          ASSERT_TRUE(etag) << etag.error().error.message();
          ack("part " + *id + " " + std::to_string(n) + " " + *etag);
          refs.push_back({n, *etag});
        }
        auto c = uploads.BeginCompletion(*id, refs);
        ASSERT_TRUE(c) << c.error().message();
        auto v = c->Assemble();
        ASSERT_TRUE(v) << v.error().message();
        ack("complete " + *id + " " + v->VersionID);
      },
      [&](const Outcome& out, int cutAt) {
        auto& uploads = s_->Uploads();
        uploads.Sweep();  // as the node does at start, before it serves S3
        for (const auto& a : out.acks) {
          // A completion that committed (acknowledged or not) answers from its record,
          // with the whole object; its parts are gone. Before that, the upload and
          // every acknowledged part are still there.
          if (auto done = uploads.FindCompleted(a[1])) {
            auto v = s_->GetVersion("b", "video", done->versionId);
            ASSERT_TRUE(v) << "completion record without its version, cut at " << cutAt;
            EXPECT_EQ(content(*v), part1 + part2) << "cut at " << cutAt;
            if (a[0] == "complete") {
              EXPECT_EQ(done->versionId, a[2]);
            }
          } else if (a[0] == "complete") {
            ADD_FAILURE() << "completed upload lost, cut at " << cutAt;
          } else if (a[0] == "upload") {
            EXPECT_TRUE(uploads.Find(a[1])) << "upload lost, cut at " << cutAt;
          } else {
            bool found = false;
            for (const auto& p : uploads.Parts(a[1])) found |= std::to_string(p.number) == a[2] && p.etag == a[3];
            EXPECT_TRUE(found) << "part " << a[2] << " lost, cut at " << cutAt;
          }
        }
        expectNothingHalfVisible({"video"}, cutAt);
      });
  EXPECT_GT(steps, 8);
}

TEST_F(PowerCutTest, ReplicatedVersionsAndPurge) {
  const std::string data = blockOf('r', 50000);
  int steps = everyCut(
      [&](Env& env, const Acks& ack) {
        auto s = openWith(env);
        ASSERT_TRUE(s);
        auto v = remoteVersion("b", "remote", data, hlc::Stamp{hlc::physicalNow(), 0, "node-b"}, {});
        ASSERT_TRUE(applyWith(*s, v, data));
        ack("apply remote " + v.VersionID + " " + sha256Hex(data));
        auto olds = s->ListVersions("b", "old");
        ASSERT_TRUE(olds && !olds->empty());
        auto gone = s->PurgeVersion("b", "old", olds->front().VersionID);
        ASSERT_TRUE(gone) << gone.error().message();
        ack("purge old " + gone->VersionID);
      },
      [&](const Outcome& out, int cutAt) {
        for (const auto& a : out.acks) {
          if (a[0] == "apply") {
            auto v = s_->GetVersion("b", a[1], a[2]);
            ASSERT_TRUE(v) << "replicated version lost, cut at " << cutAt;
            EXPECT_EQ(sha256Hex(content(*v)), a[3]);
          } else {
            auto purged = s_->IsPurged(a[2]);
            ASSERT_TRUE(purged);
            EXPECT_TRUE(*purged) << "purge undone, cut at " << cutAt;
          }
        }
        expectNothingHalfVisible({"remote", "old"}, cutAt);
      });
  EXPECT_GT(steps, 2);
}

// A batch of contents received from a peer, handed over unsynced (as downloads are) and
// made durable together before the batch's commit.
TEST_F(PowerCutTest, ReplicatedBatchOfReceivedFiles) {
  int steps = everyCut(
      [&](Env& env, const Acks& ack) {
        auto s = openWith(env);
        ASSERT_TRUE(s);
        std::vector<RemoteVersion> batch;
        const auto stamp = hlc::Stamp{hlc::physicalNow(), 0, "node-b"};
        for (int i = 0; i < 10; ++i) {
          const std::string key = "rx" + std::to_string(i), data = blockOf(static_cast<char>('a' + i), 3000 + i);
          auto p = s->TmpDir() / ("received-" + key);
          std::ofstream(p, std::ios::binary) << data;
          env.Created(p);
          auto v = remoteVersion("b", key, data, hlc::Stamp{stamp.WallMs, static_cast<std::uint32_t>(i), "node-b"}, {});
          batch.push_back(RemoteVersion{v, p, BlobInfo{sha256Hex(data), md5Hex(data), std::int64_t(data.size())}});
        }
        auto results = s->ApplyRemoteVersions(batch);
        for (std::size_t i = 0; i < batch.size(); ++i) {
          ASSERT_TRUE(results[i]) << results[i].error().message();
          ack("apply " + batch[i].version.Key + " " + batch[i].version.VersionID + " " + batch[i].info.ContentHash);
        }
      },
      [&](const Outcome& out, int cutAt) {
        for (const auto& a : out.acks) {
          auto v = s_->GetVersion("b", a[1], a[2]);
          ASSERT_TRUE(v) << "replicated version lost, cut at " << cutAt;
          EXPECT_EQ(sha256Hex(content(*v)), a[3]);
        }
        std::vector<std::string> keys;
        for (int i = 0; i < 10; ++i) keys.push_back("rx" + std::to_string(i));
        expectNothingHalfVisible(keys, cutAt);
      });
  // The ten files and the batch's sync; the commit is SQLite's.
  EXPECT_GE(steps, 11);
}

// Setup's save of the configuration: after a cut the file is the old one or the new
// one, whole; once the save returned, the new one.
TEST_F(PowerCutTest, ConfigurationSave) {
  const fs::path path = dir_ / "config.json";
  int steps = everyCut(
      [&](Env& env, const Acks& ack) {
        auto cfg = nodecfg::Config::Ensure(path, env);
        ASSERT_TRUE(cfg) << cfg.error().message();
        ack("created " + (*cfg)->Snapshot().NodeID);
        ASSERT_TRUE((*cfg)->Update([](nodecfg::Data& d) { d.DeviceName = "after-setup"; }));
        ack("updated");
      },
      [&](const Outcome& out, int cutAt) {
        auto cfg = nodecfg::Config::Ensure(path);
        ASSERT_TRUE(cfg) << cfg.error().message() << ", cut at " << cutAt;
        auto d = (*cfg)->Snapshot();
        for (const auto& a : out.acks) {
          if (a[0] == "created") {
            EXPECT_EQ(d.NodeID, a[1]) << "cut at " << cutAt;
          } else {
            EXPECT_EQ(d.DeviceName, "after-setup") << "cut at " << cutAt;
          }
        }
      });
  EXPECT_GT(steps, 4);
}

}  // namespace
}  // namespace kivo::store::testing
