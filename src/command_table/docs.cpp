#include "command_table/docs.h"

#include <algorithm>
#include <map>

#include "base/names.h"
#include "base/text.h"
#include "command_table/categories.h"
#include "command_table/table.h"
#include "resp/write.h"

namespace velmor::command_table::docs {

namespace {

namespace w = resp::write;

// The subcommands of each container, in the order of its record's list.
const std::map<std::string_view, std::vector<std::string_view>>& subcommand_lists() {
  // clang-format off
  static const std::map<std::string_view, std::vector<std::string_view>> lists = {
    {"ACL", {"CAT", "DELUSER", "DRYRUN", "GENPASS", "GETUSER", "HELP", "LIST", "LOAD", "LOG", "SAVE", "SETUSER", "USERS", "WHOAMI"}},
    {"BACKUP", {"ABORT", "CLEANUP", "HELP", "LIST", "SEAL", "START", "STATUS"}},
    {"CLIENT", {"CACHING", "GETNAME", "GETREDIR", "HELP", "ID", "INFO", "KILL", "LIST", "NO-EVICT", "NO-TOUCH", "PAUSE", "REPLY", "SETINFO", "SETNAME", "TRACKING", "TRACKINGINFO", "UNBLOCK", "UNPAUSE"}},
    {"CLUSTER", {"ADDSLOTS", "ADDSLOTSRANGE", "BUMPEPOCH", "COUNT-FAILURE-REPORTS", "COUNTKEYSINSLOT", "DELSLOTS", "DELSLOTSRANGE", "FAILOVER", "FLUSHSLOTS", "FORGET", "GETKEYSINSLOT", "HELP", "INFO", "KEYSLOT", "LINKS", "MEET", "MIGRATION", "MYID", "MYSHARDID", "NODES", "REPLICAS", "REPLICATE", "RESET", "SAVECONFIG", "SET-CONFIG-EPOCH", "SETSLOT", "SHARDS", "SLAVES", "SLOT-STATS", "SLOTS", "SYNCSLOTS"}},
    {"COMMAND", {"COUNT", "DOCS", "GETKEYS", "GETKEYSANDFLAGS", "HELP", "INFO", "LIST"}},
    {"CONFIG", {"GET", "HELP", "RESETSTAT", "REWRITE", "SET"}},
    {"FT.CONFIG", {"GET", "HELP", "SET"}},
    {"FT.CURSOR", {"DEL", "READ"}},
    {"FT.DEBUG", {"COMPACT"}},
    {"FUNCTION", {"DELETE", "DUMP", "FLUSH", "HELP", "KILL", "LIST", "LOAD", "RESTORE", "STATS"}},
    {"HIMPORT", {"DISCARD", "DISCARDALL", "PREPARE", "SET"}},
    {"HOTKEYS", {"GET", "HELP", "RESET", "START", "STOP"}},
    {"JSON.DEBUG", {"HELP", "MEMORY"}},
    {"LATENCY", {"DOCTOR", "GRAPH", "HELP", "HISTOGRAM", "HISTORY", "LATEST", "RESET"}},
    {"MEMORY", {"DOCTOR", "HELP", "MALLOC-STATS", "PURGE", "STATS", "USAGE"}},
    {"MODULE", {"HELP", "LIST", "LOAD", "LOADEX", "UNLOAD"}},
    {"OBJECT", {"ENCODING", "FREQ", "HELP", "IDLETIME", "REFCOUNT"}},
    {"PUBSUB", {"CHANNELS", "HELP", "NUMPAT", "NUMSUB", "SHARDCHANNELS", "SHARDNUMSUB"}},
    {"SCRIPT", {"DEBUG", "EXISTS", "FLUSH", "HELP", "KILL", "LOAD"}},
    {"SLOWLOG", {"GET", "HELP", "LEN", "RESET"}},
    {"XGROUP", {"CREATE", "CREATECONSUMER", "DELCONSUMER", "DESTROY", "HELP", "SETID"}},
    {"XINFO", {"CONSUMERS", "GROUPS", "HELP", "STREAM"}},
  };
  // clang-format on
  return lists;
}

std::string_view module_of(std::string_view name) {
  if (name.starts_with("FT.")) return "search";
  if (name.starts_with("JSON.")) return "ReJSON";
  if (name.starts_with("TS.")) return "timeseries";
  return {};
}

// The documentation group of a command, from its categories: the data type
// first, then the others by how specific they are.
std::string_view group_of(std::string_view name,
                          const std::unordered_map<std::string_view, std::vector<std::string_view>>& cats) {
  if (!module_of(name).empty()) return "module";
  static const std::pair<std::string_view, std::string_view> ORDER[] = {
      {"string", "string"}, {"list", "list"}, {"set", "set"}, {"sortedset", "sorted-set"}, {"hash", "hash"},
      {"bitmap", "bitmap"}, {"hyperloglog", "hyperloglog"}, {"geo", "geo"}, {"stream", "stream"},
      {"array", "array"}, {"vector", "module"}, {"keyspace", "generic"}, {"pubsub", "pubsub"},
      {"scripting", "scripting"}, {"transaction", "transactions"},
  };
  auto it = cats.find(name);
  if (it != cats.end())
    for (const auto& [cat, group] : ORDER)
      if (std::find(it->second.begin(), it->second.end(), cat) != it->second.end()) return group;
  for (std::string_view c : {"CLUSTER", "ASKING", "READONLY", "READWRITE"})
    if (name == c) return "cluster";
  // Held in a local: a range over `*members(...)` would outlive the optional.
  const std::optional<std::vector<std::string_view>> server = categories::members("server");
  for (std::string_view s : *server)
    if (s == name && name != "SELECT") return "server";
  return "connection";
}

Arg key_arg() { return Arg{"key", "key", {}, {}, "key", {}, {}, {}, {}, 0}; }
Arg token_arg(std::string_view name, std::string_view type, std::string_view token) {
  return Arg{name, type, {}, {}, name, token, {}, {}, {}, -1};
}

// The records whose texts are written out; every other record carries its
// group (and its subcommands) only.
void fill_known(Docs& d) {
  const std::string_view n = d.name;
  if (n == "GET") {
    d.summary = "Returns the string value of a key.";
    d.since = "1.0.0";
    d.complexity = "O(1)";
    d.arguments = {key_arg()};
  } else if (n == "GETEX") {
    d.summary = "Returns the string value of a key after setting its expiration time.";
    d.since = "6.2.0";
    d.complexity = "O(1)";
    Arg expiration{"expiration", "oneof", {"optional"}, {}, {}, {}, {}, {}, {}, -1};
    expiration.args = {token_arg("seconds", "integer", "EX"), token_arg("milliseconds", "integer", "PX"),
                       token_arg("unix-time-seconds", "unix-time", "EXAT"),
                       token_arg("unix-time-milliseconds", "unix-time", "PXAT"),
                       token_arg("persist", "pure-token", "PERSIST")};
    d.arguments = {key_arg(), expiration};
  } else if (n == "CLUSTER|SLAVES") {
    d.summary = "Lists the replica nodes of a master node.";
    d.since = "3.0.0";
    d.complexity = "O(N) where N is the number of replicas.";
    d.deprecated_since = "5.0.0";
    d.replaced_by = "`CLUSTER REPLICAS`";
    d.arguments = {Arg{"node-id", "string", {}, {}, "node-id", {}, {}, {}, {}, -1}};
  } else if (n == "JSON.GET") {
    d.summary = "Gets the value at one or more paths in JSON serialized form";
    d.since = "1.0.0";
    d.complexity = "O(N) when path is evaluated to a single value where N is the size of the value";
    d.arguments = {Arg{"key", "key", {}, {}, {}, {}, {}, {}, {}, -1},
                   Arg{"indent", "string", {"optional"}, {}, {}, "INDENT", {}, {}, {}, -1},
                   Arg{"newline", "string", {"optional"}, {}, {}, "NEWLINE", {}, {}, {}, -1},
                   Arg{"space", "string", {"optional"}, {}, {}, "SPACE", {}, {}, {}, -1},
                   Arg{"path", "string", {"optional", "multiple"}, {}, {}, {}, {}, {}, {}, -1}};
  } else if (n == "ACL") {
    d.summary = "A container for Access List Control commands.";
    d.since = "6.0.0";
    d.complexity = "Depends on subcommand.";
  } else if (n == "SLAVEOF") {
    d.deprecated_since = "5.0.0";
    d.replaced_by = "`REPLICAOF`";
  } else if (n == "FT.CONFIG|GET" || n == "FT.CONFIG|HELP" || n == "FT.CONFIG|SET") {
    d.deprecated_since = "8.0.0";
  } else if (n == "JSON.NUMMULTBY" || n == "JSON.RESP") {
    d.deprecated_since = "2.6.0";
  }
  if (n == "CLUSTER|SLAVES" || n == "SLAVEOF") d.doc_flags = {"deprecated"};
  if (n == "CLUSTER|SYNCSLOTS" || n == "DEBUG" || n == "PFDEBUG" || n == "PFSELFTEST" || n == "REPLCONF")
    d.doc_flags = {"syscmd"};
}

struct Table {
  std::vector<Docs> records;
  std::unordered_map<std::string_view, std::size_t> by_name;
};

const Table& table() {
  static const Table t = [] {
    Table t;
    const auto cats = categories::command_categories();
    const auto& subs = subcommand_lists();
    t.records.reserve(REGISTRY.size() + 160);
    for (std::string_view name : REGISTRY) {
      Docs d;
      d.name = std::string(name);
      d.group = group_of(name, cats);
      if (std::string_view m = module_of(name); !m.empty()) d.module = m;
      if (name.starts_with("V") && d.group == "module") d.module = "vectorset";
      if (auto it = subs.find(name); it != subs.end())
        for (std::string_view s : it->second) d.subcommands.push_back(std::string(name) + "|" + std::string(s));
      fill_known(d);
      t.records.push_back(std::move(d));
    }
    for (const auto& [container, list] : subs) {
      const Docs* parent = nullptr;
      for (const Docs& r : t.records)
        if (r.name == container) parent = &r;
      const std::string_view group = parent != nullptr ? parent->group : "server";
      const std::optional<std::string_view> module = parent != nullptr ? parent->module : std::nullopt;
      for (std::string_view s : list) {
        Docs d;
        d.name = std::string(container) + "|" + std::string(s);
        d.group = group;
        d.module = module;
        fill_known(d);
        t.records.push_back(std::move(d));
      }
    }
    for (std::size_t i = 0; i < t.records.size(); ++i) t.by_name.emplace(t.records[i].name, i);
    return t;
  }();
  return t;
}

std::string flag_set(uint8_t protocol, const std::vector<std::string_view>& words) {
  std::vector<std::string> out;
  for (std::string_view word : words) out.push_back(w::resp_simple(word));
  return w::resp_set_for(protocol, std::move(out));
}

std::string encode_arg(uint8_t protocol, const Arg& a) {
  std::vector<std::string> f;
  auto bulk = [&](std::string_view key, std::string_view value) {
    f.push_back(w::resp_bulk(key));
    f.push_back(w::resp_bulk(value));
  };
  bulk("name", a.name);
  bulk("type", a.type);
  if (a.display_text) bulk("display_text", *a.display_text);
  if (a.key_spec_index != -1) {
    f.push_back(w::resp_bulk("key_spec_index"));
    f.push_back(w::resp_integer(a.key_spec_index));
  }
  if (a.token) bulk("token", *a.token);
  if (a.summary) bulk("summary", *a.summary);
  if (a.since) bulk("since", *a.since);
  if (a.deprecated_since) bulk("deprecated_since", *a.deprecated_since);
  if (!a.flags.empty()) {
    f.push_back(w::resp_bulk("flags"));
    f.push_back(flag_set(protocol, a.flags));
  }
  if (a.type == "oneof" || a.type == "block") {
    std::vector<std::string> nested;
    for (const Arg& n : a.args) nested.push_back(encode_arg(protocol, n));
    f.push_back(w::resp_bulk("arguments"));
    f.push_back(w::resp_array(std::move(nested)));
  }
  return w::resp_map_for(protocol, std::move(f));
}

std::string lower(std::string_view s) { return base::ascii_lower(s); }

std::string encode_docs(uint8_t protocol, const Docs& d) {
  std::vector<std::string> f;
  auto bulk = [&](std::string_view key, std::string_view value) {
    f.push_back(w::resp_bulk(key));
    f.push_back(w::resp_bulk(value));
  };
  if (!d.summary.empty()) bulk("summary", d.summary);
  if (!d.since.empty()) bulk("since", d.since);
  bulk("group", d.group);
  if (!d.complexity.empty()) bulk("complexity", d.complexity);
  if (d.module) bulk("module", *d.module);
  if (!d.doc_flags.empty()) {
    f.push_back(w::resp_bulk("doc_flags"));
    f.push_back(flag_set(protocol, d.doc_flags));
  }
  if (d.deprecated_since) bulk("deprecated_since", *d.deprecated_since);
  if (d.replaced_by) bulk("replaced_by", *d.replaced_by);
  if (!d.history.empty()) {
    std::vector<std::string> h;
    for (const auto& [version, text] : d.history) h.push_back(w::resp_array({w::resp_bulk(version), w::resp_bulk(text)}));
    f.push_back(w::resp_bulk("history"));
    f.push_back(w::resp_set_for(protocol, std::move(h)));
  }
  if (!d.arguments.empty()) {
    std::vector<std::string> args;
    for (const Arg& a : d.arguments) args.push_back(encode_arg(protocol, a));
    f.push_back(w::resp_bulk("arguments"));
    f.push_back(w::resp_array(std::move(args)));
  }
  if (!d.subcommands.empty()) {
    std::vector<std::string> subs;
    for (const std::string& s : d.subcommands)
      if (const Docs* r = lookup(s)) {
        subs.push_back(w::resp_bulk(lower(s)));
        subs.push_back(encode_docs(protocol, *r));
      }
    f.push_back(w::resp_bulk("subcommands"));
    f.push_back(w::resp_map_for(protocol, std::move(subs)));
  }
  return w::resp_map_for(protocol, std::move(f));
}

std::string encode_reply(uint8_t protocol, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (const Docs* d = lookup(n)) {
      out.push_back(w::resp_bulk(lower(n)));
      out.push_back(encode_docs(protocol, *d));
    }
  return w::resp_map_for(protocol, std::move(out));
}

bool is_listed_name(std::string_view upper) {
  return std::find(REGISTRY.begin(), REGISTRY.end(), upper) != REGISTRY.end();
}

}  // namespace

const Docs* lookup(std::string_view upper_name) {
  const Table& t = table();
  auto it = t.by_name.find(upper_name);
  return it == t.by_name.end() ? nullptr : &t.records[it->second];
}

std::size_t record_count() { return table().records.size(); }

std::string reply(uint8_t protocol, std::span<const std::string_view> names) {
  if (names.empty()) {
    static const std::string all2 = encode_reply(2, std::vector<std::string>(REGISTRY.begin(), REGISTRY.end()));
    static const std::string all3 = encode_reply(3, std::vector<std::string>(REGISTRY.begin(), REGISTRY.end()));
    return protocol > 2 ? all3 : all2;
  }
  std::vector<std::string> kept;
  for (std::string_view n : names) {
    if (!base::is_valid_utf8(n)) continue;
    std::string up(n);
    for (char& c : up) c = base::ascii_upper(c);
    bool known = is_listed_name(up);
    if (!known)
      if (const std::size_t bar = up.find('|'); bar != std::string::npos) known = is_listed_name(up.substr(0, bar));
    if (known && lookup(up) != nullptr) kept.push_back(std::move(up));
  }
  return encode_reply(protocol, kept);
}

}  // namespace velmor::command_table::docs
