/*
 * Builds the documentation records of all commands and subcommands and encodes them as replies.
 * Compact source texts are split into Source entries, GrammarParser turns each entry's grammar
 * into an argument tree, and table() joins both with the group, module and subcommand names. The
 * table is built once, on first use, and is read-only afterwards; lookup() and the other public
 * functions except parse_arguments() go through it. reply() picks the names, and encode_docs() and
 * encode_arg() walk the records recursively to write them.
 */
#include "command_table/docs.h"

#include <algorithm>
#include <map>
#include <unordered_map>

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
    {"CLUSTER", {"ADDSLOTS", "ADDSLOTSRANGE", "BUMPEPOCH", "COUNT-FAILURE-REPORTS", "COUNTKEYSINSLOT", "DELSLOTS", "DELSLOTSRANGE", "FAILOVER", "FLUSHSLOTS", "FORGET", "GETKEYSINSLOT", "HELP", "INFO", "KEYSLOT", "LINKS", "MEET", "MIGRATION", "MYID", "MYSHARDID", "NODES", "PEERMARKS", "PEERNONCE", "PEERPROOF", "REPLICAS", "REPLICATE", "RESET", "SAVECONFIG", "SCHEMACHECK", "SET-CONFIG-EPOCH", "SETSLOT", "SHARDS", "SLAVES", "SLOT-STATS", "SLOTS", "SYNCSLOTS"}},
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

// Goes by prefix alone and gives an empty view for anything else. The vector commands have no such
// prefix, so table() sets their module separately.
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
  // The first match in this order wins, whatever the order in cats. RESET, listed under both
  // pubsub and connection, thus gets "pubsub". The second string is the reply's wording, which
  // differs for "sortedset", "vector", "keyspace" and "transaction".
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
  // The category map carries no "cluster", so these are matched by name. The test must come before
  // the fallback, because three of them are also connection commands.
  for (std::string_view c : {"CLUSTER", "ASKING", "READONLY", "READWRITE"})
    if (name == c) return "cluster";
  // Held in a local: a range over `*members(...)` would outlive the optional.
  const std::optional<std::vector<std::string_view>> server = categories::members("server");
  // SELECT is in the server list too, but is left to fall through to "connection". COMMAND, also
  // in both lists, stays with "server".
  for (std::string_view s : *server)
    if (s == name && name != "SELECT") return "server";
  return "connection";
}

// ---- The compact source ----------------------------------------------------

std::string_view trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
  return t;
}

