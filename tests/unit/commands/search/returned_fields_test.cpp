// HIGHLIGHT markup inside a value, and a document's SORTBY value.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/search/postings_page.h"
#include "commands/search/returned_fields.h"

namespace {

namespace cs = velmor::commands::search;
using velmor::search::query::TextSet;
using velmor::search::text::Language;

// Each row feeds one value and its term set to highlight_text, with English stemming and <b> tags.
// The wanted text is the value's own bytes with tags added: capitals, backslashes and a three-byte
// space all come through, although matching ignores case and reads a\,b as the term a,b.
TEST(HighlightText, WrapsMatchingWordsAsTheyStood) {
  struct Case {
    const char* name;
    std::string value;
    // An entry with a leading + is compared with a word's stem: +run matches runs, while the plain
    // entry running does not.
    TextSet terms;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"capital kept, punctuation left", "Hello, world!", {"hello"}, "<b>Hello</b>, world!"},
      {"every occurrence", "hello hello", {"hello"}, "<b>hello</b> <b>hello</b>"},
      {"stem entry matches another form", "runs fast", {"running", "+run"}, "<b>runs</b> fast"},
      {"no stem entry: forms differ", "runs fast", {"running"}, "runs fast"},
      {"escaped separator stays in the word", "a\\,b c", {"a,b"}, "<b>a\\,b</b> c"},
      {"underscore belongs to words", "snake_case x", {"snake_case"}, "<b>snake_case</b> x"},
      {"non-ASCII white space separates", "caf\xc3\xa9\xe3\x80\x80tea", {"caf\xc3\xa9"},
       "<b>caf\xc3\xa9</b>\xe3\x80\x80tea"},
      {"no match, unchanged", "quiet night", {"hello"}, "quiet night"},
      {"trailing backslash kept", "end\\", {"x"}, "end\\"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cs::highlight_text(c.value, c.terms, Language::English, "<b>", "</b>"), c.want) << c.name;
}

TEST(SortKeyOf, NumbersTextsAndMissing) {
  // The literal is split before BC because a hex escape takes in every hex digit after it, and B
  // and C are hex digits. The lone 0xff byte is not valid UTF-8, which makes the raw field
  // Missing.
  const cs::FieldViews doc = {{"n", " 42 "}, {"bad", "4x"}, {"t", "\xc3\x84" "BC"}, {"raw", "\xff"}};
  struct Case {
    const char* name;
    std::string field;
    bool numeric, keep_case;
    cs::SortKey::Kind kind;
    double number;
    std::string text;
  };
  using K = cs::SortKey::Kind;
  const std::vector<Case> cases = {
      {"trimmed number", "n", true, false, K::Number, 42, ""},
      {"not a number", "bad", true, false, K::Missing, 0, ""},
      {"absent", "none", true, false, K::Missing, 0, ""},
      {"lower-cased text", "t", false, false, K::Text, 0, "\xc3\xa4" "bc"},
      {"case kept", "t", false, true, K::Text, 0, "\xc3\x84" "BC"},
      {"not UTF-8", "raw", false, true, K::Missing, 0, ""},
  };
  for (const Case& c : cases) {
    const cs::SortKey k = cs::sort_key_of(doc, c.field, c.numeric, c.keep_case);
    EXPECT_EQ(k.kind, c.kind) << c.name;
    // The number and the text are compared just for the kind that carries them, so the 0 and the
    // empty text in the Missing rows are fillers.
    if (c.kind == K::Number) { EXPECT_EQ(k.number, c.number) << c.name; }
    if (c.kind == K::Text) { EXPECT_EQ(k.text, c.text) << c.name; }
  }
}

}  // namespace
