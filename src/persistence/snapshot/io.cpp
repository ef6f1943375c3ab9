/*
 * Reads a snapshot's bytes and decodes them into numbers and strings. Sources supply the bytes,
 * copied out by `read_some` or shown in place by `ahead`, and a `Reader` pulls from one source,
 * keeps the first error and can copy what it consumes into a capture. The optional checksum sits
 * in the last 16 bytes, as a magic and a hash of everything before them. A block in memory is
 * judged in one pass, while a file is hashed as its buffer fills, so its verdict holds for the
 * whole file once the input has been read to its end, as `drain` does.
 */
#include "persistence/snapshot/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "mem/huge_pages.h"

namespace velmor::persistence::snapshot {

namespace {

// Lowest byte first whatever the host's order: 01 02 followed by six zero bytes gives 0x0201. The
// cast to unsigned char keeps a byte above 0x7f from spreading its sign into the higher bits.
uint64_t le64(const char* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// A tail that is too short or has another magic is Absent, which keeps an image without a checksum
// apart from one whose checksum does not match.
Trailer judge(std::string_view last, uint64_t hash_before) noexcept {
  if (last.size() != CHECK_BYTES || last.substr(0, CHECK_MAGIC.size()) != CHECK_MAGIC) return Trailer::Absent;
  return le64(last.data() + CHECK_MAGIC.size()) == hash_before ? Trailer::Matches : Trailer::Differs;
}

}  // namespace

// Writes the hash lowest byte first, the order `le64` reads back. The hash passed in must cover
// every byte that precedes this section.
std::string check_section(uint64_t hash) {
  std::string out(CHECK_MAGIC);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(hash >> (8 * i)));
  return out;
}

Trailer trailer_of(std::string_view image) noexcept {
  if (image.size() < CHECK_BYTES) return Trailer::Absent;
  const std::string_view last = image.substr(image.size() - CHECK_BYTES);
  // Tested ahead of the call to `judge`, whose argument would otherwise hash the whole image even
  // when it has no checksum.
  if (last.substr(0, CHECK_MAGIC.size()) != CHECK_MAGIC) return Trailer::Absent;
  return judge(last, XXH3_64bits(image.data(), image.size() - CHECK_BYTES));
}

// The end of a stream is not known until it comes, so the latest bytes, up to 16, might be the
// checksum and are held back. Between calls, `hash` covers exactly the bytes fed so far less those
// in `last`.
struct TrailerCheck::State {
  XXH3_state_t hash;
  char last[CHECK_BYTES];
  std::size_t held = 0;  // bytes in `last`, not hashed yet
};

TrailerCheck::TrailerCheck() : st_(std::make_unique<State>()) { XXH3_64bits_reset(&st_->hash); }
TrailerCheck::~TrailerCheck() = default;

void TrailerCheck::feed(const char* p, std::size_t n) noexcept {
  State& s = *st_;
  // The new bytes alone fill the tail, so all held bytes go to the hash, then the new ones before
  // the last 16. The hash depends on order, so the held bytes must go first.
  if (n >= CHECK_BYTES) {
    XXH3_64bits_update(&s.hash, s.last, s.held);
    XXH3_64bits_update(&s.hash, p, n - CHECK_BYTES);
    std::memcpy(s.last, p + n - CHECK_BYTES, CHECK_BYTES);
    s.held = CHECK_BYTES;
    return;
  }
  // Fewer than 16 new bytes: the oldest held ones that no longer fit go to
  // the hash, the rest move up.
  const std::size_t over = s.held + n > CHECK_BYTES ? s.held + n - CHECK_BYTES : 0;
  // With 16 held and 5 new, `over` is 5: five go to the hash, eleven move to the front and the new
  // five follow. With 10 held and 4 new it is 0 and 14 are held. The two ranges of the move can
  // overlap, hence memmove.
  XXH3_64bits_update(&s.hash, s.last, over);
  std::memmove(s.last, s.last + over, s.held - over);
  std::memcpy(s.last + s.held - over, p, n);
  s.held = s.held - over + n;
}

bool drain(Source& src, Error& err) {
  char piece[SKIP_PIECE];
  for (;;) {
    const std::string_view a = src.ahead();
    if (!a.empty()) {
      src.skip_ahead(a.size());
      continue;
    }
    // An empty `ahead` may just mean that nothing is buffered yet, so the end is taken from a read
    // that returns 0.
    const std::ptrdiff_t got = src.read_some(piece, SKIP_PIECE, err);
    if (got < 0) return false;
    if (got == 0) return true;
  }
}

// One call never spans both parts: asked for 10 bytes with 3 left in `first_`, it returns 3, and
// the next call goes on to `rest_`. Callers must accept a short count.
std::ptrdiff_t ChainSource::read_some(char* out, std::size_t n, Error& err) {
  if (first_.empty()) return rest_.read_some(out, n, err);
  const std::size_t k = std::min(n, first_.size());
  std::memcpy(out, first_.data(), k);
  first_.remove_prefix(k);
  return static_cast<std::ptrdiff_t>(k);
}

// Taking the digest leaves the hash state as it was, so feeding may go on afterwards. Input of
// fewer than 16 bytes in all gives Absent.
Trailer TrailerCheck::verdict() const noexcept {
  return judge(std::string_view(st_->last, st_->held), XXH3_64bits_digest(&st_->hash));
}

std::ptrdiff_t MemorySource::read_some(char* out, std::size_t n, Error&) {
  const std::size_t k = n < rest_.size() ? n : rest_.size();
  std::memcpy(out, rest_.data(), k);
  rest_.remove_prefix(k);
  return static_cast<std::ptrdiff_t>(k);
}

// The checksum is judged here, over the block as it came, before any of its pages can be taken.
TakingSource::Taken::Taken(std::string_view block) noexcept : bytes(block), whole(trailer_of(block)) {}

// A range that was taken is served from its piece, not from the block. With a piece of 50 bytes at
// 100, position 40 yields the 60 block bytes before it, and position 120 the piece's last 30.
std::string_view TakingSource::ahead() const noexcept {
  const std::string_view all = t_->bytes;
  if (next_ < t_->pieces.size()) {
    const Piece& p = t_->pieces[next_];
    if (pos_ >= p.at) return p.bytes.substr(pos_ - p.at);
    return all.substr(pos_, p.at - pos_);
  }
  return all.substr(pos_);
}

// Keeps `next_` at the first piece that ends beyond `pos_`; one skip may pass several pieces.
void TakingSource::skip_ahead(std::size_t n) noexcept {
  pos_ += n;
  while (next_ < t_->pieces.size() && t_->pieces[next_].at + t_->pieces[next_].bytes.size() <= pos_) ++next_;
}

std::ptrdiff_t TakingSource::read_some(char* out, std::size_t n, Error&) {
  // The whole request, across the pieces it spans.
  std::size_t done = 0;
  while (done < n) {
    const std::string_view a = ahead();
    if (a.empty()) break;
    const std::size_t k = std::min(n - done, a.size());
    std::memcpy(out + done, a.data(), k);
    skip_ahead(k);
    done += k;
  }
  return static_cast<std::ptrdiff_t>(done);
}

// Requires that every piece already taken lies behind the position. New pieces are thus appended
// in ascending order, which `ahead` relies on, and no range is taken twice.
bool TakingSource::may_take(std::size_t n) const noexcept {
  return take_ && n >= TAKE_AT_LEAST && n <= bytes_left() && next_ == t_->pieces.size();
}

void TakingSource::took(std::size_t n, std::string_view now,
                        std::variant<types::shared_bytes::SharedBytes, types::ElemBytes> holder) {
  // Recorded before the skip, because `pos_` is still the start of the piece; the skip then moves
  // `next_` past it.
  t_->pieces.push_back(Piece{pos_, now, std::move(holder)});
  skip_ahead(n);
}

// An empty result has consumed nothing, so the caller can still read the same `n` bytes by
// copying.
std::optional<types::shared_bytes::SharedBytes> TakingSource::take_string(std::size_t n) {
  if (!may_take(n)) return std::nullopt;
  std::optional<types::shared_bytes::SharedBytes> s =
      types::shared_bytes::SharedBytes::take_pages(t_->bytes.data() + pos_, n);
  if (s) took(n, s->view(), *s);
  return s;
}

std::optional<types::ElemBytes> TakingSource::take_element(std::size_t n) {
  if (!may_take(n)) return std::nullopt;
  std::optional<types::ElemBytes> e = types::ElemBytes::take_pages(t_->bytes.data() + pos_, n);
  if (e) took(n, e->view(), *e);
  return e;
}

namespace {
constexpr std::size_t FILE_BUFFER = 64 * 1024;
}

std::unique_ptr<FileSource> FileSource::open(const std::string& path, std::string& error) {
  int fd;
  do {
    // An open interrupted by a signal is tried again, and O_CLOEXEC keeps the descriptor from
    // passing to a program started by exec.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<FileSource>(new FileSource(fd));
}

FileSource::FileSource(int fd) : file_(std::make_shared<FingerprintReader>(fd)), buf_(new char[FILE_BUFFER]) {
  struct stat st;
  // If fstat fails or reports no size, `size_` keeps its initial value.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) size_ = static_cast<uint64_t>(st.st_size);
}
FileSource::~FileSource() = default;

// Each byte is hashed as it enters the buffer, so the checksum may be ahead of what callers have
// received.
ssize_t FileSource::read_file(char* out, std::size_t n) {
  const ssize_t got = file_->read(out, n);
  if (got > 0) check_.feed(out, static_cast<std::size_t>(got));
  return got;
}

// The file is read when the buffer is used up, and a call returns at most what the buffer still
// holds: asked for 100 bytes with 10 left, it gives 10. Zero means the end of the file.
std::ptrdiff_t FileSource::read_some(char* out, std::size_t n, Error& err) {
  if (pos_ == end_) {
    // Every read goes through the buffer, a large one too: the checksum then
    // reads bytes still in the cache, and the copy out of it into a value's
    // fresh pages is quicker than the kernel's copy straight into them.
    const ssize_t got = read_file(buf_.get(), FILE_BUFFER);
    if (got < 0) {
      err = Error{ErrorKind::Io, std::strerror(errno), ErrorPayload::None};
      return -1;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(got);
    if (end_ == 0) return 0;
  }
  const std::size_t k = n < end_ - pos_ ? n : end_ - pos_;
  std::memcpy(out, buf_.get() + pos_, k);
  pos_ += k;
  return static_cast<std::ptrdiff_t>(k);
}

// The first error stays, so a failure that follows from it cannot hide the cause. The result is
// false so that callers can return it directly.
bool Reader::fail(Error e) {
  if (!err_) err_ = std::move(e);
  return false;
}

// Asked with the full length before any byte is read, so an oversized read is refused whole
// instead of leaving part of it in the capture.
bool Reader::within_limit(uint64_t n) {
  if (room_for(n)) return true;
  return fail(Error{ErrorKind::CaptureFull, "the read would take the capture past its limit", ErrorPayload::None});
}

std::ptrdiff_t Reader::some(char* out, std::size_t n) {
  if (n == 0) return 0;
  // A held byte has already left the source but not yet been consumed, so it must come out before
  // anything else. It is returned alone, as a count of 1, and the caller's loop fetches the rest.
  if (held_) {
    out[0] = static_cast<char>(*held_);
    held_.reset();
    if (capture_) capture_->push_back(out[0]);
    return 1;
  }
  Error e;
  const std::ptrdiff_t got = src_.read_some(out, n, e);
  if (got < 0) fail(std::move(e));
  if (got > 0 && capture_) capture_->append(out, static_cast<std::size_t>(got));
  return got;
}

// Repeats short reads until `n` bytes are there. A smaller count therefore means the input ended,
// which is not yet an error here; -1 means an error is already recorded.
std::ptrdiff_t Reader::read_upto_slow(char* out, std::size_t n) {
  if (failed() || !within_limit(n)) return -1;
  std::size_t have = 0;
  while (have < n) {
    const std::ptrdiff_t got = some(out + have, n - have);
    if (got < 0) return -1;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return static_cast<std::ptrdiff_t>(have);
}

bool Reader::fill_slow(char* out, std::size_t n) {
  const std::ptrdiff_t got = read_upto(out, n);
  if (got < 0) return false;
  if (static_cast<std::size_t>(got) < n) return fail(Error::eof(std::string(FILL_FAILED)));
  return true;
}

bool Reader::u32(uint32_t& v) {
  unsigned char b[4];
  if (!fill(reinterpret_cast<char*>(b), 4)) return false;
  // Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more would
  // otherwise be shifted into the sign bit of an int.
  v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  return true;
}

bool Reader::u64(uint64_t& v) {
  unsigned char b[8];
  if (!fill(reinterpret_cast<char*>(b), 8)) return false;
  v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return true;
}

bool Reader::f64(double& v) {
  uint64_t bits;
  if (!u64(bits)) return false;
  std::memcpy(&v, &bits, 8);
  return true;
}

bool Reader::f32(float& v) {
  uint32_t bits;
  if (!u32(bits)) return false;
  std::memcpy(&v, &bits, 4);
  return true;
}

bool Reader::grow_into(std::size_t n, std::string& out) {
  // Room is made in steps of at most READ_AT_ONCE, each filled right after it
  // is made, so a step's zeroing costs no more than the read into it.
  if (out.capacity() < READ_AT_ONCE) out.reserve(READ_AT_ONCE);
  std::size_t have = 0;
  while (have < n) {
    // Doubling, capped at `n`, ties the memory used to the bytes received rather than to the
    // claimed length. A full buffer of 1 MiB with `n` at 3 MiB asks for 2 MiB, then for 3, not 4.
    if (out.capacity() - have < 4096 && out.capacity() < n) out.reserve(std::min(n, out.capacity() * 2));
    std::size_t want = std::min({n - have, out.capacity() - have, READ_AT_ONCE});
    out.resize(have + want);
    const std::ptrdiff_t got = read_upto(out.data() + have, want);
    if (got < 0) return false;
    have += static_cast<std::size_t>(got);
    out.resize(have);
    if (static_cast<std::size_t>(got) < want) return fail(Error::eof(std::string(EOF_TEXT)));
  }
  return true;
}

// On failure `out` is left empty and its storage given back, whichever path was taken.
bool Reader::read_exactly(std::size_t n, std::string& out) {
  out.clear();
  if (failed() || !within_limit(n)) return false;
  if (n <= READ_AT_ONCE) {
    out.resize(n);
    if (!fill(out.data(), n)) {
      out.clear();
      out.shrink_to_fit();
      return false;
    }
    return true;
  }
  // The claimed length is relied on only where the rest of the input is
  // known to cover it; otherwise the buffer grows with the bytes that came.
  try {
    if (covers(n)) {
      out.reserve(n);
      mem::prefer_huge_pages(out.data(), out.capacity());
    }
    (void)grow_into(n, out);
  } catch (const std::bad_alloc&) {
    fail(Error{ErrorKind::OutOfMemory, "out of memory", ErrorPayload::None});
  }
  // `failed()` covers both a read that ended early and an allocation that threw, which is why the
  // result of `grow_into` can be ignored.
  if (failed()) {
    std::string().swap(out);
    return false;
  }
  return true;
}

// Tries the cheapest way first: taking the pages from the source, then filling a value of the
// final size, then growing a buffer when the length is large and not known to be covered. `out` is
// set on success and otherwise stays empty.
bool Reader::read_string(std::size_t n, types::shared_bytes::SharedBytes& out) {
  out = {};
  if (failed() || !within_limit(n)) return false;
  // With a held byte the source already stands one past the string's start, and taken pages would
  // bypass the capture, so either rules this way out.
  if (n >= TAKE_AT_LEAST && !held_ && !capture_) {
    if (std::optional<types::shared_bytes::SharedBytes> s = src_.take_string(n)) {
      out = std::move(*s);
      return true;
    }
  }
  if (n <= READ_AT_ONCE || covers(n)) {
    bool ok = true;
    types::shared_bytes::SharedBytes s =
        types::shared_bytes::SharedBytes::make_filled(n, [&](char* p) { ok = fill_whole(p, n); });
    if (ok) out = std::move(s);
    return ok;
  }
  std::string grown;
  if (!read_exactly(n, grown)) return false;
  out = types::shared_bytes::SharedBytes::make(grown);
  return true;
}

// Follows the same order of attempts as `read_string`, under the same conditions.
bool Reader::read_element(std::size_t n, types::ElemBytes& out) {
  out = {};
  if (failed() || !within_limit(n)) return false;
  if (n >= TAKE_AT_LEAST && !held_ && !capture_) {
    if (std::optional<types::ElemBytes> e = src_.take_element(n)) {
      out = std::move(*e);
      return true;
    }
  }
  if (n <= READ_AT_ONCE || covers(n)) {
    bool ok = true;
    types::ElemBytes e = types::ElemBytes::make_filled(n, [&](char* p) { ok = fill_whole(p, n); });
    if (ok) out = std::move(e);
    return ok;
  }
  std::string grown;
  if (!read_exactly(n, grown)) return false;
  out = types::ElemBytes(grown);
  return true;
}

// Picks the error text by length just as `read_exactly` does, so the message for a cut string does
// not depend on how it was read.
bool Reader::fill_whole(char* out, std::size_t n) {
  if (n <= READ_AT_ONCE) return fill(out, n);
  // A long string ends early as a growing read would.
  const std::ptrdiff_t got = read_upto(out, n);
  if (got < 0) return false;
  if (static_cast<std::size_t>(got) < n) return fail(Error::eof(std::string(EOF_TEXT)));
  return true;
}

bool Reader::read_bytes(std::string& out) {
  uint32_t n;
  if (!u32(n)) return false;
  return read_exactly(n, out);
}

bool Reader::skip_exactly(uint64_t n) {
  if (failed() || !within_limit(n)) return false;
  // Bytes kept while they are stepped over go into room made once, when the
  // input is known to hold them.
  if (capture_ && n > SKIP_PIECE && covers(n)) capture_->reserve(capture_->size() + n);
  char piece[SKIP_PIECE];
  while (n > 0) {
    // Bytes the source holds already are stepped over where they lie.
    if (!held_ && !failed()) {
      // This path bypasses `some`, so it must add to the capture itself, and do so before the
      // skip, while the view is current. A held byte comes before these bytes and is consumed
      // through `read_upto` first. With `n` at 100 and 60 bytes ahead, 60 are stepped over and 40
      // remain for the next round.
      const std::string_view a = src_.ahead();
      if (!a.empty()) {
        const std::size_t k = a.size() < n ? a.size() : static_cast<std::size_t>(n);
        if (capture_) capture_->append(a.data(), k);
        src_.skip_ahead(k);
        n -= k;
        continue;
      }
    }
    const std::size_t want = n < SKIP_PIECE ? static_cast<std::size_t>(n) : SKIP_PIECE;
    const std::ptrdiff_t got = read_upto(piece, want);
    if (got < 0) return false;
    n -= static_cast<uint64_t>(got);
    if (static_cast<std::size_t>(got) < want) return fail(Error::eof(std::string(EOF_TEXT)));
  }
  return !failed();
}

bool Reader::skip_bytes() {
  uint32_t n;
  if (!u32(n)) return false;
  return skip_exactly(n);
}

Error whole_section(std::string_view name, Error e) {
  if (e.kind == ErrorKind::UnexpectedEof)
    return Error::eof("the snapshot ends inside its " + std::string(name) + " section: it is cut short");
  return e;
}

// Running out of input is reported as a cut section and invalid data gets the section's name
// before its message. Other kinds, such as an I/O failure or lack of memory, pass unchanged
// because they say nothing about the section.
Error usable_section(std::string_view name, Error e) {
  if (e.kind == ErrorKind::UnexpectedEof) return whole_section(name, std::move(e));
  if (e.kind == ErrorKind::InvalidData)
    return Error::invalid("the snapshot's " + std::string(name) + " section cannot be used: " + e.message);
  return e;
}

}  // namespace velmor::persistence::snapshot
