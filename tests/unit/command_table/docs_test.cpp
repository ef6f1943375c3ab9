// The command documentation table: every command and subcommand has its
// record, the argument grammar of the compact source reads into the argument
// records, and the records that clients rely on carry their fields.
#include "command_table/docs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "command_table/table.h"

using namespace velmor::command_table;
using docs::Arg;
using docs::Docs;

namespace {

// Looks a record up and reports a missing one as a failure, then hands back an empty record so
// that the caller's remaining checks can run without a null pointer.
const Docs& record(std::string_view name) {
  const Docs* d = docs::lookup(name);
  EXPECT_NE(d, nullptr) << name;
  // Static because a reference to it is returned; a plain local would be gone by the time the
  // caller reads it.
  static const Docs none;
  return d != nullptr ? *d : none;
}

// Searches one level only and returns the first match, or null. To reach a nested argument, pass
// the args of its parent. The pointer refers into the given vector and is good only as long as
// that vector is.
const Arg* arg_named(const std::vector<Arg>& args, std::string_view name) {
  for (const Arg& a : args)
    if (a.name == name) return &a;
  return nullptr;
}

// Walks each command and each subcommand it lists, and compares the gaps and oddities found with
// fixed lists. The lists bind in both directions: a record that loses its since fails, and so does
// a listed exception that gains one.
TEST(CommandDocs, EveryCommandAndSubcommandHasAWholeRecord) {
  EXPECT_EQ(docs::incomplete_records(), std::vector<std::string>{});
  const std::set<std::string_view> no_since = {"CLUSTER|PEERMARKS", "CLUSTER|PEERNONCE", "CLUSTER|PEERPROOF", "CLUSTER|SCHEMACHECK", "CLUSTER|SYNCSLOTS", "FT.CONFIG",         "FT.CURSOR",
                                               "FT.DEBUG",          "FT.DEBUG|COMPACT",  "JSON.DEBUG|HELP",
                                               "JSON.DEBUG|MEMORY"};
  const std::set<std::string_view> no_summary = {"FT.CONFIG", "FT.CURSOR", "FT.DEBUG"};
  // Starts with the commands; the loop below adds subcommands to names while it iterates over
  // REGISTRY, so the growing vector is never the one being walked.
  std::vector<std::string> names(REGISTRY.begin(), REGISTRY.end());
  for (std::string_view n : REGISTRY)
    for (const std::string& s : record(n).subcommands) names.push_back(s);
  // The count ties the two directions together: with every name found below, a record that no
  // command or subcommand leads to would make record_count() larger than names.
  EXPECT_EQ(names.size(), docs::record_count());
  // The deviations are gathered into sets first and compared whole afterwards, so a failure shows
  // the full difference and table order does not matter.
  std::set<std::string> deprecated, with_history, flagged;
  for (const std::string& n : names) {
    const Docs& d = record(n);
    EXPECT_FALSE(d.group.empty()) << n;
    EXPECT_EQ(d.since.empty(), no_since.contains(n)) << n;
    EXPECT_EQ(d.summary.empty(), no_summary.contains(n)) << n;
    if (d.deprecated_since) deprecated.insert(n);
    if (!d.history.empty()) with_history.insert(n);
    // Stored as "name flag", so a command with two flags yields two entries and a flag on the
    // wrong command is noticed.
    for (std::string_view f : d.doc_flags) flagged.insert(n + " " + std::string(f));
  }
  EXPECT_EQ(deprecated, (std::set<std::string>{"CLUSTER|SLAVES", "FT.CONFIG|GET", "FT.CONFIG|HELP", "FT.CONFIG|SET",
                                               "JSON.NUMMULTBY", "JSON.RESP", "SLAVEOF"}));
  EXPECT_EQ(flagged, (std::set<std::string>{"CLUSTER|SLAVES deprecated", "SLAVEOF deprecated",
                                            "CLUSTER|PEERMARKS syscmd", "CLUSTER|PEERNONCE syscmd",
                                            "CLUSTER|PEERPROOF syscmd", "CLUSTER|SCHEMACHECK syscmd",
                                            "CLUSTER|SYNCSLOTS syscmd", "DEBUG syscmd", "PFDEBUG syscmd",
                                            "PFSELFTEST syscmd", "REPLCONF syscmd"}));
  EXPECT_EQ(with_history.size(), 82u);
}

TEST(CommandDocs, RecordsClientsReadByName) {
  const Docs& get = record("GET");
  EXPECT_EQ(get.summary, "Returns the string value of a key.");
  EXPECT_EQ(get.since, "1.0.0");
  EXPECT_EQ(get.group, "string");
  EXPECT_EQ(get.complexity, "O(1)");
  // ASSERT and not EXPECT, because the lines below index into the vector and must not run when it
  // is shorter.
  ASSERT_EQ(get.arguments.size(), 1u);
  EXPECT_EQ(get.arguments[0].type, "key");
  EXPECT_EQ(get.arguments[0].display_text, "key");
  EXPECT_EQ(get.arguments[0].key_spec_index, 0);

  const Docs& getex = record("GETEX");
  ASSERT_EQ(getex.arguments.size(), 2u);
  const Arg& expiration = getex.arguments[1];
  EXPECT_EQ(expiration.name, "expiration");
  EXPECT_EQ(expiration.type, "oneof");
  EXPECT_EQ(expiration.flags, std::vector<std::string_view>{"optional"});
  // The enclosing oneof has no display text of its own; its alternatives below each have one,
  // equal to their name.
  EXPECT_FALSE(expiration.display_text);
  struct Nested {
    std::string name;
    std::string_view type, token;
  };
  // The order matters, as the alternatives are compared by index: the seconds form with EX comes
  // first and the bare PERSIST token last.
  const std::vector<Nested> nested = {{"seconds", "integer", "EX"},
                                      {"milliseconds", "integer", "PX"},
                                      {"unix-time-seconds", "unix-time", "EXAT"},
                                      {"unix-time-milliseconds", "unix-time", "PXAT"},
                                      {"persist", "pure-token", "PERSIST"}};
  ASSERT_EQ(expiration.args.size(), nested.size());
  for (std::size_t i = 0; i < nested.size(); ++i) {
    EXPECT_EQ(expiration.args[i].name, nested[i].name);
    EXPECT_EQ(expiration.args[i].type, nested[i].type);
    EXPECT_EQ(expiration.args[i].token, nested[i].token);
    EXPECT_EQ(expiration.args[i].display_text, nested[i].name);
  }

  const Docs& slaves = record("CLUSTER|SLAVES");
  EXPECT_EQ(slaves.group, "cluster");
  EXPECT_EQ(slaves.deprecated_since, "5.0.0");
  EXPECT_EQ(slaves.replaced_by, "`CLUSTER REPLICAS`");
  ASSERT_EQ(slaves.arguments.size(), 1u);
  EXPECT_EQ(slaves.arguments[0].name, "node-id");
  EXPECT_EQ(slaves.arguments[0].type, "string");

  // A module's command: its key has no key spec, and no argument a
  // display text.
  const Docs& json_get = record("JSON.GET");
  EXPECT_EQ(json_get.group, "module");
  EXPECT_EQ(json_get.module, "ReJSON");
  ASSERT_EQ(json_get.arguments.size(), 5u);
  EXPECT_EQ(json_get.arguments[0].type, "key");
  EXPECT_EQ(json_get.arguments[0].key_spec_index, -1);
  // Only the first element spells out std::pair, since the list's element type is deduced from it;
  // the bare braces after it are then converted to that type.
  for (auto [name, token] : {std::pair{"indent", "INDENT"}, {"newline", "NEWLINE"}, {"space", "SPACE"}}) {
    const Arg* a = arg_named(json_get.arguments, name);
    ASSERT_NE(a, nullptr) << token;
    EXPECT_EQ(a->type, "string");
    EXPECT_EQ(a->token, token);
    EXPECT_EQ(a->flags, std::vector<std::string_view>{"optional"});
    EXPECT_FALSE(a->display_text);
  }
  EXPECT_EQ(json_get.arguments[4].flags, (std::vector<std::string_view>{"optional", "multiple"}));
  // JSON.NUMMULTBY is among the deprecated names above, so a deprecated record need not say what
  // replaces it.
  EXPECT_FALSE(record("JSON.NUMMULTBY").replaced_by);

  const Docs& acl = record("ACL");
  EXPECT_EQ(acl.summary, "A container for Access List Control commands.");
  EXPECT_EQ(acl.group, "server");
  EXPECT_EQ(acl.complexity, "Depends on subcommand.");
  EXPECT_TRUE(acl.arguments.empty());
  EXPECT_EQ(acl.subcommands.size(), 13u);

  // Histories keep their order; an argument added later carries its version.
  const Docs& set = record("SET");
  ASSERT_FALSE(set.history.empty());
  EXPECT_EQ(set.history.front().first, "2.6.12");
  const Arg* condition = arg_named(set.arguments, "condition");
  ASSERT_NE(condition, nullptr);
  // The IFEQ value sits inside the condition argument, so the search continues in condition->args;
  // looking in set.arguments would not find it.
  const Arg* ifeq = arg_named(condition->args, "ifeq-value");
  ASSERT_NE(ifeq, nullptr);
  EXPECT_EQ(ifeq->token, "IFEQ");
  EXPECT_EQ(ifeq->since, "8.4.0");
}

// An index counts the command's key specs from 0, and an argument that belongs to none has -1.
// LMOVE has one spec for each key, so its arguments carry 0 and 1.
TEST(CommandDocs, KeysAreNumberedByTheirKeySpec) {
  const Docs& lmove = record("LMOVE");
  ASSERT_GE(lmove.arguments.size(), 2u);
  EXPECT_EQ(lmove.arguments[0].key_spec_index, 0);
  EXPECT_EQ(lmove.arguments[1].key_spec_index, 1);
  // SORT's patterns belong to its second key spec, STORE to its third.
  const Docs& sort = record("SORT");
  const Arg* by = arg_named(sort.arguments, "by-pattern");
  const Arg* store = arg_named(sort.arguments, "destination");
  ASSERT_NE(by, nullptr);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(by->type, "pattern");
  EXPECT_EQ(by->key_spec_index, 1);
  EXPECT_EQ(store->key_spec_index, 2);
  const Arg* get = arg_named(sort.arguments, "get-pattern");
  ASSERT_NE(get, nullptr);
  // multiple_token is a flag beside multiple: the GET word itself is repeated with each pattern,
  // as in GET a GET b.
  EXPECT_EQ(get->flags, (std::vector<std::string_view>{"optional", "multiple", "multiple_token"}));
}

// The compact source is read by its marks: square brackets make an item optional, round brackets
// with bars a oneof, three dots a repeated item, and a suffix such as :i or :d gives the type.
TEST(CommandDocs, ArgumentGrammar) {
  // Gives four arguments. LIMIT=limit: opens a block with token LIMIT and name limit that holds
  // two integers, where: names the oneof, and member:d... is a repeated double.
  auto parsed = docs::parse_arguments("key [LIMIT=limit: offset:i count:i] (where: LEFT | RIGHT) member:d...", false);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 4u);
  const Arg& limit = (*parsed)[1];
  EXPECT_EQ(limit.name, "limit");
  EXPECT_EQ(limit.type, "block");
  EXPECT_EQ(limit.token, "LIMIT");
  EXPECT_EQ(limit.flags, std::vector<std::string_view>{"optional"});
  ASSERT_EQ(limit.args.size(), 2u);
  EXPECT_EQ(limit.args[0].type, "integer");
  EXPECT_EQ(limit.args[0].key_spec_index, -1);
  EXPECT_EQ((*parsed)[2].type, "oneof");
  EXPECT_TRUE((*parsed)[2].flags.empty());
  EXPECT_EQ((*parsed)[2].args[1].token, "RIGHT");
  EXPECT_EQ((*parsed)[3].type, "double");
  EXPECT_EQ((*parsed)[3].flags, std::vector<std::string_view>{"multiple"});

