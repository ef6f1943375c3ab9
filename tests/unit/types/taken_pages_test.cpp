// Strings and elements that take the pages of a movable block instead of
// copying its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "mem/memory_use.h"
#include "mem/movable_pages.h"
#include "types/elem_bytes.h"
#include "types/shared_bytes.h"

using namespace velmor;

namespace {

using types::ElemBytes;
using types::shared_bytes::SharedBytes;

int64_t my_slot_bytes() { return mem::memory_use::COUNTS[mem::memory_use::take_slot()].bytes.load(); }

// What taking leaves behind for each case of `Taker` (SharedBytes or
// ElemBytes): the bytes wherever they start in a page, a count that is
// changed atomically only at an address aligned to its size (never split over
// two cache lines), the block's bytes around them where they were, exactly
// what was counted given back, and nothing taken from a run that holds no
// whole page.
template <class Taker>
void takes_the_pages() {
  constexpr std::size_t MB = std::size_t{1} << 20;
  struct Case {
    std::size_t at, len;
    bool taken;
  };
  const Case cases[] = {
      {0, mem::PAGE, true},                  // one page, aligned: what goes in front needs a page of its own
      {1, 3 * mem::PAGE + 5, true},          // ends inside a page
      {4, 2 * mem::PAGE, true},              // 4-aligned but not 8-aligned
      {mem::PAGE + 6, 3 * mem::PAGE, true},  // a header in front would cross a cache line
      {63, 2 * mem::PAGE + 1, true},
      {mem::PAGE - 8, 2 * mem::PAGE, true},  // a string's header exactly fills the end of the page before
      {mem::PAGE - 3, 5 * MB, true},         // the header straddles a page; 2 MB pages moved whole
      {2 * MB - 3, 5 * MB + 7, true},
      {100, mem::PAGE, false},  // no whole page inside
      {5, 10, false},
  };
  const std::size_t block_len = 12 * MB;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + "+" + std::to_string(c.len));
    char* block = mem::map_movable(block_len);
    for (std::size_t i = 0; i < block_len; ++i) block[i] = static_cast<char>((i * 2654435761u) >> 11);
    const std::string want(block + c.at, c.len);
    const std::size_t page_start = c.at / mem::PAGE * mem::PAGE;
    const std::string before(block + page_start, block + c.at);
    const std::size_t end = c.at + c.len;
    const std::string after(block + end, block + std::min(block_len, (end + mem::PAGE) / mem::PAGE * mem::PAGE));
    const int64_t counted = my_slot_bytes();
    {
      std::optional<Taker> s = Taker::take_pages(block + c.at, c.len);
      ASSERT_EQ(s.has_value(), c.taken);
      if (s) {
        EXPECT_TRUE(s->view() == want);
        const auto count_at = reinterpret_cast<uintptr_t>(s->count_address());
        EXPECT_EQ(count_at % sizeof(decltype(s->ref_count())), 0u) << "count at " << count_at;
        const int64_t block_bytes = my_slot_bytes() - counted;
        EXPECT_EQ(block_bytes % static_cast<int64_t>(mem::PAGE), 0);
        EXPECT_LE(block_bytes, static_cast<int64_t>(c.len + 16 + 2 * mem::PAGE));
        Taker other = *s;
        EXPECT_EQ(other.ref_count(), 2u);
        other = {};
        EXPECT_EQ(s->ref_count(), 1u);
      } else {
        EXPECT_EQ(std::string(block + c.at, c.len), want);
      }
      EXPECT_EQ(std::string(block + page_start, block + c.at), before);
      EXPECT_EQ(std::string(block + end, block + end + after.size()), after);
    }
    EXPECT_EQ(my_slot_bytes(), counted);
    mem::unmap_movable(block, block_len);
  }
}

TEST(TakenPages, StringsHoldTheBytesAndLeaveTheirNeighbours) { takes_the_pages<SharedBytes>(); }

TEST(TakenPages, ElementsHoldTheBytesAndLeaveTheirNeighbours) { takes_the_pages<ElemBytes>(); }

TEST(TakenPages, ATakenStringIsEditedInPlaceWhenAlone) {
  char* block = mem::map_movable(8 << 20);
  std::fill(block, block + (8 << 20), 'a');
  std::optional<SharedBytes> s = SharedBytes::take_pages(block + 5, 6 << 20);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->footprint() % mem::PAGE, 0u);
  {
    SharedBytes held = *s;
    EXPECT_FALSE(s->sole());
  }
  std::optional<SharedBytes::Sole> w = s->sole();
  ASSERT_TRUE(w);
  w->data()[(6 << 20) - 1] = 'z';
  EXPECT_EQ(s->view().back(), 'z');
  EXPECT_EQ(s->view().front(), 'a');
  mem::unmap_movable(block, 8 << 20);
}

}  // namespace
