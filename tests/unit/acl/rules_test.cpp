// The rule language: what each word does to a user, its error texts, the
// rendering back into words, and the round trip through the rendering.
#include <gtest/gtest.h>

#include "acl/rules.h"
#include "acl/users.h"

namespace velmor::acl {
namespace {

// Tests the rule language by applying words to a fresh user and comparing its fields, its
// rendering or the error text. apply_rule returns an empty optional when it accepts a word, so
// EXPECT_FALSE around it means success. built applies words in order and expects each to be
// accepted, while error_of applies a single word to a copy and checks that the copy stays as it
// was. The last tests join selector arguments split over several words and feed rendered users
// back through the same rules.
AclUser built(std::initializer_list<std::string_view> rules, std::string name = "u") {
  AclUser u = AclUser::make(std::move(name));
  for (std::string_view r : rules) EXPECT_FALSE(apply_rule(u, r)) << r;
  return u;
}

std::string error_of(AclUser u, std::string_view rule) {
  const AclUser before = u;
  // A rule that is wrongly accepted yields "(applied)", so the caller's comparison fails with a
  // readable text, besides the check on the unchanged user.
  RuleError e = apply_rule(u, rule);
  EXPECT_EQ(u, before) << "a failing rule changed the user: " << rule;
  return e.value_or("(applied)");
}

TEST(AclUsers, DefaultUserFollowsRequirepassAndDigestsAreSha256) {
  // Compared with a literal digest, since the other tests build their expectations with sha256_hex
  // itself and would not notice a wrong hash.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_acl_string(AclUser::default_user("")), "user default on nopass ~* &* +@all");
  EXPECT_EQ(to_acl_string(AclUser::default_user("abc")),
            "user default on #ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad ~* &* +@all");
  EXPECT_EQ(to_acl_string(AclUser::make("u")), "user u off resetkeys resetchannels -@all");

  Users open("");
  EXPECT_TRUE(default_user_is_open(open));
  Users closed("pw");
  EXPECT_FALSE(default_user_is_open(closed));
  // Clearing the password on an existing table must open the default user again, not just at
  // construction.
  closed.set_requirepass("");
  EXPECT_TRUE(default_user_is_open(closed));
}

TEST(AclRules, CommandRulesAreStoredAsTypedAndTheBaseWordAbsorbsSameSignRules) {
  // The expected text is exact, base word first. With {"-@all", "+get", "+@all"} the last word
  // drops what came before and leaves "+@all"; "-get" on a base of "-@all" adds nothing, but a
  // repeated "+get" is kept twice.
  struct Case {
    std::initializer_list<std::string_view> rules;
    const char* commands;
  } cases[] = {
      {{"+get"}, "-@all +get"},
      {{"+get", "+get"}, "-@all +get +get"},
      {{"-get"}, "-@all"},
      {{"+@all", "+get"}, "+@all"},
      {{"+@all", "-get"}, "+@all -get"},
      {{"-@all", "+get", "+@all"}, "+@all"},
      {{"readonly"}, "-@all"},
      {{"+@all", "readonly"}, "+@all -@write"},
      {{"+config|get"}, "-@all +config|get"},
      {{"+@Hash", "-GeT"}, "-@all +@Hash -GeT"},
      // Only the exact words start afresh: another letter case of @all is a
      // rule kept as written (it still stands for every command).
      {{"+get", "+@ALL"}, "-@all +get +@ALL"},
      {{"+@all", "-get", "-@All"}, "+@all -get -@All"},
      {{"-@all", "+@ALL", "-get"}, "-@all +@ALL -get"},
  };
  for (const Case& c : cases) EXPECT_EQ(built(c.rules).commands, c.commands);
}

TEST(AclRules, ErrorsLeaveTheUserUnchanged) {
  const AclUser u = built({"~a", "&c", "+get"});
  // Holding ~* and &* already, this user makes any narrower pattern an error; the same words would
  // be accepted by u.
  const AclUser all_keys = built({"~*", "&*"});
  struct Case {
    // A reference, so both users must outlive the table; error_of takes its own copy, which lets
    // the cases share them.
    const AclUser& user;
    std::string_view rule;
    const char* error;
  } cases[] = {
      {u, "ON", "Syntax error"},
      {u, "", "Syntax error"},
      {u, "~", "Syntax error"},
      {u, "&", "Syntax error"},
      {u, "%RX~x", "Syntax error"},
      {u, "%~x", "Syntax error"},
      {u, "%R", "Syntax error"},
      {u, "+nosuch", "Unknown command or category name in ACL"},
      {u, "+", "Unknown command or category name in ACL"},
      {u, "+@nosuch", "Unknown command or category name in ACL"},
      {u, "+@", "Unknown command or category name in ACL"},
      {u, "+get|x", "Allowing first-arg of a subcommand is not supported"},
      {u, "+config|", "Syntax error"},
      {u, "+config|get|x", "Syntax error"},
      {u, "+nosuch|x", "Unknown command or category name in ACL"},
      {u, "#ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789",
       "The password hash must be exactly 64 characters and contain only lowercase hexadecimal characters"},
      {u, "!abc", "The password hash must be exactly 64 characters and contain only lowercase hexadecimal characters"},
      {u, "<nosuch", "The password you are trying to remove from the user does not exist"},
      {all_keys, "~b",
       "Adding a pattern after the * pattern (or the 'allkeys' flag) is not valid and does not have any effect. Try "
       "'resetkeys' to start with an empty list of patterns"},
      {all_keys, "&b",
       "Adding a pattern after the * pattern (or the 'allchannels' flag) is not valid and does not have any effect. "
       "Try 'resetchannels' to start with an empty list of channels"},
      {u, "(~a on)", "Syntax error"},
      {u, "(~a", "Syntax error"},
      {u, "(+nosuch)", "Unknown command or category name in ACL"},
  };
  // Which error wins matters too: "+nosuch|x" fails on the unknown command, while "+get|x" gets
  // past the name and fails on the part after the bar. The uppercase digest has the full 64
  // characters, so its letter case alone refuses it.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.user, c.rule), c.error) << c.rule;
}

TEST(AclRules, KeyChannelAndPasswordRules) {
  EXPECT_EQ(join(built({"~a", "~*"}).keys), "~*");
  EXPECT_EQ(join(built({"~*", "resetkeys", "~b"}).keys), "~b");
  // A read-only ~* does not cover writes, so the later write pattern is still accepted and kept.
  EXPECT_EQ(join(built({"%R~*", "%W~x"}).keys), "%R~* %W~x");
  // Read and write together equal a plain pattern, so "%rw~x" renders as "~x" and the second word
  // is a duplicate that is not stored again.
  EXPECT_EQ(join(built({"%rw~x", "~x"}).keys), "~x");
  EXPECT_EQ(join(built({"%R~x~y"}).keys), "%R~x~y");
  EXPECT_EQ(channels_string(built({"&a", "&a"}).channels), "&a");
  EXPECT_EQ(channels_string(built({"&a", "&*"}).channels), "&*");

  // A bare ">" sets the empty password, stored as a digest like any other; the second ">x" adds
  // nothing.
  AclUser p = built({">", ">x", ">x"});
  EXPECT_EQ(p.passwords, (std::vector<std::string>{sha256_hex(""), sha256_hex("x")}));
  EXPECT_FALSE(apply_rule(p, "<"));
  EXPECT_EQ(p.passwords, std::vector<std::string>{sha256_hex("x")});
  EXPECT_FALSE(apply_rule(p, "nopass"));
  EXPECT_TRUE(p.nopass && p.passwords.empty());
  // Adding a digest switches nopass off again, just as nopass emptied the password list above.
  EXPECT_FALSE(apply_rule(p, "#" + sha256_hex("y")));
  EXPECT_FALSE(p.nopass);
  EXPECT_FALSE(apply_rule(p, "reset"));
  EXPECT_EQ(p, AclUser::make("u"));
}

TEST(AclRules, SelectorsJoinAcrossArgumentsAndRender) {
  // Words from an opening parenthesis up to the one that closes it become one rule joined by
  // spaces. The result holds either the words (index 0) or an error text (index 1).
  auto joined = merge_selector_args(std::vector<std::string>{"on", "(~a*", "+get)", "(~b)"});
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(joined));
  EXPECT_EQ(std::get<0>(joined), (std::vector<std::string>{"on", "(~a* +get)", "(~b)"}));
  auto open = merge_selector_args(std::vector<std::string>{"(~a*"});
  EXPECT_EQ(std::get<1>(open), "Unmatched parenthesis in acl selector starting at '('.");

