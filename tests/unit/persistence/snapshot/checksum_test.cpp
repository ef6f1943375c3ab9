// The checksum that ends every image the writers make: what it covers, how
// readers of memory and of files verify it, that damage anywhere is refused,
// and that images without it (older files) still load. Also the sweep of
// temporary snapshots that killed saves leave.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "../aof/fresh_dir.h"
#include "mem/movable_pages.h"
#include "persistence/snapshot/freeze.h"
#include "persistence/snapshot/image.h"
#include "persistence/snapshot/io.h"
#include "persistence/snapshot/temporaries.h"
#include "persistence/snapshot/values.h"
#include "snapshot_image.h"
#include "store/store.h"
#include "types/hash.h"
#include "types/list.h"
#include "types/zset.h"

namespace velmor::persistence::snapshot::checksum_test {
namespace {

constexpr uint64_t FAR = 32503680000000ull;  // year 3000

// A small store of several kinds, some with deadlines, in two databases.
store::Store small_store() {
  store::Store s = store::new_store(4, 4);
  auto put = [&](std::size_t db, std::string_view key, types::VelmorValue v, std::optional<uint64_t> deadline) {
    store::ShardWrite w = store::shard_for(s, db, key).write();
    w.map().insert_expiring(key, std::move(v), deadline);
  };
  for (int i = 0; i < 12; ++i) {
    const std::string key = "s" + std::to_string(i);
    store::ShardWrite w = store::shard_for(s, i % 2, key).write();
    w.map().insert_str_expiring(key, "value " + std::to_string(i), i % 3 ? std::nullopt : std::optional(FAR + i));
  }
  types::ListInner l;
  for (auto e : {"a", "", "ccc"}) l.items.emplace_back(std::string_view(e));
  put(0, "list", types::VelmorValue::from_list(std::move(l)), FAR);
  types::FieldMap m;
  m.insert("f1", types::ElemBytes("v1"));
  m.insert("f2", types::ElemBytes("v2"));
  put(1, "hash", types::VelmorValue::from_hash(std::move(m)), std::nullopt);
  types::SortedSetInner z;
  z.insert(types::ElemBytes("lo"), -1.5);
  z.insert(types::ElemBytes("hi"), 2.25);
  put(3, "zset", types::VelmorValue::from_sorted_set(std::move(z)), FAR + 99);
  return s;
}

// Everything a loaded image holds: database, key, deadline and value bytes.
std::vector<std::string> contents(const LoadedSnapshot& snap) {
  std::vector<std::string> out;
  for (std::size_t d = 0; d < snap.databases.size(); ++d)
    for (const auto& [key, value] : snap.databases[d]) {
      std::string line = std::to_string(d) + "|" + std::string(key.view()) + "|";
      if (d < snap.key_deadlines.size())
        if (auto it = snap.key_deadlines[d].find(key); it != snap.key_deadlines[d].end())
          line += std::to_string(it->second);
      line += "|";
      write_vmr_value(line, value);
      out.push_back(std::move(line));
    }
  std::sort(out.begin(), out.end());
  return out;
}

std::string le64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

std::string file_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

Opener file_opener(const std::string& path) {
  return [path](Error& err) -> std::unique_ptr<Source> {
    std::string why;
    std::unique_ptr<FileSource> f = FileSource::open(path, why);
    if (!f) err = Error{ErrorKind::Io, why, ErrorPayload::None};
    return f;
  };
}

TEST(Checksum, BothWritersEndWithTheHashOfEveryByteBefore) {
  const store::Store s = small_store();
  const std::string image = testing_support::image_of(s);
  ASSERT_GT(image.size(), CHECK_BYTES);
  const std::string_view body = std::string_view(image).substr(0, image.size() - CHECK_BYTES);
  EXPECT_EQ(image.substr(body.size()), std::string(CHECK_MAGIC) + le64(XXH3_64bits(body.data(), body.size())));
  EXPECT_EQ(trailer_of(image), Trailer::Matches);

  std::optional<FrozenDataset> d = testing_support::frozen(s);
  ASSERT_TRUE(d);
  const std::string path = ::testing::TempDir() + "checksum_writer_test." + std::to_string(::getpid()) + ".vmr";
  ASSERT_EQ(std::move(*d).write_file(path), std::nullopt);
  EXPECT_EQ(file_of(path), image);

  ImageResult r = load_snapshot_bytes(image);
  ASSERT_TRUE(r.snapshot) << r.error->message;
  EXPECT_TRUE(r.snapshot->checked);
  EXPECT_EQ(contents(*r.snapshot).size(), 15u);
  std::remove(path.c_str());
}

// One flipped bit anywhere: refused as damaged, except in the section magic
// itself, where the image reads as one without a checksum (every byte before
// it intact) or does not read at all.
TEST(Checksum, EveryFlippedBitIsRefusedOrReadsTheSameKeys) {
  const std::string image = testing_support::image_of(small_store());
  ImageResult whole = load_snapshot_bytes(image);
  ASSERT_TRUE(whole.snapshot);
  const std::vector<std::string> expected = contents(*whole.snapshot);
  const std::size_t magic_at = image.size() - CHECK_BYTES;
  for (std::size_t at = 0; at < image.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = image;
      bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
      ImageResult r = load_snapshot_bytes(bad);
      SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
      if (at >= magic_at + 4 && at < magic_at + 8) {
        ASSERT_TRUE(r.snapshot) << r.error->message;
        EXPECT_FALSE(r.snapshot->checked);
        EXPECT_EQ(contents(*r.snapshot), expected);
      } else if (at >= magic_at && at < magic_at + 4) {
        EXPECT_FALSE(r.snapshot);
      } else {
        ASSERT_FALSE(r.snapshot);
        EXPECT_EQ(r.error->payload, ErrorPayload::Damaged) << r.error->message;
        EXPECT_EQ(r.error->message.rfind("its checksum does not match its contents: it was damaged after it was "
                                         "written",
                                         0),
                  0u)
            << r.error->message;
      }
    }
  }
}

// The file source hashes as it reads, in whatever pieces the file arrives:
// its verdict is the one of the whole image in memory.
TEST(Checksum, TrailerCheckAgreesWithTheWholeImageInAnyPieces) {
  std::string big = testing_support::image_of(small_store());
  const std::string differs = big.substr(0, big.size() - 1) + static_cast<char>(big.back() ^ 0x40);
  const std::string absent = big.substr(0, big.size() - CHECK_BYTES);
  struct Case {
    const char* name;
    std::string bytes;
    Trailer want;
  } cases[] = {
      {"matches", big, Trailer::Matches},
      {"differs", differs, Trailer::Differs},
      {"absent", absent, Trailer::Absent},
      {"shorter than a trailer", "VELMCK1", Trailer::Absent},
      {"a trailer alone", check_section(XXH3_64bits(nullptr, 0)), Trailer::Matches},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trailer_of(c.bytes), c.want);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                              std::size_t{4096}, c.bytes.size() + 1}) {
      TrailerCheck check;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece)
        check.feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
      EXPECT_EQ(check.verdict(), c.want) << piece;
    }
  }
}

