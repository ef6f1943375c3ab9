// Dataset and value digests: they depend on the data only.
#include "replication/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "pipeline/handler.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;

namespace {

using Words = std::vector<std::string>;

// A store of `databases` × `shards`, filled by running commands (database of
// each command in `db`).
class Data {
 public:
  Data(std::size_t databases, std::size_t shards)
      : services(process::new_services(store::new_store(databases, shards))) {}
  std::string run(const Words& words, uint64_t database = 0) {
    db = database;
    std::vector<std::string_view> argv(words.begin(), words.end());
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .services = *services};
    return pipeline::execute_command(ctx).reply;
  }
  uint64_t digest() const { return replication::digest::dataset_digest(services->store); }
  std::string value(std::string_view key) {
    const store::ShardRead r = store::shard_for(services->store, 0, key).read();
    const auto v = r.map().peek(key);
    if (!v) return "<missing>";
    replication::digest::Hasher h;
    replication::digest::value_digest(h, *v);
    const auto d = h.digest128();
    return std::to_string(d[0]) + ":" + std::to_string(d[1]);
  }

  std::shared_ptr<command_context::Services> services;
  uint64_t db = 0;
};

TEST(DatasetDigest, EmptyStoresDigestToZero) {
  EXPECT_EQ(Data(16, 8).digest(), 0u);
  Data d(2, 4);
  d.run({"SET", "k", "v"});
  d.run({"DEL", "k"});
  EXPECT_EQ(d.digest(), 0u);
}

TEST(DatasetDigest, ShardLayoutAndInsertionOrderDoNotMatter) {
  Data a(4, 1), b(4, 64);
  for (int i = 0; i < 200; ++i) a.run({"SET", "k" + std::to_string(i), "v" + std::to_string(i)});
  for (int i = 199; i >= 0; --i) b.run({"SET", "k" + std::to_string(i), "v" + std::to_string(i)});
  a.run({"HSET", "h", "f1", "1", "f2", "2", "f3", "3"});
  b.run({"HSET", "h", "f3", "3", "f1", "1", "f2", "2"});
  a.run({"SADD", "s", "x", "y", "z"});
  b.run({"SADD", "s", "z", "x", "y"});
  a.run({"ZADD", "z", "1", "a", "2", "b"});
  b.run({"ZADD", "z", "2", "b", "1", "a"});
  a.run({"RPUSH", "l", "1", "2"}, 3);
  b.run({"RPUSH", "l", "1", "2"}, 3);
  EXPECT_NE(a.digest(), 0u);
  EXPECT_EQ(a.digest(), b.digest());
  EXPECT_EQ(a.value("h"), b.value("h"));
  EXPECT_EQ(a.value("s"), b.value("s"));
}

TEST(DatasetDigest, DatabaseDeadlineAndOrderOfListsCount) {
  Data a(2, 4), b(2, 4);
  a.run({"SET", "k", "v"}, 0);
  b.run({"SET", "k", "v"}, 1);
  EXPECT_NE(a.digest(), b.digest());

  const uint64_t before = a.digest();
  a.run({"PEXPIREAT", "k", "4000000000000"});
  EXPECT_NE(a.digest(), before);
  a.run({"PERSIST", "k"});
  EXPECT_EQ(a.digest(), before);

  Data l1(1, 4), l2(1, 4);
  l1.run({"RPUSH", "l", "a", "b"});
  l2.run({"RPUSH", "l", "b", "a"});
  EXPECT_NE(l1.digest(), l2.digest());
  EXPECT_NE(l1.value("l"), l2.value("l"));
}

TEST(ValueDigest, KindsAndTheirBytes) {
  Data d(1, 4);
  // An inline string and a long (shared) one with equal bytes digest alike;
  // equal values under other keys too.
  const std::string big(200, 'x');
  d.run({"SET", "a", big});
  d.run({"SET", "b", "x"});
  d.run({"APPEND", "b", std::string(199, 'x')});
  EXPECT_EQ(d.value("a"), d.value("b"));
  d.run({"SET", "c", "v"});
  d.run({"SET", "e", "v"});
  EXPECT_EQ(d.value("c"), d.value("e"));
  // A string, a one-element list and a one-member set of the same bytes differ.
  d.run({"RPUSH", "l", "v"});
  d.run({"SADD", "s", "v"});
  EXPECT_NE(d.value("c"), d.value("l"));
  EXPECT_NE(d.value("l"), d.value("s"));
  // The kinds digested through their native encoding.
  d.run({"XADD", "x", "1-1", "f", "v"});
  d.run({"XADD", "y", "1-1", "f", "v"});
  EXPECT_EQ(d.value("x"), d.value("y"));
  d.run({"XADD", "y", "1-2", "f", "v"});
  EXPECT_NE(d.value("x"), d.value("y"));
}

TEST(ValueDigest, AHashDigestsByItsFieldsAndDeadlinesNotByItsKind) {
  Data d(1, 4);
  d.run({"HSET", "plain", "a", "1", "b", "2"});
  // The kind that holds field deadlines, holding none.
  d.run({"HSETEX", "kind", "FIELDS", "2", "b", "2", "a", "1"});
  EXPECT_EQ(d.value("plain"), d.value("kind"));
  // A deadline is data; the order the fields were given in is not.
  d.run({"HPEXPIREAT", "kind", "4000000000000", "FIELDS", "1", "a"});
  EXPECT_NE(d.value("plain"), d.value("kind"));
  d.run({"HSETEX", "other", "PXAT", "4000000000000", "FIELDS", "1", "a", "1"});
  d.run({"HSET", "other", "b", "2"});
  EXPECT_EQ(d.value("other"), d.value("kind"));
  d.run({"HPEXPIREAT", "other", "4000000000001", "FIELDS", "1", "a"});
  EXPECT_NE(d.value("other"), d.value("kind"));
  d.run({"HPERSIST", "kind", "FIELDS", "1", "a"});
  EXPECT_EQ(d.value("plain"), d.value("kind"));
}

TEST(ValueDigest, AHyperLogLogsCachedCountIsNotData) {
  Data d(1, 4);
  d.run({"PFADD", "h1", "a", "b", "c"});
  d.run({"PFADD", "h2", "a", "b", "c"});
  EXPECT_EQ(d.value("h1"), d.value("h2"));
  d.run({"PFCOUNT", "h1"});  // caches the count in bytes 8..15
  EXPECT_EQ(d.value("h1"), d.value("h2"));
  EXPECT_NE(d.run({"GETRANGE", "h1", "8", "15"}), d.run({"GETRANGE", "h2", "8", "15"}));

  // A string that starts like one but is no sketch is fed whole.
  std::string fake = "HYLL" + std::string(20, '\0');
  std::string other = fake;
  other[9] = 1;
  d.run({"SET", "f1", fake});
  d.run({"SET", "f2", other});
  EXPECT_NE(d.value("f1"), d.value("f2"));
}

}  // namespace
