// The owned value handle: kinds and TYPE names, the empty-collection rule,
// reference sharing, and deep copies that share no mutable state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/member_set.h"
#include "types/value.h"
#include "types/array.h"
#include "types/hash.h"
#include "types/json.h"
#include "types/list.h"
#include "types/stream.h"
#include "types/ts.h"
#include "types/vset.h"
#include "types/zset.h"

using namespace velmor;

namespace velmor::types {
namespace {

// Exercises value handles and the objects behind them: which text a kind reports, which kinds
// count as empty, when handles share an object and what deep_clone duplicates. The clone tests
// build a source, clone it, change one or both sides and then read each for traces of the other's
// change. ref_count, same_handle and same_allocation show whether memory is shared, which equal
// contents alone would not. The inner object is reached through object<T>(), where T has to match
// the kind the value was built with.
types::key_bytes::KeyBytes K(std::string_view s) { return types::key_bytes::KeyBytes(s); }

ElemBytes E(std::string_view s) { return ElemBytes(s); }

TEST(TypeName, EveryKindReportsItsTypeText) {
  const std::pair<Kind, std::string_view> cases[] = {
      {Kind::String, "string"},       {Kind::List, "list"},
      {Kind::Hash, "hash"},           {Kind::Json, "ReJSON-RL"},
      {Kind::Set, "set"},             {Kind::VectorSet, "vectorset"},
      {Kind::SortedSet, "zset"},      {Kind::Stream, "stream"},
      {Kind::TimeSeries, "TSDB-TYPE"}, {Kind::ExpiringHash, "hash"},
      {Kind::Array, "array"},
  };
  // The tag is printed on failure because Hash and ExpiringHash share the text "hash", so the name
  // alone would not tell which case failed.
  for (auto [k, name] : cases) EXPECT_EQ(type_name(k), name) << static_cast<int>(k);
  // The tags are part of the entry layout and of the snapshot: pin them.
  EXPECT_EQ(static_cast<uint64_t>(Kind::ExpiringHash), 9u);
  EXPECT_EQ(static_cast<uint64_t>(Kind::Array), 10u);
}

TEST(EmptyCollection, OnlyListHashSetVectorSetAndSortedSetCanBeEmpty) {
  struct Case {
    const char* what;
    VelmorValue v;
    bool empty;
  };
  std::vector<Case> cases;
  // A default-constructed value is the empty string. A string is not a collection, so it reports
  // false although it holds no bytes.
  cases.push_back({"empty string", VelmorValue(), false});
  cases.push_back({"list", VelmorValue::new_list(), true});
  cases.push_back({"hash", VelmorValue::new_hash(), true});
  cases.push_back({"json null", VelmorValue::from_json(JsonInner{}), false});
  cases.push_back({"set", VelmorValue::new_set(), true});
  cases.push_back({"vector set",
                   VelmorValue::from_vector_set(
                       VectorSetInner::with_metric(3, types::DistanceMetric::Cosine)),
                   true});
  cases.push_back({"sorted set", VelmorValue::new_sorted_set(), true});
  cases.push_back({"stream", VelmorValue::new_stream(), false});
  cases.push_back({"time series", VelmorValue::from_time_series(TsInner()), false});
  cases.push_back({"expiring hash", VelmorValue::new_expiring_hash(), true});
  // An array without elements still reports false, so is_empty_collection is not the same question
  // as element_count being 0.
  cases.push_back({"array", VelmorValue::from_array(ArrayInner()), false});
  for (auto& c : cases) EXPECT_EQ(is_empty_collection(c.v), c.empty) << c.what;

  // One element makes each of the emptiable kinds non-empty.
  auto l = VelmorValue::new_list();
  l.object<ListInner>().value.items.push_back(E("x"));
  auto h = VelmorValue::new_hash();
  h.object<FieldMap>().value.insert("f", E("v"));
  auto s = VelmorValue::new_set();
  s.object<types::member_set::MemberSet>().value.insert("m");
  auto z = VelmorValue::new_sorted_set();
  z.object<SortedSetInner>().value.insert(E("m"), 1.0);
  auto eh = VelmorValue::new_expiring_hash();
  // Fields and their deadlines are separate members of the hash, filled one by one. The emptiness
  // rule counts the field here even though its deadline has passed.
  eh.object<HashInner>().value.fields.insert("f", E("v"));
  eh.object<HashInner>().value.expiries.insert("f", 1);  // due long ago: still counted
  for (auto* v : {&l, &h, &s, &z, &eh}) EXPECT_FALSE(is_empty_collection(*v));
}

TEST(Handle, CopiesShareOneObjectAndTheLastDropFreesElements) {
  // Declared outside the block so its count can still be read once the list is gone: 1 alone, 2
  // while the list holds it, 1 again at the end.
  ElemBytes item = E("item-bytes-long-enough");
  {
    auto a = VelmorValue::new_list();
    a.object<ListInner>().value.items.push_back(item);
    EXPECT_EQ(item.ref_count(), 2u);
    VelmorValue b = a;  // same object
    EXPECT_TRUE(a.same_handle(b));
    EXPECT_EQ(a.header().refs.load(), 2u);
    b.object<ListInner>().value.items.push_back(E("more"));
    EXPECT_EQ(a.object<ListInner>().value.size(), 2u);  // seen through both handles
    // The move hands over b's reference instead of adding one, so the count stays at 2, now held
    // by a and c.
    VelmorValue c = std::move(b);
    EXPECT_EQ(a.header().refs.load(), 2u);
    EXPECT_TRUE(b.is_string());  // moved-from reads as the empty string
    EXPECT_EQ(b.string_view(), "");
  }
  EXPECT_EQ(item.ref_count(), 1u);  // the list gave its reference back
}

TEST(Handle, StringValueKeepsItsBytesAndSharesThem) {
  auto sb = types::shared_bytes::SharedBytes::make("hello");
  auto v = VelmorValue::from_string(sb);
  // One reference is sb and the other is v's: the value holds the given bytes, not a copy of them.
  EXPECT_EQ(sb.ref_count(), 2u);
  EXPECT_EQ(v.kind(), Kind::String);
  EXPECT_EQ(v.string_view(), "hello");
  {
    VelmorValue w = v;
    EXPECT_EQ(sb.ref_count(), 3u);
    EXPECT_EQ(w.shared_string().view(), "hello");
  }
  EXPECT_EQ(sb.ref_count(), 2u);
  VelmorValue copy = deep_clone(v);  // immutable: a copy is one more reference
  EXPECT_TRUE(copy.same_handle(v));
  // The reference of w ended with its block, so the three are sb, v and copy.
  EXPECT_EQ(sb.ref_count(), 3u);
}

// --- deep copies ------------------------------------------------------------

TEST(DeepClone, ListIsIndependentAndSharesItemBytes) {
  auto src = VelmorValue::new_list();
  auto& items = src.object<ListInner>().value.items;
  for (auto s : {"a", "b", "c"}) items.push_back(E(s));
  auto dst = deep_clone(src);
  ASSERT_EQ(dst.kind(), Kind::List);
  EXPECT_FALSE(dst.same_handle(src));
  // The clone starts with a count of its own, so dropping or copying src has no effect on it.
  EXPECT_EQ(dst.header().refs.load(), 1u);
  auto& copy = dst.object<ListInner>().value.items;
  ASSERT_EQ(copy.size(), 3u);
  // Only the sequence is duplicated. The items in it are further references to the same bytes.
  EXPECT_TRUE(copy[1].same_allocation(items[1]));
  // Both sides change from a, b, c: the copy loses its front and keeps b, c (2), while the source
  // gains d and has 4.
  copy.pop_front();
  items.push_back(E("d"));
  EXPECT_EQ(items.size(), 4u);
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy.front().view(), "b");
}

TEST(DeepClone, HashKeepsFieldOrderAndIsIndependent) {
  auto src = VelmorValue::new_hash();
  auto& map = src.object<FieldMap>().value;
  // 37 and 50 have no common factor, so i * 37 % 50 gives each number from 0 to 49 once, in the
  // order 0, 37, 24, 11 and so on. Insertion order therefore differs from name order, and a clone
  // that sorted its fields would fail.
  for (int i = 0; i < 50; ++i) map.insert("f" + std::to_string((i * 37) % 50), E("v"));
  // f3 went in at i = 19 (19 * 37 = 703), so the removal hits the middle of the sequence and
  // leaves 49 fields.
  hash_remove(map, "f3");  // a hole filled by shifting
  auto dst = deep_clone(src);
  auto& copy = dst.object<FieldMap>().value;
  ASSERT_EQ(copy.size(), map.size());
  for (std::size_t i = 0; i < map.size(); ++i) {
    // Comparing by position, not by lookup, is what checks that the order survived the clone.
    EXPECT_EQ(copy.at(i).name.view(), map.at(i).name.view());
    EXPECT_TRUE(copy.at(i).value.same_allocation(map.at(i).value));  // values shared
    EXPECT_FALSE(copy.at(i).name.same_allocation(map.at(i).name));   // names copied
  }
  // Two changes on the copy and one on the source, so leaks are looked for in both directions.
  copy.insert("f0", E("changed"));
  hash_remove(copy, "f1");
  map.insert("new", E("x"));
  EXPECT_EQ(map.find("f0")->view(), "v");
  EXPECT_NE(map.find("f1"), nullptr);
  EXPECT_EQ(copy.find("new"), nullptr);
}

TEST(DeepClone, SetIteratesInTheSameOrderAndIsIndependent) {
  auto src = VelmorValue::new_set();
  auto& set = src.object<types::member_set::MemberSet>().value;
  for (int i = 0; i < 200; ++i) set.insert(std::to_string(i * 7919));
  // Removes i = 0, 3, ..., 198, which is 67 members, and leaves 133. The clone is thus taken from
  // a set that has seen removals as well as inserts.
  for (int i = 0; i < 200; i += 3) set.remove(std::to_string(i * 7919));
  auto dst = deep_clone(src);
  auto& copy = dst.object<types::member_set::MemberSet>().value;
  ASSERT_EQ(copy.size(), set.size());
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(copy.at(i), set.at(i));
    EXPECT_TRUE(copy.at(i).same_allocation(set.at(i)));
  }
  // Members 1 * 7919 and 2 * 7919 survived the loop above because neither 1 nor 2 is a multiple of
  // 3.
  copy.remove(std::to_string(1 * 7919));
  set.insert("only-in-source");
  EXPECT_TRUE(set.contains(std::to_string(7919)));
  EXPECT_FALSE(copy.contains("only-in-source"));
  // The copy's index stays usable after its source is gone.
  src = VelmorValue();
  // The reference set pointed into the object that src has just released, so only copy may be used
  // from here on.
  EXPECT_TRUE(copy.contains(std::to_string(2 * 7919)));
  EXPECT_TRUE(copy.remove(std::to_string(2 * 7919)).has_value());
}

