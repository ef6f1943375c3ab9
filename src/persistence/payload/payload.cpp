/*
 * Turns a value into a self-checking byte string and back. Both directions share a ten-byte
 * footer, two bytes of version and eight of checksum, each low byte first. Restoring tries the
 * native form first, which needs both the version and the native CRC to match, and otherwise
 * treats the payload as RDB. The two CRCs cover different ranges: the native one stops before the
 * version, the RDB one includes it.
 */
#include "persistence/payload/payload.h"

#include <array>
#include <cstring>

#include "persistence/rdb/primitives.h"
#include "persistence/rdb/restore.h"
#include "persistence/snapshot/image.h"
#include "persistence/snapshot/io.h"
#include "persistence/snapshot/values.h"

namespace velmor::persistence::payload {

namespace {

using Table = std::array<uint64_t, 256>;

// Each entry is the effect of one byte pushed through eight shift steps. Entry 128 is shifted down
// to 1 in seven steps and the eighth yields `feedback` itself; entry 0 stays 0.
constexpr Table make_table(uint64_t feedback) {
  Table t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t v = i;
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ feedback : v >> 1;
    t[i] = v;
  }
  return t;
}

constexpr Table NATIVE = make_table(0xAD93D23594C935A9ull);

uint64_t native_crc(const Table& t, std::string_view bytes) noexcept {
  uint64_t s = 0;
  for (unsigned char b : bytes) s = (s >> 8) ^ t[(s ^ b) & 0xFF];
  return s;
}

// Restores the thread's flag however the dump ends.
struct LinksLeftOut {
  // The initialiser runs before the constructor's body, so this holds the flag as it was, and a
  // nested use restores true.
  bool saved = snapshot::WITHOUT_LINKS;
  LinksLeftOut() { snapshot::WITHOUT_LINKS = true; }
  ~LinksLeftOut() { snapshot::WITHOUT_LINKS = saved; }
};

}  // namespace

uint64_t payload_crc64(std::string_view bytes) noexcept { return native_crc(NATIVE, bytes); }
uint64_t rdb_crc64(std::string_view bytes) noexcept { return rdb::crc64_update(0, bytes); }

std::string dump_payload(const types::VelmorValue& v) {
  LinksLeftOut links;
  std::string out;
  if (v.kind() == types::Kind::TimeSeries || v.kind() == types::Kind::VectorSet) {
    out.append(snapshot::IMAGE_MAGIC);
    snapshot::put_u32(out, 1);
    snapshot::put_bytes(out, "v");
    snapshot::write_vmr_value(out, v);
    snapshot::put_u32(out, 0);
  } else {
    snapshot::write_vmr_value(out, v);
  }
  // Taken before the version bytes are appended, since restoring checks this sum against the body
  // alone.
  const uint64_t sum = payload_crc64(out);
  out.push_back(static_cast<char>(PAYLOAD_VERSION & 0xFF));
  out.push_back(static_cast<char>(PAYLOAD_VERSION >> 8));
  snapshot::put_u64(out, sum);
  return out;
}

std::variant<types::VelmorValue, RestoreRefusal> restore_payload_checked(std::string_view payload) {
  if (payload.size() < 10) return RestoreRefusal::VersionOrChecksum;
  const std::string_view body = payload.substr(0, payload.size() - 10);
  const auto* t = reinterpret_cast<const unsigned char*>(payload.data() + body.size());
  const uint16_t version = static_cast<uint16_t>(t[0] | t[1] << 8);
  uint64_t stored = 0;
  for (int i = 9; i >= 2; --i) stored = stored << 8 | t[i];

  // An empty body has CRC 0, so it is excluded by name: body[0] is read below. Version 10 is also
  // below the RDB limit, so a payload whose native sum differs is still tried as RDB.
  if (version == PAYLOAD_VERSION && !body.empty() && payload_crc64(body) == stored) {
    // 18 is the ten-byte footer plus the eight bytes of the magic.
    if (payload.size() >= 18 && body.substr(0, 8) == snapshot::IMAGE_MAGIC) {
      snapshot::MemorySource src(body);
      snapshot::ReadOptions o{true, {}, true, snapshot::SNAPSHOT_DATABASES.load(std::memory_order_relaxed)};
      snapshot::ImageResult r = read_image(src, o, nullptr);
      if (!r.snapshot || r.snapshot->databases.empty() || r.snapshot->databases[0].empty())
        return RestoreRefusal::BadData;
      return std::move(r.snapshot->databases[0].begin()->second);
    }
    const uint8_t tag = static_cast<uint8_t>(body[0]);
    // Time series and vector sets are accepted only inside an image, the way dump_payload writes
    // them, so their bare tags are refused.
    if (tag < 1 || tag > 13 || tag == snapshot::TAG_TS || tag == snapshot::TAG_VSET) return RestoreRefusal::BadData;
    snapshot::MemorySource src(body.substr(1));
    snapshot::Reader r(src);
    snapshot::ReadContext cx{true, true, true};
    std::optional<types::VelmorValue> v = snapshot::read_vmr_value(r, tag, cx, "");
    if (!v) return RestoreRefusal::BadData;
    return std::move(*v);
  }
  // The RDB form: plain dialect below version 16, the Valkey dialect at 80; a
  // stored checksum of 0 means the writer computed none.
  if (!(version < rdb::PAYLOAD_PLAIN_END || version == rdb::PAYLOAD_VALKEY_VERSION))
    return RestoreRefusal::VersionOrChecksum;
  // Dropping only the last eight bytes keeps the version under the checksum.
  if (stored != 0 && rdb_crc64(payload.substr(0, payload.size() - 8)) != stored)
    return RestoreRefusal::VersionOrChecksum;
  std::optional<types::VelmorValue> v = rdb::decode_payload_body(body, version);
  if (!v) return RestoreRefusal::BadData;
  return std::move(*v);
}

}  // namespace velmor::persistence::payload