  // A oneof alternative of several items is a block of its own.
  auto alt = docs::parse_arguments("(a | b:i c:i)", false);
  ASSERT_TRUE(alt);
  // The single item a stays as it is, while b:i c:i is wrapped in a block so that each alternative
  // is one entry. The oneof has no name in the source and gets "a-b".
  ASSERT_EQ((*alt)[0].args.size(), 2u);
  EXPECT_EQ((*alt)[0].args[1].type, "block");
  EXPECT_EQ((*alt)[0].name, "a-b");

  // An empty source is valid and differs from a refused one, which gives an empty optional.
  EXPECT_TRUE(docs::parse_arguments("", false));
  // Unclosed or stray brackets, an empty alternative, an unknown or absent type and a block
  // without items each refuse the whole source; no partial list is returned.
  for (std::string_view bad : {"[key", "key]", "(a | )", "a:zz", "a:", "[x: ]", "key@x"})
    EXPECT_FALSE(docs::parse_arguments(bad, false)) << bad;
}

TEST(CommandDocs, RepliesNestSubcommandsAndKeepHistoriesInBothProtocols) {
  // Four names are asked for but two are answered: nosuch is unknown, and kill is a subcommand
  // that is found only under its full name. Client\|Kill is matched without regard to case and
  // comes back in lower case.
  std::vector<std::string_view> names = {"slowlog", "nosuch", "Client|Kill", "kill"};
  const std::string resp3 = docs::reply(3, names);
  // rfind with position 0 can match only at the start, so this is a prefix test. %2 is a map of
  // two entries.
  EXPECT_EQ(resp3.rfind("%2\r\n$7\r\nslowlog\r\n%", 0), 0u) << resp3.substr(0, 40);
  EXPECT_NE(resp3.find("$11\r\nclient|kill\r\n%"), std::string::npos);
  EXPECT_NE(resp3.find("$11\r\nsubcommands\r\n%4\r\n$11\r\nslowlog|get\r\n%"), std::string::npos);
  EXPECT_NE(resp3.find("$7\r\nhistory\r\n~6\r\n*2\r\n$6\r\n2.8.12\r\n"), std::string::npos);
  const std::string resp2 = docs::reply(2, names);
  // RESP2 has no map type, so the two entries become a flat array of four elements, name and
  // record in turn. In the same way the history, a set of six in RESP3, becomes an array of six.
  EXPECT_EQ(resp2.rfind("*4\r\n$7\r\nslowlog\r\n*", 0), 0u) << resp2.substr(0, 40);
  EXPECT_NE(resp2.find("$7\r\nhistory\r\n*6\r\n*2\r\n$6\r\n2.8.12\r\n"), std::string::npos);
}

}  // namespace
