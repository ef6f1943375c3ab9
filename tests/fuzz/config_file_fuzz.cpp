// libFuzzer target: the configuration-file reader.
//
// The input is the text of a configuration file. Each run checks:
// - the line tokenizer takes any bytes, and the words it returns, written
//   back the way CONFIG REWRITE writes values (`quote`, one blank between),
//   tokenize to the same words;
// - a file that is valid UTF-8 (the reader refuses any other before applying
//   it) applies to a fresh option set without crashing, and a refusal drops
//   the warnings;
// - the file CONFIG REWRITE would write for the resulting option set is read
//   back without a refusal and gives the same option set (the same text).
//
// The text is applied as at start-up: to default options, before the settings
// in force are seeded, with nothing given on the command line. The remembered
// settings are reset for every input so that each one runs alike.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/file_reader.h"
#include "config/remembered.h"
#include "config/settings_in_force.h"
#include "config/value_grammar.h"

using namespace velmor;

namespace {

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "config_file_fuzz: broken invariant at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                         \
  do {                                      \
    if (!(cond)) broken(#cond, __LINE__);   \
  } while (0)

void check_tokenizer(std::string_view line) {
  const config::Parsed<std::vector<std::string>> tokens = config::tokenize_line(line);
  if (!tokens) {
    CHECK(tokens.error == "unbalanced quotes" ||
          tokens.error == "a closing quote must be followed by a space");
    return;
  }
  std::string rewritten;
  for (const std::string& word : *tokens.value) {
    if (!rewritten.empty()) rewritten.push_back(' ');
    rewritten += config::quote(word);
  }
  CHECK(rewritten.find('\n') == std::string::npos);
  const config::Parsed<std::vector<std::string>> again = config::tokenize_line(rewritten);
  CHECK(again);
  CHECK(*again.value == *tokens.value);
}

config::FileOutcome apply(config::Config& options, std::string_view path, std::string_view text) {
  config::reset_remembered_for_tests();
  config::FileOutcome outcome = config::apply_config_text(options, path, text, config::GivenIds{});
  CHECK(options.config_file_read);
  if (!outcome.fatal.empty()) CHECK(outcome.warnings.empty());
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Run-time setters log what they change; the fuzzer's output stays readable.
  config::in_force::capture_log_for_tests([](uint8_t, std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Lines as the reader cuts them: at LF, a CR before the LF dropped.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    check_tokenizer(line);
  }

  if (!config::is_valid_utf8(text)) return 0;
  config::Config options;
  const config::FileOutcome first = apply(options, "fuzz.conf", text);
  if (!first.fatal.empty()) return 0;

  const std::string rewritten = options.rewrite_text(0);
  config::Config reread;
  const config::FileOutcome second = apply(reread, "rewritten.conf", rewritten);
  if (!second.fatal.empty()) {
    std::fprintf(stderr, "config_file_fuzz: the rewritten file is refused: %s\n--- file\n%s---\n",
                 second.fatal.c_str(), rewritten.c_str());
  }
  CHECK(second.fatal.empty());
  const std::string again = reread.rewrite_text(0);
  if (again != rewritten) {
    std::fprintf(stderr, "config_file_fuzz: rewriting twice differs\n--- first\n%s--- second\n%s---\n",
                 rewritten.c_str(), again.c_str());
  }
  CHECK(again == rewritten);
  return 0;
}
