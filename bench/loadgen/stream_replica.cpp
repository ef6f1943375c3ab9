// stream_replica: a replica for benchmarks of the master side. It asks for a
// full synchronisation (PSYNC ? -1), skips the image, then reads the write
// stream as fast as the socket gives it and acknowledges the offset it holds
// (REPLCONF ACK), so that the master's cost of feeding replicas is measured
// without a slow reader in the way. It applies nothing, and reads in large
// blocks with no per-byte work, so the master's link is what a run measures.
//
// --continue ID:OFFSET asks to be continued from the backlog instead
// (PSYNC ID OFFSET, "+CONTINUE" expected); --bytes N stops after N stream
// bytes and --seconds S after S seconds. At the end it prints the stream
// bytes read and their rate, timed from the first stream byte.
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

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
int64_t now_ms() { return now_ns() / 1'000'000; }

// Stream reads: large enough that a read costs little beside the copy.
constexpr std::size_t READ_BYTES = std::size_t{4} << 20;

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
  std::string resume;
  uint64_t max_bytes = 0;
  double seconds = 0;
  app.add_option("--host", host, "master host")->capture_default_str();
  app.add_option("--port", port, "master port")->capture_default_str();
  app.add_option("--ack-ms", ack_ms, "acknowledge at most every N ms (0: after every read)")->capture_default_str();
  app.add_option("--cpu", cpu, "CPU to pin to");
  app.add_option("--continue", resume, "ID:OFFSET: ask to be continued (PSYNC ID OFFSET) instead of a full sync");
  app.add_option("--bytes", max_bytes, "stop after this many stream bytes (0: no limit)")->capture_default_str();
  app.add_option("--seconds", seconds, "stop after this many seconds of streaming (0: no limit)")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  bench::pin_to_cpu(cpu);
  const int fd = bench::connect_tcp(host, port, "stream_replica: connect");
  if (fd < 0) return 1;

  Reader in{fd};
  std::string line;
  uint64_t offset = 0;
  const int64_t asked_ns = now_ns();
  if (!resume.empty()) {
    const std::size_t colon = resume.find(':');
    if (colon == std::string::npos ||
        std::from_chars(resume.data() + colon + 1, resume.data() + resume.size(), offset).ec != std::errc() ||
        offset == 0) {
      std::fprintf(stderr, "stream_replica: --continue wants ID:OFFSET\n");
      return 1;
    }
    if (!write_all(fd, bench::resp_command({"PSYNC", resume.substr(0, colon), std::to_string(offset)})) ||
        !in.line(line) || line.rfind("+CONTINUE", 0) != 0) {
      std::fprintf(stderr, "stream_replica: not continued: %s\n", line.c_str());
      return 1;
    }
    offset -= 1;  // the last offset held
  } else {
    if (!write_all(fd, bench::resp_command({"PSYNC", "?", "-1"})) || !in.line(line) ||
        line.rfind("+FULLRESYNC ", 0) != 0) {
      std::fprintf(stderr, "stream_replica: no full sync: %s\n", line.c_str());
      return 1;
    }
    const std::string_view rest = std::string_view(line).substr(std::strlen("+FULLRESYNC ") + 41);
    std::from_chars(rest.data(), rest.data() + rest.size(), offset);
    uint64_t image = 0;
    if (!in.line(line) || line.empty() || line[0] != '$' ||
        std::from_chars(line.data() + 1, line.data() + line.size(), image).ec != std::errc() || !in.skip(image)) {
      std::fprintf(stderr, "stream_replica: bad image header: %s\n", line.c_str());
      return 1;
    }
  }
  uint64_t streamed = in.end - in.start;
  offset += streamed;
  if (!write_all(fd, ack(offset))) return 1;
  int64_t first_ns = streamed > 0 ? now_ns() : 0;
  int64_t last_ns = first_ns;
  int64_t last_ack = now_ms();
  const int64_t stop_ns = seconds > 0 ? now_ns() + static_cast<int64_t>(seconds * 1e9) : 0;
  std::vector<char> buf(READ_BYTES);
  uint64_t reads = 0;
  while (max_bytes == 0 || streamed < max_bytes) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ++reads;
    last_ns = now_ns();
    if (first_ns == 0) first_ns = last_ns;
    offset += static_cast<uint64_t>(n);
    streamed += static_cast<uint64_t>(n);
    if (ack_ms == 0 || last_ns / 1'000'000 - last_ack >= ack_ms) {
      if (!write_all(fd, ack(offset))) break;
      last_ack = now_ms();
    }
    if (stop_ns != 0 && last_ns >= stop_ns) break;
  }
  const double secs = static_cast<double>(last_ns - first_ns) / 1e9;
  const double since_ask = static_cast<double>(last_ns - asked_ns) / 1e9;
  std::printf("stream_replica: read %llu stream bytes in %llu reads, %.3f s: %.1f MB/s (%.1f MB/s from the request)\n",
              static_cast<unsigned long long>(streamed), static_cast<unsigned long long>(reads), secs, secs > 0 ? static_cast<double>(streamed) / secs / 1e6 : 0.0,
              since_ask > 0 ? static_cast<double>(streamed) / since_ask / 1e6 : 0.0);
  return 0;
}
