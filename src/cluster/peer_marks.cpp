/*
 * Turns a set of peer marks into the words of a CLUSTER PEERMARKS request and reads such words
 * back. command() writes only the marks that are set, each as a name followed by its value;
 * parse() fills a fresh PeerMarks from those pairs. Both use the same name constants. The first
 * bad pair ends parse() with an error text, and the marks read before it are dropped with it.
 */
#include "cluster/peer_marks.h"

#include <optional>

#include "base/text.h"

namespace velmor::cluster::peer_marks {

namespace {

constexpr std::string_view REACH = "REACH";
constexpr std::string_view INDEX = "INDEX";
constexpr std::string_view DEFINITION = "DEFINITION";
constexpr std::string_view TIMEOUT_FLAG = "TIMEOUT-FLAG";
constexpr std::string_view SCORES_MATTER = "SCORES-MATTER";

// "0" or "1".
std::optional<bool> flag_value(std::string_view v) {
  // Only these two exact words count: "01", "true" or an empty value give none, which parse()
  // reports as an error.
  if (v == "1") return true;
  if (v == "0") return false;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> command(const clients::PeerMarks& marks) {
  std::vector<std::string> out = {"CLUSTER", "PEERMARKS"};
  if (!marks.reach.empty()) {
    out.emplace_back(REACH);
    out.push_back(marks.reach);
  }
  if (!marks.index.empty()) {
    out.emplace_back(INDEX);
    out.push_back(marks.index);
  }
  if (!marks.definition.empty()) {
    out.emplace_back(DEFINITION);
    out.push_back(marks.definition);
  }
  // A false flag is not sent at all: on the asked node it stays at its default.
  if (marks.timeout_flag) {
    out.emplace_back(TIMEOUT_FLAG);
    out.emplace_back("1");
  }
  // Tests whether a value is present, not whether it is true: a held false goes out as "0", and
  // unset sends nothing.
  if (marks.scores_matter) {
    out.emplace_back(SCORES_MATTER);
    out.emplace_back(*marks.scores_matter ? "1" : "0");
  }
  return out;
}

std::variant<clients::PeerMarks, std::string> parse(std::span<const std::string_view> pairs) {
  // An even count is what lets the loop read pairs[i + 1]. No words at all pass too and give
  // default marks.
  if (pairs.size() % 2 != 0) return std::string("ERR CLUSTER PEERMARKS takes a value after every mark");
  clients::PeerMarks marks;
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    const std::string_view name = pairs[i];
    const std::string_view value = pairs[i + 1];
    // Names match in either case, values are kept as written, and a repeated name keeps its last
    // value.
    if (base::ascii_iequal(name, REACH)) {
      if (value.empty()) return std::string("ERR the mark REACH needs a reach");
      marks.reach = std::string(value);
    } else if (base::ascii_iequal(name, INDEX)) {
      if (value.empty()) return std::string("ERR the mark INDEX needs an index name");
      marks.index = std::string(value);
    } else if (base::ascii_iequal(name, DEFINITION)) {
      if (value.empty()) return std::string("ERR the mark DEFINITION needs a digest");
      marks.definition = std::string(value);
    } else if (base::ascii_iequal(name, TIMEOUT_FLAG) || base::ascii_iequal(name, SCORES_MATTER)) {
      const std::optional<bool> on = flag_value(value);
      if (!on) return "ERR the mark " + base::to_utf8_lossy(name) + " takes 0 or 1";
      if (base::ascii_iequal(name, TIMEOUT_FLAG)) {
        marks.timeout_flag = *on;
      } else {
        marks.scores_matter = *on;
      }
    } else {
      // A mark this node does not know is one it would not honour: the
      // asking node must not go on as if it had.
      return "ERR unknown peer mark '" + base::to_utf8_lossy(name) + "'";
    }
  }
  return marks;
}

}  // namespace velmor::cluster::peer_marks