// Separates keywords from argument names in the grammar: "NX" has no lower-case letter, "key" has.
// Words without any letters, such as "*", count as keywords too.
bool has_lower(std::string_view t) {
  for (char c : t)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

// An empty abbreviation means the word gave no type, so the name decides and "string" is the
// default. An unknown abbreviation returns an empty view, which leaf() turns into a parse failure.
std::string_view type_of(std::string_view abbrev, std::string_view name) {
  if (abbrev.empty()) return name == "key" ? "key" : name == "pattern" ? "pattern" : "string";
  if (abbrev == "i" || abbrev == "integer") return "integer";
  if (abbrev == "d" || abbrev == "double") return "double";
  if (abbrev == "k" || abbrev == "key") return "key";
  if (abbrev == "s" || abbrev == "string") return "string";
  if (abbrev == "p" || abbrev == "pattern") return "pattern";
  if (abbrev == "t" || abbrev == "unix-time") return "unix-time";
  if (abbrev == "pure") return "pure-token";  // a keyword named apart from its text
  return {};
}

// A recursive-descent parser: sequence() reads items, item() reads a group or a leaf, and group()
// calls sequence() for each alternative. "[ ]" marks an optional part, "( )" a plain group and "|"
// separates choices. Errors do not throw; they clear ok_, the loops stop, and parse() discards the
// partial tree. The tokens are views into the text, which must outlive the parser. One object
// parses once, as the position is not reset.
class GrammarParser {
 public:
  GrammarParser(std::string_view text, bool module) : module_(module) {
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == ' ' || c == '\t') {
        ++i;
      } else if (c == '[' || c == ']' || c == '(' || c == ')' || c == '|') {
        toks_.push_back(text.substr(i++, 1));
      } else {
        // A word runs up to the next blank, bracket or bar, so "[NX|XX]..." becomes "[", "NX",
        // "|", "XX", "]" and "...". A suffix after a bracket is thus a token of its own, which
        // item() picks up.
        std::size_t j = i;
        while (j < text.size() && std::string_view(" \t[]()|").find(text[j]) == std::string_view::npos) ++j;
        toks_.push_back(text.substr(i, j - i));
        i = j;
      }
    }
  }

  std::optional<std::vector<Arg>> parse() {
    std::vector<Arg> out = sequence();
    // Leftover tokens mean a stray closing bracket or a bar outside a group, and both are errors.
    // An empty text is valid and gives an empty list.
    if (!ok_ || pos_ != toks_.size()) return std::nullopt;
    return out;
  }

 private:
  bool at(std::string_view t) const { return pos_ < toks_.size() && toks_[pos_] == t; }
  bool at_end_of_sequence() const { return pos_ >= toks_.size() || at("]") || at(")") || at("|"); }

  // Stops in front of a closing bracket or bar without consuming it, so that the caller can decide
  // whether it fits.
  std::vector<Arg> sequence() {
    std::vector<Arg> out;
    while (ok_ && !at_end_of_sequence()) out.push_back(item());
    return out;
  }

  // Splits the suffixes off a word ("member..." -> "member", multiple).
  std::string_view strip_suffixes(std::string_view w, Arg& a) {
    // Peels from the right until nothing matches, so suffixes may be combined: "field...{v}" first
    // sets since to "v", then adds "multiple" and leaves "field".
    while (true) {
      if (w.ends_with("...")) {
        w.remove_suffix(3);
        add_flag(a, "multiple");
      } else if (w.ends_with("**")) {
        w.remove_suffix(2);
        add_flag(a, "multiple");
        add_flag(a, "multiple_token");
      } else if (w.ends_with('}') && w.find('{') != std::string_view::npos) {
        // For "a{bc}" the brace is at 1 and the size is 5, so the length is 5 - 1 - 2 = 2, which
        // gives "bc" without either brace.
        const std::size_t open = w.rfind('{');
        a.since = w.substr(open + 1, w.size() - open - 2);
        w = w.substr(0, open);
      } else {
        return w;
      }
    }
  }

  // Keeps flags unique, since "x...**" asks for "multiple" twice.
  static void add_flag(Arg& a, std::string_view f) {
    if (std::find(a.flags.begin(), a.flags.end(), f) == a.flags.end()) a.flags.push_back(f);
  }

  Arg item() {
    Arg a;
    // Reads without a bounds check; sequence() calls this only when a token is left that does not
    // end the sequence.
    const std::string_view tok = toks_[pos_++];
    if (tok == "[" || tok == "(") {
      a = group(tok == "[" ? "]" : ")");
      // Put in front so that "optional" precedes flags the inner argument already has: "[key...]"
      // gives optional, multiple.
      if (tok == "[") a.flags.insert(a.flags.begin(), "optional");
    } else {
      a = leaf(tok);
    }
    // Suffixes written apart from a group: "] ..." reads like "]...".
    while (ok_ && pos_ < toks_.size()) {
      const std::string_view t = toks_[pos_];
      // Each suffix must be a separate token here. A joined "...{v}" after a bracket does not
      // match, is read as the next item and fails in leaf() for want of a name.
      if (t == "..." || t == "**" || (t.starts_with('{') && t.ends_with('}'))) {
        (void)strip_suffixes(t, a);
        ++pos_;
      } else {
        break;
      }
    }
    return a;
  }

  // Entered with the opening bracket already consumed. A first token ending in ':' is a header
  // that names the group, as in "(LIMIT=limit: offset count)".
  Arg group(std::string_view close) {
    std::optional<std::string_view> header;
    if (pos_ < toks_.size() && toks_[pos_].ends_with(':')) {
      header = toks_[pos_];
      header->remove_suffix(1);
      ++pos_;
    }
    std::vector<std::vector<Arg>> alternatives{sequence()};
    while (ok_ && at("|")) {
      ++pos_;
      alternatives.push_back(sequence());
    }
    // The closing bracket must be of the opener's kind, so "[a)" fails here, as does a text that
    // ends too early.
    if (!at(close)) {
      ok_ = false;
      return {};
    }
    ++pos_;
    // Rejects "[]" and "(a|)". Everything below relies on it, since alt[0] is read without a
    // check.
    for (const auto& alt : alternatives)
      if (alt.empty()) ok_ = false;
    if (!ok_) return {};
    Arg g;
    // A single item without a header needs no wrapper: "[key]" becomes the key argument itself,
    // and item() then marks it optional. A header keeps the wrapper, because its name and token
    // need somewhere to go.
    if (alternatives.size() == 1 && alternatives[0].size() == 1 && !header) return std::move(alternatives[0][0]);
    if (alternatives.size() > 1) {
      g.type = "oneof";
      for (auto& alt : alternatives) {
        if (alt.size() == 1) {
          g.args.push_back(std::move(alt[0]));
        } else {
          // Each child of a oneof has to be one choice, so an alternative of several parts is
          // wrapped. "(a|B c)" gives the argument a and a block named "b" that holds b and c.
          Arg block;
          block.type = "block";
          block.name = alt[0].name;
          block.args = std::move(alt);
          g.args.push_back(std::move(block));
        }
      }
    } else {
      g.type = "block";
      g.args = std::move(alternatives[0]);
    }
    if (header) {
      std::string_view h = *header;
      // "LIMIT=limit" splits into the token "LIMIT" and the name "limit"; without '=' the header
      // is only a name.
      if (const std::size_t eq = h.find('='); eq != std::string_view::npos) {
        g.token = h.substr(0, eq);
        h = h.substr(eq + 1);
      }
      g.name = std::string(h);
    } else {
      // Without a header the name is joined from the parts, so "(a b)" is called "a-b".
      for (const Arg& part : g.args) g.name += (g.name.empty() ? "" : "-") + part.name;
    }
    return g;
  }

  // The pieces come off from the outside in: suffixes, "@index", "TOKEN=" and last ":type".
  // "KEYS=key:k@1..." yields the flag multiple, index 1, token "KEYS", name "key" and type "key".
  // Changing the order would leave one piece stuck inside another.
  Arg leaf(std::string_view word) {
    Arg a;
    word = strip_suffixes(word, a);
    std::optional<std::string_view> index;
    if (const std::size_t at_sign = word.rfind('@'); at_sign != std::string_view::npos) {
      index = word.substr(at_sign + 1);
      word = word.substr(0, at_sign);
    }
    // From the second byte on: a keyword may itself be "=" ("==equal:pure").
    if (const std::size_t eq = word.find('=', 1); eq != std::string_view::npos) {
      a.token = word.substr(0, eq);
      word = word.substr(eq + 1);
    }
    // A bare keyword supplies everything itself: "NX" becomes name "nx", type pure-token and token
    // "NX". A word with a token or a colon takes the other branch, even when it is all upper case.
    if (!a.token && !has_lower(word) && word.find(':') == std::string_view::npos) {
      a.name = base::ascii_lower(word);
      a.type = "pure-token";
      a.token = word;
    } else {
      const std::size_t colon = word.find(':');
      const std::string_view name = word.substr(0, colon);
      a.name = std::string(name);
      // A colon names a type: "name:" alone is malformed.
      a.type = colon == std::string_view::npos ? type_of({}, name)
               : colon + 1 < word.size()     ? type_of(word.substr(colon + 1), name)
                                             : std::string_view();
    }
    // Catches an empty name, an unknown type abbreviation and a colon with nothing after it.
    if (a.name.empty() || a.type.empty()) ok_ = false;
    if (!module_) a.display_text = a.name;
    // A key takes the next key spec unless it names one; an
    // argument of another kind (a SORT pattern) may name one too.
    if (!module_ && index && *index != "-") {
      std::optional<uint64_t> n = base::read_unsigned(*index, 64);
      if (!n) ok_ = false;
      a.key_spec_index = n ? static_cast<int64_t>(*n) : -1;
    } else if (!module_ && !index && a.type == "key") {
      a.key_spec_index = next_key_++;
    }
    return a;
  }

  std::vector<std::string_view> toks_;
  std::size_t pos_ = 0;
  bool module_;
  // Once false it stays false, so callers may test it late.
  bool ok_ = true;
  // Counts keys in text order across all groups, because parsing runs strictly from left to right.
  int64_t next_key_ = 0;
};

