// The FT.SEARCH reply bytes, sort-key texts and distance texts.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/search/page.h"
#include "commands/search/search_args.h"

namespace {

namespace cs = velmor::commands::search;
using cs::PageHit;
using cs::SortKey;

TEST(EncodePage, EmptyPageCarriesTheTotal) {
  const cs::SearchArgs o;
  // The last argument says the search timed out, yet the RESP2 reply is the total alone: its flat
  // array has no place for a warning. The RESP3 map below has one.
  EXPECT_EQ(cs::encode_page(2, {}, 7, o, false, true), "*1\r\n:7\r\n");
  // The total 7 is reported although no hit is on the page, as for LIMIT 0 0. All five map entries
  // are present even when their lists are empty.
  EXPECT_EQ(cs::encode_page(3, {}, 7, o, false, false),
            "%5\r\n$10\r\nattributes\r\n*0\r\n$6\r\nformat\r\n$6\r\nSTRING\r\n$7\r\nresults\r\n*0\r\n"
            "$13\r\ntotal_results\r\n:7\r\n$7\r\nwarning\r\n*0\r\n");
  // The same map with the timeout text as the one element of its warning list.
  EXPECT_EQ(cs::encode_page(3, {}, 0, o, false, true),
            "%5\r\n$10\r\nattributes\r\n*0\r\n$6\r\nformat\r\n$6\r\nSTRING\r\n$7\r\nresults\r\n*0\r\n"
            "$13\r\ntotal_results\r\n:0\r\n$7\r\nwarning\r\n*1\r\n$25\r\nTimeout limit was reached\r\n");
}

TEST(EncodePage, EveryElementInItsPlace) {
  // One option set with every extra element switched on and one with none, so the cases show where
  // each element goes and that it vanishes when not asked for.
  cs::SearchArgs all;
  all.with_scores = all.with_payloads = all.with_sort_keys = true;
  const cs::SearchArgs none;
  // A key of raw bytes travels in its text form and is written as the bytes.
  const std::string raw_key = "k\xef\x9f\xbf";  // U+F7FF stands for the byte 0xFF
  const std::vector<PageHit> hits = {
      {raw_key, {{"title", "hi"}}, SortKey::of_number(12), 1.5},
  };
  struct Case {
    const char* name;
    int protocol;
    const cs::SearchArgs* options;
    bool no_content;
    std::string want;
  };
  // In RESP2 the order after the total is key, score, payload, sort key, fields, which makes *6
  // for one hit; the payload is a null bulk. RESP3 names its entries and has none for the payload.
  // The key's length is 2, counted after the text form's four bytes are turned back into two.
  const std::vector<Case> cases = {
      {"resp2 all", 2, &all, false,
       "*6\r\n:1\r\n$2\r\nk\xff\r\n$3\r\n1.5\r\n$-1\r\n$3\r\n#12\r\n*2\r\n$5\r\ntitle\r\n$2\r\nhi\r\n"},
      {"resp2 no content", 2, &none, true, "*2\r\n:1\r\n$2\r\nk\xff\r\n"},
      {"resp3 all", 3, &all, false,
       "%5\r\n$10\r\nattributes\r\n*0\r\n$6\r\nformat\r\n$6\r\nSTRING\r\n$7\r\nresults\r\n*1\r\n"
       "%5\r\n$2\r\nid\r\n$2\r\nk\xff\r\n$5\r\nscore\r\n,1.5\r\n$7\r\nsortkey\r\n$3\r\n#12\r\n"
       "$16\r\nextra_attributes\r\n%1\r\n$5\r\ntitle\r\n$2\r\nhi\r\n$6\r\nvalues\r\n*0\r\n"
       "$13\r\ntotal_results\r\n:1\r\n$7\r\nwarning\r\n*0\r\n"},
      {"resp3 no content", 3, &none, true,
       "%5\r\n$10\r\nattributes\r\n*0\r\n$6\r\nformat\r\n$6\r\nSTRING\r\n$7\r\nresults\r\n*1\r\n"
       "%2\r\n$2\r\nid\r\n$2\r\nk\xff\r\n$6\r\nvalues\r\n*0\r\n"
       "$13\r\ntotal_results\r\n:1\r\n$7\r\nwarning\r\n*0\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cs::encode_page(static_cast<uint8_t>(c.protocol), hits, 1, *c.options, c.no_content, false), c.want)
        << c.name;

  // Content wanted but none found: an empty list, an empty map.
  const std::vector<PageHit> bare = {{"a", {}, SortKey::missing(), 0}};
  // This differs from no content, where the fields element is left out altogether: here the client
  // still gets three elements.
  EXPECT_EQ(cs::encode_page(2, bare, 1, none, false, false), "*3\r\n:1\r\n$1\r\na\r\n*0\r\n");
  EXPECT_NE(cs::encode_page(3, bare, 1, none, false, false).find("$16\r\nextra_attributes\r\n%0\r\n"),
            std::string::npos);
}

TEST(SortKeyText, NumbersTextsAndMissing) {
  struct Case {
    SortKey key;
    std::string want;
  };
  // Whole numbers lose their fraction and negative zero its sign. The values 999999999999999 and
  // 1e15 sit on both sides of the point where a %.15g format would switch to an exponent; both
  // must print in full digits.
  const std::vector<Case> cases = {
      {SortKey::of_number(12.0), "#12"},
      {SortKey::of_number(12.5), "#12.5"},
      {SortKey::of_number(-3.0), "#-3"},
      {SortKey::of_number(-0.0), "#0"},
      {SortKey::of_number(999999999999999.0), "#999999999999999"},
      {SortKey::of_number(1e15), "#1000000000000000"},
      {SortKey::of_number(std::numeric_limits<double>::quiet_NaN()), "#NaN"},
      {SortKey::of_number(-std::numeric_limits<double>::infinity()), "#-inf"},
      {SortKey::of_text("abc"), "$abc"},
  };
  // The element is a bulk string, so the expected length is taken from the text including its # or
  // $ mark.
  for (const Case& c : cases) EXPECT_EQ(cs::sort_key_element(2, c.key), "$" + std::to_string(c.want.size()) + "\r\n" + c.want + "\r\n");
  // A missing key is the null of the protocol in use, a null bulk in RESP2 and an underscore in
  // RESP3.
  EXPECT_EQ(cs::sort_key_element(2, SortKey::missing()), "$-1\r\n");
  EXPECT_EQ(cs::sort_key_element(3, SortKey::missing()), "_\r\n");
}

TEST(DistanceText, ShortestPositionalF32) {
  struct Case {
    float d;
    std::string want;
  };
  // The digits are the fewest that read back as the same float: 0.1f widened to double would print
  // as 0.10000000149011612. Very small and very large values are written out without an exponent,
  // and both zeros give "0".
  const std::vector<Case> cases = {
      {-0.0f, "0"}, {0.0f, "0"},   {0.5f, "0.5"}, {2.0f, "2"}, {0.1f, "0.1"}, {25.0f, "25"},
      {1e-7f, "0.0000001"}, {3e10f, "30000000000"}, {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(cs::distance_text(c.d), c.want);
}

}  // namespace
