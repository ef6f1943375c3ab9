/*
 * Follows the release check from its inputs to the notice: version parsing and ordering, turning a
 * reply head into an outcome, the boxed text, the off switch, the URL and request, and the
 * background thread. Most tests are tables whose first column names the behaviour or whose input
 * appears in the failure message. An outcome is a release, no release or a failure with text, and
 * the failure texts are compared word for word where they don't depend on the system. The
 * connection tests use a local listener, so none of them needs an outside server.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "base/text.h"
#include "process/release_check.h"
#include "process/release_check_https.h"

using namespace velmor::process::release_check;

namespace {

// Makes the outcome readable in a failed assertion. Failure is what remains once the other two
// alternatives are ruled out, so the last std::get relies on that order of checks.
std::string describe(const Outcome& outcome) {
  if (const auto* r = std::get_if<Release>(&outcome)) return "release tag=" + r->tag + " url=" + r->url;
  if (std::holds_alternative<NoRelease>(outcome)) return "no release";
  return "failure: " + std::get<Failure>(outcome).text;
}

// --- version keys and the comparison with the running build ---

struct NewerCase {
  const char* behaviour;
  const char* tag;
  const char* build;
  std::optional<bool> newer;  // none: the tag has no key
};

TEST(ReleaseCheckVersions, ComparedWithTheBuild) {
  const std::vector<NewerCase> cases = {
      {"the same version is not announced", "1.2.2", "1.2.2", false},
      {"a leading v is dropped", "v1.2.2", "1.2.2", false},
      {"a shorter version is padded with zeros", "1.2", "1.2.2", false},
      {"padding works the other way too", "1.2.2.0", "1.2.2", false},
      {"a fourth number decides", "1.2.2.1", "1.2.2", true},
      {"a newer minor with a pre-release is newer", "1.3.0-rc1", "1.2.2", true},
      {"a pre-release of the same version is older", "1.2.2-rc1", "1.2.2", false},
      {"leading zeros and every leading v are ignored", "vv01.2.3", "1.2.2", true},
      {"an older release is not announced", "v1.1.99", "1.2.2", false},
      {"numbers compare as numbers, not text", "1.10.0", "1.9.0", true},
      {"the full unsigned range compares", "18446744073709551615", "18446744073709551614", true},
      {"a part beyond 64 bits has no key", "1.222222222222222222222", "1.2.2", std::nullopt},
      {"an empty part has no key", "1..2", "1.2.2", std::nullopt},
      {"a word has no key", "latest", "1.2.2", std::nullopt},
      {"a release beats a pre-release build of its version", "1.3.0", "1.3.0-rc1", true},
      {"the greater pre-release text wins", "1.3.0-rc2", "1.3.0-rc1", true},
      {"a prefix is the smaller pre-release", "1.3.0-rc1.1", "1.3.0-rc1", true},
      {"a smaller pre-release is older", "1.3.0-beta", "1.3.0-rc1", false},
      {"a pre-release does not beat the release build", "1.3.0-rc9", "1.3.0", false},
  };
  for (const NewerCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    std::optional<VersionKey> release = version_key(c.tag);
    std::optional<VersionKey> build = version_key(c.build);
    // The build column must always parse, so a missing key can only come from the tag.
    ASSERT_TRUE(build.has_value());
    // Checks both directions, a key where none is expected and the reverse, and stops the case so
    // that newer is read below only when it holds a value.
    ASSERT_EQ(release.has_value(), c.newer.has_value());
    if (release) {
      EXPECT_EQ(is_newer(*release, *build), *c.newer);
    }
  }
}

TEST(ReleaseCheckVersions, KeyParts) {
  // The three parts are the numbers, whether there is a pre-release, and its text. Surrounding
  // white space and the leading v are gone from the key.
  EXPECT_EQ(version_key(" v1.2.3-rc.1\n"), (VersionKey{{1, 2, 3}, true, "rc.1"}));
  // A dash with nothing after it counts as a plain release, so this key equals that of 1.2.3.
  EXPECT_EQ(version_key("1.2.3-"), (VersionKey{{1, 2, 3}, false, ""}));
  // A plus sign before a number is accepted here, although is_version_tag refuses tags that
  // contain one.
  EXPECT_EQ(version_key("1.+2"), (VersionKey{{1, 2}, false, ""}));
  EXPECT_EQ(version_key("7"), (VersionKey{{7}, false, ""}));
  EXPECT_EQ(version_key(""), std::nullopt);
  EXPECT_EQ(version_key("v"), std::nullopt);
  EXPECT_EQ(version_key("1.2."), std::nullopt);
  // The running version always has a key, or no release could ever be newer.
  ASSERT_TRUE(version_key(RUNNING_VERSION).has_value());
}

// --- the reply head ---

struct HeadCase {
  const char* behaviour;
  std::string head;
  Outcome expected;
};

TEST(ReleaseCheckReply, HeadToRelease) {
  // The expected URL is the Location value unchanged, while the tag is what follows its last
  // /releases/tag/ marker.
  const std::string target = "https://example.org/velmor/velmor/releases/tag/v1.3.0";
  // The cases run in the order a head is read: status first, then Location, then the target, then
  // the tag. 65536 is one more than 16 bits hold, and 3O2 has the letter O in it. Locations shows
  // that a header name must match in full. The bytes C2 85 are the UTF-8 form of the control
  // character U+0085, so the target is checked by character and not only for ASCII controls.
  const std::vector<HeadCase> cases = {
      {"a 302 with a lower-case location names the tag, v kept",
       "HTTP/1.1 302 Found\r\nserver: x\r\nlocation: " + target + "\r\ncontent-length: 0", Release{"v1.3.0", target}},
      {"white space around the name and the value is trimmed", "HTTP/1.0 301 Moved\r\n  LOCATION :  " + target + "  ",
       Release{"v1.3.0", target}},
      {"bare LF line ends work", "HTTP/1.1 302 Found\nLocation: " + target, Release{"v1.3.0", target}},
      {"304 counts as a redirect", "HTTP/1.1 304 Not Modified\r\nLocation: " + target, Release{"v1.3.0", target}},
      {"the first Location wins",
       "HTTP/1.1 302 Found\r\nLocation: https://a.example/releases/tag/1.4.0\r\nLocation: " + target,
       Release{"1.4.0", "https://a.example/releases/tag/1.4.0"}},
      {"the last marker gives the tag", "HTTP/1.1 302 Found\r\nLocation: https://a/releases/tag/x/releases/tag/2.0",
       Release{"2.0", "https://a/releases/tag/x/releases/tag/2.0"}},
      {"a pre-release tag", "HTTP/1.1 302 Found\r\nLocation: https://a.example/releases/tag/1.2.3-rc.1",
       Release{"1.2.3-rc.1", "https://a.example/releases/tag/1.2.3-rc.1"}},
      {"a redirect elsewhere is no release", "HTTP/1.1 302 Found\r\nLocation: https://example.org/login", NoRelease{}},
      {"an empty head", "", Failure{"no HTTP status in the reply"}},
      {"a status line without a status", "HTTP/1.1\r\nLocation: " + target, Failure{"no HTTP status in the reply"}},
      {"a status that is not a number", "HTTP/1.1 3O2 Found", Failure{"no HTTP status in the reply"}},
      {"a status beyond 16 bits", "HTTP/1.1 65536 Found", Failure{"no HTTP status in the reply"}},
      {"200 is not a redirect", "HTTP/1.1 200 OK\r\nLocation: " + target, Failure{"HTTP 200, not a redirect"}},
      {"400 is not a redirect", "HTTP/1.1 +400 Bad", Failure{"HTTP 400, not a redirect"}},
      {"a redirect without a Location", "HTTP/1.1 302 Found\r\nLocations: " + target,
       Failure{"a redirect without a Location"}},
      {"the status line is never the Location", "HTTP/1.1 302 Location: " + target + "\r\nX: y",
       Failure{"a redirect without a Location"}},
      {"a relative target", "HTTP/1.1 302 Found\r\nLocation: /velmor/releases/tag/v1.3.0",
       Failure{"an unexpected Location"}},
      {"an http target", "HTTP/1.1 302 Found\r\nLocation: http://example.org/releases/tag/v1.3.0",
       Failure{"an unexpected Location"}},
      {"a blank inside the target", "HTTP/1.1 302 Found\r\nLocation: https://exa mple.org/releases/tag/v1.3.0",
       Failure{"an unexpected Location"}},
      {"a C1 control inside the target", "HTTP/1.1 302 Found\r\nLocation: https://ex\xc2\x85.org/releases/tag/1.3.0",
       Failure{"an unexpected Location"}},
      {"a bad tag is named with its escapes",
       "HTTP/1.1 302 Found\r\nLocation: https://a/releases/tag/V1'\"\\\t\x01",
       Failure{"'V1\\'\\\"\\\\\\t\\u{1}' is not a version tag"}},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    Outcome got = release_from(c.head);
    EXPECT_EQ(got, c.expected) << describe(got);
  }
}

TEST(ReleaseCheckReply, VersionTags) {
  // Two characters plus 38 zeros make 40, the longest tag accepted; one more zero is refused. The
  // case with v1. and 37 zeros is also 40 long, so the v counts towards the length.
  const std::string forty = "1." + std::string(38, '0');
  struct TagCase {
    std::string tag;
    bool accepted;
  };
  // The tag check is stricter than version_key: it takes one lower-case v at most, no surrounding
  // blanks, no sign and no second dash, though version_key reads a key from vv01.2.3 and from
  // 1.+2.
  const std::vector<TagCase> cases = {
      {"1.2.3", true},       {"v1.2.3", true},      {"1.2", true},         {"v1.2", true},
      {"1.2.3-rc.1", true},  {"7", true},           {forty, true},         {"v1." + std::string(37, '0'), true},
      {"V1.2.3", false},     {"vv1.2.3", false},    {"1..2", false},       {"1.2.3/", false},
      {"1.2.3-rc-1", false}, {"1.2.3-", false},     {forty + "0", false},  {"", false},
      {"v", false},          {".1", false},         {"1.", false},         {"1.2.3-rc_1", false},
      {"+1.2", false},       {"1.2 ", false},
  };
  for (const TagCase& c : cases) {
    EXPECT_EQ(is_version_tag(c.tag), c.accepted) << "'" << c.tag << "'";
  }
  // 21 digits pass the tag check but have no key: nothing is announced.
  EXPECT_TRUE(is_version_tag("1.222222222222222222222"));
  EXPECT_FALSE(version_key("1.222222222222222222222").has_value());
}

// --- the notice ---

TEST(ReleaseCheckNotice, BoxedLines) {
  // The notice shows the tag without its leading v letters, but the URL must keep them or the link
  // would lead elsewhere.
  const std::string url = "https://example.org/velmor/releases/tag/vv1.3.0";
  const std::string line1 = "A new Velmor release is available: 1.3.0 (you are running 1.2.2).";
  const std::string line2 = "Download it from " + url;
  // The padding below subtracts these unsigned sizes, so line1 has to be the longer one or the
  // result would wrap to a huge count. Here they are 65 and 64, which leaves one blank of padding.
  ASSERT_GT(line1.size(), line2.size());
  // The two extra dashes cover the blank on each side of the text.
  const std::string border = "  +" + std::string(line1.size() + 2, '-') + "+\n";
  const std::string expected = "\n" + border + "  | " + line1 + " |\n" + "  | " + line2 +
                               std::string(line1.size() - line2.size(), ' ') + " |\n" + border + "\n\n";
  EXPECT_EQ(notice_text(Release{"vv1.3.0", url}, "1.2.2"), expected);
}

TEST(ReleaseCheckNotice, WidthCountsCharactersNotBytes) {
  // Both lines end in the same column: pad by scalar values, not bytes.
  const std::string url = "https://例え.example/releases/tag/1.3.0/" + std::string(40, 'x') + "/ünïcödé";
  const std::string text = notice_text(Release{"1.3.0", url}, "1.2.2");
  std::vector<std::string> lines;
  // Splitting relies on the text ending in a line feed, as the notice does, so each search finds
  // one and start moves forward.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  ASSERT_EQ(lines.size(), 7u);  // blank, border, two content lines, border, two blanks
  auto columns = [](const std::string& s) {
    std::size_t n = 0;
    // next_code_point moves i past one whole character, so n counts characters. The two characters
    // of 例え take six bytes but add two to the count.
    for (std::size_t i = 0; i < s.size(); ++n) velmor::base::next_code_point(s, i);
    return n;
  };
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[1], lines[4]);
  EXPECT_EQ(lines[3], "  | Download it from " + url + " |");  // the longer line, no padding
  EXPECT_EQ(columns(lines[1]), columns(lines[2]));
  EXPECT_EQ(columns(lines[2]), columns(lines[3]));
}

// --- whether the check runs ---

TEST(ReleaseCheckSwitch, TrueValues) {
  struct ValueCase {
    const char* value;
    bool turns_off;
  };
  // Only an absent, empty or non-UTF-8 value, 0, and false in any letter case leave the check on.
  // Everything else turns it off, even no, off, 00 and a single blank, because the value is not
  // read as a yes or no answer.
  const std::vector<ValueCase> cases = {
      {nullptr, false}, {"", false},   {"0", false},   {"false", false}, {"FaLsE", false},
      {"1", true},      {"yes", true}, {"no", true},   {"off", true},    {"00", true},
      {" ", true},      {"true", true}, {"\xff", false},  // not UTF-8: as if absent
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(holds_true_value(c.value), c.turns_off) << (c.value ? c.value : "(absent)");
  }
}

// --- the request ---

struct UrlCase {
  const char* url;
  std::variant<HeadTarget, Failure> expected;
};

TEST(ReleaseCheckRequest, UrlParts) {
  const std::vector<UrlCase> cases = {
      {"https://example.org", HeadTarget{"example.org", 443, "/"}},
      {"https://example.org/", HeadTarget{"example.org", 443, "/"}},
      {"https://example.org:8443/a/b?x=1&y=%20#frag", HeadTarget{"example.org", 8443, "/a/b?x=1&y=%20#frag"}},
      {"https://example.org:+443/x", HeadTarget{"example.org", 443, "/x"}},
      {"https://127.0.0.1:0/", HeadTarget{"127.0.0.1", 0, "/"}},
      {"https://[::1]:8443/x", HeadTarget{"[::1]", 8443, "/x"}},
      {"https:///x", HeadTarget{"", 443, "/x"}},
      {"https://example.org:/x", Failure{"bad port in 'https://example.org:/x'"}},
      {"https://example.org:65536", Failure{"bad port in 'https://example.org:65536'"}},
      {"https://example.org:44a3/", Failure{"bad port in 'https://example.org:44a3/'"}},
      {"https://[::1]/x", Failure{"bad port in 'https://[::1]/x'"}},
      {"HTTPS://example.org/", Failure{"'HTTPS://example.org/' is not an https:// URL"}},
      {"http://example.org/", Failure{"'http://example.org/' is not an https:// URL"}},
      {"https:/", Failure{"'https:/' is not an https:// URL"}},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(parse_https_url(c.url), c.expected) << c.url;
  }
}

TEST(ReleaseCheckRequest, ServerNames) {
  // An empty result means the name is usable. IPv6 addresses are accepted bare but not in
  // brackets, and underscores and a trailing dot are allowed.
  for (const char* good : {"example.org", "localhost", "a-b.c_d.example.", "127.0.0.1", "::1", "fe80::1"}) {
    EXPECT_EQ(server_name_problem(good), "") << good;
  }
  for (const char* bad : {"", "[::1]", "-a.example", "a..b", "exa mple.org", "1.2.3.256", "a/b"}) {
    EXPECT_NE(server_name_problem(bad), "") << bad;
  }
}

TEST(ReleaseCheckRequest, RequestBytes) {
  // The Host line leaves out the port even when it is not 443, and the fragment goes out as part
  // of the path.
  EXPECT_EQ(request_text(HeadTarget{"example.org", 8443, "/a?b#c"}),
            "GET /a?b#c HTTP/1.0\r\nHost: example.org\r\nUser-Agent: velmor/" + std::string(RUNNING_VERSION) +
                "\r\nConnection: close\r\n\r\n");
}

// An unexpected success comes back with a head: prefix, so the comparison fails with the received
// text rather than std::get throwing.
std::string fetch_failure(const std::string& url, const FetchSettings& settings = {}) {
  auto got = https_head(url, settings);
  return std::holds_alternative<Failure>(got) ? std::get<Failure>(got).text : "head: " + std::get<Head>(got).text;
}

TEST(ReleaseCheckRequest, FailuresBeforeAnyConnection) {
  // All end before the network is touched, so they hold on any machine.
  EXPECT_EQ(fetch_failure("https://[::1]:8443/x"), "bad host '[::1]': invalid dns name");
  EXPECT_EQ(fetch_failure("https:///releases/latest"), "bad host '': invalid dns name");
  EXPECT_EQ(fetch_failure("ftp://example.org"), "'ftp://example.org' is not an https:// URL");
  // rfind with position 0 looks for the prefix only at the start of the text. What follows it is
  // not compared, as its wording comes from elsewhere.
  EXPECT_EQ(fetch_failure("https://localhost:1/", FetchSettings{"/nonexistent/roots.pem"}).rfind("TLS: ", 0), 0u);
}

// A listening socket on 127.0.0.1 that the kernel completes connections for;
// nobody ever speaks TLS on it.
class MuteListener {
 public:
  MuteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back; a fixed
    // port could clash with another process.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // gtest's fatal assertions return from the function and can't be used in a constructor, so
      // this records a failure and carries on.
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~MuteListener() { ::close(fd_); }
  int fd() const { return fd_; }
  // An address in place of a name means that no name lookup can delay or fail the test.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ReleaseCheckRequest, PeerThatNeverAnswersTheHandshakeTimesOut) {
  // The step limit ends the handshake; the thread does not hang.
  MuteListener listener;
  // The connection itself succeeds, because the kernel completes it from the backlog without an
  // accept. The handshake is what times out, and its errors are reported under the sending step.
  EXPECT_EQ(fetch_failure(listener.url()), "sending: " + std::make_error_code(std::errc::timed_out).message());
}

TEST(ReleaseCheckRequest, PeerThatHangsUpDuringTheHandshake) {
  MuteListener listener;
  std::thread peer([&] {
    // Waits for the fetch to connect and then closes at once, before any handshake bytes are sent
    // back.
    int conn = ::accept(listener.fd(), nullptr, nullptr);
    if (conn >= 0) ::close(conn);
  });
  std::string failure = fetch_failure(listener.url());
  // The thread uses the listener, so it is joined before the check and before the listener goes
  // out of scope.
  peer.join();
  // Only the prefix is compared, since a hang-up may show as an end of stream or as a reset.
  EXPECT_EQ(failure.rfind("sending: ", 0), 0u) << failure;
}

// --- the thread and the wait ---

TEST(ReleaseCheckThread, OneResultReachesTheWaiter) {
  // A URL that fails at once: the result comes back long before the deadline.
  std::optional<Pending> pending = start("http://example.org/");
  ASSERT_TRUE(pending.has_value());
  // Five minutes is only an upper bound for a very slow machine; the wait ends when the result
  // arrives.
  std::optional<Outcome> outcome = pending->wait_until(std::chrono::steady_clock::now() + std::chrono::minutes(5));
  ASSERT_TRUE(outcome.has_value());
  // The failure found on the worker thread arrives with its text intact, the same text that
  // parse_https_url gives directly.
  EXPECT_EQ(*outcome, Outcome(Failure{"'http://example.org/' is not an https:// URL"}));
}

}  // namespace
