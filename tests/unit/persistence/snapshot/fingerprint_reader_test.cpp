// The fingerprinting reader keeps just the head and the last bytes it handed
// through, and gives the fingerprint a direct reading of the file gives.
#include "persistence/snapshot/fingerprint_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "persistence/snapshot/files.h"
#include "persistence/snapshot/io.h"

using namespace velmor::persistence::snapshot;

namespace {

constexpr std::size_t PART = FingerprintReader::PART;

std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// Feeds `data` in chunks of `chunk` bytes (the bookkeeping of read()).
std::unique_ptr<FingerprintReader> fed(const std::string& data, std::size_t chunk) {
  auto r = std::make_unique<FingerprintReader>(-1);
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const std::size_t n = std::min(chunk, data.size() - at);
    r->keep(data.data() + at, n);
  }
  return r;
}

TEST(FingerprintReader, KeepsTheHeadAndTheLastBytes) {
  struct Case {
    std::size_t size, chunk;
    std::size_t tail;  // bytes the ordered tail holds
  };
  const std::vector<Case> cases = {
      {100, 100, 0},            // all in the head
      {PART, PART, 0},          // exactly the head
      {PART + 1, 4096, 1},      // one byte past it
      {200000, 8192, PART},     // a ring that wrapped many times
      {200000, 7, PART},        // chunks that straddle every boundary
      {300000, 300000, PART},   // one read larger than head and ring together
      {PART + 300, 65535, 300}, // a chunk across the head's end
  };
  for (const Case& c : cases) {
    const std::string data = bytes_of(c.size);
    const auto r = fed(data, c.chunk);
    EXPECT_EQ(r->total(), c.size) << c.size << "/" << c.chunk;
    EXPECT_EQ(r->head(), data.substr(0, std::min(c.size, PART))) << c.size << "/" << c.chunk;
    EXPECT_EQ(r->ordered_tail(), data.substr(c.size - c.tail)) << c.size << "/" << c.chunk;
    EXPECT_EQ(r->fingerprint(), fingerprint_of_bytes(data)) << c.size << "/" << c.chunk;
  }
  // A first read larger than head and ring leaves the ring unrotated.
  EXPECT_EQ(fed(bytes_of(300000), 300000)->ring_position(), 0u);
}

TEST(FingerprintReader, AFileReadThroughTheSourceIsFingerprinted) {
  char path[] = "/tmp/velmor-fp-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string data = bytes_of(3 * PART + 12345);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);

  std::string why;
  std::unique_ptr<FileSource> src = FileSource::open(path, why);
  ASSERT_TRUE(src) << why;
  std::string got;
  char buf[10000];
  Error err;
  for (;;) {
    const std::ptrdiff_t n = src->read_some(buf, sizeof buf, err);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, data);
  const std::shared_ptr<const FingerprintReader> r = src->fingerprint_reader();
  src.reset();  // the reader outlives the source
  EXPECT_EQ(r->fingerprint(), fingerprint_of_bytes(data));
  std::string error;
  EXPECT_EQ(file_fingerprint(path, error), r->fingerprint());
  ::unlink(path);
}

}  // namespace
