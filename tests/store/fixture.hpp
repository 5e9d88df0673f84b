// Shared fixture of the store tests: a fresh data directory per test and a store
// opened on it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>

#include "store/env.hpp"
#include "store/internal.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace kivo::store::testing {

// EVP_Digest sets n to the digest length, 32 for SHA-256, so the result is 64 lowercase digits.
inline std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first, so the byte 0xaf becomes "af" and 0x05 keeps its leading zero.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Same steps as sha256Hex over a 16-byte digest, giving 32 digits; the multipart tests compare it
// with part etags and build part files from it.
inline std::string md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// The process id and a random number keep parallel test runs apart. The caller owns the directory
// and has to remove it.
inline std::filesystem::path makeTempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path() /
              ("kivo-store-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(base);
  return base;
}

// A missing directory sets ec and counts as 0; an error while advancing ends the walk with the
// count so far.
inline size_t countFiles(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

class StoreTest : public ::testing::Test {
 protected:
  // A derived fixture that wants its own Env must set env_ before calling this, since reopen()
  // hands env_ to the store.
  void SetUp() override {
    dir_ = makeTempDir();
    reopen();
  }
  void TearDown() override {
    // s_ is null when the last open failed.
    if (s_) (void)s_->Close();
    s_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The old store is closed and released before the directory is opened again. If opening fails,
  // the assertion leaves only this function, and s_ stays null.
  void reopen(std::string node = "node-a") {
    if (s_) (void)s_->Close();
    s_.reset();
    auto r = Store::Open(Options{dir_.string(), node, env_});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    s_ = *r;
  }
  // A failed write is recorded without stopping the test, and the caller gets a default Version.
  Version put(std::string_view bucket, std::string_view key, std::string data, std::string_view type = "text/plain") {
    auto r = s_->PutVersion(bucket, key, type, readerFromString(std::move(data)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r.value_or(Version{});
  }
  // Failures come back as text in angle brackets, so a comparison with the expected content shows
  // the reason.
  std::string content(const Version& v) {
    auto f = s_->Open(v);
    if (!f) return "<open failed: " + f.error().message() + ">";
    return f->readAll().value_or("<read failed>");
  }
  // The store's transactions, blob paths and meta table.
  Internals internals() const { return Internals(*s_); }
  size_t tmpFiles() { return countFiles(dir_ / "tmp"); }
  size_t blobFiles() { return countFiles(dir_ / "objects"); }

  std::filesystem::path dir_;
  std::shared_ptr<Env> env_;  // given to every open; empty: the real disk
  std::shared_ptr<Store> s_;
};

// The real disk with the clock's physical time pinned.
class PinnedTime final : public Env {
 public:
  explicit PinnedTime(std::int64_t ms) : ms_(ms) {}
  std::int64_t NowMs() override { return ms_; }

 private:
  std::int64_t ms_;
};

// An Env whose fault points call a hook the test sets (and clears) at any time.
class HookEnv final : public Env {
 public:
  using Hook = std::function<Status(std::string_view point, const std::filesystem::path& subject)>;
  void set(Hook h) {
    std::lock_guard lk(mu_);
    // An empty hook is stored as null, which makes Fault succeed.
    hook_ = h ? std::make_shared<const Hook>(std::move(h)) : nullptr;
  }
  Status Fault(std::string_view point, const std::filesystem::path& subject) override {
    std::shared_ptr<const Hook> h;
    {
      // Only the pointer is copied under the lock. The hook runs unlocked, so it may call set()
      // itself, and the copy keeps it alive if another thread replaces it meanwhile.
      std::lock_guard lk(mu_);
      h = hook_;
    }
    return h ? (*h)(point, subject) : ok();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const Hook> hook_;  // guarded by mu_
};

}  // namespace kivo::store::testing