// A reading that takes a long string's pages out of its block: the trailer is
// that of the bytes as they came, and a second reading over the same block
// (a 1.2.0 image is read more than once) reads the taken bytes from the
// string, in any pieces, taking nothing itself.
TEST(Checksum, ASecondReadingOfATakenBlockReadsWhatWasTaken) {
  store::Store s = small_store();
  std::string long_value(5 << 20, '\0');
  for (std::size_t i = 0; i < long_value.size(); ++i) long_value[i] = static_cast<char>((i * 2654435761u) >> 7);
  {
    store::ShardWrite w = store::shard_for(s, 2, "long").write();
    w.map().insert_str_expiring("long", long_value, std::nullopt);
  }
  const std::string image = testing_support::image_of(s);
  const std::size_t at = image.find(long_value.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  char* block = mem::map_movable(image.size());
  std::memcpy(block, image.data(), image.size());
  auto record = std::make_shared<TakingSource::Taken>(std::string_view(block, image.size()));

  TakingSource first(record, true);
  Reader r(first);
  std::string head(at, '\0');
  ASSERT_TRUE(r.fill(head.data(), at));
  types::shared_bytes::SharedBytes taken;
  ASSERT_TRUE(r.read_string(long_value.size(), taken));
  EXPECT_EQ(taken.footprint() % mem::PAGE, 0u);  // the block's pages, not a copy
  EXPECT_TRUE(taken.view() == long_value);
  std::string tail(image.size() - at - long_value.size(), '\0');
  ASSERT_TRUE(r.fill(tail.data(), tail.size()));
  EXPECT_EQ(head + tail, image.substr(0, at) + image.substr(at + long_value.size()));
  char past;
  EXPECT_EQ(r.read_upto(&past, 1), 0);
  EXPECT_EQ(first.trailer(), Trailer::Matches);

  for (std::size_t piece : {std::size_t{1000}, std::size_t{777777}, image.size()}) {
    TakingSource again(record, false);
    EXPECT_FALSE(again.take_string(long_value.size()));
    std::string read;
    Error err;
    std::string buf(piece, '\0');
    for (std::ptrdiff_t got; (got = again.read_some(buf.data(), piece, err)) > 0;) read.append(buf.data(), got);
    EXPECT_TRUE(read == image) << piece;
    EXPECT_EQ(again.trailer(), Trailer::Matches);
  }
  // And one that steps over and reads: its fast path meets the string's bytes
  // where the block ends and the taken string begins.
  TakingSource stepping(record, false);
  Reader sr(stepping);
  ASSERT_TRUE(sr.skip_exactly(at + 10));
  std::string ten(10, '\0');
  ASSERT_TRUE(sr.fill(ten.data(), 10));
  EXPECT_EQ(ten, long_value.substr(10, 10));
  EXPECT_EQ(stepping.bytes_left(), image.size() - at - 20);
  record.reset();
  mem::unmap_movable(block, image.size());
  EXPECT_TRUE(taken.view() == long_value);
}

TEST(Checksum, ReadingsOfImagesWithAndWithoutIt) {
  const std::string plain = std::string(IMAGE_MAGIC) + std::string("\1\0\0\0", 4) + std::string("\1\0\0\0k", 5) +
                            std::string("\1\1\0\0\0v", 6) + std::string(4, '\0');
  const std::string unknown = std::string("VELMZZ1\0", 8) + "anything";
  auto with_check = [](const std::string& body) { return body + check_section(XXH3_64bits(body.data(), body.size())); };
  // A damaged byte inside the unknown section's body: nothing reads it, the
  // checksum still covers it.
  std::string unknown_damaged = with_check(plain + unknown);
  unknown_damaged[plain.size() + 10] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<uint64_t> plan;
    bool loads;
    bool checked;
    std::string message;  // the error's, when it does not load
  } cases[] = {
      {"written before the checksum", plain, {}, true, false, ""},
      {"written with it", with_check(plain), {}, true, true, ""},
      {"a later release's section before it", with_check(plain + unknown), {}, true, true, ""},
      {"a later release's section, damaged", unknown_damaged, {}, false, false,
       "its checksum does not match its contents: it was damaged after it was written"},
      {"bytes after it", with_check(plain) + "x", {}, false, false, "the image goes on past its checksum"},
      {"cut inside it", with_check(plain).substr(0, plain.size() + 11), {}, false, false,
       "the snapshot ends inside its checksum section: it is cut short"},
      {"read with 1.2.0's empty key", with_check(plain), {5}, false, false,
       "an image read with 1.2.0's empty key holds a section 1.2.0 did not write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src(c.bytes);
    ReadOptions o{true, c.plan, false, 16};
    ImageResult r = read_image(src, o, nullptr);
    ASSERT_EQ(r.snapshot.has_value(), c.loads) << (r.error ? r.error->message : "");
    if (c.loads) {
      EXPECT_EQ(r.snapshot->checked, c.checked);
      EXPECT_EQ(r.snapshot->databases.at(0).size(), 1u);
    } else {
      EXPECT_EQ(r.error->message, c.message);
    }
  }
  // Damage the structure shows: still named as damage, with what the reading
  // met, and no other reading of the image is tried.
  std::string tag = with_check(plain);
  tag[17] = 77;
  ImageResult r = load_snapshot_bytes(tag);
  ASSERT_FALSE(r.snapshot);
  EXPECT_EQ(r.error->payload, ErrorPayload::Damaged);
  EXPECT_EQ(r.error->message,
            "its checksum does not match its contents: it was damaged after it was written (reading it failed: "
            "unknown type tag 77)");
}

// Through the file source (read in 64 KiB pieces, one value larger than
// that): an intact file is checked, one damaged byte in its middle refused.
TEST(Checksum, FilesAreCheckedAsTheyAreRead) {
  store::Store s = small_store();
  {
    store::ShardWrite w = store::shard_for(s, 2, "big").write();
    w.map().insert_str("big", std::string(300000, 'b'));
  }
  std::optional<FrozenDataset> d = testing_support::frozen(s);
  ASSERT_TRUE(d);
  const std::string path = ::testing::TempDir() + "checksum_file_test." + std::to_string(::getpid()) + ".vmr";
  ASSERT_EQ(std::move(*d).write_file(path), std::nullopt);
  ImageResult ok = load_image(file_opener(path), false);
  ASSERT_TRUE(ok.snapshot) << ok.error->message;
  EXPECT_TRUE(ok.snapshot->checked);

  std::string bytes = file_of(path);
  bytes[bytes.size() / 2] ^= 0x10;  // inside the large value: the structure still reads
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ImageResult bad = load_image(file_opener(path), false);
  ASSERT_FALSE(bad.snapshot);
  EXPECT_EQ(bad.error->message, "its checksum does not match its contents: it was damaged after it was written");
  std::remove(path.c_str());
}

TEST(TemporarySnapshots, NamesOfTheFormCarryTheirProcessId) {
  EXPECT_EQ(temporary_dump_pid(temporary_dump_name(7)), static_cast<uint64_t>(::getpid()));
  const std::map<std::string, std::optional<uint64_t>> cases = {
      {"dump.vmr.123.0.tmp", 123},  {"dump.vmr.9.18446.tmp", 9}, {"dump.vmr.gen.tmp", std::nullopt},
      {"dump.vmr.12.tmp", std::nullopt}, {"dump.vmr.12.x.tmp", std::nullopt}, {"dump.vmr..0.tmp", std::nullopt},
      {"dump.vmr.-1.0.tmp", std::nullopt}, {"dump.vmr.1.0.tmpx", std::nullopt}, {"xdump.vmr.1.0.tmp", std::nullopt},
      {"dump.vmr.1.0.1.tmp", std::nullopt}, {"dump.vmr.99999999999999999999.0.tmp", std::nullopt},
  };
  for (const auto& [name, pid] : cases) EXPECT_EQ(temporary_dump_pid(name), pid) << name;
}

class StaleTemporaries : public aof::InFreshDirectory {
 protected:
  static void plant(const std::string& name) { std::ofstream(name) << "partial image"; }
  static bool there(const std::string& name) { return std::filesystem::exists(name); }
};

// Without the data directory's lock, a file whose process runs may be a save
// in progress of another server: kept. A finished process's, or this one's
// (it has not saved), is stale.
TEST_F(StaleTemporaries, WithoutTheLockOnlyThoseOfGoneProcessesGo) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = "dump.vmr." + std::to_string(child) + ".0.tmp";
  const std::string running = "dump.vmr." + std::to_string(::getppid()) + ".3.tmp";
  const std::string mine = temporary_dump_name(5);
  for (const std::string& n : {gone, running, mine, std::string("dump.vmr.gen.tmp")}) plant(n);
  remove_stale_temporaries(false);
  EXPECT_FALSE(there(gone));
  EXPECT_TRUE(there(running));
  EXPECT_FALSE(there(mine));
  EXPECT_TRUE(there("dump.vmr.gen.tmp"));
  remove_stale_temporaries(true);
  EXPECT_FALSE(there(running));
  EXPECT_TRUE(there("dump.vmr.gen.tmp"));
}

}  // namespace
}  // namespace velmor::persistence::snapshot::checksum_test