TEST(DeepClone, JsonDocumentIsCopiedNodeByNode) {
  JsonInner j;
  j.doc = JsonDoc::parse(R"({"z":1,"a":{"b":[1,2]}})");
  auto src = VelmorValue::from_json(std::move(j));
  auto dst = deep_clone(src);
  auto& copy = dst.object<JsonInner>().value.doc;
  // The change is two levels down, so a clone that shared inner nodes would show the 3 in the
  // source too.
  copy["a"]["b"].push_back(3);
  src.object<JsonInner>().value.doc["z"] = 2;
  EXPECT_EQ(src.object<JsonInner>().value.doc.dump(), R"({"z":2,"a":{"b":[1,2]}})");
  EXPECT_EQ(copy.dump(), R"({"z":1,"a":{"b":[1,2,3]}})");  // insertion order kept
}

TEST(DeepClone, SortedSetIsIndependent) {
  auto src = VelmorValue::new_sorted_set();
  auto& z = src.object<SortedSetInner>().value;
  z.insert(E("a"), 1);
  z.insert(E("b"), 2);
  auto dst = deep_clone(src);
  auto& copy = dst.object<SortedSetInner>().value;
  copy.insert(E("a"), 5);
  copy.remove("b");
  z.insert(E("c"), 3);
  EXPECT_EQ(*z.score_of("a"), 1.0);
  EXPECT_TRUE(z.score_of("b").has_value());
  EXPECT_EQ(copy.size(), 1u);
  // A member is held in a lookup and in the rank order, so both sizes are read. In the copy, a was
  // rescored in place of being added and b was removed, which leaves one.
  EXPECT_EQ(copy.order().size(), 1u);
  EXPECT_EQ(z.order().size(), 3u);
}

