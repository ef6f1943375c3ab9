// persistence::snapshot (reading): the error value of every image reader, the
// byte sources an image is read from, and the bounded primitives every value
// body and section is read through.
//
// A damaged file can claim any length up to 4 GiB; the primitives never
// reserve memory for bytes the input does not hold: a byte string of at most
// 1 MiB is reserved at once, a longer one too when the source knows that the
// rest of its input covers it (a file of known size, bytes in memory), and
// otherwise grows only as its bytes arrive; a skip steps over its bytes
// through a fixed 8 KiB piece. A long string or element is read once,
// straight into the allocation the store keeps (read_string, read_element).
//
// Errors are values: a Reader keeps the first error it met and every later
// primitive fails at once, so a body decoder reads on and checks `failed()`
// where a value is put together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "persistence/snapshot/fingerprint_reader.h"
#include "types/elem_bytes.h"
#include "types/shared_bytes.h"

namespace velmor::persistence::snapshot {

enum class ErrorKind : uint8_t {
  InvalidData,    // the bytes are not a valid image
  UnexpectedEof,  // the input ends too early
  InvalidInput,   // a valid image this server cannot take (with PastDatabases)
  OutOfMemory,    // a growing read could not get memory
  Io,             // the operating system's own error
  CaptureFull,    // not a fault of the input: a read would have taken a
                  // reader's capture past its limit (Reader::capture)
};

// Typed payloads callers recognise an error by (never by its text).
// Unrepresentable: an RDB import refusal of sound data that has no equivalent
// here (a replica's full-sync loader tells it from damaged data). Damaged: the
// image's checksum does not match its bytes (no other reading of it is tried).
enum class ErrorPayload : uint8_t { None, PastDatabases, ReadsMoreThanOneWay, Unrepresentable, Damaged };

struct Error {
  ErrorKind kind = ErrorKind::InvalidData;
  std::string message;
  ErrorPayload payload = ErrorPayload::None;