// One record's texts as the source gives them.
struct Source {
  // The views point into the source texts, which must stay alive as long as the program uses the
  // records. The grammar is an owned string because it can be joined from several lines.
  std::string_view since, complexity, summary;
  std::string grammar;
  std::vector<std::pair<std::string_view, std::string_view>> history;
  std::vector<std::string_view> doc_flags;
  std::optional<std::string_view> deprecated_since, replaced_by;
};

// Every record of the source texts, by name. A malformed line is left out
// (the unit tests read every record back).
const std::unordered_map<std::string_view, Source>& sources() {
  static const std::unordered_map<std::string_view, Source> all = [] {
    std::unordered_map<std::string_view, Source> out;
    for (std::string_view text : source_texts()) {
      // Reset for each text, so a record cannot continue into the next one, and lines before the
      // first '@' are ignored. The pointer survives later insertions, since unordered_map does not
      // move its elements.
      Source* current = nullptr;
      while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty()) continue;
        const char kind = line.front();
        const std::string_view rest = trim(line.substr(1));
        if (kind == '@') {
          std::string_view fields[4];
          std::string_view r = rest;
          for (int i = 0; i < 4; ++i) {
            // Only " | " with blanks separates fields, so a name like "ACL|CAT" stays whole. The
            // fourth field takes the remainder, which lets a summary contain the separator.
            // Missing fields stay empty.
            const std::size_t bar = i < 3 ? r.find(" | ") : std::string_view::npos;
            fields[i] = trim(r.substr(0, bar));
            r = bar == std::string_view::npos ? std::string_view() : r.substr(bar + 3);
          }
          current = &out[fields[0]];
          current->since = fields[1];
          current->complexity = fields[2];
          current->summary = fields[3];
        } else if (current == nullptr) {
          continue;
        } else if (kind == '=') {
          // Grammar lines add up, with a blank between them so that the last word of one line does
          // not merge with the first of the next.
          if (!current->grammar.empty()) current->grammar.push_back(' ');
          current->grammar.append(rest);
        } else if (kind == '+') {
          // Splits at the first ": ", so the text after it may contain more of them.
          const std::size_t colon = rest.find(": ");
          if (colon != std::string_view::npos)
            current->history.emplace_back(rest.substr(0, colon), rest.substr(colon + 2));
        } else if (kind == '!') {
          const std::size_t blank = rest.find(' ');
          const std::string_view what = rest.substr(0, blank);
          const std::string_view value = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
          // A repeated deprecated_since or replaced_by replaces the earlier value, while each
          // doc_flags line adds one flag. Other words are ignored.
          if (what == "deprecated_since") current->deprecated_since = value;
          if (what == "replaced_by") current->replaced_by = value;
          if (what == "doc_flags") current->doc_flags.push_back(value);
        }
      }
    }
    return out;
  }();
  return all;
}

