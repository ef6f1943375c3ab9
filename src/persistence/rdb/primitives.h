// persistence::rdb (primitives): the smallest units of the RDB format and the
// error form every RDB reader uses.
//
// Lengths (6, 14, 32 and 64 bits, or an encoded-integer marker), strings
// (plain, integer-encoded, LZF-compressed), stream identifiers, millisecond
// times, module type names and the serialized data of modules. Every reader
// works on a snapshot::Reader, which keeps the first error and bounds what a
// damaged length can make it allocate (1 MiB ahead of the bytes); the file
// loader reads through a Crc64Source so that the checksum of every byte
// consumed is known at the end marker.
//
// Errors: invalid data whose text begins "RDB: " (rdb_invalid), except the
// few readers' texts that carry no prefix; an early end is "failed to fill
// whole buffer". Concurrency: stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/snapshot/io.h"
#include "types/stream.h"

namespace velmor::persistence::rdb {

using snapshot::Error;
using snapshot::Reader;
using snapshot::Source;

// The invalid-data error "RDB: " + message.
Error rdb_invalid(std::string_view message);
// An invalid-data error without the prefix.
Error bare_invalid(std::string_view message);
// The refusal of sound data that has no representation here: "RDB: " +
// message, marked Unrepresentable.
Error unrepresentable(std::string_view message);

inline constexpr std::string_view LENGTH_NOT_MARKER = "an encoded integer where a length belongs";

// The CRC-64 of RDB data (Jones polynomial, reflected, initial 0, no final
// inversion): `crc` carried over the bytes.
uint64_t crc64_update(uint64_t crc, std::string_view bytes) noexcept;

// Passes through every byte the wrapped source delivers and keeps the CRC-64
// of them, so the checksum covers exactly what was consumed.
class Crc64Source final : public Source {
 public:
  explicit Crc64Source(Source& inner) noexcept : inner_(inner) {}
  std::ptrdiff_t read_some(char* out, std::size_t n, Error& err) override;
  uint64_t crc() const noexcept { return crc_; }
  uint64_t bytes_left() const noexcept override { return inner_.bytes_left(); }
  std::string_view ahead() const noexcept override { return inner_.ahead(); }
  void skip_ahead(std::size_t n) noexcept override;

 private:
  Source& inner_;
  uint64_t crc_ = 0;
};

// One length: a number, or the kind (0 to 63) of an encoded-integer marker.
struct Length {
  uint64_t value = 0;
  bool marker = false;
};
bool read_length(Reader& r, Length& out);
// A length that must not be a marker ("RDB: an encoded integer where a length
// belongs").
bool read_plain_length(Reader& r, uint64_t& out);
// One RDB string (plain, integer-encoded or LZF-compressed).
bool read_string(Reader& r, std::string& out);
// Steps over one RDB string: a plain or compressed one without reading its
// bytes into anything (a capture still gets them; a compressed one is not
// expanded, only its declared length checked), an integer as read_string
// reads it (into `scratch`).
bool step_over_string(Reader& r, std::string& scratch);
// The same for a string that becomes a value of the store: a long one (over
// 4 KiB, plain or compressed) is read or expanded straight into `big`, the
// bytes the store keeps, and `is_big` is set; any other goes into `small`. A
// string of 4 GiB or more always goes into `small`, for the caller to refuse.
bool read_string_value(Reader& r, std::string& small, types::shared_bytes::SharedBytes& big, bool& is_big);
// The same for an element of a collection (long: over 256 bytes).
bool read_string_element(Reader& r, std::string& small, types::ElemBytes& big, bool& is_big);
// Two plain lengths, milliseconds then sequence.
bool read_stream_id(Reader& r, types::StreamId& out);
// 16 bytes: milliseconds and sequence, each big-endian.
bool read_raw_stream_id(Reader& r, types::StreamId& out);
// 8 bytes, little-endian.
bool read_millisecond_time(Reader& r, uint64_t& out);
// A module's serialized data up to its end opcode: its strings in order,
// numbers skipped.
bool read_module_strings(Reader& r, std::vector<std::string>& out);

struct ModuleType {
  std::string name;      // nine characters
  uint16_t version = 0;  // the low 10 bits of the id
};
ModuleType module_type_name(uint64_t id);

// Decimal text of a signed number ("-" for negatives, no leading zeros).
std::string decimal(int64_t v);
// "0x" and two lower-case hexadecimal digits.
std::string hex_byte(uint8_t b);
// The bytes as text, invalid UTF-8 sequences each replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

// Decompresses `in` into at most `out_size` bytes; false unless exactly
// `out_size` bytes come out.
bool lzf_expand(std::string_view in, uint64_t out_size, std::string& out);

}  // namespace velmor::persistence::rdb