  // An empty selector is valid: it grants nothing but is still kept and rendered.
  const AclUser u = built({"on", "(~a* +get)", "()"});
  EXPECT_EQ(to_acl_string(u),
            "user u on resetkeys resetchannels -@all (~a* resetchannels -@all +get) (resetkeys resetchannels -@all)");
  EXPECT_EQ(built({"(~a* +get)", "clearselectors"}).selectors.size(), 0u);
}

// Applying the rendered words to a new user of the same name gives the user
// back; through the users file's line even with awkward patterns.
TEST(AclRules, RenderedWordsReadBackAsTheSameUser) {
  const AclUser plain = built({"on", ">p1", "#" + std::string(64, 'a'), "%R~r*", "~k", "&ch*", "+@all", "-get",
                               "(%W~w* &x -@all +set)"});
  const AclUser awkward = built({"on", "~a b", "~(x)", "~\"q\\", "&tab\there"});
  for (const AclUser* u : {&plain, &awkward}) {
    // The plain user has no pattern with a space or parenthesis, so its display form can be split
    // again; the awkward one needs the file form.
    const std::string line = u == &plain ? to_acl_string(*u) : to_file_line(*u);
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
      // Splitting at each space is enough because the file form writes a space inside a pattern as
      // \x20, so "~a b" stays one word.
      std::size_t sp = line.find(' ', at);
      if (sp == std::string::npos) sp = line.size();
      words.push_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    // Skips "user" and the name, which are not rules.
    auto merged = merge_selector_args(std::span<const std::string>(words).subspan(2));
    AclUser back = AclUser::make(u->name);
    for (const std::string& w : std::get<0>(merged)) EXPECT_FALSE(apply_rule(back, w, true)) << w;
    EXPECT_EQ(back, *u) << line;
  }
  // Patterns that need it are quoted, with the troublesome bytes as hex escapes: 0x20 for the
  // space, 0x28 and 0x29 for the parentheses, 0x22 for the quote, 0x5c for the backslash, 0x09 for
  // the tab.
  EXPECT_EQ(to_file_line(awkward), R"(user u on ~"a\x20b" ~"\x28x\x29" ~"\x22q\x5c" &"tab\x09here" -@all)");
  // ACL LIST and GETUSER show the patterns as they are.
  EXPECT_EQ(to_acl_string(awkward), "user u on ~a b ~(x) ~\"q\\ &tab\there -@all");
}

}  // namespace
}  // namespace velmor::acl
