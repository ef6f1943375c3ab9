/*
 * Checks the per-client record: the text line it renders, its type, the filter that selects
 * records, and what a copy shares. Live figures sit in a shared Activity object and in packed
 * 64-bit atomics, which are written separately from the record's plain fields and are read when
 * the line is rendered. Rendering and filtering take the current time as an argument, so the tests
 * choose the moment and can compare ages exactly. Most tests are tables of cases run against a new
 * record each, so no state passes from one case to the next.
 */
#include "clients/client_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmor;

namespace velmor::clients {
namespace {

// A record made "now", rendered at the moment it was made.
struct Fresh {
  // Creation yields the record together with the receiver of its kill signal. Both are kept, so
  // the record's kill sender has a live other end for as long as the fixture lives.
  Fresh(uint64_t id = 7, std::string addr = "127.0.0.1:5000") {
    auto made = ClientInfo::create(id, std::move(addr));
    record.emplace(std::move(made.first));
    kill_rx = std::move(made.second);
    // Pin the activity clock so that idle is exactly 0 at `created_us`.
    record->activity->last_active.store(seconds_since_epoch(record->created_us));
  }
  ClientInfo& r() { return *record; }
  // Rendering at the creation time makes age and idle both 0, which lets a test compare the whole
  // line.
  std::string line() { return record->to_list_line(record->created_us); }
  std::optional<ClientInfo> record;
  KillReceiver kill_rx;
};

TEST(ClientInfoLine, FreshRecordShowsEveryDefault) {
  Fresh f;
  EXPECT_EQ(f.line(),
            "id=7 addr=127.0.0.1:5000 laddr= fd=0 name= age=0 idle=0 flags=N db=0 sub=0 psub=0 ssub=0 "
            "multi=-1 watch=0 qbuf=0 qbuf-free=0 argv-mem=0 multi-mem=0 rbs=0 rbp=0 obl=0 oll=0 omem=0 "
            "omem-shared=0 omem-unshared=0 tot-mem=0 events=r cmd=NULL user=default redir=-1 resp=2 "
            "lib-name= lib-ver= io-thread=0 tot-net-in=0 tot-net-out=0 tot-cmds=0 read-events=0 "
            "avg-pipeline-len-sum=0 avg-pipeline-len-cnt=0\n");
}

TEST(ClientInfoLine, EveryFieldLandsUnderItsKey) {
  Fresh f(42, "10.0.0.9:61000");
  ClientInfo& r = f.r();
  r.laddr = "10.0.0.1:6379";
  r.name = "worker-1";
  r.user = "alice";
  r.sub = 2;
  r.psub = 1;
  r.ssub = 3;
  r.resp = 3;
  r.redirect = 99;
  r.lib_name = "libx";
  r.lib_ver = "1.2";
  Activity& a = *r.activity;
  a.db.store(5);
  // The upper 32 bits hold the queued count plus one, so 4 prints as multi=3, while a new record
  // prints multi=-1. The lower 32 bits are the watched keys.
  a.tx_figures.store((uint64_t{4} << 32) | 2);  // in MULTI with 3 queued, 2 watched keys
  // Upper half 100 is printed as qbuf, lower half 28 as qbuf-free, and their sum is the
  // tot-mem=128 expected below.
  r.qbuf_figures->store((uint64_t{100} << 32) | 28);
  a.record_command("CLIENT", "LIST");
  a.cmds.store(10);
  // The running command is already in cmds but is left out of the printed total: 10 - 1 gives
  // tot-cmds=9.
  a.cmd_running.store(1);
  a.net_in.store(1234);
  a.net_out.store(5678);
  a.read_events.store(9);
  a.pipeline_sum.store(11);
  a.pipeline_cnt.store(8);
  // 125.9 s after creation, last read 40 s before that moment.
  uint64_t now = r.created_us + 125'900'000;
  a.last_active.store(seconds_since_epoch(now) - 40);
  // The age drops its fraction, so 125.9 s prints as 125. The idle time is a difference of whole
  // seconds and comes out as exactly 40.
  EXPECT_EQ(r.to_list_line(now),
            "id=42 addr=10.0.0.9:61000 laddr=10.0.0.1:6379 fd=0 name=worker-1 age=125 idle=40 flags=P db=5 "
            "sub=2 psub=1 ssub=3 multi=3 watch=2 qbuf=100 qbuf-free=28 argv-mem=0 multi-mem=0 rbs=0 rbp=0 "
            "obl=0 oll=0 omem=0 omem-shared=0 omem-unshared=0 tot-mem=128 events=r cmd=client|list "
            "user=alice redir=99 resp=3 lib-name=libx lib-ver=1.2 io-thread=0 tot-net-in=1234 "
            "tot-net-out=5678 tot-cmds=9 read-events=9 avg-pipeline-len-sum=11 avg-pipeline-len-cnt=8\n");
}

TEST(ClientInfoLine, ClockOddsNeverPrintNegativeFigures) {
  Fresh f;
  ClientInfo& r = f.r();
  // A read stamped after "now", and a running command with nothing counted.
  r.activity->last_active.store(seconds_since_epoch(r.created_us) + 50);
  r.activity->cmd_running.store(1);
  // With these values each plain subtraction would go below zero: the age by 1 microsecond, the
  // idle time by about 50 s, and the command total as 0 - 1. In unsigned arithmetic they would
  // wrap to huge numbers, so each has to stop at 0.
  std::string line = r.to_list_line(r.created_us - 1);  // before creation
  EXPECT_NE(line.find(" age=0 idle=0 "), std::string::npos) << line;
  EXPECT_NE(line.find(" tot-cmds=0 "), std::string::npos) << line;
}

// One record state and the flag text expected from it: stored is the text kept in the record,
// shown is that text after the derived letters are added.
struct FlagCase {
  const char* what;
  const char* stored;
  uint64_t sub, psub, ssub;
  bool blocked, tracking, no_evict;
  const char* shown;
};

// Derived letters follow the stored ones in the order P, b, t, e. The stored N stands for no flag
// at all and disappears once a letter is derived, so N with one subscription shows P, while O with
// a subscription and a blocked wait shows OPb.
TEST(ClientInfoLine, FlagTextAddsDerivedLetters) {
  const std::vector<FlagCase> cases = {
      {"plain client", "N", 0, 0, 0, false, false, false, "N"},
      {"channel subscriber", "N", 1, 0, 0, false, false, false, "P"},
      {"pattern subscriber", "N", 0, 2, 0, false, false, false, "P"},
      {"shard subscriber", "N", 0, 0, 1, false, false, false, "P"},
      {"blocked tracking no-evict", "N", 0, 0, 0, true, true, true, "bte"},
      {"blocked tracking", "N", 0, 0, 0, true, true, false, "bt"},
      {"no-evict only", "N", 0, 0, 0, false, false, true, "e"},
      {"replica", "S", 0, 0, 0, false, false, false, "S"},
      {"monitor", "O", 0, 0, 0, false, false, false, "O"},
      {"master link", "M", 0, 0, 0, false, false, false, "M"},
      {"stored letters keep their place", "O", 1, 0, 0, true, false, false, "OPb"},
  };
  for (const FlagCase& c : cases) {
    Fresh f;
    ClientInfo& r = f.r();
    r.flags = c.stored;
    r.sub = c.sub;
    r.psub = c.psub;
    r.ssub = c.ssub;
    r.blocked = c.blocked;
    r.tracking = c.tracking;
    r.no_evict = c.no_evict;
    EXPECT_EQ(r.flags_text(), c.shown) << c.what;
    // The closing space in the searched text matters: without it, an expected "bt" would also be
    // found in "bte".
    EXPECT_NE(f.line().find(std::string(" flags=") + c.shown + " "), std::string::npos) << c.what;
  }
}

// The two arguments handed to record_command and the text that must come out of them.
struct CmdCase {
  const char* what;
  std::string first, second, shown;
};

// A long name and a long subcommand are treated differently: the name is cut to 24 bytes, while a
// subcommand over 16 bytes is left out altogether. Cutting works on bytes, not characters: 23
// letters plus the two bytes C3 A9 make 25, the cut leaves a lone C3, and that is rendered as one
// U+FFFD.
TEST(ClientInfoLine, CommandTextRules) {
  const std::string name30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234";
  const std::vector<CmdCase> cases = {
      {"no command yet", "", "", "NULL"},
      {"plain command lower-cased", "SET", "", "set"},
      {"second argument of a non-container is not shown", "GET", "key", "get"},
      {"container with subcommand", "CLIENT", "LIST", "client|list"},
      {"container name in any case", "config", "GET", "config|get"},
      {"container without subcommand", "CLIENT", "", "client"},
      {"30-byte name shows its first 24 bytes", name30, "", "abcdefghijklmnopqrstuvwx"},
      {"17-byte subcommand is not recorded", "CONFIG", std::string(17, 'x'), "config"},
      {"16-byte subcommand is shown", "CONFIG", std::string(16, 'X'), "config|" + std::string(16, 'x')},
      {"invalid UTF-8 byte becomes U+FFFD", "G\xff" "T", "", "g\xEF\xBF\xBDt"},
      {"multi-byte character cut at 24 bytes", std::string(23, 'a') + "\xC3\xA9", "",
       std::string(23, 'a') + "\xEF\xBF\xBD"},
      {"non-ASCII letters are not case-mapped", "\xC3\x89T", "", "\xC3\x89t"},
  };
  for (const CmdCase& c : cases) {
    Fresh f;
    f.r().activity->record_command(c.first, c.second);
    EXPECT_EQ(f.r().command_text(), c.shown) << c.what;
  }
}

TEST(ClientInfoLine, LaterCommandReplacesEarlierName) {
  Fresh f;
  Activity& a = *f.r().activity;
  a.record_command("CONFIG", "RESETSTAT");
  // The new name is shorter and has no subcommand, so anything left over from CONFIG RESETSTAT
  // would show, for instance as "pingig" or "ping|resetstat".
  a.record_command("PING", "");
  EXPECT_EQ(f.r().command_text(), "ping");
  // The same check from a name that fills the whole 24 bytes down to a three-letter one.
  a.record_command(std::string(30, 'Z'), "");
  a.record_command("GET", "k");
  EXPECT_EQ(f.r().command_text(), "get");
}

// A broken sequence is replaced once for as many bytes as still formed a valid beginning. F0 9F 98
// is a correct start that lacks its last byte, so it gives one replacement. After E0 the byte 80
// is not allowed, so E0 stands alone and each 80 is a stray byte, which gives three.
TEST(LossyUtf8, EachMaximalInvalidPartBecomesOneReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // 4-byte sequence kept whole
      {"\xF0\x9F\x98", R},                       // truncated sequence: one replacement
      {"\xE0\x80\x80", R + R + R},               // overlong: every byte stands alone
      {"\xED\xA0\x80", R + R + R},               // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},       // past U+10FFFF
      {"\xC0\xAF", R + R},                       // never-valid lead byte
      {"a\x80" "b", "a" + R + "b"},              // stray continuation byte
      {"\xC3" "A", R + "A"},                     // sequence broken by ASCII
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    append_lossy_utf8(out, in);
    EXPECT_EQ(out, want) << testing::PrintToString(in);
  }
}

TEST(ClientType, ReplicaIsLookedForBeforeMasterThenSubscriptions) {
  struct Case {
    const char* flags;
    uint64_t sub;
    ClientType type;
  };
  // Subscriptions count only when neither S nor M is set, so M with a subscription is still a
  // master. With both letters S wins, whatever their order in the text.
  const std::vector<Case> cases = {
      {"N", 0, ClientType::kNormal}, {"N", 1, ClientType::kPubsub}, {"O", 0, ClientType::kNormal},
      {"M", 1, ClientType::kMaster}, {"S", 1, ClientType::kReplica}, {"MS", 0, ClientType::kReplica},
  };
  for (const Case& c : cases) {
    Fresh f;
    f.r().flags = c.flags;
    f.r().sub = c.sub;
    EXPECT_EQ(f.r().client_type(), c.type) << c.flags << " sub=" << c.sub;
  }
}

// The caller is the id of the client that applies the filter; of the keys tested here only skipme
// looks at it.
struct FilterCase {
  const char* what;
  ClientFilter filter;
  uint64_t caller;
  bool match;
};

// A record has to pass each key that is set, and a key left unset does not restrict anything. That
// differs from an id list that is set but empty, which no record can pass.
TEST(ClientFilterMatch, EachKeyNarrowsTheMatch) {
  Fresh f(5, "127.0.0.1:5000");
  ClientInfo& r = f.r();
  r.laddr = "127.0.0.1:6379";
  r.user = "bob";
  r.flags = "O";  // a MONITOR client without subscriptions
  // Despite its name, maxage is a lower bound: at an age of 10 s the values 0 and 10 match, and 11
  // does not.
  const uint64_t now = r.created_us + 10'000'000;  // exactly 10 s old

  // Builds a filter from the defaults with only the given keys changed, so each row shows just
  // what it tests.
  auto with = [](auto set) {
    ClientFilter flt;
    set(flt);
    return flt;
  };
  const std::vector<FilterCase> cases = {
      {"empty filter matches", {}, 1, true},
      {"skipme spares only the caller", with([](ClientFilter& x) { x.skipme = true; }), 1, true},
      {"skipme with the caller's own id", with([](ClientFilter& x) { x.skipme = true; }), 5, false},
      {"skipme and ids naming only the caller",
       with([](ClientFilter& x) { x.skipme = true; x.ids = std::vector<uint64_t>{5}; }), 5, false},
      {"ids listing the record", with([](ClientFilter& x) { x.ids = std::vector<uint64_t>{3, 5}; }), 1, true},
      {"ids not listing it", with([](ClientFilter& x) { x.ids = std::vector<uint64_t>{3, 4}; }), 1, false},
      {"empty id list", with([](ClientFilter& x) { x.ids = std::vector<uint64_t>{}; }), 1, false},
      {"addr equal", with([](ClientFilter& x) { x.addr = "127.0.0.1:5000"; }), 1, true},
      {"addr prefix is not equal", with([](ClientFilter& x) { x.addr = "127.0.0.1:500"; }), 1, false},
      {"laddr equal", with([](ClientFilter& x) { x.laddr = "127.0.0.1:6379"; }), 1, true},
      {"laddr other", with([](ClientFilter& x) { x.laddr = "127.0.0.1:6380"; }), 1, false},
      {"user equal", with([](ClientFilter& x) { x.user = "bob"; }), 1, true},
      {"user compared byte for byte", with([](ClientFilter& x) { x.user = "Bob"; }), 1, false},
      {"TYPE normal matches a MONITOR client",
       with([](ClientFilter& x) { x.client_type = ClientType::kNormal; }), 1, true},
      {"TYPE pubsub does not match it", with([](ClientFilter& x) { x.client_type = ClientType::kPubsub; }), 1,
       false},
      {"maxage 0 matches", with([](ClientFilter& x) { x.maxage = 0; }), 1, true},
      {"maxage equal to the age matches", with([](ClientFilter& x) { x.maxage = 10; }), 1, true},
      {"maxage above the age", with([](ClientFilter& x) { x.maxage = 11; }), 1, false},
      {"all keys together", with([](ClientFilter& x) {
         x.ids = std::vector<uint64_t>{5};
         x.addr = "127.0.0.1:5000";
         x.laddr = "127.0.0.1:6379";
         x.user = "bob";
         x.client_type = ClientType::kNormal;
         x.maxage = 10;
         // The record has id 5 and the caller is 1, so skipme does not exclude it here.
         x.skipme = true;
       }),
       1, true},
  };
  for (const FilterCase& c : cases) EXPECT_EQ(c.filter.matches(r, c.caller, now), c.match) << c.what;
}

TEST(ClientInfoCopy, SharesLiveObjectsButNotTheSignals) {
  Fresh f;
  ClientInfo& r = f.r();
  r.name = "n";
  r.tracking_prefixes = {"a:", "b:"};
  auto [push_tx, push_rx] = push_channel(4);
  r.push = std::move(push_tx);
  auto [unblock_tx, unblock_rx] = one_shot<blocking::Unblock>();
  r.unblock = std::move(unblock_tx);

  // The push sender is duplicated, which raises its count to 2, and the live figures are shared by
  // pointer. The kill and unblock senders are one-shots with a single owner: they stay armed in
  // the original and arrive unarmed in the copy, so dropping the copy cannot close a signal
  // somebody waits for.
  ClientInfo copy = r.shared_copy();
  EXPECT_EQ(copy.name, "n");
  EXPECT_EQ(copy.tracking_prefixes, r.tracking_prefixes);
  EXPECT_EQ(copy.activity, r.activity);
  EXPECT_EQ(copy.qbuf_figures, r.qbuf_figures);
  EXPECT_EQ(r.push.sender_count(), 2u);
  EXPECT_FALSE(copy.kill.armed());
  EXPECT_FALSE(copy.unblock.armed());
  EXPECT_TRUE(r.kill.armed());
  EXPECT_TRUE(r.unblock.armed());
  // A write through the original after the copy was made is seen in the copy, since both point to
  // one Activity.
  r.activity->net_in.store(77);
  EXPECT_EQ(copy.activity->net_in.load(), 77u);
}

// The pending flag and the buffer move together: appending sets the flag, and taking hands out the
// joined frames in append order and clears both. A second take therefore finds an empty string.
TEST(ActivityPushBuffer, AppendedFramesAreTakenOnceWithTheFlag) {
  Activity a;
  EXPECT_FALSE(a.push_pending.load());
  a.append_push(">2\r\n");
  a.append_push("$1\r\nk\r\n");
  EXPECT_TRUE(a.push_pending.load());
  EXPECT_EQ(a.take_push(), ">2\r\n$1\r\nk\r\n");
  EXPECT_FALSE(a.push_pending.load());
  EXPECT_EQ(a.take_push(), "");
}

}  // namespace
}  // namespace velmor::clients