  static Error invalid(std::string m) { return Error{ErrorKind::InvalidData, std::move(m), ErrorPayload::None}; }
  static Error eof(std::string m) { return Error{ErrorKind::UnexpectedEof, std::move(m), ErrorPayload::None}; }
  // Invalid data or an early end: what a reading of a damaged image fails with.
  bool structural() const noexcept { return kind == ErrorKind::InvalidData || kind == ErrorKind::UnexpectedEof; }
};

inline constexpr std::string_view FILL_FAILED = "failed to fill whole buffer";
inline constexpr std::string_view EOF_TEXT = "unexpected end of file";
inline constexpr std::size_t READ_AT_ONCE = 1 << 20;  // largest length reserved up front
inline constexpr std::size_t SKIP_PIECE = 8192;
inline constexpr uint32_t RESERVE_CAP = 65536;  // most elements any count reserves
// The shortest string or element a source gives its pages for.
inline constexpr std::size_t TAKE_AT_LEAST = std::size_t{4} << 20;

// The checksum that ends every image this server writes: the section magic
// "VELMCK1\0" and the u64 XXH3-64 (seed 0) of every image byte before that
// magic, as the image's last 16 bytes. Readers that do not know the section
// stop at it as at any unknown section, so older releases still load such
// images; images without it (older files, one-key RESTORE images, which their
// payload's CRC covers) still load.
inline constexpr std::string_view CHECK_MAGIC("VELMCK1\0", 8);
inline constexpr std::size_t CHECK_BYTES = 16;
enum class Trailer : uint8_t {
  Absent,   // the last 16 bytes are not a checksum section
  Matches,  // they are, and the hash is that of every byte before them
  Differs,  // they are, and the bytes before them are not what was written
};
// The checksum section of an image whose bytes before it hash to `hash`.
std::string check_section(uint64_t hash);
// What the end of a whole image says.
Trailer trailer_of(std::string_view image) noexcept;

// Hashes a stream of bytes as they pass, always short of the last 16 seen, so
// that at the end of the stream it can tell what trailer_of tells of the
// whole.
class TrailerCheck {
 public:
  TrailerCheck();
  ~TrailerCheck();
  TrailerCheck(const TrailerCheck&) = delete;
  TrailerCheck& operator=(const TrailerCheck&) = delete;
  void feed(const char* p, std::size_t n) noexcept;
  // Of every byte fed so far, taken as the whole image.
  Trailer verdict() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// A stream of bytes. read_some returns the bytes delivered (0 at the end) or
// -1 with `err` set; interrupted reads are repeated inside.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::ptrdiff_t read_some(char* out, std::size_t n, Error& err) = 0;
  // How many bytes are still to come, when the source knows (0 otherwise): a
  // hint for sizing tables, and what lets a long byte string be reserved at
  // once. A source whose input ends sooner than it said only makes the read
  // fail as an early end.
  virtual uint64_t bytes_left() const noexcept { return 0; }
  // Bytes the source already holds and has not delivered, valid until the
  // next call on it (empty when it keeps none): the readers' fast path.
  virtual std::string_view ahead() const noexcept { return {}; }
  // Delivers the first `n` of them. REQUIRES: n <= ahead().size().
  virtual void skip_ahead(std::size_t n) noexcept { (void)n; }
  // Once read_some has returned 0: what the end of the input says of the
  // input as a whole image; none when the source cannot tell.
  virtual std::optional<Trailer> trailer() const noexcept { return std::nullopt; }
  // The next n bytes delivered as a store string that took the pages holding
  // them instead of a copy; none when the source cannot give them so (they
  // are then read as usual).
  virtual std::optional<types::shared_bytes::SharedBytes> take_string(std::size_t n) {
    (void)n;
    return std::nullopt;
  }
  // The same as one collection element.
  virtual std::optional<types::ElemBytes> take_element(std::size_t n) {
    (void)n;
    return std::nullopt;
  }
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) noexcept : all_(bytes), rest_(bytes) {}
  // The source reads the caller's bytes in place: a temporary would be gone
  // before the first read.
  explicit MemorySource(std::string&&) = delete;
  explicit MemorySource(const char* bytes) noexcept : MemorySource(std::string_view(bytes)) {}
  std::ptrdiff_t read_some(char* out, std::size_t n, Error& err) override;
  uint64_t bytes_left() const noexcept override { return rest_.size(); }
  std::string_view ahead() const noexcept override { return rest_; }
  void skip_ahead(std::size_t n) noexcept override { rest_.remove_prefix(n); }
  std::optional<Trailer> trailer() const noexcept override { return trailer_of(all_); }
  std::size_t left() const noexcept { return rest_.size(); }

 private:
  std::string_view all_;
  std::string_view rest_;
};

// The bytes of a block of mem::map_movable that the reading may take pages of:
// a string or element of TAKE_AT_LEAST bytes or more is delivered by
// take_string or take_element holding the pages its bytes lie in. Every
// source over one block shares a record (`Taken`) of what was taken: the
// first source may take, later ones (another reading of the same image) read
// the taken bytes from the strings and elements that hold them. The trailer
// is judged once, over the bytes as they were before anything was taken. The
// block's owner reads the block no more once a source over it has been read,
// and only unmaps it.
class TakingSource final : public Source {
 public:
  struct Piece {
    std::size_t at;           // offset in the block
    std::string_view bytes;   // where they are now
    std::variant<types::shared_bytes::SharedBytes, types::ElemBytes> holder;
  };
  struct Taken {
    explicit Taken(std::string_view block) noexcept;
    std::string_view bytes;
    Trailer whole;
    std::vector<Piece> pieces;  // in order
  };
  TakingSource(std::shared_ptr<Taken> record, bool may_take) noexcept : t_(std::move(record)), take_(may_take) {}
  std::ptrdiff_t read_some(char* out, std::size_t n, Error& err) override;
  uint64_t bytes_left() const noexcept override { return t_->bytes.size() - pos_; }
  std::string_view ahead() const noexcept override;
  void skip_ahead(std::size_t n) noexcept override;
  std::optional<Trailer> trailer() const noexcept override { return t_->whole; }
  std::optional<types::shared_bytes::SharedBytes> take_string(std::size_t n) override;
  std::optional<types::ElemBytes> take_element(std::size_t n) override;

