// Search text analysis, postings and scoring:
//   - index words of English prose (tokens/s per thread; allocated bytes per
//     token, where only stems that differ from their word should allocate),
//     and the tokenizer's plain state against its escaped state on the same
//     backslash-free text;
//   - Postings::write of one TAG and one NUMERIC value, new keys and rewrites;
//   - 8 writers through the postings lock with and without a reader taking
//     1 ms read guards back to back (writes/s, writers that waited at the
//     queue bound), and the tidier's pass lengths meanwhile;
//   - a numeric range hitting 1% of 1 M documents once tidied and with
//     100,000 values still recent; a tag lookup; bytes per tag set member;
//   - BM25STD over 10,000 candidates of a 3-word query, one document at a
//     time and as one ranked list.
//
// Run alone and pinned, under the machine's benchmark lock:
//   flock /tmp/velmor-bench.lock taskset -c 4-7 build/release/bench/search_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "search/postings/postings.h"
#include "search/postings/postings_lock.h"
#include "search/query/doc_fields.h"
#include "search/query/tree.h"
#include "search/score/score.h"
#include "search/text/stem.h"
#include "search/text/text_write.h"
#include "search/text/tokenize.h"

namespace {

namespace s = velmor::search;
namespace t = velmor::search::text;
namespace p = velmor::search::postings;
namespace q = velmor::search::query;
namespace sc = velmor::search::score;

// Word list with English-like lengths and endings (plural, -ing, -ed), so
// that the stemmer changes about half of them.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    const char* roots[] = {"house",  "river",   "garden", "market", "station", "paper",  "window", "letter",
                           "morning", "country", "number", "people", "system",  "office", "picture", "teacher",
                           "train",  "question", "record", "silver", "winter",  "signal", "doctor", "mountain"};
    const char* small[] = {"the", "of", "and", "to", "in", "is", "was", "for", "on", "with", "as", "by",
                           "old", "new", "big", "red", "two", "few", "far", "low", "sun", "sea", "day", "way"};
    std::vector<std::string> out;
    for (const char* r : roots) {
      out.emplace_back(r);
      out.emplace_back(std::string(r) + "s");
      out.emplace_back(std::string(r) + "ing");
      out.emplace_back(std::string(r) + "ed");
    }
    for (const char* w : small) out.emplace_back(w);
    return out;
  }();
  return words;
}

std::string prose(std::size_t words, uint32_t seed) {
  std::mt19937 rng(seed);
  const auto& v = vocabulary();
  std::string text;
  for (std::size_t i = 0; i < words; ++i) {
    std::string w = v[rng() % v.size()];
    if (i % 12 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    text += w;
    text += i % 12 == 11 ? ". " : (i % 5 == 4 ? ", " : " ");
  }
  return text;
}

void BM_IndexWordsEnglishProse(benchmark::State& state) {
  const std::string text = prose(2000, 1);
  const std::size_t tokens = t::tokens(text).size();
  bench_util::HeapTraffic heap;
  std::size_t words = 0;
  for (auto _ : state) {
    auto out = t::index_words(nullptr, {true}, t::Language::English, text);
    words += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tokens));
  state.counters["alloc_B_per_token"] = heap.alloc_per(static_cast<double>(state.iterations() * tokens));
  state.counters["words_per_token"] = static_cast<double>(words) / static_cast<double>(state.iterations() * tokens);
}
BENCHMARK(BM_IndexWordsEnglishProse);

