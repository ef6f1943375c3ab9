/*
 * Turns a text file of user definitions into a user table and writes the table back as such a
 * file. Reading goes from raw bytes through a UTF-8 check to one user per line, collected in a
 * separate map that replaces the live table only if no line had an error. Saving goes the other
 * way: the sorted users are written to a temporary file, which is renamed over the real one while
 * the table is held for reading. Functions that return an optional string give nothing on success
 * and the error text on failure.
 */
#include "acl/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "acl/rules.h"
#include "base/loglevel.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "config/config.h"

namespace velmor::acl {

namespace {

std::string sys_error(int e) { return std::strerror(e); }

// Writes all of `data`; false with errno set on failure.
bool write_all(int fd, std::string_view data) {
  // A single write may take only part of the data: if 4096 of 10000 bytes go out, the next round
  // starts at byte 4096. A signal before any byte was written just repeats the call.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the file at `path` into `out`: 0, or the errno of the step that
// failed. A read error is reported, never taken for the end of the file: a
// directory in the file's place would otherwise load as an empty file and
// replace every user by the default one.
int read_whole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may set errno itself.
      const int e = errno;
      ::close(fd);
      return e;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

// The directory whose entry the rename changes: "users.acl" gives ".", "/users.acl" gives "/",
// "/a/b/users.acl" gives "/a/b".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Returns the users, or one string with the errors of all lines. An empty file is no error and
// gives an empty map.
std::variant<UserMap, std::string> read_users_file(const std::string& path) {
  std::string text;
  if (const int e = read_whole(path, text)) return "opening '" + path + "': " + sys_error(e);
  if (!base::is_valid_utf8(text)) return "opening '" + path + "': stream did not contain valid UTF-8";

  UserMap fresh;
  std::vector<std::string> errors;
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (last && line.empty()) break;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_unicode_space(line);
    if (line.empty() || line.front() == '#') {
      if (last) break;
      continue;
    }
    const std::string at = "line " + std::to_string(line_no) + ": ";
    std::vector<std::string> words = base::split_words(line);
    if (words[0] != "user") {
      errors.push_back(at + "a line should start with the 'user' keyword");
    } else if (words.size() < 2) {
      errors.push_back(at + "'user' must be followed by a name");
    } else if (fresh.count(words[1]) != 0) {
      errors.push_back(at + "duplicate user '" + words[1] + "'");
    } else {
      // Skips the keyword and the name; the size check above guarantees both, and a user without
      // rules leaves an empty span.
      auto merged = merge_selector_args(std::span<const std::string>(words).subspan(2));
      if (auto* e = std::get_if<std::string>(&merged)) {
        errors.push_back(at + *e);
      } else {
        AclUser user = AclUser::make(words[1]);
        bool ok = true;
        const std::vector<std::string>& rules = std::get<std::vector<std::string>>(merged);
        for (std::size_t i = 0; i < rules.size(); ++i) {
          // The first bad rule ends this line, since later rules would apply to a half-built user;
          // the following lines are still read, so one load reports them too.
          if (RuleError e = apply_rule(user, rules[i], /*file_quoting=*/true)) {
            errors.push_back(at + "error in rule " + rule_as_shown(rules, i) + ": " + *e);
            ok = false;
            break;
          }
        }
        if (ok) fresh.emplace(user.name, std::move(user));
      }
    }
    if (last) break;
  }
  if (!errors.empty()) {
    std::string out = path + ": ";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i) out += "; ";
      out += errors[i];
    }
    return out;
  }
  return fresh;
}

// On an error the table stays as it was, because replace_all runs only after the whole file was
// read. `dropped` may be null; otherwise it receives what replace_all returns, and only on
// success.
std::optional<std::string> load_users_file(Users& users, const std::string& path,
                                           std::string_view requirepass_digest,
                                           std::vector<std::string>* dropped) {
  std::variant<UserMap, std::string> read = read_users_file(path);
  if (std::string* error = std::get_if<std::string>(&read)) return std::move(*error);
  UserMap& fresh = std::get<UserMap>(read);
  // The table must have a default user even if the file names none; the digest matters only in
  // that case.
  if (fresh.count("default") == 0) fresh.emplace("default", AclUser::default_user_with_digest(requirepass_digest));
  std::vector<std::string> gone = users.replace_all(std::move(fresh));
  if (dropped != nullptr) *dropped = std::move(gone);
  return std::nullopt;
}

// Until the rename succeeds, a failure leaves the file at `path` untouched.
std::optional<std::string> save_users_file(const std::string& path, const Users& users) {
  // One save at a time: they share the temporary file.
  static base::Mutex saving;
  base::MutexLock serial(saving);

  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sys_error(errno);
  // An existing temporary file keeps its mode through O_TRUNC.
  ::fchmod(fd, 0600);

  // Every line of one save comes from one state of the table; writers wait
  // until the file is in place.
  return users.read_all([&](const UserMap& map) -> std::optional<std::string> {
    std::vector<const AclUser*> order;
    order.reserve(map.size());
    for (const auto& [name, user] : map) order.push_back(&user);
    // The default user comes first, the rest by name, so the same table gives the same order of
    // lines whatever order the map iterates in: default, alice, bob.
    std::sort(order.begin(), order.end(), [](const AclUser* a, const AclUser* b) {
      if ((a->name == "default") != (b->name == "default")) return a->name == "default";
      return a->name < b->name;
    });
    std::string data;
    for (const AclUser* u : order) {
      data += to_file_line(*u);
      data += '\n';
    }
    // The data must be on disk before the rename; otherwise a crash could leave the real name
    // pointing to an incomplete file.
    if (!write_all(fd, data) || ::fsync(fd) != 0) {
      const int e = errno;
      ::close(fd);
      return sys_error(e);
    }
    if (::close(fd) != 0) return sys_error(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return sys_error(errno);
    // Syncing the directory makes the rename itself survive a crash. The new file is already in
    // place here, so a failure is not reported.
    const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return std::nullopt;
  });
}

// Does nothing when no file is configured. Without a password the digest passed on is an empty
// string, not the hash of one.
std::optional<std::string> load_acl_file(const config::Config& o, Users& users) {
  if (o.aclfile.empty()) return std::nullopt;
  const std::string digest = o.requirepass.empty() ? std::string() : sha256_hex(o.requirepass);
  if (std::optional<std::string> error = load_users_file(users, o.aclfile, digest)) {
    return "Can't load the ACL file '" + o.aclfile + "': " + *error + ". Fix the line named, or start without aclfile";
  }
  if (base::loglevel::enabled(base::loglevel::INFO))
    base::loglevel::write(base::loglevel::INFO, "ACL file loaded: " + o.aclfile);
  return std::nullopt;
}

}  // namespace velmor::acl
