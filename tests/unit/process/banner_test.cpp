/*
 * Checks the text printed at startup: the banner for a standalone and for a cluster node, the
 * one-line start message, and the facts read from the host. The banner tests feed a Config and
 * fixed facts to banner_text, then cut out the information lines with info_lines and compare them
 * literally, so spacing and line order count as well as the words.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "process/startup_banner.h"

using namespace velmor;

namespace {

// getline drops the line ends, and a final newline adds no extra entry: "a\n\n" gives "a" and one
// empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The information lines: those between the empty line after the title and the
// final empty line.
std::vector<std::string> info_lines(const std::string& text) {
  std::vector<std::string> all = lines_of(text);
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : all) {
    // The first empty line opens the section and the second closes it, so a title, an empty line,
    // x, y and an empty line give x and y.
    if (line.empty()) {
      if (inside) break;
      inside = true;
      continue;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

// Fixed values keep the expected text independent of the machine. The 8 appears as the core count,
// the 6 as the worker threads.
const process::startup_banner::Facts FACTS{"linux", "x86_64", 8, 6};

TEST(StartupBanner, StandaloneShowsTenAlignedLines) {
  config::Config o;
  o.bind = "127.0.0.1";
  o.port = 6380;
  std::string text = process::startup_banner::banner_text(o, FACTS);
  ASSERT_EQ(text.back(), '\n');
  EXPECT_NE(text.find(std::string("  Velmor v") + VELMOR_VERSION + "\n\n"), std::string::npos);
  std::vector<std::string> expected = {
      std::string("  * Version        : ") + VELMOR_VERSION,
      "  * Mode           : standalone",
      "  * OS             : linux x86_64",
      "  * CPUs           : 8 cores detected",
      "  * Listening on   : 127.0.0.1:6380",
      "  * Worker threads : 6",
      "  * AOF            : disabled",
      "  * Persistence    : VMR snapshot (SAVE / BGSAVE)",
      "  * Databases      : 16",
      "  * ACL file       : none",
  };
  EXPECT_EQ(info_lines(text), expected);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");  // closes with an empty line
}

TEST(StartupBanner, ClusterNodeShowsBusTimeoutAndNodeLines) {
  config::Config o;
  o.bind = "127.0.0.1";
  o.port = 6380;
  o.cluster_enabled = true;
  o.aof = true;
  o.aclfile = "users.acl";
  std::vector<std::string> lines = info_lines(process::startup_banner::banner_text(o, FACTS));
  // Three cluster lines join the ten standalone ones. The assertion stops the test before the
  // indexes below could run past the end.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[1], "  * Mode           : cluster");
  // The bus port is the client port plus 10000, here 6380 + 10000.
  EXPECT_EQ(lines[5], "  * Cluster bus    : 127.0.0.1:16380");
  EXPECT_EQ(lines[6], "  * Node timeout   : 15000ms");
  EXPECT_EQ(lines[7], "  * Node ID        : (printed after cluster init)");
  EXPECT_EQ(lines[9], "  * AOF            : enabled");
  EXPECT_EQ(lines[10], "  * Persistence    : AOF (recovered on start) + VMR snapshot (SAVE / BGSAVE)");
  EXPECT_EQ(lines[12], "  * ACL file       : users.acl");
}

TEST(StartupBanner, StartLineNamesTheConfigurationFileOnlyWhenRead) {
  config::Config o;
  o.configfile = "/etc/velmor/velmor.conf";
  // A path alone is not enough: until config_file_read is set, the line says none.
  EXPECT_EQ(process::startup_banner::start_line(o, 4242),
            std::string("Velmor ") + VELMOR_VERSION + " starting: pid 4242, default build, config file none");
  o.config_file_read = true;
  EXPECT_EQ(process::startup_banner::start_line(o, 4242), std::string("Velmor ") + VELMOR_VERSION +
                                                     " starting: pid 4242, default build, config file "
                                                     "'/etc/velmor/velmor.conf'");
}

TEST(StartupBanner, HostFactsComeFromTheSystem) {
  process::startup_banner::Facts f = process::startup_banner::host_facts(3);
  EXPECT_EQ(f.os, "linux");
  EXPECT_FALSE(f.machine.empty());
  EXPECT_GE(f.cpus, 1u);
  // The worker count is the argument handed in, while the other facts depend on the host.
  EXPECT_EQ(f.workers, 3u);
}

}  // namespace