 private:
  // Whether the next n bytes may be taken: this source takes, and they are
  // all still in the block (what this source took lies behind it).
  bool may_take(std::size_t n) const noexcept;
  void took(std::size_t n, std::string_view now,
            std::variant<types::shared_bytes::SharedBytes, types::ElemBytes> holder);
  std::shared_ptr<Taken> t_;
  bool take_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;  // the first taken piece that does not end at or before pos_
};

// A file read through a 64 KiB buffer, through a FingerprintReader, so that
// the file's fingerprint is known once it has been read. Owns the descriptor.
class FileSource final : public Source {
 public:
  // Opens `path` read-only; none with the error text when it cannot.
  static std::unique_ptr<FileSource> open(const std::string& path, std::string& error);
  ~FileSource() override;
  std::ptrdiff_t read_some(char* out, std::size_t n, Error& err) override;
  // The reader under the buffer; it outlives the source for whoever keeps it.
  std::shared_ptr<const FingerprintReader> fingerprint_reader() const noexcept { return file_; }
  uint64_t bytes_left() const noexcept override {
    const uint64_t delivered = file_->total() - (end_ - pos_);
    return size_ > delivered ? size_ - delivered : 0;
  }
  std::string_view ahead() const noexcept override { return std::string_view(buf_.get() + pos_, end_ - pos_); }
  void skip_ahead(std::size_t n) noexcept override { pos_ += n; }
  std::optional<Trailer> trailer() const noexcept override { return check_.verdict(); }

 private:
  explicit FileSource(int fd);
  ssize_t read_file(char* out, std::size_t n);
  std::shared_ptr<FingerprintReader> file_;
  TrailerCheck check_;  // every byte read from the file
  uint64_t size_ = 0;  // the file's size at open
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

// Reads and drops everything the source still holds, to the end of its
// input; false with `err` on a source error.
bool drain(Source& src, Error& err);

// Bytes already read out of `rest` (held by the caller, who keeps them alive),
// then the rest of `rest`'s input: a value whose first bytes were kept while
// it was stepped over is read again through it, whole, and every byte past
// those kept comes straight from `rest`. When `rest` knows how much it still
// holds, so does the chain, so a long string past the kept bytes is reserved
// at once.
class ChainSource final : public Source {
 public:
  ChainSource(std::string_view first, Source& rest) noexcept : first_(first), rest_(rest) {}
  std::ptrdiff_t read_some(char* out, std::size_t n, Error& err) override;
  uint64_t bytes_left() const noexcept override {
    const uint64_t rest = rest_.bytes_left();
    return rest == 0 ? 0 : first_.size() + rest;
  }
  std::string_view ahead() const noexcept override { return first_.empty() ? rest_.ahead() : first_; }
  void skip_ahead(std::size_t n) noexcept override {
    if (first_.empty())
      rest_.skip_ahead(n);
    else
      first_.remove_prefix(n);
  }
  // How many of the first bytes are still to be read.
  std::size_t first_left() const noexcept { return first_.size(); }
  std::optional<types::ElemBytes> take_element(std::size_t n) override {
    if (!first_.empty()) return std::nullopt;
    return rest_.take_element(n);
  }

 private:
  std::string_view first_;
  Source& rest_;
};

class Reader {
 public:
  explicit Reader(Source& s) noexcept : src_(s) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool failed() const noexcept { return err_.has_value(); }
  const Error& error() const noexcept { return *err_; }
  Error take_error() { return std::move(*err_); }
  // Records `e` unless an error is already held; always false.
  bool fail(Error e);

