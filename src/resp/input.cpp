#include "resp/input.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velmor::resp::input {

namespace {

inline int64_t saturating_add(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                     : std::numeric_limits<int64_t>::min();
  return r;
}

inline int64_t ms_to_us(uint64_t ms) noexcept {
  constexpr uint64_t max_ms = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  return ms > max_ms ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(ms * 1000);
}

}  // namespace

uint64_t pack_figures(uint64_t unconsumed, uint64_t free_bytes) noexcept {
  constexpr uint64_t cap = 0xFFFFFFFFull;
  return (std::min(unconsumed, cap) << 32) | std::min(free_bytes, cap);
}

InputState::InputState(uint64_t idle_resize_ms, int64_t now_us)
    : last_read_us_(now_us), last_check_us_(now_us), idle_resize_us_(ms_to_us(idle_resize_ms)) {
  buf_.reserve(INITIAL_CAPACITY);
}

void InputState::after_read(std::string_view bytes, int64_t now_us) {
  watch_at_read_ = watch_;
  // A released buffer comes back at its start size rather than at the size of
  // one read, which the next read would outgrow at once.
  if (buf_.capacity() == 0) buf_.reserve(std::max(INITIAL_CAPACITY, bytes.size()));
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  peak_ = std::max<uint64_t>(peak_, unconsumed());
  // The parse position is left where it is: between batches it equals the
  // consumed start anyway, and a read in the middle of a batch (a parked
  // command watching its socket) must not send requests already run through
  // the parser again.
  if (watch_at_read_) last_read_us_ = now_us;
  publish_figures();
}

void InputState::fold_awaiting() noexcept {
  watch_ = watch_ || progress_.awaiting_more;
  progress_.awaiting_more = false;
}

resp::parse::Outcome InputState::next(resp::parse::Request& out, bool authenticated) {
  namespace rp = resp::parse;
  rp::Outcome o;
  const bool multibulk = parse_pos_ < buf_.size() && buf_[parse_pos_] == '*';
  const bool resumable = resumable_;
  resumable_ = false;
  if (multibulk) {
    const std::string_view bytes(buf_.data() + parse_pos_, buf_.size() - parse_pos_);
    // A logged-in client's request is framed by the full parse alone, which
    // goes on from where the last read left it; its answers are those of the
    // pre-scan followed by a full parse from the start.
    const bool was_partial = progress_.partial;
    bool full = authenticated;
    if (authenticated && was_partial && resumable) {
      out.args.clear();
      for (const auto& [offset, length] : held_) out.args.emplace_back(bytes.data() + offset, length);
      o = rp::resume_multibulk(bytes, progress_, out);
    } else if (authenticated && (!was_partial || progress_.resume_at == 0)) {
      o = rp::parse_multibulk(bytes, out, &progress_);
    } else {
      full = false;
      o = rp::read_multibulk(bytes, progress_, authenticated, out);
    }
    if (full && o.is_need_more()) {
      if (was_partial && bytes.size() > rp::MAX_PENDING_REQUEST) {
        out.args.clear();
        o = rp::Outcome::fail("query buffer limit exceeded");
      } else if (progress_.resume_at != 0) {
        held_.clear();
        for (const std::string_view a : out.args)
          held_.emplace_back(static_cast<std::size_t>(a.data() - bytes.data()), a.size());
        resumable_ = true;
      }
    }
  } else {
    o = rp::next_request(buf_, parse_pos_, out);
  }
  switch (o.status) {
    case rp::Status::Complete:
      parse_pos_ += out.consumed;
      fold_awaiting();
      progress_.clear();
      break;
    case rp::Status::NeedMore:
      if (parse_pos_ < buf_.size()) {
        // Every incomplete request keeps the buffer under watch, including
        // one that a full parse without a record found incomplete.
        progress_.partial = true;
        progress_.awaiting_more = true;
      } else {
        progress_.clear();
      }
      break;
    case rp::Status::Error:
      progress_.clear();
      break;
  }
  return o;
}