// The same text; the escaped form only appends a separator and a lone
// backslash, which adds no token but selects the escaped state.
void BM_Tokenize(benchmark::State& state) {
  const bool escaped = state.range(0) != 0;
  std::string text = prose(2000, 2);
  if (escaped) text += " \\";
  std::size_t n = 0;
  for (auto _ : state) {
    t::Words words(text);
    std::string token;
    while (words.next(token)) ++n;
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.SetLabel(escaped ? "escaped" : "plain");
}
BENCHMARK(BM_Tokenize)->Arg(0)->Arg(1);

std::vector<s::SchemaField> tag_numeric_schema() {
  std::vector<s::SchemaField> f(2);
  f[0].identifier = "tag";
  f[0].type = s::FieldType::Tag;
  f[1].identifier = "n";
  f[1].type = s::FieldType::Numeric;
  return f;
}

// "<prefix><i>" written into `buf`: a write's key is formatted next to the
// write, as a command's key arrives in cache, so the timed region pays for
// the postings and not for a miss on a million-entry key array.
std::string_view key_into(char (&buf)[32], std::string_view prefix, uint64_t i) {
  std::memcpy(buf, prefix.data(), prefix.size());
  char* end = std::to_chars(buf + prefix.size(), buf + sizeof buf, i).ptr;
  return {buf, static_cast<std::size_t>(end - buf)};
}

// One TAG and one NUMERIC value per write: state.range(0) 1 = new keys, 0 =
// rewrites of random existing keys, over state.range(1) keys (1 M: each
// write misses the caches for its key's map entry, tag list and value; 16 K:
// they stay in cache). The tidier's work (placing ids, merging numeric
// values) runs outside the timed region every 4096 writes, as the tidier
// thread would, so the write path sees its steady state: a small tree of
// recent values.
void BM_PostingsWrite(benchmark::State& state) {
  const bool fresh = state.range(0) != 0;
  const auto N = static_cast<std::size_t>(state.range(1));
  std::vector<std::string> numbers;
  for (int i = 0; i < 1000; ++i) numbers.push_back(std::to_string(i * 7));
  const char* tags[] = {"red", "green", "blue", "cyan", "black", "white", "grey", "gold"};
  auto postings = std::make_unique<p::Postings>();
  postings->add_fields(tag_numeric_schema());
  auto tidy = [&] {
    std::optional<std::vector<int32_t>> scratch;
    p::TidyGarbage garbage;
    for (;;) {
      if (postings->full_merge_next()) scratch.emplace(postings->id_count(), p::NOT_PLACED);
      if (!postings->upkeep_due() || !postings->tidy_step_with(scratch, garbage)) break;
    }
  };
  char buf[32];
  if (!fresh) {
    for (std::size_t i = 0; i < N; ++i) {
      const p::FieldValue v[] = {{"tag", tags[i % 8]}, {"n", numbers[i % 1000]}};
      postings->write(key_into(buf, "doc:", i), v, true);
      if (i % 4096 == 0) tidy();
    }
    postings->mark_quiet();
    tidy();
  }
  std::mt19937 rng(5);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i % 4096 == 0) {
      state.PauseTiming();
      if (i == N) {
        i = 0;
        if (fresh) {
          postings = std::make_unique<p::Postings>();
          postings->add_fields(tag_numeric_schema());
        }
      }
      tidy();
      state.ResumeTiming();
    }
    const std::size_t k = fresh ? i : rng() % N;
    const p::FieldValue v[] = {{"tag", tags[(i * 7) % 8]}, {"n", numbers[(i * 13) % 1000]}};
    benchmark::DoNotOptimize(postings->write(key_into(buf, "doc:", k), v, true));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(std::string(fresh ? "new keys" : "rewrites") + " over " + std::to_string(N) + " keys");
}
BENCHMARK(BM_PostingsWrite)->Args({1, 1 << 20})->Args({0, 1 << 20})->Args({1, 1 << 14})->Args({0, 1 << 14});

// This thread's CPU time: a step's own cost, whatever else the machine runs.
int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The tidier's steps after a burst of new keys that no tidier placed
// meanwhile (state.range(0) keys, one TAG and one NUMERIC value each): the
// batches become hundreds of runs that one level merge then takes at once.
// Every step must stay short whatever the number of sources, since a pass may
// run one step past its budget; longest_step_us is that step (in CPU time).
void BM_TidyAfterBurst(benchmark::State& state) {
  const auto N = static_cast<std::size_t>(state.range(0));
  uint64_t steps = 0;
  int64_t longest_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto postings = std::make_unique<p::Postings>();
    postings->add_fields(tag_numeric_schema());
    char buf[32];
    for (std::size_t i = 0; i < N; ++i) {
      // Keys in scattered order, so that runs interleave when merged.
      const std::string number = std::to_string(i % 997);
      const p::FieldValue v[] = {{"tag", (i & 1) ? "odd" : "even"}, {"n", number}};
      postings->write(key_into(buf, "doc:", (i * 2654435761u) % N), v, true);
    }
    std::optional<std::vector<int32_t>> scratch;
    p::TidyGarbage garbage;
    state.ResumeTiming();
    for (;;) {
      if (postings->full_merge_next() && (!scratch || scratch->size() < postings->id_count()))
        scratch.emplace(postings->id_count(), p::NOT_PLACED);
      if (!postings->upkeep_due()) break;
      const int64_t t0 = thread_cpu_ns();
      const bool worked = postings->tidy_step_with(scratch, garbage);
      longest_ns = std::max<int64_t>(longest_ns, thread_cpu_ns() - t0);
      ++steps;
      if (!worked) break;
    }
  }
  state.counters["steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
  state.counters["longest_step_us"] = static_cast<double>(longest_ns) / 1000.0;
}
BENCHMARK(BM_TidyAfterBurst)->Arg(300000)->Unit(benchmark::kMillisecond);

