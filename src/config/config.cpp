#include "config/config.h"

#include "config/value_grammar.h"


namespace velmor::config {

namespace {

// Directives whose one value is a whole text (a blank inside is part of it).
// A row of the settings in force carries such a value unsplit.
bool is_text_directive(std::string_view name) {
  static constexpr std::string_view TEXTS[] = {"dir",
                                               "logfile",
                                               "requirepass",
                                               "aclfile",
                                               "masterauth",
                                               "primaryauth",
                                               "masteruser",
                                               "primaryuser",
                                               "tls-cert-file",
                                               "tls-key-file",
                                               "tls-ca-cert-file",
                                               "tls-client-cert-file",
                                               "tls-client-key-file",
                                               "cluster-announce-ip",
                                               "cluster-bus-secret",
                                               "cluster-config-file",
                                               "preload-file",
                                               "backupdirname",
                                               "update-check-url",
                                               "cluster-announce-hostname",
                                               "notify-keyspace-events"};
  for (std::string_view t : TEXTS) {
    if (t == name) return true;
  }
  return false;
}

}  // namespace

const Row* find_row(const std::vector<Row>& rows, std::string_view name) {
  for (const Row& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

bool given_on_command_line(const GivenIds& given, std::string_view id) {
  for (const std::string& g : given) {
    if (g == id) return true;
  }
  return false;
}

Config Config::with_values(const std::vector<Row>& rows) const {
  Config copy = *this;
  const GivenIds none;
  for (const Row& row : rows) {
    if (row.value == REDACTED) continue;
    std::string name = ascii_lower(row.name);
    std::vector<std::string> words;
    if (is_text_directive(name)) {
      // The value in force is one text, blanks and all, and an empty text is
      // a value too (a password removed at run time must not come back).
      words.push_back(row.value);
    } else if ((name == "replicaof" || name == "slaveof") && !row.value.empty()) {
      // "host port": the port has no blank, the host may (REPLICAOF takes any
      // text), so only the last blank separates them.
      std::size_t blank = row.value.rfind(' ');
      if (blank == std::string::npos) continue;
      words = {row.value.substr(0, blank), row.value.substr(blank + 1)};
    } else {
      words = split_words(row.value);
      if (words.empty()) {
        // No longer a replica: the copy must not name the old master.
        if (name == "replicaof" || name == "slaveof") copy.replicaof.reset();
        continue;
      }
    }
    (void)copy.apply_directive(name, words, none, DirectiveReach::option_set_only);
  }
  return copy;
}

std::optional<std::pair<std::string, uint16_t>> Config::replicaof_addr() const {
  if (!replicaof || replicaof->size() != 2) return std::nullopt;
  std::optional<uint64_t> port = read_unsigned((*replicaof)[1], 65535);
  if (!port) return std::nullopt;
  return std::make_pair((*replicaof)[0], static_cast<uint16_t>(*port));
}

}  // namespace velmor::config