TEST(DeepClone, StreamCopiesEntriesGroupsProducersAndScalars) {
  StreamInner s;
  const std::string_view fv[] = {"f", "v"};
  s.entries[{1, 0}] = StreamEntry::pack(fv);
  s.last_id = {1, 0};
  s.entries_added = 1;
  s.nodes.push_back(7);
  s.aux = 42;
  // Indexing creates the group under its key. The name inside the group is a separate field and
  // has to be set as well.
  auto& g = s.groups[K("g")];
  g.group_name = K("g");
  g.record_seen("alice", 100, true);
  g.pending[{1, 0}] = PelEntry{K("alice"), 100, 1};
  auto& p = s.producers[E("prod")];
  p.ids[E("iid")] = {1, 0};
  p.records.push_back(IdmpRecord{E("iid"), {1, 0}, 9});
  // g and p refer into s, so they are not used after this move.
  auto src = VelmorValue::from_stream(std::move(s));
  auto dst = deep_clone(src);

  auto& a = src.object<StreamInner>().value;
  auto& b = dst.object<StreamInner>().value;
  EXPECT_EQ(b.entries.at({1, 0}).items(), (std::vector<std::string_view>{"f", "v"}));
  EXPECT_EQ(b.aux, 42u);
  EXPECT_EQ(b.nodes.size(), 1u);
  EXPECT_EQ(b.last_id, (StreamId{1, 0}));
  // Indexing with an absent id adds an entry, so this bare expression is a change: the copy now
  // has two entries and the source must still have one.
  b.entries[{2, 0}];
  b.groups[K("g")].pending.clear();
  b.groups[K("g")].record_seen("bob", 200, false);
  b.producers[E("prod")].records.clear();
  // This time the source changes, and the copy must go on reading {1, 0}.
  a.last_id = {9, 9};
  EXPECT_EQ(a.entries.size(), 1u);
  EXPECT_EQ(a.groups[K("g")].pending.size(), 1u);
  EXPECT_EQ(a.groups[K("g")].seen.size(), 1u);
  EXPECT_EQ(a.producers[E("prod")].records.size(), 1u);
  EXPECT_EQ(b.last_id, (StreamId{1, 0}));
}

