// wait_latency: the round trip of a write followed by WAIT, as a client that
// needs its write on a replica sees it. One connection sends "SET wait-key i"
// and "WAIT <replicas> 0" together, reads both replies and records the time
// from the write to the WAIT's reply; prints the percentiles. Every WAIT must
// answer at least <replicas> (a lower answer counts as a failure and is
// reported), so run it with replicas that acknowledge at once
// (stream_replica --ack-ms 0).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "replica_link.h"

namespace {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"SET + WAIT round-trip latency"};
  std::string host = "127.0.0.1";
  int port = 6380, rounds = 20000, replicas = 1, cpu = -1;
  app.add_option("--host", host, "server host")->capture_default_str();
  app.add_option("--port", port, "server port")->capture_default_str();
  app.add_option("--rounds", rounds, "SET + WAIT pairs")->capture_default_str();
  app.add_option("--replicas", replicas, "WAIT's replica count")->capture_default_str();
  app.add_option("--cpu", cpu, "CPU to pin to");
  CLI11_PARSE(app, argc, argv);
  bench::pin_to_cpu(cpu);
  const int fd = bench::connect_tcp(host, port, "wait_latency: connect");
  if (fd < 0) return 1;
  const std::string wait = bench::resp_command({"WAIT", std::to_string(replicas), "0"});
  std::vector<int64_t> lat;
  lat.reserve(static_cast<std::size_t>(rounds));
  uint64_t short_answers = 0;
  char buf[4096];
  for (int i = 0; i < rounds; ++i) {
    const std::string req = bench::resp_command({"SET", "wait-key", std::to_string(i)}) + wait;
    const int64_t t0 = now_ns();
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return 1;
    // "+OK\r\n" then ":<n>\r\n".
    std::string got;
    while (std::count(got.begin(), got.end(), '\n') < 2) {
      const ssize_t r = ::read(fd, buf, sizeof(buf));
      if (r <= 0) {
        std::fprintf(stderr, "wait_latency: connection ended\n");
        return 1;
      }
      got.append(buf, static_cast<std::size_t>(r));
    }
    lat.push_back(now_ns() - t0);
    const std::size_t colon = got.find(':');
    if (got.rfind("+OK\r\n", 0) != 0 || colon == std::string::npos || std::stoll(got.substr(colon + 1)) < replicas)
      ++short_answers;
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return static_cast<double>(lat[std::min(lat.size() - 1, static_cast<std::size_t>(p / 100 * lat.size()))]) / 1000;
  };
  std::printf("SET + WAIT %d 0 over %d rounds: p50 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us; short answers %llu\n",
              replicas, rounds, pct(50), pct(99), pct(99.9), static_cast<double>(lat.back()) / 1000,
              static_cast<unsigned long long>(short_answers));
  return short_answers == 0 ? 0 : 1;
}
