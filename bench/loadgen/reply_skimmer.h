// Counts complete RESP replies in a byte stream without building them.
//
// The load generator only needs to know how many replies have arrived and
// which of them are errors, so the skimmer keeps a few words of state and
// walks each byte at most once: it reads type bytes and length headers, skips
// line and bulk bodies (memchr / arithmetic), and keeps one counter of
// elements still owed by the reply under way, which is enough for nested
// aggregates. Bytes may arrive in any split; nothing is buffered or copied.
//
// Understands RESP2 and the RESP3 types. A reply is an error when its
// outermost element is a simple or blob error; errors nested in an aggregate
// (an EXEC result, say) are not counted. An attribute is skipped and the reply
// it annotates counted (as an error only if no attribute precedes it). Push frames are not expected (no RESP3 subscriptions)
// and would be counted as replies.
//
// Not thread-safe: one skimmer per connection, used by the thread owning it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace loadgen {

class ReplySkimmer {
 public:
  struct Counts {
    uint64_t replies = 0;
    uint64_t errors = 0;
  };

  // Consumes all n bytes at p and adds the replies they complete to `out`.
  // Returns false when the stream is not RESP (an unknown type byte or a bad
  // length); the skimmer is then unusable and the connection should go.
  bool feed(const char* p, std::size_t n, Counts& out) {
    const char* end = p + n;
    while (p < end) {
      switch (state_) {
        case State::kType: {
          char c = *p++;
          if (pending_ == 0) {
            pending_ = 1;
            top_error_ = c == '-' || c == '!';
          }
          type_ = c;
          switch (c) {
            case '+': case '-': case ':': case '_': case ',': case '#': case '(':
              state_ = State::kLine;
              break;
            case '$': case '!': case '=':
            case '*': case '%': case '~': case '>': case '|':
              state_ = State::kNumber;
              number_ = 0;
              negative_ = false;
              digits_ = 0;
              break;
            default:
              return false;
          }
          break;
        }
        case State::kLine: {
          const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
          if (nl == nullptr) return true;
          p = static_cast<const char*>(nl) + 1;
          element_done(out);
          break;
        }
        case State::kNumber: {
          char c = *p++;
          if (c >= '0' && c <= '9') {
            if (++digits_ > 18) return false;
            number_ = number_ * 10 + static_cast<uint64_t>(c - '0');
          } else if (c == '-' && digits_ == 0 && !negative_) {
            negative_ = true;
          } else if (c == '\r') {
            // the line ends at '\n'
          } else if (c == '\n') {
            if (digits_ == 0) return false;
            if (!header_done(out)) return false;
          } else {
            return false;
          }
          break;
        }
        case State::kBulk: {
          auto avail = static_cast<uint64_t>(end - p);
          uint64_t step = bulk_left_ < avail ? bulk_left_ : avail;
          p += step;
          bulk_left_ -= step;
          if (bulk_left_ == 0) element_done(out);
          break;
        }
      }
    }
    return true;
  }

  // True between replies: every byte fed so far belongs to complete replies.
  bool idle() const { return pending_ == 0 && state_ == State::kType; }

 private:
  enum class State : uint8_t { kType, kLine, kNumber, kBulk };

  // A length header has ended: start the body it announces.
  bool header_done(Counts& out) {
    if (negative_) {
      // Only -1 (the RESP2 null bulk string and null array) is meaningful.
      if (number_ != 1) return false;
      element_done(out);
      return true;
    }
    switch (type_) {
      case '$': case '!': case '=':
        bulk_left_ = number_ + 2;  // body and its CRLF
        state_ = State::kBulk;
        return true;
      case '%':
        pending_ += 2 * number_;
        break;
      case '|':
        // An attribute precedes the reply it annotates and is not an element
        // of its own: owe its pairs, keep owing the reply.
        pending_ += 2 * number_;
        state_ = State::kType;
        return true;
      default:  // '*', '~', '>'
        pending_ += number_;
        break;
    }
    element_done(out);
    return true;
  }

  void element_done(Counts& out) {
    state_ = State::kType;
    if (--pending_ == 0) {
      ++out.replies;
      out.errors += top_error_ ? 1 : 0;
    }
  }

  State state_ = State::kType;
  char type_ = 0;
  bool negative_ = false;
  bool top_error_ = false;
  uint8_t digits_ = 0;
  uint64_t number_ = 0;
  uint64_t bulk_left_ = 0;
  uint64_t pending_ = 0;  // elements still owed by the reply under way
};

}  // namespace loadgen
