// The LATENCY GRAPH chart: a pure function of the samples and the time.
#include <algorithm>
#include <cassert>
#include <vector>

#include "commands/latency/latency.h"

namespace velmor::commands::latency {

namespace {

// Ages are cut down to whole units, never rounded up: 59 gives "59s", 3599 gives "59m" and 90000
// gives "1d".
std::string age_label(uint64_t age) {
  if (age < 60) return std::to_string(age) + "s";
  if (age < 3600) return std::to_string(age / 60) + "m";
  if (age < 86400) return std::to_string(age / 3600) + "h";
  return std::to_string(age / 86400) + "d";
}

constexpr std::size_t BLOCK = 80;

}  // namespace

std::string graph(std::string_view event, std::span<const stats::latency::LatencySample> samples, uint64_t now) {
  // The first sample is read unconditionally below, so callers must rule out an empty span
  // themselves, also in builds where assert is disabled.
  assert(!samples.empty());
  uint32_t max = samples[0].latency_ms;
  uint32_t min = samples[0].latency_ms;
  for (const auto& s : samples) {
    max = std::max(max, s.latency_ms);
    min = std::min(min, s.latency_ms);
  }
  double range = static_cast<double>(max) - static_cast<double>(min);
  // When all samples are equal this avoids dividing zero by zero, and every bar gets level 0.
  if (range == 0) range = 1.0;

  std::vector<std::string> labels;
  std::vector<int> levels;
  labels.reserve(samples.size());
  levels.reserve(samples.size());
  for (const auto& s : samples) {
    // A sample stamped later than now counts as age 0 instead of wrapping around.
    labels.push_back(age_label(s.time > now ? 0 : now - s.time));
    // With low 10 and high 34, a sample of 20 gives 10 * 12 / 24 = 5. The highest sample reaches
    // 12 and is clamped to 11, the top of the four rows of three levels.
    const double h = static_cast<double>(s.latency_ms - min) * 12.0 / range;
    levels.push_back(std::clamp(static_cast<int>(h), 0, 11));
  }

  std::string out = std::string(event) + " - high " + std::to_string(max) + " ms, low " + std::to_string(min) +
                    " ms (all time high " + std::to_string(max) + " ms)\n";
  out.append(80, '-');
  out += '\n';
  for (std::size_t start = 0; start < samples.size(); start += BLOCK) {
    const std::size_t end = std::min(samples.size(), start + BLOCK);
    if (start > 0) out += '\n';
    for (int r = 0; r < 4; ++r) {
      for (std::size_t j = start; j < end; ++j) {
        // Rows run from top to bottom and each covers three levels. Level 5 gives -4 and -1 in the
        // upper two rows, which stay blank, then 2 ('#') and 5 ('|', a full cell).
        const int v = levels[j] - 3 * (3 - r);
        out += v < 0 ? ' ' : v == 0 ? '_' : v == 1 ? 'o' : v == 2 ? '#' : '|';
      }
      out += '\n';
    }
    out.append(end - start, ' ');
    out += '\n';
    // Row k holds the k-th character of each label; the loop ends at the first row that no label
    // reaches.
    for (std::size_t k = 0;; ++k) {
      bool any = false;
      std::string row;
      for (std::size_t j = start; j < end; ++j) {
        if (k < labels[j].size()) {
          row += labels[j][k];
          any = true;
        } else {
          row += ' ';
        }
      }
      if (!any) break;
      out += row;
      out += '\n';
    }
  }
  return out;
}

}  // namespace velmor::commands::latency