// Times this thread went to sleep waiting (a lock, a futex, the kernel).
long voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// 8 writers for one second through the postings lock, each over 100,000 keys
// of its own; with range(0) = 1 a reader meanwhile takes 1 ms read guards
// back to back (busy for the whole millisecond, as a search is). The clock
// runs from the moment all threads are ready, so building keys and starting
// threads is not counted; writes_per_s is the writers' calls that returned
// per second of that clock. bound_waits counts the writers that waited at
// the queue bound; writer_sleeps the times a writer thread slept waiting for
// anything (a lock, the allocator, the queue bound).
void BM_EightWriters(benchmark::State& state) {
  const bool reader = state.range(0) != 0;
  constexpr int WRITERS = 8;
  constexpr uint64_t KEYS = 100000;
  for (auto _ : state) {
    auto lock = p::PostingsLock::make(tag_numeric_schema());
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::atomic<uint64_t> writes{0}, reads{0}, blocks{0};
    const int threads = WRITERS + (reader ? 1 : 0);
    auto start_together = [&] {
      ready.fetch_add(1);
      while (ready.load() < threads + 1) {
      }
    };
    std::thread searcher;
    if (reader) {
      searcher = std::thread([&] {
        start_together();
        while (!stop.load(std::memory_order_relaxed)) {
          p::PostingsLock::ReadGuard r = lock->read();
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
          while (std::chrono::steady_clock::now() < until) {
          }
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
      writers.emplace_back([&, w] {
        const std::string prefix = "w" + std::to_string(w) + ":";
        char buf[32];
        uint64_t n = 0;
        std::string number;
        start_together();
        const long blocks_before = voluntary_switches();
        while (!stop.load(std::memory_order_relaxed)) {
          number = std::to_string(n % 977);
          const p::FieldValue v[] = {{"tag", (n & 1) ? "odd" : "even"}, {"n", number}};
          lock->submit_write(key_into(buf, prefix, n % KEYS), v, true);
          ++n;
        }
        writes.fetch_add(n, std::memory_order_relaxed);
        blocks.fetch_add(static_cast<uint64_t>(voluntary_switches() - blocks_before), std::memory_order_relaxed);
      });
    }
    start_together();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto& th : writers) th.join();
    if (searcher.joinable()) searcher.join();
    state.counters["writes_per_s"] = static_cast<double>(writes.load()) / elapsed;
    state.counters["reads"] = static_cast<double>(reads.load());
    state.counters["bound_waits"] = static_cast<double>(lock->bound_waits());
    state.counters["writer_sleeps"] = static_cast<double>(blocks.load());
    const p::TidyStats stats = lock->tidy_stats();
    state.counters["tidy_passes"] = static_cast<double>(stats.passes);
    state.counters["tidy_longest_us"] = static_cast<double>(stats.longest_pass_us);
    state.counters["tidy_step_us"] = static_cast<double>(stats.longest_step_us);
    state.counters["tidy_budget_us"] = static_cast<double>(stats.longest_budget_us);
    std::string hist;
    for (std::size_t b = 0; b < stats.hold_us_log2.size(); ++b)
      if (stats.hold_us_log2[b]) hist += " <" + std::to_string(2u << b) + "us:" + std::to_string(stats.hold_us_log2[b]);
    state.SetLabel(std::string(reader ? "with 1 ms reader;" : "no reader;") + " tidy pass hold" + hist);
    lock->read();  // apply what is left before the lock goes
  }
}
BENCHMARK(BM_EightWriters)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1 M documents with distinct values; the range hits 1% of them.
struct NumericFixture {
  p::NumericPostings n;
  NumericFixture() {
    std::vector<uint32_t> ids(1'000'000);
    std::iota(ids.begin(), ids.end(), 0u);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(3));
    for (uint32_t i = 0; i < ids.size(); ++i) n.set(ids[i], std::to_string(i));
    std::vector<p::NumericGarbage> garbage;
    n.set_settle();
    while (n.tidy_step(garbage)) garbage.clear();
  }
};

void BM_NumericRange(benchmark::State& state) {
  static NumericFixture tidied;
  static NumericFixture recent = [] {
    NumericFixture f;
    std::mt19937 rng(4);
    // 100,000 documents get new values (below the merge limit of 125,000).
    for (int i = 0; i < 100000; ++i) f.n.set(rng() % 1'000'000, std::to_string(rng() % 1'000'000));
    return f;
  }();
  const NumericFixture& f = state.range(0) ? recent : tidied;
  uint64_t hits = 0;
  for (auto _ : state) {
    p::Bits b;
    f.n.range(false, true, b, 400000, 410000);
    hits = b.count();
    benchmark::DoNotOptimize(b);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["recent"] = static_cast<double>(f.n.recent().size());
  state.SetLabel(state.range(0) ? "100,000 values recent" : "tidied");
}
BENCHMARK(BM_NumericRange)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A tag value held by 1% of 1 M documents (sparse) or by half (dense): look
// it up and OR its documents into a candidate bitmap.
void BM_TagLookup(benchmark::State& state) {
  const uint32_t every = static_cast<uint32_t>(state.range(0));
  p::TagPostings tags(",", false);
  constexpr uint32_t N = 1'000'000;
  for (uint32_t id = 0; id < N; ++id) tags.set(id, id % every == 0 ? "wanted" : "other", N);
  const p::IdSet& docs = tags.values()[*tags.find("wanted")].docs;
  for (auto _ : state) {
    p::Bits b;
    tags.values()[*tags.find("wanted")].docs.or_into(b);
    benchmark::DoNotOptimize(b);
  }
  state.counters["members"] = static_cast<double>(docs.size());
  state.counters["bytes_per_member"] = static_cast<double>(docs.heap_bytes()) / static_cast<double>(docs.size());
  state.counters["bits_per_document"] = 8.0 * static_cast<double>(docs.heap_bytes()) / N;
  state.SetLabel(docs.is_dense() ? "dense" : "sparse");
}
BENCHMARK(BM_TagLookup)->Arg(100)->Arg(2)->Unit(benchmark::kMicrosecond);

// BM25STD of 10,000 candidates for a 3-word query, over 100,000 documents of
// prose (each about 40 words).
void BM_Bm25Std10000Candidates(benchmark::State& state) {
  static s::IndexSchema schema;
  static sc::Index index;
  static std::vector<q::FieldList> docs;
  static std::vector<uint32_t> candidates;
  if (!index.text) {
    schema.fields.resize(1);
    schema.fields[0].identifier = "body";
    index.schema = &schema;
    index.text = t::make_text_index();
    index.postings = p::PostingsLock::make(schema.fields);
    const std::vector<uint32_t> units{1};
    for (uint32_t d = 0; d < 100000; ++d) {
      const std::string body = prose(40, 1000 + d);
      t::TextWrite write{{}, {{0, t::index_words(nullptr, {true}, t::Language::English, body)}}, units, index.text};
      index.postings->submit_write("doc:" + std::to_string(d), {}, true, std::move(write));
      docs.emplace_back(std::vector<std::pair<std::string, std::string>>{{"body", body}});
    }
    for (uint32_t d = 0; d < 100000; d += 10) candidates.push_back(d);
  }
  auto word = [](const char* w) { return q::Filter{q::Text{{"body"}, q::Exact{w}}}; };
  const q::Filter query{q::Or{q::box(q::Filter{q::Or{q::box(word("garden")), q::box(word("river"))}}),
                              q::box(word("morning"))}};
  const sc::Checks checks{[](const q::Filter&, const q::DocFields&) { return false; },
                          [](const q::TextMatch&, std::string_view) { return false; }};
  const bool batch = state.range(0) == 1;
  std::vector<double> scores(candidates.size());
  double total = 0;
  for (auto _ : state) {
    const sc::Scoring scoring = sc::Scoring::make(index, query, sc::Scorer::Bm25Std, checks);
    if (batch) {
      scoring.score_ids(index, candidates, scores);
      for (double x : scores) total += x;
    } else {
      for (uint32_t d : candidates) total += scoring.score_id(index, d, docs[d], nullptr);
    }
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * candidates.size()));
  state.SetLabel(batch ? "ranked from the index" : "one call per document read");
}
// 0: score_id per document, as the candidate walk scores the documents it
// reads; 1: score_ids over the whole candidate list, as FT.SEARCH ranks
// from the index before reading its page.
BENCHMARK(BM_Bm25Std10000Candidates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
