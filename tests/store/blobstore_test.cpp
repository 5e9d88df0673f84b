// The upload pipeline (Pump, DirectWriter, DirectReader): the digests and the stored
// bytes around the buffer boundaries, where the work moves from the calling thread to
// the stage threads and where the buffer ring wraps; failures of the reader and of the
// sink.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "fixture.hpp"
#include "store/blobstore.hpp"

namespace kivo::store::testing {
namespace {

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Hands the data over in uneven pieces, as a network body does.
Reader unevenReader(const std::string& data) {
  auto off = std::make_shared<std::size_t>(0);
  auto call = std::make_shared<std::size_t>(0);
  return [&data, off, call](char* buf, std::size_t n) -> Result<std::size_t> {
    std::size_t piece = 1 + (++*call * 7919) % 150001;
    std::size_t k = std::min({n, piece, data.size() - *off});
    std::memcpy(buf, data.data() + *off, k);
    *off += k;
    return k;
  };
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

constexpr std::size_t B = kPumpBlock;
const std::size_t kSizes[] = {0, 1, B - 1, B, B + 1, 2 * B, kPumpBlocks * B + 3, (2 * kPumpBlocks + 1) * B - 5};

TEST_F(StoreTest, StoredBytesAndDigestsAroundBufferBoundaries) {
  ASSERT_TRUE(s_->CreateBucket("b", "b"));
  for (std::size_t size : kSizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string data = randomBytes(size, static_cast<unsigned>(size));
    // Whole buffers at a time and uneven pieces: the same outcome.
    for (bool uneven : {false, true}) {
      auto v = s_->PutVersion("b", "k", "", uneven ? unevenReader(data) : readerFromString(data));
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_EQ(v->Size, static_cast<std::int64_t>(size));
      EXPECT_EQ(v->ETag, md5Hex(data));
      EXPECT_EQ(v->ContentHash, sha256Hex(data));
      EXPECT_TRUE(content(*v) == data);
    }
    // One digest, into a file behind a header, as a multipart part is written.
    const std::string header = "a header line of 43 bytes, as parts have..\n";
    auto path = dir_ / "part";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    DirectWriter out(fd, path, header.size());
    auto p = Pump(unevenReader(data), [&](const char* b, std::size_t n) { return out.write(b, n); },
                  PumpDigests{.md5 = true});
    ASSERT_TRUE(p.has_value()) << p.error().error.message();
    ASSERT_TRUE(out.finish());
    ::close(fd);
    EXPECT_EQ(p->size, static_cast<std::int64_t>(size));
    EXPECT_EQ(p->md5, md5Hex(data));
    EXPECT_EQ(p->sha256, "");
    EXPECT_TRUE(readFile(path) == header + data);
  }
  EXPECT_EQ(tmpFiles(), 0u);
}

TEST_F(StoreTest, ReaderErrorMidwayLeavesNothingBehind) {
  ASSERT_TRUE(s_->CreateBucket("b", "b"));
  auto before = put("b", "k", "before");
  const std::string data = randomBytes((kPumpBlocks + 2) * B, 7);
  // In the first block (stages on the calling thread), just after the stage threads
  // start, and after the ring of buffers wrapped.
  for (std::size_t failAt : {std::size_t{0}, B / 2, B + B / 2, (kPumpBlocks + 1) * B + 1}) {
    SCOPED_TRACE("fail at " + std::to_string(failAt));
    std::size_t off = 0;
    auto v = s_->PutVersion("b", "k", "", [&](char* buf, std::size_t n) -> Result<std::size_t> {
      if (off >= failAt) return fail("connection reset");
      std::size_t k = std::min(n, failAt - off);
      std::memcpy(buf, data.data() + off, k);
      off += k;
      return k;
    });
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().message().find("connection reset"), std::string::npos) << v.error().message();
    EXPECT_EQ(tmpFiles(), 0u);
    EXPECT_EQ(blobFiles(), 1u);
    auto cur = s_->GetCurrent("b", "k");
    ASSERT_TRUE(cur.has_value());
    EXPECT_EQ(cur->VersionID, before.VersionID);
  }
}

TEST_F(StoreTest, DirectWriterKeepsEveryByteWhateverTheWriteSizes) {
  // Writes of every shape: aligned and not, smaller and larger than a block, starting at
  // an aligned offset and behind a header.
  const std::string data = randomBytes(3 * B + 4099, 11);
  const std::vector<std::vector<std::size_t>> shapes = {
      {B, B, B, 4099}, {B + 1, 4095, B - 4096, 4096, B + 3}, {B - 1, 1, 5, B, B + 4094}, {3 * B + 4099}};
  for (std::size_t offset : {std::size_t{0}, std::size_t{43}}) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", first write " + std::to_string(shape[0]));
      auto path = dir_ / "out";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const std::string head(offset, 'h');
      ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      {
        DirectWriter out(fd, path, offset);
        std::size_t at = 0;
        for (std::size_t n : shape) {
          // Through a buffer of its own at an odd address, as a decoder hands bytes over.
          std::string piece = " " + data.substr(at, n);
          ASSERT_TRUE(out.write(piece.data() + 1, n));
          at += n;
        }
        ASSERT_EQ(at, data.size());
        ASSERT_TRUE(out.finish());
      }
      ::close(fd);
      EXPECT_TRUE(readFile(path) == head + data);
    }
  }
}

TEST_F(StoreTest, DirectReaderReadsFromAnyOffsetToTheEnd) {
  const std::string data = randomBytes(2 * B + 4099 + 43, 13);
  auto path = dir_ / "in";
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, B - 1, B, B + 1, data.size()}) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << data.substr(0, size); }
    for (std::size_t offset : {std::size_t{0}, std::size_t{43}, kPumpAlign, kPumpAlign + 5}) {
      if (offset > size) continue;
      SCOPED_TRACE("size " + std::to_string(size) + ", offset " + std::to_string(offset));
      auto r = DirectReader::Open(path, offset);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      std::string got;
      std::vector<char> buf(B + 7);
      for (std::size_t call = 1;; ++call) {
        auto n = r->read(buf.data(), 1 + (call * 7919) % buf.size());
        ASSERT_TRUE(n.has_value()) << n.error().message();
        if (*n == 0) break;
        got.append(buf.data(), *n);
      }
      EXPECT_TRUE(got == data.substr(offset, size - offset));
    }
  }
}

TEST(Pump, SinkErrorStopsTheStreamWithinTheBufferBound) {
  // An endless source: only the sink's failure ends the stream, and no more than the
  // ring's buffers (plus the one being filled) are read ahead of the failed block.
  for (std::size_t failingBlock : {std::size_t{0}, std::size_t{1}, 2 * kPumpBlocks}) {
    SCOPED_TRACE("failing block " + std::to_string(failingBlock));
    std::size_t read = 0, blocks = 0;
    auto p = Pump([&](char* buf, std::size_t n) -> Result<std::size_t> {
      std::memset(buf, 'x', n);
      read += n;
      return n;
    }, [&](const char*, std::size_t) -> Status {
      if (blocks++ == failingBlock) return fail("disk full");
      return ok();
    }, PumpDigests{.md5 = true, .sha256 = true});
    ASSERT_FALSE(p.has_value());
    EXPECT_FALSE(p.error().reading);
    EXPECT_EQ(p.error().error.message(), "disk full");
    EXPECT_LE(read, (failingBlock + kPumpBlocks + 2) * B);
  }
}

}  // namespace
}  // namespace kivo::store::testing
