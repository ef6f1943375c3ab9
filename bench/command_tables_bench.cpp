// The per-command table lookups: the row of a name, the arity check (short
// and long names, container subcommands), key positions by layout, and the
// name predicates.
#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "command_table/arity.h"
#include "pipeline/classify.h"
#include "command_table/keyspec.h"
#include "command_table/table.h"

using namespace velmor;

namespace {

using Args = std::vector<std::string_view>;

// The list is built on the first call and lives until the process ends, so the returned reference
// stays valid. The index must lie within 0 to 6.
const Args& args_of(int which) {
  static const std::vector<Args> all = {
      {"GET", "key:1"},
      {"SET", "key:1", "value"},
      {"CLIENT", "KILL", "ID", "7"},
      {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"},
      {"DEL", "a", "b", "c"},
      {"EVAL", "return 1", "2", "a", "b"},
      {"NOSUCH", "x"},
  };
  return all[static_cast<std::size_t>(which)];
}

// The one probe the pipeline makes per command; everything else reads the row.
void BM_FindRow(benchmark::State& state) {
  const Args& argv = args_of(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(argv[0]));
  for (auto _ : state) {
    const command_table::CommandRow* row = command_table::find_command(argv[0]);
    benchmark::DoNotOptimize(row);
  }
}
// The arguments are indexes into the list in args_of, 0 for GET up to 6 for NOSUCH; a command
// added there is measured only once this upper bound is raised.
BENCHMARK(BM_FindRow)->DenseRange(0, 6);

void BM_ArityCheck(benchmark::State& state) {
  const Args& argv = args_of(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(argv[0]));
  for (auto _ : state) {
    // The check gets the whole argv besides the name, since for a container such as CLIENT the
    // next word selects the subcommand.
    auto r = command_table::arity::check(argv[0], argv);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ArityCheck)->DenseRange(0, 6);

void BM_KeyPositions(benchmark::State& state) {
  const Args& argv = args_of(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(argv[0]));
  for (auto _ : state) {
    std::size_t sum = 0;
    // Adding up the positions visits each one, so walking the result is timed together with
    // finding it.
    for (std::size_t p : command_table::keyspec::key_positions(argv[0], argv)) sum += p;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_KeyPositions)->DenseRange(0, 6);

void BM_NamePredicates(benchmark::State& state) {
  const Args& argv = args_of(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(argv[0]));
  for (auto _ : state) {
    // The bitwise operator calls all three predicates on every pass; a logical one would stop at
    // the first that is true.
    bool b = pipeline::is_script(argv[0]) | pipeline::asks_only(argv[0]) |
             pipeline::one_key_write(argv[0]);
    benchmark::DoNotOptimize(b);
  }
}
// Indexes 0, 1 and 5 are GET, SET and EVAL.
BENCHMARK(BM_NamePredicates)->Arg(0)->Arg(1)->Arg(5);

}  // namespace