TEST(DeepClone, VectorSetCopiesVectorsAndAttributes) {
  auto vs = VectorSetInner::with_metric(2, types::DistanceMetric::Ip);
  const float v[] = {1.0f, 2.0f};
  vs.put("e", v, types::AttrText(std::string_view(R"({"k":1})")));
  auto src = VelmorValue::from_vector_set(std::move(vs));
  auto dst = deep_clone(src);
  auto& a = src.object<VectorSetInner>().value;
  auto& b = dst.object<VectorSetInner>().value;
  EXPECT_EQ(b.dimension(), 2u);
  EXPECT_EQ(b.metric, types::DistanceMetric::Ip);
  const float w[] = {9.0f, 2.0f};
  // The put replaces both the vector and the attribute text of e in the clone, the text with none.
  // The source must keep 1.0 and its JSON.
  b.put("e", w, types::AttrText());
  b.put("f", w, types::AttrText());
  EXPECT_EQ(a.vector(*a.find("e"))[0], 1.0f);
  EXPECT_TRUE(a.attributes(*a.find("e")).has_value());
  EXPECT_FALSE(a.contains("f"));
  EXPECT_EQ(b.vector(*b.find("e"))[0], 9.0f);
}

TEST(DeepClone, ExpiringHashCopiesFieldsDeadlinesAndBound) {
  HashInner h;
  h.fields.insert("a", E("1"));
  h.fields.insert("b", E("2"));
  h.expiries.insert("a", 100);
  h.expiries.insert("b", 200);
  h.expiries.remove("a");  // bound now inexact at 100
  auto src = VelmorValue::from_expiring_hash(std::move(h));
  auto dst = deep_clone(src);
  auto& a = src.object<HashInner>().value;
  auto& b = dst.object<HashInner>().value;
  EXPECT_EQ(b.expiries.earliest(), a.expiries.earliest());
  // This is not the deadline of b, which happens to be 200 too. The bound stays at 100 although a,
  // the field that set it, has lost its deadline, and earliest() returns it doubled to make room
  // for the exact bit.
  EXPECT_EQ(b.expiries.earliest(), 200u);  // 2*100, exact bit clear
  EXPECT_EQ(b.fields.at(0).name.view(), "a");
  b.evict_field("b");
  // The source has no deadline for a since the removal above, so one given to the copy must not
  // appear there.
  b.expiries.insert("a", 5);
  // Removing a deadline leaves the field itself in place, so the source still has both a and b.
  EXPECT_EQ(a.fields.size(), 2u);
  EXPECT_EQ(*a.expiries.deadline_of("b"), 200u);
  EXPECT_FALSE(a.expiries.deadline_of("a").has_value());
}

TEST(DeepClone, TimeSeriesAndArrayDispatchToTheirCopyRules) {
  auto ts = VelmorValue::from_time_series(TsInner());
  auto ts2 = deep_clone(ts);
  EXPECT_EQ(ts2.kind(), Kind::TimeSeries);
  EXPECT_FALSE(ts2.same_handle(ts));
  // Indexing adds a sample to the clone. The source map staying empty shows that the samples are
  // not shared.
  ts2.object<TsInner>().value.samples[5] = 1.0;
  EXPECT_TRUE(ts.object<TsInner>().value.samples.empty());

  auto arr = VelmorValue::from_array(ArrayInner());
  auto arr2 = deep_clone(arr);
  EXPECT_EQ(arr2.kind(), Kind::Array);
  EXPECT_FALSE(arr2.same_handle(arr));
  EXPECT_EQ(element_count(arr2), 0u);
}

}  // namespace
}  // namespace velmor::types
