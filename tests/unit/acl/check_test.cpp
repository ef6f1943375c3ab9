// The permission check (commands, keys, channels, selectors), the restriction
// counters and the ACL log's merging and bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "acl/check.h"
#include "acl/log.h"
#include "acl/rules.h"
#include "base/glob.h"
#include "base/text.h"
#include "built_user.h"
#include "command_table/table.h"

namespace velmor::acl {
namespace {

using test::built;

std::string shown(const std::optional<Denied>& d) {
  if (!d) return "ok";
  const char* kind = d->kind == Denied::Kind::command ? "command" : d->kind == Denied::Kind::key ? "key" : "channel";
  return std::string(kind) + ":" + d->object;
}

// "ok", or "<kind>:<object>". The pipeline's road (check_user: the thread's
// compiled copy of the user, asked twice so that its cached command verdict
// answers too) must give exactly what check_permission gives.
std::string verdict(const AclUser& u, std::vector<std::string_view> argv) {
  std::string name(argv[0]);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string general = shown(check_permission(u, name, argv));
  Users table;
  table.set(u);
  const command_table::CommandRow* row = command_table::find_command(name);
  for (int round = 0; round < 2; ++round) {
    const UserCheck c = check_user(table, u.name, u.incarnation.value, row, name, argv);
    EXPECT_FALSE(c.user_missing);
    EXPECT_EQ(shown(c.denial), general) << to_acl_string(u) << " " << name << " (round " << round << ")";
  }
  return general;
}

TEST(AclCheck, Commands) {
  const AclUser off = built({"+@all", "~*", "&*"});
  const AclUser get_only = built({"on", "+get", "~*"});
  const AclUser no_get = built({"on", "+@all", "-get", "~*"});
  const AclUser last_wins = built({"on", "+get", "-get", "~*"});
  const AclUser first_loses = built({"on", "-get", "+get", "~*"});
  const AclUser client = built({"on", "+client"});
  const AclUser client_list = built({"on", "+client|list"});
  const AclUser by_category = built({"on", "+@read", "-@hash", "~*"});
  struct Case {
    const AclUser& user;
    std::vector<std::string_view> argv;
    const char* want;
  } cases[] = {
      {off, {"auth", "x"}, "ok"},
      {off, {"hello", "3"}, "ok"},
      {off, {"get", "k"}, "command:get"},
      {off, {"config", "get", "x"}, "command:config|get"},
      {get_only, {"get", "k"}, "ok"},
      {get_only, {"set", "k", "v"}, "command:set"},
      {no_get, {"get", "k"}, "command:get"},
      {last_wins, {"get", "k"}, "command:get"},
      {first_loses, {"get", "k"}, "ok"},
      {client, {"client", "kill", "x"}, "ok"},
      {client, {"client", "list"}, "ok"},
      {client_list, {"client", "LiSt"}, "ok"},
      {client_list, {"client", "kill", "x"}, "command:client|kill"},
      {client_list, {"client"}, "command:client"},
      {by_category, {"strlen", "k"}, "ok"},
      {by_category, {"hget", "h", "f"}, "command:hget"},
      {by_category, {"set", "k", "v"}, "command:set"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.user, c.argv), c.want) << c.argv[0];
}

TEST(AclCheck, KeysNeedTheRightsOfOnePattern) {
  const AclUser a_only = built({"on", "+@all", "~a*"});
  const AclUser writers = built({"on", "+@all", "%W~a*", "%W~b*"});
  const AclUser split = built({"on", "+@all", "%R~x", "%W~x"});
  const AclUser write_k = built({"on", "+@all", "%W~k"});
  const AclUser moves = built({"on", "+@all", "~src", "%W~dst", "%R~a", "%R~b"});
  const AclUser none = built({"on", "+@all"});
  struct Case {
    const AclUser& user;
    std::vector<std::string_view> argv;
    const char* want;
  } cases[] = {
      {a_only, {"get", "b"}, "key:b"},
      {a_only, {"get", "ab"}, "ok"},
      {a_only, {"mget", "a1", "b", "c"}, "key:b"},
      {writers, {"mset", "a", "1", "b", "2"}, "ok"},
      {split, {"getset", "x", "v"}, "key:x"},
      {write_k, {"set", "k", "v", "GET"}, "key:k"},
      {write_k, {"set", "k", "v"}, "ok"},
      {moves, {"lmove", "src", "dst", "LEFT", "RIGHT"}, "ok"},
      {moves, {"lmove", "dst", "src", "LEFT", "RIGHT"}, "key:dst"},
      {moves, {"sinterstore", "dst", "a", "b"}, "ok"},
      {moves, {"copy", "src", "dst"}, "ok"},
      {moves, {"copy", "a", "src"}, "ok"},
      {moves, {"copy", "dst", "a"}, "key:dst"},
      {none, {"ping"}, "ok"},
      {none, {"get", "k"}, "key:k"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.user, c.argv), c.want) << c.argv[0] << " " << c.argv[1];
}

// Key patterns of every form the compiled check sorts them into (the lone
// star, a literal prefix, a literal, a glob, stars only) against keys at the
// edges: empty, equal to the prefix, one byte off, bytes past 0x7f.
TEST(AclCheck, KeyPatternFormsMatchAsTheGlobDoes) {
  const AclUser u = built({"on", "+@all", "~foo:*", "~bar", "~**", "~q?*", "~[xy]z*", "~\\*lit", "%R~r:**",
                           "~\xff*"});
  const AclUser stars = built({"on", "+@all", "~**"});
  const AclUser mixed = built({"on", "+@all", "%W~w*", "%R~w1", "~zz"});
  struct Case {
    const AclUser& user;
    std::vector<std::string_view> argv;
    const char* want;
  } cases[] = {
      {u, {"get", "foo:"}, "ok"},
      {u, {"get", "foo:bar"}, "ok"},
      {u, {"get", "foo"}, "ok"},  // "**" takes any non-empty key
      {stars, {"get", "foo"}, "ok"},
      {stars, {"get", ""}, "key:"},
      {mixed, {"get", "w1"}, "ok"},
      {mixed, {"get", "w2"}, "key:w2"},
      {mixed, {"set", "w2", "v"}, "ok"},
      {mixed, {"set", "zz", "v"}, "ok"},
      {mixed, {"set", "z", "v"}, "key:z"},
      {mixed, {"getset", "w1", "v"}, "key:w1"},
      {mixed, {"mget", "zz", "w1", "w2"}, "key:w2"},
      {mixed, {"mset", "zz", "1", "w9", "2", "w1", "3"}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.user, c.argv), c.want) << c.argv[0] << " " << c.argv[1];
  // The same patterns one at a time, each against keys around it.
  const char* patterns[] = {"foo:*", "bar", "q?*", "[xy]z*", "\\*lit", "r:**", "a*b", "*", "**", "\xff*"};
  const char* keys[] = {"", "foo:", "foo", "fo", "foo:x", "bar", "barx", "ba", "q", "qa", "qab", "xz", "yz1", "zz",
                        "*lit", "\\lit", "r:", "r", "ab", "axb", "\xff", "\xffq", "\xfe"};
  for (const char* p : patterns) {
    const AclUser one = built({"on", "+@all", std::string("~") + p});
    for (const char* k : keys) {
      const std::string want = p == std::string_view("*") || base::glob::matches(p, k) ? "ok" : "key:" + base::to_utf8_lossy(k);
      EXPECT_EQ(verdict(one, {"get", k}), want) << p << " / " << k;
    }
  }
}

// The compiled copy follows every change of the table: rules changed by an
// edit, the user removed, the table replaced; and two tables never share it.
TEST(AclCheck, CompiledCopiesFollowTheTable) {
  Users table;
  table.set(built({"on", "+get", "~a*"}));
  const std::string_view get_a[] = {"GET", "a1"};
  const command_table::CommandRow* get = command_table::find_command("GET");
  EXPECT_FALSE(check_user(table, "u", 0, get, "GET", get_a).denial);
  table.edit([](UserMap& m) { EXPECT_FALSE(apply_rule(m.at("u"), "-get")); });
  EXPECT_EQ(shown(check_user(table, "u", 0, get, "GET", get_a).denial), "command:get");
  table.edit([](UserMap& m) { EXPECT_FALSE(apply_rule(m.at("u"), "+get")); EXPECT_FALSE(apply_rule(m.at("u"), "resetkeys")); });
  EXPECT_EQ(shown(check_user(table, "u", 0, get, "GET", get_a).denial), "key:a1");
  table.remove("u");
  EXPECT_TRUE(check_user(table, "u", 0, get, "GET", get_a).user_missing);
  UserMap fresh;
  fresh.emplace("u", built({"on", "+@all", "~*"}));
  table.replace_all(std::move(fresh));
  EXPECT_FALSE(check_user(table, "u", 0, get, "GET", get_a).user_missing);
  EXPECT_FALSE(check_user(table, "u", 0, get, "GET", get_a).denial);
  Users other;
  other.set(built({"on", "+get", "~b*"}));
  EXPECT_EQ(shown(check_user(other, "u", 0, get, "GET", get_a).denial), "key:a1");
  EXPECT_FALSE(check_user(table, "u", 0, get, "GET", get_a).denial);
  EXPECT_TRUE(check_user(table, "nobody", 0, get, "GET", get_a).user_missing);
  table.set_requirepass("secret");
  EXPECT_FALSE(check_user(table, "u", 0, get, "GET", get_a).denial);
}

TEST(AclCheck, Channels) {
  const AclUser n_star = built({"on", "+@all", "~*", "&n*"});
  const AclUser none = built({"on", "+@all", "~*"});
  const AclUser a = built({"on", "+@all", "&a"});
  const AclUser all = built({"on", "+@all", "&*"});
  const AclUser n = built({"on", "+@all", "&n"});
  struct Case {
    const AclUser& user;
    std::vector<std::string_view> argv;
    const char* want;
  } cases[] = {
      {n_star, {"publish", "news", "hello"}, "ok"},
      {none, {"publish", "news", "hello"}, "channel:news"},
      {a, {"subscribe", "a", "b"}, "channel:b"},
      {n_star, {"psubscribe", "n*"}, "ok"},
      {n_star, {"psubscribe", "n*", "na*"}, "channel:na*"},
      {all, {"psubscribe", "n*"}, "ok"},
      {n, {"psubscribe", "n*"}, "channel:n*"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.user, c.argv), c.want) << c.argv[0];
}

// What a held subscription needs when the rules change: the channel patterns
// alone (the user's own or a selector's), whatever the command rules say.
TEST(AclCheck, MaySubscribeLooksAtChannelPatternsOnly) {
  struct Case {
    AclUser user;
    bool pattern;
    std::string_view name;
    bool want;
  } cases[] = {
      {built({"on", "&n*"}), false, "news", true},
      {built({"on", "&n*"}), true, "n*", true},
      {built({"on", "&n*"}), true, "ne*", false},
      {built({"on", "&n"}), false, "news", false},
      {built({"on", "+@all"}), false, "news", false},
      {built({"on", "&*"}), true, "any*", true},
      {built({"off", "-@all", "&news"}), false, "news", true},
      {built({"on", "&a", "(&news)"}), false, "news", true},
      {built({"on", "&a", "(&n*)"}), true, "n*", true},
      {built({"on", "&a", "(&b)"}), false, "news", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(may_subscribe(c.user, c.pattern, c.name), c.want) << to_acl_string(c.user) << " " << c.name;
}

TEST(AclCheck, SelectorsAllowButTheOwnSetsDenialIsReported) {
  const AclUser u = built({"on", "+get", "~a*", "(+set ~b*)"});
  EXPECT_EQ(verdict(u, {"set", "b1", "v"}), "ok");
  EXPECT_EQ(verdict(u, {"get", "a1"}), "ok");
  // The selector fails on the key, the own set on the command: the own set's
  // denial is the one reported.
  EXPECT_EQ(verdict(u, {"set", "c", "v"}), "command:set");
  EXPECT_EQ(verdict(u, {"get", "b1"}), "key:b1");

  EXPECT_FALSE(may_read_key(built({"%R~*"}), "k"));  // off
  EXPECT_TRUE(may_read_key(built({"on", "%R~*"}), "k"));
  EXPECT_FALSE(may_read_key(built({"on", "%W~*"}), "k"));
  EXPECT_TRUE(may_read_key(built({"on", "(%R~k*)"}), "k1"));

  EXPECT_EQ((Denied{Denied::Kind::key, "k"}.message("u")), "NOPERM User u has no permissions to access the 'k' key");
  EXPECT_EQ((Denied{Denied::Kind::command, "get"}.message("u")),
            "NOPERM User u has no permissions to run the 'get' command");
  EXPECT_EQ((Denied{Denied::Kind::channel, "c"}.message("u")),
            "NOPERM User u has no permissions to access the 'c' channel");
}

TEST(AclCheck, PatternCoversAPrefixWhenEveryKeyUnderItMatches) {
  struct Case {
    const char* pattern;
    const char* prefix;
    bool covered;
  } cases[] = {
      {"*", "", true},
      {"*", "app:", true},
      {"app:*", "app:", true},
      {"app:*", "app:x", true},
      {"app:**", "app:", true},
      {"app*", "app:", true},
      {"app:*", "app", false},  // "app" and "appz" are not app:
      {"app:*", "", false},
      {"app:a*", "app:", false},  // only part of the prefix
      {"app:", "app:", false},    // one key, not all those under it
      {"app:*x", "app:", false},
      {"**", "a", true},
      {"**", "", false},  // the empty key matches the lone star only
      {"a*:*", "ab:", true},
      {"a*:*", "ab", false},
      {"?p*", "app", true},
      {"[ab]*", "b", true},
      {"[^a]*", "a", false},
      {"a\\**", "a*", true},
      {"a\\**", "ab", false},
      {"app:\\*", "app:*", false},  // an escaped star is a literal
      {"[a*", "a", false},          // a class never closed
      {"*?", "a", false},           // matches every key under "a", but is not judged
  };
  for (const Case& c : cases)
    EXPECT_EQ(pattern_covers_prefix(c.pattern, c.prefix), c.covered) << c.pattern << " / " << c.prefix;
}

// Whatever the pattern, a prefix it is said to cover leaves no key under it
// unmatched: every pattern and prefix over a small alphabet, against every
// short continuation.
TEST(AclCheck, PatternCoverageNeverAllowsAnUnmatchedKey) {
  const std::vector<std::string> atoms = {"a", "b", ":", "*", "?", "[ab]", "[^a]", "\\*", "\\a", "[a-b]"};
  std::vector<std::string> patterns = {""};
  for (int len = 0; len < 4; ++len) {
    const std::size_t n = patterns.size();
    for (std::size_t i = 0; i < n; ++i)
      for (const std::string& a : atoms)
        if (patterns[i].size() + a.size() <= 8) patterns.push_back(patterns[i] + a);
  }
  std::vector<std::string> texts = {""};
  for (int len = 0; len < 4; ++len) {
    const std::size_t n = texts.size();
    for (std::size_t i = 0; i < n; ++i)
      for (const char* c : {"a", "b", ":", "*"}) texts.push_back(texts[i] + c);
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::size_t covered_pairs = 0;
  for (const std::string& p : patterns) {
    for (const std::string& prefix : texts) {
      if (prefix.size() > 2 || !pattern_covers_prefix(p, prefix)) continue;
      ++covered_pairs;
      for (const std::string& rest : texts) {
        const std::string key = prefix + rest;
        ASSERT_TRUE(p == "*" || base::glob::matches(p, key)) << "'" << p << "' covers '" << prefix << "' but not '" << key << "'";
      }
    }
  }
  EXPECT_GT(covered_pairs, 1000u);  // the property was exercised, not vacuous
}

// FT.SEARCH and FT.DROPINDEX ... DD: a set must allow the command and cover
// every prefix with the right, on its own.
TEST(AclCheck, PrefixesNeedOneSetThatAllowsTheCommandAndCoversThemAll) {
  struct Case {
    std::vector<std::string_view> rules;
    std::vector<std::string> prefixes;
    bool write;
    bool allowed;
  } cases[] = {
      {{"on", "+@all", "~app:*"}, {"app:"}, false, true},
      {{"on", "+@all", "~app:*"}, {"secret:"}, false, false},
      {{"on", "+@all", "~app:*"}, {""}, false, false},
      {{"on", "+@all", "~app:*"}, {"app:", "secret:"}, false, false},
      {{"on", "+@all", "~app:*", "~secret:*"}, {"app:", "secret:"}, false, true},
      {{"on", "+@all", "~app:a*"}, {"app:"}, false, false},
      {{"on", "+@all", "~*"}, {""}, true, true},
      {{"on", "+@all", "%R~app:*"}, {"app:"}, false, true},
      {{"on", "+@all", "%R~app:*"}, {"app:"}, true, false},
      {{"on", "+@all", "%W~app:*"}, {"app:"}, false, false},
      {{"on", "+@all", "%W~app:*"}, {"app:"}, true, true},
      {{"on", "+@all", "%R~*", "%W~app:*"}, {"app:"}, true, true},
      {{"+@all", "~*"}, {"app:"}, false, false},  // off
      // A selector covers on its own; rights of two sets never add up.
      {{"on", "+@all", "~app:*", "(+@all ~secret:*)"}, {"secret:"}, false, true},
      {{"on", "+@all", "~app:*", "(+@all ~secret:*)"}, {"app:", "secret:"}, false, false},
      // The own set covers everything but may not run the command.
      {{"on", "-@all", "~*", "(+ft.search ~app:*)"}, {"secret:"}, false, false},
      {{"on", "-@all", "~*", "(+ft.search ~app:*)"}, {"app:"}, false, true},
      {{"on", "-@all", "~*", "(+get ~*)"}, {"app:"}, false, false},
  };
  const command_table::CommandRow* row = command_table::find_command("FT.SEARCH");
  ASSERT_NE(row, nullptr);
  const std::string_view argv[] = {"FT.SEARCH", "idx", "*"};
  for (const Case& c : cases) {
    AclUser u = AclUser::make("u");
    for (std::string_view r : c.rules) EXPECT_FALSE(apply_rule(u, r)) << r;
    Users table;
    table.set(u);
    for (int round = 0; round < 2; ++round)  // the second from the thread's cached copy
      EXPECT_EQ(may_reach_prefixes(table, "u", u.incarnation.value, row, "FT.SEARCH", argv, c.prefixes, c.write),
                c.allowed)
          << to_acl_string(table.read_user("u", [](const AclUser* u) { return *u; })) << " write=" << c.write;
  }
  Users table;
  const std::vector<std::string> any = {""};
  EXPECT_FALSE(may_reach_prefixes(table, "nobody", 0, row, "FT.SEARCH", argv, any, false));
  EXPECT_EQ((Denied{Denied::Kind::index, "idx"}.message("u")),
            "NOPERM User u has no permissions to access the keys of the 'idx' index");
}

// A user changed keeps its incarnation; one made again under the same name,
// by SETUSER after DELUSER or by a load, is another.
TEST(AclCheck, IncarnationsTellAUserMadeAgainApart) {
  Users table;
  table.set(built({"on", "+@all", "~*"}));
  const uint64_t first = table.read_user("u", [](const AclUser* u) { return u->incarnation.value; });
  EXPECT_NE(first, 0u);
  for (const char* rule : {"-get", "reset", "on"})
    table.edit([&](UserMap& m) { EXPECT_FALSE(apply_rule(m.at("u"), rule)) << rule; });
  EXPECT_EQ(table.read_user("u", [](const AclUser* u) { return u->incarnation.value; }), first);
  table.remove("u");
  table.set(built({"on", "+@all", "~*"}));
  const uint64_t second = table.read_user("u", [](const AclUser* u) { return u->incarnation.value; });
  EXPECT_NE(second, first);

  UserMap kept_and_new;
  kept_and_new.emplace("u", built({"on", "+get", "~a*"}));
  AclUser v = AclUser::make("v");
  kept_and_new.emplace("v", v);
  EXPECT_EQ(table.replace_all(std::move(kept_and_new)), std::vector<std::string>{"default"});
  EXPECT_EQ(table.read_user("u", [](const AclUser* u) { return u->incarnation.value; }), second);
  EXPECT_EQ(table.read_user("v", [](const AclUser* u) { return u->incarnation.value; }), v.incarnation.value);
  // Incarnations are not part of what a user is.
  EXPECT_EQ(built({"on", "~*"}), built({"on", "~*"}));
}

// A login is judged by the user it logged in as. Once its name is deleted
// and made again with other rights, the new user's never answer for the old
// login, whether the thread's copy was made before the change or is the new
// user's already; the server's own contexts (incarnation 0) take the new one.
TEST(AclCheck, ALoginIsJudgedOnlyByTheIncarnationItHolds) {
  Users table;
  const AclUser old_user = built({"on", "+@all", "~app:*"});
  table.set(old_user);
  const uint64_t old_login = old_user.incarnation.value;
  const command_table::CommandRow* get = command_table::find_command("GET");
  const command_table::CommandRow* search = command_table::find_command("FT.SEARCH");
  const std::string_view get_secret[] = {"GET", "secret:k"};
  const std::string_view search_argv[] = {"FT.SEARCH", "idx", "*"};
  const std::vector<std::string> secret = {"secret:"};
  // The thread's copy is of the old user now.
  EXPECT_EQ(shown(check_user(table, "u", old_login, get, "GET", get_secret).denial), "key:secret:k");

  table.remove("u");
  EXPECT_TRUE(check_user(table, "u", old_login, get, "GET", get_secret).user_missing);
  const AclUser new_user = built({"on", "+@all", "~secret:*"});
  table.set(new_user);
  const uint64_t new_login = new_user.incarnation.value;
  ASSERT_NE(new_login, old_login);
  for (int round = 0; round < 2; ++round) {  // the copy made by the first call, then the same copy cached
    EXPECT_TRUE(check_user(table, "u", old_login, get, "GET", get_secret).user_missing) << round;
    EXPECT_FALSE(may_reach_prefixes(table, "u", old_login, search, "FT.SEARCH", search_argv, secret, false)) << round;
    EXPECT_FALSE(holds_login(table, "u", old_login)) << round;
    const UserCheck mine = check_user(table, "u", new_login, get, "GET", get_secret);
    EXPECT_FALSE(mine.user_missing || mine.denial) << round;
    EXPECT_TRUE(may_reach_prefixes(table, "u", new_login, search, "FT.SEARCH", search_argv, secret, false)) << round;
    EXPECT_TRUE(holds_login(table, "u", new_login)) << round;
    const UserCheck own = check_user(table, "u", 0, get, "GET", get_secret);
    EXPECT_FALSE(own.user_missing || own.denial) << round;
  }
  // The command's own later reads of the user (SORT, the label searches) see
  // the same: nothing for the old login.
  EXPECT_EQ(table.read_login("u", old_login, [](const AclUser* u) { return u; }), nullptr);
  EXPECT_NE(table.read_login("u", new_login, [](const AclUser* u) { return u; }), nullptr);
  EXPECT_NE(table.read_login("u", 0, [](const AclUser* u) { return u; }), nullptr);
}

TEST(AclCheck, RestrictionCountersFollowTheUser) {
  RESTRICTED_CMD_CLIENTS = 0;
  RESTRICTED_KEY_CLIENTS = 0;
  struct Case {
    AclUser user;
    bool cmd, key;
  } cases[] = {
      {built({"on", "+@all", "~*", "&*"}), false, false},
      {built({"+@all", "~*", "&*"}), true, false},
      {built({"on", "+@all", "~*"}), true, false},
      {built({"on", "+@all", "-get", "~*", "&*"}), true, false},
      {built({"on", "+@all", "%R~*", "&*"}), false, true},
  };
  RestrictionFlags flags;
  for (const Case& c : cases) {
    track_restriction_counters(&c.user, flags);
    EXPECT_EQ(RESTRICTED_CMD_CLIENTS.load(), c.cmd ? 1u : 0u) << to_acl_string(c.user);
    EXPECT_EQ(RESTRICTED_KEY_CLIENTS.load(), c.key ? 1u : 0u) << to_acl_string(c.user);
  }
  track_restriction_counters(nullptr, flags);
  EXPECT_EQ(RESTRICTED_CMD_CLIENTS.load() + RESTRICTED_KEY_CLIENTS.load(), 0u);
}

TEST(AclLogTest, MergesWithinAMinuteAmongTheTenNewest) {
  AclLog log;
  log.record_at(1000, "key", "k", "u", "first");
  log.record_at(61000, "key", "k", "u", "second");  // exactly a minute: merged
  std::vector<AclLogEntry> got = log.get(10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count, 2u);
  EXPECT_EQ(got[0].client_info, "second");
  EXPECT_EQ(got[0].entry_id, 0u);
  EXPECT_EQ(got[0].timestamp_created, 1000u);
  EXPECT_EQ(got[0].timestamp_last_updated, 61000u);

  log.record_at(121001, "key", "k", "u", "late");  // a minute and a millisecond later
  EXPECT_EQ(log.get(10).size(), 2u);

  // Another context is another entry.
  LOG_CONTEXT = "multi";
  log.record_at(121001, "key", "k", "u", "m");
  LOG_CONTEXT = "toplevel";
  EXPECT_EQ(log.get(10).front().context, "multi");

  // After ten other entries the old one is out of reach.
  for (int i = 0; i < 10; ++i) log.record_at(121002, "command", "c" + std::to_string(i), "u", "");
  log.record_at(121003, "key", "k", "u", "again");
  got = log.get(100);
  EXPECT_EQ(got.size(), 14u);
  EXPECT_EQ(got[0].count, 1u);
  EXPECT_EQ(got[0].entry_id, 13u);

  // A merged entry moves to the top.
  log.record_at(121004, "command", "c5", "u", "");
  EXPECT_EQ(log.get(1)[0].object, "c5");
  EXPECT_EQ(log.get(1)[0].count, 2u);

  log.reset();
  log.record_at(121005, "auth", "AUTH", "u", "");
  EXPECT_EQ(log.get(10)[0].entry_id, 14u);
}

TEST(AclLogTest, LimitDropsTheOldestAndZeroKeepsNothing) {
  AclLog log;
  std::atomic<uint64_t> limit{3};
  log.set_limit_source(&limit);
  for (int i = 0; i < 4; ++i) log.record_at(1000, "key", std::to_string(i), "u", "");
  std::vector<AclLogEntry> got = log.get(10);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].entry_id, 3u);
  EXPECT_EQ(got[2].entry_id, 1u);
  limit = 0;
  log.record_at(1000, "key", "x", "u", "");
  EXPECT_TRUE(log.get(10).empty());
  limit = 3;
  log.record_at(1000, "key", "y", "u", "");
  EXPECT_EQ(log.get(10)[0].entry_id, 4u);
}

}  // namespace
}  // namespace velmor::acl
