/*
 * Keeps a hash map from dictionary names to hash sets of terms behind one reader/writer lock.
 * Changes are made in place under the write guard, while readers copy strings out under the read
 * guard, so no reference into the map leaves the class. Order is made only on the way out, by a
 * sort or by filling ordered containers.
 */
#include "search/dicts/dictionaries.h"

#include <algorithm>
#include <utility>

namespace velmor::search::dicts {

uint64_t Table::add(std::string_view name, std::vector<std::string> terms) {
  uint64_t added = 0;
  types::WriteGuard g(lock_);
  auto it = map_.find(name);
  if (it == map_.end()) it = map_.emplace(std::string(name), Terms{}).first;
  for (std::string& t : terms) added += it->second.insert(std::move(t)).second ? 1 : 0;
  return added;
}

uint64_t Table::remove(std::string_view name, const std::vector<std::string>& terms) {
  uint64_t removed = 0;
  types::WriteGuard g(lock_);
  auto it = map_.find(name);
  if (it == map_.end()) return 0;
  for (const std::string& t : terms) removed += it->second.erase(t);
  return removed;
}

std::optional<std::vector<std::string>> Table::terms(std::string_view name) const {
  std::vector<std::string> out;
  {
    types::ReadGuard g(lock_);
    auto it = map_.find(name);
    if (it == map_.end()) return std::nullopt;
    out.assign(it->second.begin(), it->second.end());
  }
  // The guard's scope has ended, so sorting a large dictionary keeps no writer waiting.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> Table::gather(const std::vector<std::string>& include_names,
                                         const std::vector<std::string>& exclude_names,
                                         std::set<std::string>& include, std::set<std::string>& exclude) const {
  types::ReadGuard g(lock_);
  for (const auto* names : {&include_names, &exclude_names}) {
    // The address of the list tells which output it fills, so one loop serves both.
    std::set<std::string>& into = names == &include_names ? include : exclude;
    for (const std::string& n : *names) {
      auto it = map_.find(n);
      // Terms gathered before the missing name stay in `include` and `exclude`, so the outputs are
      // complete only when nothing is returned.
      if (it == map_.end()) return n;
      into.insert(it->second.begin(), it->second.end());
    }
  }
  return std::nullopt;
}

std::map<std::string, std::set<std::string>> Table::contents() const {
  std::map<std::string, std::set<std::string>> out;
  types::ReadGuard g(lock_);
  for (const auto& [name, terms] : map_) out.emplace(name, std::set<std::string>(terms.begin(), terms.end()));
  return out;
}

void Table::restore(const std::vector<std::pair<std::string, std::vector<std::string>>>& dictionaries) {
  types::WriteGuard g(lock_);
  // Assignment replaces the old set instead of merging into it; if a name occurs twice in the
  // input, the later entry wins.
  for (const auto& [name, terms] : dictionaries) map_[name] = Terms(terms.begin(), terms.end());
}

void Table::clear() {
  Map old;
  {
    types::WriteGuard g(lock_);
    std::swap(old, map_);
  }
  // `old` is freed here, after the lock: a large table does not hold up readers.
}

}  // namespace velmor::search::dicts
