// A store's search schema as the FT commands a master that gains slots is
// given, and what of it another store lacks or holds otherwise.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/catalogue/catalogue.h"
#include "search/catalogue/schema_handover.h"
#include "search/dicts/dictionaries.h"

namespace velmor::search::schema_handover_test {
namespace {

using Words = std::vector<std::string>;

// Builds the definition both for the stores and for the expected FT.CREATE words, so the tests
// need not spell out the arguments. "title" is the only field and keeps the default type and
// options.
IndexDef index_def(const std::string& name, const std::string& prefix, StringMap synonyms = {}) {
  IndexSchema s;
  s.name = name;
  s.prefixes = {prefix};
  s.fields = {SchemaField{.identifier = "title"}};
  s.synonyms = std::move(synonyms);
  return into_def(std::move(s));
}

// One store's schema: its catalogue and its dictionaries.
struct Store {
  Indexes catalogue;
  dicts::Table dictionaries;

  // A second call with the same name replaces the definition, groups included.
  void index(const std::string& name, const std::string& prefix, StringMap synonyms = {}) {
    IndexesWriteGuard g = catalogue.write();
    g.map().insert_or_assign(name, index_def(name, prefix, std::move(synonyms)));
  }
  void alias(const std::string& alias, const std::string& target) {
    IndexesWriteGuard g = catalogue.write();
    // The target must have been indexed before: the result of find is used without a check.
    set_alias(g.map(), alias, g.map().find(target)->second);
  }
  // An empty list of terms still makes a dictionary, which fill_source and several cases rely on.
  void dictionary(const std::string& name, std::vector<std::string> terms) { dictionaries.add(name, std::move(terms)); }
  std::vector<Words> commands() const { return schema_commands(catalogue, dictionaries); }
};

// The source's schema of these tests: two indexes, two groups, an alias and
// two dictionaries, one of them empty.
void fill_source(Store& s) {
  // The order of the commands made from this schema gives the positions used throughout: 0 and 1
  // are the indexes "idx" and "other", 2 and 3 the groups "g" and "g2", 4 the alias, 5 and 6 the
  // dictionaries "d" and "empty".
  s.index("idx", "doc:", {{"g", {"hello", "greetings"}}, {"g2", {"boy", "child"}}});
  s.index("other", "item:");
  s.alias("al", "idx");
  s.dictionary("d", {"hallo"});
  s.dictionary("empty", {});
}

// Lends the words to compare_schema without copying them: the views point into the strings of
// items, the spans into the views. Both live until the call returns, and the result is made of
// positions and strings of its own.
SchemaComparison compare(const Store& here, const std::vector<Words>& items) {
  std::vector<std::vector<std::string_view>> views;
  for (const Words& w : items) views.emplace_back(w.begin(), w.end());
  // Made only once views is complete, so no later growth of that vector can disturb what the spans
  // were taken from.
  std::vector<std::span<const std::string_view>> spans(views.begin(), views.end());
  return compare_schema(here.catalogue, here.dictionaries, spans);
}

TEST(SchemaHandover, TheSchemaIsGivenAsTheCommandsThatMakeItDefinitionsFirst) {
  Store source;
  fill_source(source);
  const std::vector<Words> items = source.commands();
  // Two indexes, two groups, one alias and two dictionaries. A wrong count ends the test before
  // the items are indexed.
  ASSERT_EQ(items.size(), 7u);
  // The expected definition is built without synonyms although the source's "idx" has two groups:
  // FT.CREATE does not carry them, and they follow as commands of their own. Groups and aliases
  // name an index, so the indexes come first.
  EXPECT_EQ(items[0], index_def("idx", "doc:").create_args());
  EXPECT_EQ(items[1], index_def("other", "item:").create_args());
  EXPECT_EQ(items[2], (Words{"FT.SYNUPDATE", "idx", "g", "hello", "greetings"}));
  EXPECT_EQ(items[3], (Words{"FT.SYNUPDATE", "idx", "g2", "boy", "child"}));
  EXPECT_EQ(items[4], (Words{"FT.ALIASADD", "al", "idx"}));
  EXPECT_EQ(items[5], (Words{"FT.DICTADD", "d", "hallo"}));
  // A word FT.DICTADD leaves out still makes the dictionary.
  EXPECT_EQ(items[6], (Words{"FT.DICTADD", "empty", "\xff"}));
}

TEST(SchemaHandover, AStoreWithoutAnyOfItLacksEveryItemAndTheSourceItselfNone) {
  Store source;
  fill_source(source);
  const std::vector<Words> items = source.commands();
  const SchemaComparison empty = compare(Store{}, items);
  // An item that is lacking is reported by its position in the list given, in ascending order, and
  // not as a difference.
  EXPECT_EQ(empty.missing, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(empty.differences.empty());
  const SchemaComparison same = compare(source, items);
  EXPECT_TRUE(same.missing.empty());
  EXPECT_TRUE(same.differences.empty());
  EXPECT_TRUE(same.refusal.empty());
}

// Expected outcome for one destination. Positions in missing count the source's seven commands
// from 0, and the differences are listed in the order of those same commands.
struct Case {
  const char* what;
  std::function<void(Store&)> here;  // the destination, made instead of the source's copy
  std::vector<std::size_t> missing;
  std::vector<std::string> differences;
};

TEST(SchemaHandover, AnItemHeldOtherwiseIsADifferenceAndWhatIsOnlyHereIsLeftAlone) {
  const std::vector<Case> cases = {
      {"the same schema, groups and dictionaries written in another order",
       [](Store& s) {
         // Both the groups and the terms within them are swapped, and the dictionaries below are
         // added the other way round; none of this may count.
         s.index("idx", "doc:", {{"g2", {"child", "boy"}}, {"g", {"greetings", "hello"}}});
         s.index("other", "item:");
         s.alias("al", "idx");
         s.dictionary("empty", {});
         s.dictionary("d", {"hallo"});
       },
       {},
       {}},
      {"an index over other keys; its groups tell nothing more",
       [](Store& s) {
         // Here "g" holds another term and "g2" is lacking, yet only the index is reported: once
         // the definition differs, its groups are not compared.
         s.index("idx", "other:", {{"g", {"hi"}}});
         s.index("other", "item:");
         s.alias("al", "idx");
         s.dictionary("d", {"hallo"});
         s.dictionary("empty", {});
       },
       {},
       {"index 'idx' is defined otherwise here"}},
      {"the index's name is an alias here, the alias's an index",
       [](Store& s) {
         // "other" has to be made first, since the alias below needs it as its target. The groups
         // of "idx" are not reported as missing either, because that name is no index here.
         s.index("other", "item:");
         s.index("al", "doc:");
         s.alias("idx", "other");
         s.dictionary("d", {"hallo"});
         s.dictionary("empty", {});
       },
       {},
       {"'idx' is an alias here and an index on the source", "'al' is an index here and an alias on the source"}},
      {"an alias naming another index, a group and a dictionary with other terms",
       [](Store& s) {
         // Commands 2, 4, 5 and 6 each find their counterpart with other contents, which gives
         // four differences in that order. A dictionary that is empty on the source differs as
         // soon as it holds one term here.
         s.index("idx", "doc:", {{"g", {"hello", "hi"}}, {"g2", {"boy", "child"}}});
         s.index("other", "item:");
         s.alias("al", "other");
         s.dictionary("d", {"hallo", "servus"});
         s.dictionary("empty", {"x"});
       },
       {},
       {"synonym group 'g' of index 'idx' holds other terms here", "alias 'al' names 'other' here and 'idx' on the source",
        "dictionary 'd' holds other terms here", "dictionary 'empty' holds other terms here"}},
      {"a group, an index and a dictionary lacking here; an index, a group and a dictionary of its own",
       [](Store& s) {
         // Lacking are "other", "g2" and "empty", hence 1, 3 and 6. The index "own" and the group
         // and dictionary called "mine" exist only here and are passed over in silence.
         s.index("idx", "doc:", {{"g", {"hello", "greetings"}}, {"mine", {"a", "b"}}});
         s.index("own", "own:");
         s.alias("al", "idx");
         s.dictionary("mine", {"x"});
         s.dictionary("d", {"hallo"});
       },
       {1, 3, 6},
       {}},
  };
  Store source;
  fill_source(source);
  const std::vector<Words> items = source.commands();
  for (const Case& c : cases) {
    // Each case starts from an empty store, so nothing is left over from the case before.
    Store here;
    c.here(here);
    const SchemaComparison got = compare(here, items);
    EXPECT_EQ(got.missing, c.missing) << c.what;
    EXPECT_EQ(got.differences, c.differences) << c.what;
  }
}

// Masters given fields at once by separate FT.ALTERs keep them in the order
// the ALTERs reached each: an index whose fields are listed in another order
// is the same one, and any other change of a field is a difference.
TEST(SchemaHandover, AnIndexIsTheSameWhateverTheOrderOfItsFields) {
  // Every definition made here is called "idx", so a case can differ from the source only in its
  // fields or its prefix.
  const auto def = [](std::vector<SchemaField> fields, std::string prefix = "doc:") {
    IndexSchema s;
    s.name = "idx";
    s.prefixes = {std::move(prefix)};
    s.fields = std::move(fields);
    return into_def(std::move(s));
  };
  SchemaField title{.identifier = "title"};
  title.options.weight = 2.0;
  SchemaField tags{.identifier = "tags", .type = FieldType::Tag};
  // Copied before the separator is set, so it differs from tags in that one option and nothing
  // else.
  const SchemaField other_tags = tags;
  tags.options.separator = ";";
  SchemaField n{.identifier = "n", .type = FieldType::Numeric};
  n.options.attribute = "num";
  n.options.sortable = true;
  // The source lists its fields as title, tags, n; each case below is measured against this one
  // command.
  const Words source = def({title, tags, n}).create_args();
  const struct {
    const char* what;
    IndexDef here;
    bool same;
  } cases[] = {
      {"the fields in another order", def({n, title, tags}), true},
      {"the fields in the reverse order", def({n, tags, title}), true},
      {"another order and a field with another option", def({n, title, other_tags}), false},
      {"a field fewer", def({n, title}), false},
      {"a field more", def({n, title, tags, other_tags}), false},
      {"the fields in another order over other keys", def({tags, title, n}, "other:"), false},
  };
  for (const auto& c : cases) {
    Store here;
    {
      IndexesWriteGuard g = here.catalogue.write();
      // The case is const, so the store is given a clone. The block lets go of the write guard
      // before compare reads the same catalogue.
      g.map().insert_or_assign(std::string("idx"), c.here.clone());
    }
    const SchemaComparison got = compare(here, {source});
    EXPECT_TRUE(got.missing.empty()) << c.what;
    // Whatever the change is, an option, a field or the prefix, the answer is the same single
    // message, and the index never counts as missing.
    EXPECT_EQ(got.differences, c.same ? std::vector<std::string>{}
                                      : std::vector<std::string>{"index 'idx' is defined otherwise here"})
        << c.what;
  }
}

TEST(SchemaHandover, TermsAreComparedAsTheCommandsWouldKeepThem) {
  Store here;
  here.index("idx", "doc:", {{"g", {"hello", "greetings"}}});
  here.dictionary("d", {"hallo"});
  // Once case is folded and the words that are no terms are left out, "HELLO SkipInitialScan
  // greetings \xfe" comes down to hello and greetings, and "Hallo \xff" to hallo, just what the
  // store holds. SkipInitialScan is an option of the command, and the two single bytes are not
  // valid UTF-8.
  const std::vector<Words> items = {
      index_def("idx", "doc:").create_args(),
      {"FT.SYNUPDATE", "idx", "g", "HELLO", "SkipInitialScan", "greetings", "\xfe"},
      {"FT.DICTADD", "d", "Hallo", "\xff"},
  };
  const SchemaComparison got = compare(here, items);
  EXPECT_TRUE(got.missing.empty());
  EXPECT_TRUE(got.differences.empty());
}

TEST(SchemaHandover, AnItemThatIsNoSchemaCommandRefusesTheWhole) {
  const Store here;
  // The first list opens with a good command whose dictionary this empty store lacks; it must
  // still not be reported, as one bad item voids the whole answer. The second and third have the
  // right name but too few words, and the last is a search command of another kind.
  for (const std::vector<Words>& items : std::vector<std::vector<Words>>{
           {{"FT.DICTADD", "d", "x"}, {"SET", "k", "v"}},
           {{"FT.ALIASADD", "a"}},
           {{"FT.SYNUPDATE", "idx", "g"}},
           {{"FT.DROPINDEX", "idx"}},
       }) {
    const SchemaComparison got = compare(here, items);
    // Only this part of the message is looked for, so the text around it may vary with the item.
    EXPECT_NE(got.refusal.find("is not FT.CREATE, FT.SYNUPDATE, FT.ALIASADD or FT.DICTADD"), std::string::npos);
    EXPECT_TRUE(got.missing.empty());
  }
}

}  // namespace
}  // namespace velmor::search::schema_handover_test
