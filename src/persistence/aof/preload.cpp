/*
 * Loads the dataset named by the preload option in place of the ordinary recovery. `preload`
 * splits the value at its first colon, resolves it to a base file and, through `parse_manifest`,
 * perhaps an incremental log, then picks the base loader from the file's leading bytes. The RDB
 * loader is reached through the pointer `set_rdb_preload` stores, so that has to be set before
 * `preload` meets an RDB file. Failures go through `refuse`, which ends the process, so code after
 * a check can rely on it having passed.
 */
#include "persistence/aof/preload.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/exit_now.h"
#include "base/os_files.h"
#include "base/loglevel.h"
#include "base/text.h"
#include "persistence/aof/mapped_file.h"
#include "persistence/snapshot/files.h"
#include "persistence/snapshot/io.h"

namespace velmor::persistence::aof {

namespace {

// Null until a loader is registered. `preload` copies it into a local once, so the pointer it
// tests is the pointer it calls.
std::atomic<RdbPreload> RDB_PRELOAD{nullptr};

// Words at runs of Unicode white space, as every manifest reader splits them.
std::vector<std::string> words_of(std::string_view line) { return base::split_words(line); }

[[noreturn]] void refuse(std::string_view value, const std::string& why) {
  base::loglevel::write(base::loglevel::FATAL,
                        "preload-file '" + std::string(value) + "' could not be loaded: " + why);
  base::exit_now(1);
}

bool is_dfs(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  if (name == ".." ) return false;
  // A dot in first place makes a hidden name, not an extension: "dump.DFS" matches, ".dfs" does
  // not.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return base::ascii_iequal(std::string_view(name).substr(dot + 1), "dfs");
}

}  // namespace

std::optional<Manifest> parse_manifest(std::string_view text, std::string& error) {
  Manifest m;
  bool have_base = false;
  while (!text.empty()) {
    // On a last line without a newline `nl` is npos: `substr(0, npos)` takes the rest of the text,
    // and emptying `text` ends the loop.
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string> w = words_of(line);
    // Four words are the least that can name a file and its type, as in "file x type b". Other
    // lines are skipped without an error.
    if (w.size() < 4 || w[0] != "file") continue;
    // Steps word by word, so `type` is found wherever it stands: in "file x seq 1 type b" it is at
    // index 4 and its value at 5. A `type` that ends the line has no value and is not looked at.
    for (std::size_t i = 2; i + 1 < w.size(); ++i) {
      if (w[i] != "type") continue;
      // A later line of the same type replaces the earlier name. A type that is neither b nor i is
      // passed over.
      if (w[i + 1] == "b") {
        m.base = std::string(w[1]);
        have_base = true;
      } else if (w[i + 1] == "i") {
        m.incremental = std::string(w[1]);
      }
      break;
    }
  }
  if (!have_base) {
    error = "backup manifest names no base file";
    return std::nullopt;
  }
  return m;
}

void set_rdb_preload(RdbPreload load) noexcept { RDB_PRELOAD.store(load); }

std::vector<std::string> preload(std::string_view value, const ReplayEnv& env) {
  // Splits at the first colon only, so the path may hold more of them: "rdb:/data/a:b" gives
  // "/data/a:b".
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) refuse(value, "expected aof:<manifest> or rdb:<file>");
  const std::string kind = base::ascii_lower(value.substr(0, colon));
  const std::string rest(value.substr(colon + 1));
  std::filesystem::path base_path;
  std::optional<std::filesystem::path> incremental;
  if (kind == "rdb") {
    base_path = rest;
  } else if (kind == "aof") {
    std::ifstream f(rest, std::ios::binary);
    if (!f) refuse(value, base::os_error_text(errno));
    std::stringstream s;
    s << f.rdbuf();
    std::string error;
    std::optional<Manifest> m = parse_manifest(s.str(), error);
    if (!m) refuse(value, error);
    // File names in a manifest are taken from the manifest's own directory: "bk/m.txt" naming
    // "base.x" gives "bk/base.x". An absolute name replaces the directory, as `operator/` does for
    // paths.
    const std::filesystem::path dir = std::filesystem::path(rest).parent_path();
    base_path = dir / m->base;
    if (m->incremental) incremental = dir / *m->incremental;
  } else {
    refuse(value, "unknown preload type '" + kind + "'");
  }
  if (is_dfs(base_path))
    refuse(value, base_path.string() +
                      " is a file of a Dragonfly snapshot in Dragonfly's own format (.dfs), which keeps each shard's "
                      "keys in a file of its own; save one in RDB format (Dragonfly's SAVE RDB) and load that");
  if (base::loglevel::enabled(base::loglevel::INFO))
    base::loglevel::write(base::loglevel::INFO, "preload-file: loading " + base_path.string());
  char magic[6] = {};
  std::size_t got = 0;
  if (const int fd = ::open(base_path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    // A read may return fewer bytes than asked, so it repeats until six are in or the file ends.
    // If the open fails, `got` stays 0 and the snapshot branch below reports the error from its
    // own open.
    while (got < 6) {
      const ssize_t n = ::read(fd, magic + got, 6 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const std::string_view head(magic, got);
  uint64_t keys = 0;
  // The content decides here, not the kind before the colon: an `rdb:` value naming a snapshot
  // image goes to the snapshot loader. After "REDIS" the sixth byte is part of the version, so
  // five bytes are compared; "VALKEY" fills all six.
  if (got == 6 && (head.substr(0, 5) == "REDIS" || head == "VALKEY")) {
    const RdbPreload load = RDB_PRELOAD.load();
    if (load == nullptr) refuse(value, "loading RDB files is not part of this build");
    std::string error;
    std::optional<uint64_t> n = load(base_path.string(), error);
    if (!n) refuse(value, error);
    keys = *n;
  } else {
    const std::string path = base_path.string();
    if (env.hold) env.hold(1);
    snapshot::ImageResult r = snapshot::load_image(
        [&path](snapshot::Error& err) -> std::unique_ptr<snapshot::Source> {
          std::string why;
          std::unique_ptr<snapshot::FileSource> f = snapshot::FileSource::open(path, why);
          if (!f) err = snapshot::Error{snapshot::ErrorKind::Io, why, snapshot::ErrorPayload::None};
          return f;
        },
        true);
    // Comes before the result is examined, so the two `hold` calls balance whether the load worked
    // or not.
    if (env.hold) env.hold(-1);
    if (!r.snapshot) refuse(value, snapshot::refusal_of_file(std::move(*r.error), path).message);
    if (!r.snapshot->checked) snapshot::warn_unchecked(path);
    if (env.install) keys = env.install(*r.snapshot);
  }
  // Runs after either kind of base and before the incremental log, whose records apply on top of
  // the base.
  if (env.loaded) env.loaded();
  if (base::loglevel::enabled(base::loglevel::INFO))
    base::loglevel::write(base::loglevel::INFO, "preload-file: " + std::to_string(keys) + " keys from the base snapshot");
  if (incremental) {
    std::string why;
    const std::optional<MappedFile> bytes = map_file(incremental->string(), why);
    if (!bytes) refuse(value, why);
    ReplayResult rr = replay_bytes(*bytes, env, false, bytes->releasing());
    if (!rr.report) refuse(value, rr.error);
    if (base::loglevel::enabled(base::loglevel::INFO))
      base::loglevel::write(base::loglevel::INFO, "preload-file: " + std::to_string(rr.report->applied) +
                                                     " commands replayed from " + incremental->string());
    // A cut end is refused here, where `replay_live_log` would trim it; the backup's file is left
    // as it was.
    if (rr.report->cut) refuse(value, "the incremental file ends in a partial record \xE2\x80\x94 a sealed backup never does");
  }
  return {};
}

}  // namespace velmor::persistence::aof
