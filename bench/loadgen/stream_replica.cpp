// stream_replica: a replica for benchmarks of the master side. It asks for a
// full synchronisation (PSYNC ? -1), skips the image, then reads the write
// stream as fast as the socket gives it and acknowledges the offset it holds
// (REPLCONF ACK), so that the master's cost of feeding replicas is measured
// without a slow reader in the way. It applies nothing.
//
// --ack-ms N acknowledges at most every N ms (the master's view of its lag);
// 0 acknowledges after every read (WAIT latency). --cpu pins it to one CPU,
// so replicas do not share cores with the load client. It runs until the
// master closes the link or it is killed, and prints the stream bytes it read
// when it ends.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "replica_link.h"

namespace {

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ack(uint64_t offset) { return bench::resp_command({"REPLCONF", "ACK", std::to_string(offset)}); }

// Buffered reads of the answer line and the image header.
struct Reader {
  int fd;
  std::vector<char> buf = std::vector<char>(1 << 20);
  std::size_t start = 0, end = 0;

  bool fill() {
    if (start == end) start = end = 0;
    const ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n <= 0) return false;
    end += static_cast<std::size_t>(n);
    return true;
  }
  bool line(std::string& out) {
    for (;;) {
      std::string_view have(buf.data() + start, end - start);
      const std::size_t nl = have.find("\r\n");
      if (nl != std::string_view::npos) {
        out.assign(have.substr(0, nl));
        start += nl + 2;
        return true;
      }
      if (end == buf.size()) return false;
      if (!fill()) return false;
    }
  }
  // Drops n bytes; false when the link ends first.
  bool skip(uint64_t n) {
    while (n > 0) {
      if (start == end && !fill()) return false;
      const uint64_t take = std::min<uint64_t>(n, end - start);
      start += take;
      n -= take;
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A replica that reads and acknowledges the master's write stream"};
  std::string host = "127.0.0.1";
  int port = 6380;
  int ack_ms = 1000;
  int cpu = -1;
  app.add_option("--host", host, "master host")->capture_default_str();
  app.add_option("--port", port, "master port")->capture_default_str();
  app.add_option("--ack-ms", ack_ms, "acknowledge at most every N ms (0: after every read)")->capture_default_str();
  app.add_option("--cpu", cpu, "CPU to pin to");
  CLI11_PARSE(app, argc, argv);

  bench::pin_to_cpu(cpu);
  const int fd = bench::connect_tcp(host, port, "stream_replica: connect");
  if (fd < 0) return 1;

  Reader in{fd};
  std::string line;
  if (!write_all(fd, bench::resp_command({"PSYNC", "?", "-1"})) || !in.line(line) ||
      line.rfind("+FULLRESYNC ", 0) != 0) {
    std::fprintf(stderr, "stream_replica: no full sync: %s\n", line.c_str());
    return 1;
  }
  uint64_t offset = 0;
  const std::string_view rest = std::string_view(line).substr(std::strlen("+FULLRESYNC ") + 41);
  std::from_chars(rest.data(), rest.data() + rest.size(), offset);
  uint64_t image = 0;
  if (!in.line(line) || line.empty() || line[0] != '$' ||
      std::from_chars(line.data() + 1, line.data() + line.size(), image).ec != std::errc() || !in.skip(image)) {
    std::fprintf(stderr, "stream_replica: bad image header: %s\n", line.c_str());
    return 1;
  }
  uint64_t streamed = in.end - in.start;
  offset += streamed;
  if (!write_all(fd, ack(offset))) return 1;
  int64_t last_ack = now_ms();
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += static_cast<uint64_t>(n);
    streamed += static_cast<uint64_t>(n);
    if (ack_ms == 0 || now_ms() - last_ack >= ack_ms) {
      if (!write_all(fd, ack(offset))) break;
      last_ack = now_ms();
    }
  }
  std::printf("stream_replica: read %llu stream bytes\n", static_cast<unsigned long long>(streamed));
  return 0;
}
