// Which masters send the deletion of the keys and hash fields they expire,
// judged from their INFO server answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "replica_client/expiry_probe.h"

using velmor::replica_client::expiry_propagated_by;
using velmor::replica_client::field_expiry_propagated_by;

namespace expiry_probe_test {

// The version line sits between a section header and another field, with CRLF ends, so the probe
// has to pick it out of a longer answer as it would from a real server.
std::string info_of(std::string version_line) { return "# Server\r\n" + version_line + "\r\nuptime_in_seconds:5\r\n"; }

// Releases from 1.1.3 on count as propagating. A pre-release tag is not simply dropped: 1.1.3-rc1
// counts, but 1.2.0-beta does not, although 1.2.0 does. A missing patch number, as in 1.2, and a
// part that is no number, as in 1.x.0, both give true.
TEST(ExpiryProbe, KeyExpiryByReleaseOfOurs) {
  struct Case {
    const char* version;
    bool propagated;
  };
  const Case cases[] = {
      {"1.1.2", false}, {"1.1.3", true},      {"1.1.3-rc1", true}, {"1.2.0-beta", false}, {"1.2.0", true},
      {"0.9.9", false}, {"1.0.7", false},     {"2.0.0", true},     {"1.2", true},         {"1.x.0", true},
      {"+1.+1.+3", true}, {" 1.1.2 ", false}, {"1.1.99999999999", true},
  };
  for (const Case& c : cases) {
    const std::string info = info_of(std::string("velmor_version:") + c.version);
    EXPECT_EQ(expiry_propagated_by(info), c.propagated) << c.version;
  }
}

// What is unknown counts as propagating: no answer, another server, or no version line of ours. An
// old version gives false unless the flag line reads 1. Blanks around the flag line are ignored,
// but an indented version line is not taken as one, so that case falls back to true.
TEST(ExpiryProbe, KeyExpiryFromTheLinesPresent) {
  struct Case {
    const char* name;
    std::optional<std::string> info;
    bool propagated;
  };
  const Case cases[] = {
      {"no INFO answer", std::nullopt, true},
      {"an old release that says it propagates (blanks around the line)",
       "velmor_version:1.0.0\r\n  velmor_expired_keys_propagated:1  \r\n", true},
      {"another server family", "redis_version:7.4.0\r\n", true},
      {"no version at all", "# Server\nuptime_in_seconds:1\n", true},
      {"the first version line counts", "velmor_version:1.0.0\nvelmor_version:2.0.0\n", false},
      {"the prefix must start the line", "  velmor_version:1.0.0\n", true},
      {"the flag must read 1", "velmor_version:1.0.0\nvelmor_expired_keys_propagated:0\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(expiry_propagated_by(c.info), c.propagated) << c.name;
}

// The default is the opposite of the one for keys: without evidence the answer is false. Our own
// servers must advertise the flag, however new they are. A redis_version line is enough by itself,
// even indented, but not next to a dragonfly_version or velmor_version line.
TEST(ExpiryProbe, FieldExpiryFromTheLinesPresent) {
  struct Case {
    const char* name;
    std::optional<std::string> info;
    bool propagated;
  };
  const Case cases[] = {
      {"no INFO answer", std::nullopt, false},
      {"ours, advertising it", "velmor_version:1.2.0\r\nvelmor_expired_fields_propagated:1\r\n", true},
      {"ours, silent", "velmor_version:2.0.0\r\n", false},
      {"redis only", "redis_version:7.4.0\r\n", true},
      {"redis and dragonfly", "redis_version:7.4.0\r\ndragonfly_version:df-v1.2\r\n", false},
      {"redis and ours", "redis_version:7.4.0\r\nvelmor_version:1.2.0\r\n", false},
      {"no version", "uptime_in_seconds:3\r\n", false},
      {"indented redis line", "   redis_version:7.4.0\r\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(field_expiry_propagated_by(c.info), c.propagated) << c.name;
}

}  // namespace expiry_probe_test
