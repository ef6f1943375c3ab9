// LCS: longest common subsequence of two string values (plain, LEN, IDX).
//
// Memory: LEN keeps two rows. The plain and IDX forms walk back over the whole
// (m+1)×(n+1) table, so both are bounded: IDX to 262144 cells of m×n, the plain
// form to PLAIN_MAX_CELLS cells (64 MiB of counters); larger inputs are refused
// rather than letting one command exhaust the server's memory.
//
// Time: every form visits each of the m×n cells once. LEN, the form the plain
// form's refusal points to, is bounded by LEN_MAX_CELLS (a few hundred ms on
// one worker), so one call cannot hold its worker's other clients for seconds.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "commands/strings/strings.h"
#include "commands/strings/strings_internal.h"
#include "resp/errors.h"
#include "types/shared_bytes.h"

namespace velmor::commands::strings::detail {

namespace {

constexpr uint64_t PLAIN_MAX_CELLS = uint64_t{1} << 24;
// Above PLAIN_MAX_CELLS, so "use LEN" in the plain form's refusal stays true.
constexpr uint64_t LEN_MAX_CELLS = uint64_t{1} << 27;

struct Match {
  uint64_t a_start, a_end, b_start, b_end, len;
};

// The value of `key` shared out (empty when missing or due), or WRONGTYPE.
std::optional<types::shared_bytes::SharedBytes> read_value(const CommandContext& ctx, std::string_view key, bool& wrong) {
  {
    store::ShardRead r = shard(ctx, key).read();
    if (auto v = r.map().get(key)) {
      if (!v->is_string()) {
        wrong = true;
        return std::nullopt;
      }
      return v->as_str().to_shared();
    }
  }
  expire_after_read_miss(ctx, key);
  return types::shared_bytes::SharedBytes();
}

std::vector<uint32_t> fill_table(std::string_view a, std::string_view b) {
  const std::size_t m = a.size(), n = b.size(), w = n + 1;
  std::vector<uint32_t> t((m + 1) * w, 0);
  for (std::size_t i = 1; i <= m; ++i)
    for (std::size_t j = 1; j <= n; ++j)
      t[i * w + j] = a[i - 1] == b[j - 1] ? t[(i - 1) * w + j - 1] + 1
                                          : std::max(t[(i - 1) * w + j], t[i * w + j - 1]);
  return t;
}

}  // namespace

Reply cmd_lcs(CommandContext& ctx) {
  if (ctx.argv.size() < 3) return err(resp::errors::wrong_arity("lcs"));
  bool len_flag = false, idx_flag = false, with_len = false;
  uint64_t min_len = 1;
  for (std::size_t i = 3; i < ctx.argv.size(); ++i) {
    const std::string_view arg = ctx.argv[i];
    if (arg.empty() || !valid_utf8(arg)) continue;
    auto up = upper_word(arg, 12);
    if (!up) continue;
    if (*up == "LEN") len_flag = true;
    else if (*up == "IDX") idx_flag = true;
    else if (*up == "WITHMATCHLEN") with_len = true;
    else if (*up == "MINMATCHLEN") {
      if (i + 1 >= ctx.argv.size()) return err("ERR MINMATCHLEN requires an integer");
      std::string_view v = ctx.argv[++i];
      if (!valid_utf8(v)) return err("ERR MINMATCHLEN requires an integer");
      if (!v.empty() && v[0] == '+') v.remove_prefix(1);
      if (v.empty()) return err("ERR MINMATCHLEN requires an integer");
      uint64_t n = 0;
      for (char c : v) {
        if (c < '0' || c > '9') return err("ERR MINMATCHLEN requires an integer");
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return err("ERR MINMATCHLEN requires an integer");
        n = n * 10 + d;
      }
      min_len = n;
    }
  }
  if (min_len == 0) min_len = 1;

  bool wrong = false;
  auto va = read_value(ctx, ctx.argv[1], wrong);
  if (wrong) return err(WRONGTYPE);
  auto vb = read_value(ctx, ctx.argv[2], wrong);
  if (wrong) return err(WRONGTYPE);
  const std::string_view a = va->view(), b = vb->view();
  const std::size_t m = a.size(), n = b.size();

  if (idx_flag) {
    if (m > 0 && n > 0 && static_cast<uint64_t>(m) * n > 262144)
      return err("ERR LCS IDX inputs too large (>512 bytes each)");
    std::vector<uint32_t> t = fill_table(a, b);
    const std::size_t w = n + 1;
    std::vector<Match> matches;
    std::size_t i = m, j = n;
    while (i > 0 && j > 0) {
      if (a[i - 1] != b[j - 1]) {
        if (t[(i - 1) * w + j] < t[i * w + j - 1]) --j;
        else --i;
        continue;
      }
      std::size_t k = 0;
      while (i - k > 0 && j - k > 0 && a[i - k - 1] == b[j - k - 1]) ++k;
      if (k >= min_len) matches.push_back({i - k, i - 1, j - k, j - 1, k});
      i -= k;
      j -= k;
    }
    std::vector<Reply> entries;
    entries.reserve(matches.size());
    for (const Match& mt : matches) {
      std::vector<Reply> e;
      e.push_back(resp::write::resp_array({resp::write::resp_integer(static_cast<int64_t>(mt.a_start)),
                                           resp::write::resp_integer(static_cast<int64_t>(mt.a_end))}));
      e.push_back(resp::write::resp_array({resp::write::resp_integer(static_cast<int64_t>(mt.b_start)),
                                           resp::write::resp_integer(static_cast<int64_t>(mt.b_end))}));
      if (with_len) e.push_back(resp::write::resp_integer(static_cast<int64_t>(mt.len)));
      entries.push_back(resp::write::resp_array(std::move(e)));
    }
    std::vector<Reply> top;
    top.push_back(resp::write::resp_bulk("matches"));
    top.push_back(resp::write::resp_array(std::move(entries)));
    top.push_back(resp::write::resp_bulk("len"));
    top.push_back(resp::write::resp_integer(static_cast<int64_t>(t[m * w + n])));
    return resp::write::resp_array(std::move(top));
  }

  if (len_flag) {
    if (static_cast<uint64_t>(m) * n > LEN_MAX_CELLS)
      return err("ERR LCS inputs too large: the LEN form is limited to 134217728 table cells (use shorter values)");
    std::vector<uint32_t> prev(n + 1, 0), cur(n + 1, 0);
    for (std::size_t i = 1; i <= m; ++i) {
      for (std::size_t j = 1; j <= n; ++j)
        cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
      std::swap(prev, cur);
    }
    return resp::write::resp_integer(static_cast<int64_t>(prev[n]));
  }

  if (m == 0 || n == 0) return resp::write::resp_bulk("");
  if (static_cast<uint64_t>(m + 1) * (n + 1) > PLAIN_MAX_CELLS)
    return err("ERR LCS inputs too large: the subsequence form is limited to 16777216 table cells (use LEN or shorter values)");
  std::vector<uint32_t> t = fill_table(a, b);
  const std::size_t w = n + 1;
  std::string out;
  out.reserve(t[m * w + n]);
  std::size_t i = m, j = n;
  while (i > 0 && j > 0) {
    if (a[i - 1] == b[j - 1]) {
      out.push_back(a[i - 1]);
      --i;
      --j;
    } else if (t[(i - 1) * w + j] >= t[i * w + j - 1]) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(out.begin(), out.end());
  return resp::write::resp_bulk(out);
}

}  // namespace velmor::commands::strings::detail
