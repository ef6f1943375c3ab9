/*
 * Pins down the text grammar of setting values: memory sizes, yes/no words, DNS name lists,
 * integers, quoting and UTF-8 repair. The parsers return a Parsed with either a value or an error,
 * and the tests check the error wording where users would read it. quote() is tested against
 * tokenize_line() from the file reader, because what one writes the other must read back
 * unchanged.
 */
#include "config/value_grammar.h"

#include <gtest/gtest.h>

#include "config/file_reader.h"

using namespace velmor;

namespace velmor::config {
namespace {

// A bare letter counts in thousands and the form with b in 1024s, in either case: 3g is 3000000000
// and 3GB is 3 * 1073741824 = 3221225472. The last row is the largest whole number of gb that fits
// in 64 bits.
TEST(ParseMemory, UnitsAreTenOrTwoBased) {
  struct Case {
    const char* text;
    uint64_t bytes;
  };
  for (const Case& c : std::initializer_list<Case>{{"0", 0},
                                                   {"1b", 1},
                                                   {"1k", 1000},
                                                   {"1kb", 1024},
                                                   {"3GB", 3221225472ULL},
                                                   {"3g", 3000000000ULL},
                                                   {"+5mb", 5242880},
                                                   {"007", 7},
                                                   {"18446744073709551615", UINT64_MAX},
                                                   {"17179869183gb", 17179869183ULL * 1073741824ULL}}) {
    Parsed<uint64_t> p = parse_memory("maxmemory", c.text);
    // Stops the test here on a refusal, because the next line dereferences the value.
    ASSERT_TRUE(p) << c.text << ": " << p.error;
    EXPECT_EQ(*p.value, c.bytes) << c.text;
  }
}

TEST(ParseMemory, RefusalsNameTheValueAsTyped) {
  // 18446744073709551616 is one more than UINT64_MAX, and 17179869184gb is 2^34 * 2^30 = 2^64,
  // which would wrap to 0 if the multiplication were not checked. Blanks are not trimmed, and
  // there is no unit above gb.
  for (const char* bad : {"", "+", "-", "-5", "5 mb", " 5", "5 ", "5tb", "5kib", "1.5gb", "0x10", "++5",
                          "18446744073709551616", "17179869184gb", "5TB", "mb"}) {
    Parsed<uint64_t> p = parse_memory("maxmemory", bad);
    EXPECT_FALSE(p) << bad;
    EXPECT_EQ(p.error, "invalid value '" + std::string(bad) + "' for 'maxmemory': not a memory size");
  }
  // The command-line form differs in the name it reports, which carries the dashes.
  EXPECT_EQ(parse_memory_flag("3x").error, "invalid value '3x' for '--maxmemory': not a memory size");
}

TEST(ParseYesNo, WordsInAnyCase) {
  for (const char* t : {"YES", "Yes", "1", "True", "true"}) EXPECT_EQ(parse_yes_no(t).value, true) << t;
  // The comparison is with the optional itself, so a refused word, which has no value, cannot pass
  // as false.
  for (const char* f : {"FALSE", "0", "no", "No"}) EXPECT_EQ(parse_yes_no(f).value, false) << f;
  // Unlike the memory parser, this one quotes the word in lower case: "Nope" comes back as 'nope'.
  EXPECT_EQ(parse_yes_no("Nope").error, "expected 'yes' or 'no', got 'nope'");
  EXPECT_EQ(parse_yes_no("").error, "expected 'yes' or 'no', got ''");
  for (const char* bad : {"on", "off", "y", "n", " yes"}) EXPECT_FALSE(parse_yes_no(bad)) << bad;
}

TEST(AllowedNames, NormalisesAndSplits) {
  // Names are put in lower case and the dot at the end is dropped, so spellings of one name
  // compare equal.
  Parsed<std::vector<std::string>> p = allowed_names("Node-0.DB.example., *.db.example");
  ASSERT_TRUE(p) << p.error;
  EXPECT_EQ(*p.value, (std::vector<std::string>{"node-0.db.example", "*.db.example"}));
  // Separators alone give an empty list, not an error.
  EXPECT_EQ(allowed_names(" ,\t, ").value, std::vector<std::string>{});
  // Underscores are allowed here, though cluster-announce-hostname refuses them.
  EXPECT_EQ(allowed_names("a_b.c-d").value, std::vector<std::string>{"a_b.c-d"});
  // No-break space and ideographic space separate too.
  EXPECT_EQ(allowed_names("a\xC2\xA0"
                          "b\xE3\x80\x80"
                          "c")
                .value,
            (std::vector<std::string>{"a", "b", "c"}));
}

// The piece is named as it stands after normalising, not as typed: "*." has lost its dot and is
// reported as "*", and "..." as an empty name. In "host name!" the first word is valid, so the
// second is named.
TEST(AllowedNames, RefusalNamesTheFirstBadPiece) {
  struct Case {
    const char* input;
    const char* named;
  };
  for (const Case& c : std::initializer_list<Case>{{"a..b", "a..b"},
                                                   {"*.", "*"},
                                                   {"*", "*"},
                                                   {"a.*.b", "a.*.b"},
                                                   {".a", ".a"},
                                                   {"host name!", "name!"},
                                                   {"...", ""},
                                                   {"ok.example,*.", "*"}}) {
    Parsed<std::vector<std::string>> p = allowed_names(c.input);
    EXPECT_FALSE(p) << c.input;
    std::string expected = "'";
    expected += c.named;
    expected += "' is not a DNS name, nor '*.' and one: '*' may only be the whole first label";
    EXPECT_EQ(p.error, expected) << c.input;
  }
}

TEST(NumberReaders, StrictDecimalWithinRange) {
  EXPECT_EQ(read_unsigned("+80", 65535), 80u);
  // A leading zero does not switch to octal: 06380 is 6380.
  EXPECT_EQ(read_unsigned("06380", 65535), 6380u);
  EXPECT_EQ(read_unsigned("65535", 65535), 65535u);
  // "-0" is refused although its value would fit: an unsigned number takes no minus sign at all.
  for (const char* bad : {"65536", "-0", "-1", "", "+", "1 ", "0x10", "1.0", "6380x"}) {
    EXPECT_FALSE(read_unsigned(bad, 65535)) << bad;
  }
  // The lowest value has no positive counterpart in 64 bits, so reading the digits as a positive
  // number and negating them would overflow.
  EXPECT_EQ(read_signed("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(read_signed("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(read_signed("9223372036854775808"));
  EXPECT_FALSE(read_signed("-9223372036854775809"));
  EXPECT_FALSE(read_signed("-"));
  EXPECT_EQ(read_signed("+5"), 5);
}

TEST(Quote, BareOnlyWhenItReadsBackAsOneWord) {
  struct Case {
    const char* text;
    const char* written;
  };
  // A # or a quote mark forces quoting only at the start of a word, so a#b and it's stay bare.
  // Whitespace or a backslash forces it in these rows wherever it stands. The no-break space is
  // quoted but kept as its own bytes, not escaped.
  for (const Case& c : std::initializer_list<Case>{{"plain", "plain"},
                                                   {"", "\"\""},
                                                   {"a b", "\"a b\""},
                                                   {"#x", "\"#x\""},
                                                   {"'x", "\"'x\""},
                                                   {"a#b", "a#b"},
                                                   {"it's", "it's"},
                                                   {"c:\\x", "\"c:\\\\x\""},
                                                   {"q\"t", "q\"t"},
                                                   {"\"q", "\"\\\"q\""},
                                                   {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
                                                   {"nb\xC2\xA0sp", "\"nb\xC2\xA0sp\""}}) {
    EXPECT_EQ(quote(c.text), c.written) << c.text;
  }
}

TEST(Quote, EveryQuotedTextTokenizesBackToItself) {
  for (const char* text : {"", "a b", "#x", "'x'", "\"", "\\", "a\\\"b", "tab\there", "x\ny", "é ü",
                           "ends with space ", "\xE3\x80\x80lead"}) {
    // The leading word makes the quoted text the second token, as in a line of the configuration
    // file.
    std::string line = "name " + quote(text);
    Parsed<std::vector<std::string>> tokens = tokenize_line(line);
    ASSERT_TRUE(tokens) << line << ": " << tokens.error;
    // Catches text that splits into several words or vanishes, for example as a comment.
    ASSERT_EQ(tokens.value->size(), 2u) << line;
    EXPECT_EQ((*tokens.value)[1], text) << line;
  }
}

TEST(Refused, StripsOneErrWordAndTrailingSpace) {
  EXPECT_EQ(refused("maxclients", "0", "ERR argument must be between 1 and 4294967295 inclusive"),
            "invalid value '0' for 'maxclients': argument must be between 1 and 4294967295 inclusive");
  // Only the first ERR goes, and the blank, CR and LF at the end go with it.
  EXPECT_EQ(refused("hz", "x", "ERR ERR twice \r\n"), "invalid value 'x' for 'hz': ERR twice");
  // The word is removed only when a blank follows it, so a bare ERR remains as the reason.
  EXPECT_EQ(refused("hz", "x", "ERR"), "invalid value 'x' for 'hz': ERR");
}

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  // The literal is split because "\xFFb" would be read as one escape, b being a hex digit.
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // The two bytes begin a valid three-byte sequence, so together they yield one replacement, and
  // the x after them is kept.
  EXPECT_EQ(to_utf8_lossy("\xE2\x82"
                          "x"),
            "\xEF\xBF\xBD"
            "x");                                                    // truncated sequence
  // C0 can never start a sequence, so it and the stray 80 are replaced one by one.
  EXPECT_EQ(to_utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(to_utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
}  // namespace velmor::config
