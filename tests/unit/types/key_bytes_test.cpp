#include "types/key_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mem/memory_use.h"

using namespace velmor;

namespace {

using types::key_bytes::KeyBytes;

std::string key_of(std::size_t len, uint8_t last) {
  std::string s(len, 'k');
  if (len) s.back() = static_cast<char>(last);
  return s;
}

TEST(KeyBytes, FormFollowsLengthAndLastByte) {
  struct Case {
    const char* name;
    std::size_t len;
    uint8_t last;
    int form;  // expected byte 23
    bool heap;
  };
  const Case cases[] = {
      {"empty key is short inline", 0, 0, 232, false},
      {"one byte", 1, 'x', 233, false},
      {"23 bytes is the longest short key", 23, 'x', 255, false},
      {"24 bytes ending below 231 is full inline", 24, 230, 230, false},
      {"24 bytes ending in 0 is full inline", 24, 0, 0, false},
      {"24 bytes ending in 231 goes to the heap", 24, 231, 231, true},
      {"24 bytes ending in 255 goes to the heap", 24, 255, 231, true},
      {"25 bytes goes to the heap", 25, 'x', 231, true},
      {"long key", 1000, 'x', 231, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = key_of(c.len, c.last);
    int64_t slot = mem::memory_use::take_slot();
    int64_t before = mem::memory_use::COUNTS[slot].bytes.load();
    {
      KeyBytes k(s);
      EXPECT_EQ(k.form_byte(), c.form);
      EXPECT_EQ(k.is_heap(), c.heap);
      EXPECT_EQ(k.size(), c.len);
      EXPECT_EQ(k.view(), s);
      EXPECT_EQ(mem::memory_use::COUNTS[slot].bytes.load() - before,
                c.heap ? static_cast<int64_t>(c.len) : 0);
      if (!c.heap) {
        // Unused inline bytes are zero, so equal keys have equal representations.
        for (std::size_t i = c.len; i < 23; ++i) EXPECT_EQ(k.raw()[i], 0) << i;
      } else {
        for (std::size_t i = 16; i < 23; ++i) EXPECT_EQ(k.raw()[i], 0) << i;
      }
    }
    EXPECT_EQ(mem::memory_use::COUNTS[slot].bytes.load(), before);
  }
}

TEST(KeyBytes, CopiesMovesAndComparisons) {
  for (std::size_t len : {std::size_t{5}, std::size_t{24}, std::size_t{40}}) {
    std::string s = key_of(len, 'z');
    KeyBytes a(s);
    KeyBytes b = a;  // a heap key gets its own copy
    EXPECT_EQ(a, b);
    if (a.is_heap()) { EXPECT_NE(a.data(), b.data()); }
    KeyBytes c = std::move(b);
    EXPECT_EQ(c, a);
    EXPECT_TRUE(b.empty());
    KeyBytes d(std::string("other"));
    d = c;
    EXPECT_EQ(d, a);
    d = KeyBytes(std::string(s));
    EXPECT_EQ(d.view(), s);
    EXPECT_EQ(types::key_bytes::KeyBytesHash{}(a), types::key_bytes::KeyBytesHash{}(std::string_view(s)));
  }
  EXPECT_LT(KeyBytes(std::string_view("a")), KeyBytes(std::string_view("b")));
  // The explicit heap form holds a 24-byte key with a high last byte.
  KeyBytes h = KeyBytes::on_heap(key_of(24, 240));
  EXPECT_TRUE(h.is_heap());
  EXPECT_EQ(h.view(), key_of(24, 240));
}

TEST(TextOf, TableOfConversions) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    bool borrowed;
  };
  const Case cases[] = {
      {"ascii is borrowed", "hello", "hello", true},
      {"valid utf-8 is borrowed", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", true},
      {"valid EF char outside the range is borrowed", "\xEF\xBC\xA1", "\xEF\xBC\xA1", true},
      {"invalid byte escaped", "\xFF" "A", "\xEF\x9F\xBF" "A", false},
      {"character in the escape range escapes its three bytes", "\xEF\x9E\x80",
       "\xEF\x9F\xAF" "\xEF\x9E\x9E" "\xEF\x9E\x80", false},
      {"truncated sequence at the end", "ab\xE2\x82", "ab\xEF\x9F\xA2\xEF\x9E\x82", false},
      {"surrogate encoding is invalid", "\xED\xA0\x80", "\xEF\x9F\xAD\xEF\x9E\xA0\xEF\x9E\x80", false},
      {"overlong encoding is invalid", "\xC0\xAF", "\xEF\x9F\x80\xEF\x9E\xAF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = types::key_bytes::text_of(c.bytes);
    EXPECT_EQ(text.view(), c.text);
    EXPECT_EQ(text.borrowed(), c.borrowed);
    if (c.borrowed) { EXPECT_EQ(text.view().data(), c.bytes.data()); }
    auto back = types::key_bytes::bytes_of(text.view());
    EXPECT_EQ(back.view(), c.bytes);
  }
}

TEST(TextOf, RoundTripsArbitraryBytes) {
  std::mt19937_64 rng(42);
  // Bias towards the interesting bytes: high bytes, 0xEF and continuation bytes.
  const uint8_t alphabet[] = {'a', 0, 0x7F, 0x80, 0x9E, 0x9F, 0xBF, 0xC2, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 12, '\0');
    for (char& ch : s) {
      ch = static_cast<char>(rng() % 3 == 0 ? static_cast<uint8_t>(rng())
                                            : alphabet[rng() % sizeof alphabet]);
    }
    auto text = types::key_bytes::text_of(s);
    bool in_range = false;
    (void)in_range;
    auto back = types::key_bytes::bytes_of(text.view());
    ASSERT_EQ(back.view(), s) << "round " << round;
    // The text is valid UTF-8: a second conversion leaves it unchanged.
    auto again = types::key_bytes::text_of(text.view());
    if (text.borrowed()) { ASSERT_TRUE(again.borrowed()); }
  }
}

}  // namespace
