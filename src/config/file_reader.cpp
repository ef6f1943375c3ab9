/*
 * Turns the text of a configuration file into calls on `Config`. Control runs from
 * `read_config_file`, which loads the file and checks its encoding, to `apply_config_text`, which
 * cuts the text into lines, has `tokenize_line` split each one and passes name and values to
 * `Config::apply_directive`. The first line that cannot be split or is refused ends the run with a
 * fatal text; warnings are collected and reading goes on. Lines are applied as they are read and
 * nothing here undoes the earlier ones after a fatal.
 */
#include "config/file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/secrets.h"

namespace velmor::config {

namespace {

constexpr std::string_view FATAL_PREFIX = "Bad directive or wrong number of arguments — ";

std::string os_error_text(int err) { return std::system_category().message(err); }

// Reads the whole file; ENOENT is reported as `missing`.
bool read_whole(const std::string& path, std::string& out, bool& missing, std::string& error) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      // Absence counts as success at this level, because only the caller knows whether the path
      // was asked for or is the default.
      missing = true;
      return true;
    }
    error = os_error_text(errno);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before a byte arrives; that is no failure, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      // The text is taken before `close`, which may itself change `errno`.
      error = os_error_text(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// A refused line as its refusal shows it: trimmed, or for a secret setting
// its name as written and the marker, never a word of the value.
std::string line_as_shown(std::string_view line, std::string_view written_name) {
  if (base::is_secret_setting(written_name)) return std::string(written_name) + " " + std::string(base::HIDDEN);
  return std::string(trim_unicode_space(line));
}

}  // namespace

Parsed<std::vector<std::string>> tokenize_line(std::string_view line) {
  using Result = Parsed<std::vector<std::string>>;
  std::vector<std::string> tokens;
  std::size_t i = 0;
  // Probes a copy of the index, since `next_code_point` advances the one it is given. `k` must be
  // the start of a code point.
  auto at_space = [&](std::size_t k) {
    std::size_t j = k;
    return is_unicode_space(next_code_point(line, j));
  };
  while (true) {
    while (i < line.size() && at_space(i)) next_code_point(line, i);
    // "#" is looked for only here, where a token would start: `a#b` is one token, while `a #b`
    // yields just `a`.
    if (i >= line.size() || line[i] == '#') break;
    std::string token;
    // A quote opens a quoted token only as its first character. In `ab"c d"` the quotes are
    // ordinary, giving `ab"c` and `d"`.
    char q = line[i];
    if (q == '"' || q == '\'') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i];
        if (c == q) {
          ++i;
          closed = true;
          break;
        }
        if (c == '\\' && q == '"') {
          ++i;
          // A backslash that ends the line leaves `closed` false, so the line is reported as
          // unbalanced.
          if (i >= line.size()) break;
          std::size_t start = i;
          // Steps over a whole code point, so that an escaped multi-byte character is not cut in
          // half.
          next_code_point(line, i);
          std::string_view escaped = line.substr(start, i - start);
          if (escaped == "n") {
            token.push_back('\n');
          } else if (escaped == "r") {
            token.push_back('\r');
          } else if (escaped == "t") {
            token.push_back('\t');
          } else {
            token.append(escaped);
          }
          continue;
        }
        std::size_t start = i;
        next_code_point(line, i);
        token.append(line.substr(start, i - start));
      }
      if (!closed) return Result::fail("unbalanced quotes");
      // `"a"b` is refused instead of being joined into one token, and so is `"a"#`.
      if (i < line.size() && !at_space(i)) return Result::fail("a closing quote must be followed by a space");
    } else {
      while (i < line.size() && !at_space(i)) {
        std::size_t start = i;
        next_code_point(line, i);
        token.append(line.substr(start, i - start));
      }
    }
    // Reached for `""` as well, so an empty value counts as a token: `dir ""` gives two.
    tokens.push_back(std::move(token));
  }
  return Result{std::move(tokens), {}};
}

FileOutcome apply_config_text(Config& config, std::string_view path, std::string_view text,
                              const GivenIds& given) {
  FileOutcome outcome;
  config.config_file_read = true;
  auto fatal = [&](const std::string& t) {
    outcome.warnings.clear();
    outcome.fatal = std::string(FATAL_PREFIX) + std::string(path) + ": " + t;
    return outcome;
  };
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // A final line feed starts no extra line: "a\nb\n" is two lines, and so is "a\nb".
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    Parsed<std::vector<std::string>> tokens = tokenize_line(line);
    if (!tokens) return fatal("line " + std::to_string(number) + ": " + tokens.error);
    std::vector<std::string>& words = *tokens.value;
    // Blank and comment lines have been counted already, which keeps the reported numbers equal to
    // those in the file.
    if (words.empty()) continue;
    // The spelling from the file is kept beside the lower-cased name, because a refusal shows the
    // line as written.
    const std::string written_name = std::move(words.front());
    std::string name = ascii_lower(written_name);
    words.erase(words.begin());
    DirectiveResult r = config.apply_directive(name, words, given);
    if (r.kind == DirectiveResult::Kind::refused) {
      return fatal("line " + std::to_string(number) + ": " + r.text + " (in: " + line_as_shown(line, written_name) +
                   ")");
    }
    if (r.kind == DirectiveResult::Kind::warning) {
      outcome.warnings.push_back(std::string(path) + ": line " + std::to_string(number) + ": " + r.text);
    }
    // What the file itself says, whatever the command line overrides: the
    // rewrite keeps these lines.
    if (name == "preload-file") {
      // With several such lines the last one applied wins.
      config.preload_file_in_file = words.front();
    } else if (!sets_an_option(name)) {
      config.run_time_directives_in_file.push_back(name);
    }
  }
  return outcome;
}

FileOutcome read_config_file(Config& config, const GivenIds& given) {
  if (config.configfile.empty()) return {};
  // A copy, so that the path used in messages does not point into the `Config` that the directives
  // are changing.
  std::string path = config.configfile;
  std::string text;
  bool missing = false;
  std::string error;
  if (!read_whole(path, text, missing, error)) {
    return FileOutcome{std::string(FATAL_PREFIX) + "can't open config file '" + path + "': " + error, {}};
  }
  if (missing) {
    // Only the default file may be absent: a file named on the command line
    // that is not there must not start the server on defaults (a password it
    // was meant to require would silently be off).
    if (!given_on_command_line(given, "configfile")) return {};
    return FileOutcome{std::string(FATAL_PREFIX) + "can't open config file '" + path + "': " + os_error_text(ENOENT),
                       {}};
  }
  // Checked over the whole text before the first directive is applied, so one bad byte, even in a
  // comment, refuses the file with the settings untouched.
  if (!is_valid_utf8(text)) {
    return FileOutcome{std::string(FATAL_PREFIX) + "can't open config file '" + path +
                           "': stream did not contain valid UTF-8",
                       {}};
  }
  return apply_config_text(config, path, text, given);
}

}  // namespace velmor::config