// Returns false when the record's source is missing or its grammar is malformed.
bool fill_from_source(Docs& d) {
  const auto& all = sources();
  auto it = all.find(d.name);
  if (it == all.end()) return false;
  const Source& src = it->second;
  d.since = src.since;
  d.complexity = src.complexity;
  d.summary = src.summary;
  d.history = src.history;
  d.doc_flags = src.doc_flags;
  d.deprecated_since = src.deprecated_since;
  d.replaced_by = src.replaced_by;
  // d.module must be set before this call, since it decides whether arguments get display texts
  // and key indexes. On a malformed grammar the text fields above are already filled and only the
  // arguments are missing.
  std::optional<std::vector<Arg>> args = parse_arguments(src.grammar, d.module.has_value());
  if (!args) return false;
  d.arguments = std::move(*args);
  return true;
}

// by_name holds views of the names inside records and indexes into it, so records must not change
// once it is filled.
struct Table {
  std::vector<Docs> records;
  std::vector<std::string> incomplete;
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
      // The prefix alone would not do: the group test limits this to names that group_of() placed
      // in "module".
      if (name.starts_with("V") && d.group == "module") d.module = "vectorset";
      if (auto it = subs.find(name); it != subs.end())
        for (std::string_view s : it->second) d.subcommands.push_back(std::string(name) + "|" + std::string(s));
      // An incomplete record is still stored, so lookup() finds it and the reply carries whatever
      // was filled in.
      if (!fill_from_source(d)) t.incomplete.push_back(d.name);
      t.records.push_back(std::move(d));
    }
    for (const auto& [container, list] : subs) {
      // Subcommands inherit the group and module of their container, or "server" and none if it is
      // not registered. parent is read before the loop below, whose push_back can move the records
      // it points into.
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
        if (!fill_from_source(d)) t.incomplete.push_back(d.name);
        t.records.push_back(std::move(d));
      }
    }
    // Has to come last: growing records moves the name strings, and views taken earlier could
    // dangle. If a name occurs twice, the first record wins.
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