  // Exactly n bytes into `out`; "failed to fill whole buffer" when the input
  // cannot fill them.
  bool fill(char* out, std::size_t n) {
    if (!held_ && !err_ && room_for(n)) {
      const std::string_view a = src_.ahead();
      if (a.size() >= n) {
        std::memcpy(out, a.data(), n);
        if (capture_) capture_->append(a.data(), n);
        src_.skip_ahead(n);
        return true;
      }
    }
    return fill_slow(out, n);
  }
  bool u8(uint8_t& v) { return fill(reinterpret_cast<char*>(&v), 1); }
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  bool f64(double& v);
  bool f32(float& v);
  // Exactly n bytes (bounded: see the file comment).
  bool read_exactly(std::size_t n, std::string& out);
  // A u32 length and that many bytes.
  bool read_bytes(std::string& out);
  // Exactly n bytes as a string value of the store, read into its own
  // allocation (bounded the same way).
  bool read_string(std::size_t n, types::shared_bytes::SharedBytes& out);
  // Exactly n bytes as one collection element, read into its own allocation.
  bool read_element(std::size_t n, types::ElemBytes& out);
  // Whether the source's input is known to hold at least n more bytes.
  bool covers(uint64_t n) const noexcept { return src_.bytes_left() + (held_ ? 1 : 0) >= n; }
  bool skip_exactly(uint64_t n);
  bool skip_bytes();
  // Up to n bytes (fewer only at the end of the input); -1 on a source error.
  std::ptrdiff_t read_upto(char* out, std::size_t n) {
    if (!held_ && !err_ && room_for(n)) {
      const std::string_view a = src_.ahead();
      if (a.size() >= n) {
        std::memcpy(out, a.data(), n);
        if (capture_) capture_->append(a.data(), n);
        src_.skip_ahead(n);
        return static_cast<std::ptrdiff_t>(n);
      }
    }
    return read_upto_slow(out, n);
  }
  // One byte put back, delivered before anything else by the next read.
  void hold(uint8_t b) noexcept { held_ = b; }
  // While set, every byte delivered is appended to `*into` too (the raw
  // bytes of a value whose building is left to another thread). A read that
  // would take `*into` past `limit` bytes consumes nothing and stops the
  // reader as a failure of kind CaptureFull (stopped_at_limit): `*into` then
  // holds exactly the bytes delivered since it was set, and the source
  // stands right after them (a byte put back with hold stays held). Null
  // stops capturing and clears such a stop; any other error stays.
  void capture(std::string* into, std::size_t limit = SIZE_MAX) noexcept {
    if (!into && stopped_at_limit()) err_.reset();
    capture_ = into;
    capture_limit_ = limit;
  }
  bool stopped_at_limit() const noexcept { return err_ && err_->kind == ErrorKind::CaptureFull; }
  bool holds() const noexcept { return held_.has_value(); }

 private:
  // Whether n more bytes fit the capture (always, when none is set).
  bool room_for(uint64_t n) const noexcept {
    return !capture_ || (capture_->size() <= capture_limit_ && n <= capture_limit_ - capture_->size());
  }
  // False, after stopping the reader for the limit, when n more bytes do not
  // fit the capture.
  bool within_limit(uint64_t n);
  bool fill_slow(char* out, std::size_t n);
  std::ptrdiff_t read_upto_slow(char* out, std::size_t n);
  std::ptrdiff_t some(char* out, std::size_t n);
  // Exactly n bytes appended to `out` as they arrive, growing it no further
  // ahead of them than the bounds allow.
  bool grow_into(std::size_t n, std::string& out);
  // Exactly n bytes into `out`, which has room for them; a long string that
  // the input cannot fill ends as a growing read does.
  bool fill_whole(char* out, std::size_t n);
  Source& src_;
  std::optional<Error> err_;
  std::optional<uint8_t> held_;
  std::string* capture_ = nullptr;
  std::size_t capture_limit_ = SIZE_MAX;
};

// Section envelopes: put the section's name into the error of its reader.
// whole_section turns an early end into "the snapshot ends inside its {}
// section: it is cut short"; usable_section does that too and then wraps
// invalid data as "the snapshot's {} section cannot be used: {}".
Error whole_section(std::string_view name, Error e);
Error usable_section(std::string_view name, Error e);

}  // namespace velmor::persistence::snapshot