void InputState::reserve_at_least(std::size_t cap) {
  if (cap > buf_.capacity()) buf_.reserve(cap);
}

void InputState::end_of_batch(int64_t now_us) {
  fold_awaiting();
  if (watch_ && !watch_at_read_) {
    // A request began arriving in pieces: give it room for several reads.
    last_read_us_ = now_us;
    reserve_at_least(PARTIAL_CAPACITY);
  }
  watch_at_read_ = watch_;
  // A big argument announces its length; room for it is made as its bytes
  // arrive (at most the bytes in hand again, or GROWTH_STEP, ahead of them),
  // so a length that is declared but never sent reserves nothing much.
  if (progress_.grow_to > buf_.capacity()) {
    const std::size_t ahead = std::max(buf_.size() * 2, buf_.size() + GROWTH_STEP);
    reserve_at_least(std::min<uint64_t>(progress_.grow_to, ahead));
  }
  peak_ = std::max(peak_, progress_.grow_to);
  progress_.grow_to = 0;

  consumed_start_ = parse_pos_;
  // Moving only when more than half is consumed bounds the copying to the
  // bytes consumed.
  if (consumed_start_ > buf_.size() / 2) {
    const std::size_t keep = buf_.size() - consumed_start_;
    if (keep > 0) std::memmove(buf_.data(), buf_.data() + consumed_start_, keep);
    buf_.resize(keep);
    consumed_start_ = 0;
    parse_pos_ = 0;
  }
  publish_figures();
}

bool InputState::timer_armed() const noexcept {
  return watch_ && buf_.capacity() - buf_.size() >= MIN_FREE_FOR_MAINTENANCE;
}

int64_t InputState::maintenance_deadline() const noexcept {
  if (buf_.capacity() < PEAK_RULE_CAPACITY) {
    return saturating_add(saturating_add(last_read_us_, idle_resize_us_), IDLE_SLACK_US);
  }
  return saturating_add(last_check_us_, CHECK_INTERVAL_US);
}

void InputState::drop_consumed_into(std::size_t cap) {
  std::vector<char> fresh;
  if (cap > 0) fresh.reserve(cap);
  fresh.insert(fresh.end(), buf_.begin() + static_cast<std::ptrdiff_t>(consumed_start_), buf_.end());
  buf_.swap(fresh);
}

void InputState::on_timer(int64_t now_us) {
  const std::size_t cap = buf_.capacity();
  if (watch_ && cap - buf_.size() >= MIN_FREE_FOR_MAINTENANCE) {
    const bool idle = saturating_add(now_us, -last_read_us_) > idle_resize_us_;
    const bool peak_rule = peak_ < cap / 2 && cap >= PEAK_RULE_CAPACITY;
    if (idle || peak_rule) {
      const std::size_t keep = unconsumed();
      if (idle && keep == 0) {
        std::vector<char>().swap(buf_);
        watch_ = false;
      } else if (idle) {
        drop_consumed_into(keep);
      } else {
        drop_consumed_into(static_cast<std::size_t>(
            std::max<uint64_t>({keep, peak_, progress_.grow_peak})));
      }
      parse_pos_ -= consumed_start_;
      consumed_start_ = 0;
    }
  }
  peak_ = std::max<uint64_t>(unconsumed(), progress_.grow_peak);
  last_check_us_ = now_us;
  publish_figures();
}

void InputState::attach_figures(std::atomic<uint64_t>* word) noexcept {
  figures_word_ = word;
  publish_figures();
}

uint64_t InputState::figures() const noexcept {
  return pack_figures(unconsumed(), watch_ ? buf_.capacity() - buf_.size() : 0);
}

void InputState::publish_figures() noexcept {
  if (figures_word_ != nullptr) figures_word_->store(figures(), std::memory_order_relaxed);
}

}  // namespace velmor::resp::input