// f is a flat list in which each key is followed by its value, so both must be pushed together or
// the map goes out of step. Nested arguments are encoded by calling this function again.
std::string encode_arg(uint8_t protocol, const Arg& a) {
  std::vector<std::string> f;
  auto bulk = [&](std::string_view key, std::string_view value) {
    f.push_back(w::resp_bulk(key));
    f.push_back(w::resp_bulk(value));
  };
  bulk("name", a.name);
  bulk("type", a.type);
  if (a.display_text) bulk("display_text", *a.display_text);
  // -1 stands for no key spec, so index 0 is still written.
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

// Empty or unset fields are left out, and only the group is written unconditionally. Containers
// embed the full records of their subcommands; those have no subcommands of their own, so the
// recursion ends one level down.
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
    // The lookup guards both pushes, so a name without a record drops its key and value together.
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

// Tests the registry rather than the table, because the table also holds subcommand records.
bool is_listed_name(std::string_view upper) {
  return std::find(REGISTRY.begin(), REGISTRY.end(), upper) != REGISTRY.end();
}

}  // namespace

std::optional<std::vector<Arg>> parse_arguments(std::string_view grammar, bool module_command) {
  return GrammarParser(grammar, module_command).parse();
}

// Matches exact upper-case names only, and gives null for an unknown one. The pointer stays valid,
// since the table is static and not changed after it is built.
const Docs* lookup(std::string_view upper_name) {
  const Table& t = table();
  auto it = t.by_name.find(upper_name);
  return it == t.by_name.end() ? nullptr : &t.records[it->second];
}

std::size_t record_count() { return table().records.size(); }

std::vector<std::string> incomplete_records() { return table().incomplete; }

std::string reply(uint8_t protocol, std::span<const std::string_view> names) {
  if (names.empty()) {
    // The full reply is encoded once per protocol and then copied for each call. Both versions are
    // built on the first call without names, whichever protocol it asks for. Subcommands appear
    // inside their containers, not at the top level.
    static const std::string all2 = encode_reply(2, std::vector<std::string>(REGISTRY.begin(), REGISTRY.end()));
    static const std::string all3 = encode_reply(3, std::vector<std::string>(REGISTRY.begin(), REGISTRY.end()));
    return protocol > 2 ? all3 : all2;
  }
  std::vector<std::string> kept;
  for (std::string_view n : names) {
    // Names that cannot be served are dropped silently, so the reply may be an empty map.
    if (!base::is_valid_utf8(n)) continue;
    std::string up(n);
    for (char& c : up) c = base::ascii_upper(c);
    bool known = is_listed_name(up);
    // "config|get" becomes "CONFIG|GET", which is not in the registry, so its container "CONFIG"
    // is tested instead. The lookup below then needs the whole name, which turns away "GET|X"
    // although GET is listed.
    if (!known)
      if (const std::size_t bar = up.find('|'); bar != std::string::npos) known = is_listed_name(up.substr(0, bar));
    if (known && lookup(up) != nullptr) kept.push_back(std::move(up));
  }
  return encode_reply(protocol, kept);
}

}  // namespace velmor::command_table::docs
