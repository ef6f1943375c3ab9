// loadgen: a RESP load generator for end-to-end throughput figures.
//
// Each load thread (optionally pinned to one CPU of --cpus) owns its
// connections and an event loop: io_uring where the kernel runs one (--io
// auto, the default, or uring), epoll otherwise (--io epoll). The io_uring
// loop keeps a read posted on every connection and hands the kernel all the
// writes and reads of a loop turn in the one call that also waits, so an
// unpipelined request costs the client a fraction of a system call instead of
// a write, a read and a share of an epoll_wait; with epoll the client costs
// about what the server does and, on as many cores, becomes the limit. A connection sends a pipeline of --pipeline
// requests with one write, waits for all its replies, and sends the next. The
// requests are encoded once, before the run, into a per-thread ring of random
// requests; sending a pipeline is a write of a contiguous slice of that ring,
// and the replies are counted by a skimmer that never builds them, so the
// measured path allocates nothing and costs about one write and one read per
// pipeline.
//
// A request's latency is the time from its pipeline's write to the read that
// completed its reply. Only pipelines written after the warm-up and answered
// before the end count, in throughput and in latency alike.
//
// Output: one line (requests/s, errors, latency percentiles, the client's own
// CPU use, to see when the client is the limit); with --csv the line goes to
// stderr and stdout gets a CSV header and row.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#if VELMOR_LOADGEN_URING
#include <liburing.h>
#endif

#include "latency_histogram.h"
#include "reply_skimmer.h"

namespace loadgen {
namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 6380;
  int threads = 1;
  int connections = 25;  // per thread
  std::string cpus;
  int pipeline = 1;
  std::string ratio = "1:10";
  uint64_t keys = 100000;
  std::size_t value_size = 16;
  bool prefill = false;
  double duration = 5;
  double warmup = 1;
  std::string command;
  uint64_t seed = 1;
  bool csv = false;
  std::string io = "auto";
};

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// splitmix64: small, fast, good enough to spread keys.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
};

// "4-7", "0,2,5-6" -> the CPU numbers; empty on a malformed list.
std::vector<int> parse_cpu_list(std::string_view text) {
  std::vector<int> cpus;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    int lo = 0, hi = 0;
    std::size_t dash = part.find('-');
    std::string_view a = part.substr(0, dash);
    std::string_view b = dash == std::string_view::npos ? a : part.substr(dash + 1);
    auto ra = std::from_chars(a.data(), a.data() + a.size(), lo);
    auto rb = std::from_chars(b.data(), b.data() + b.size(), hi);
    if (ra.ec != std::errc{} || ra.ptr != a.data() + a.size() || rb.ec != std::errc{} ||
        rb.ptr != b.data() + b.size() || a.empty() || b.empty() || lo > hi)
      return {};
    for (int c = lo; c <= hi; ++c) cpus.push_back(c);
  }
  return cpus;
}

void append_key(std::string& out, std::string_view prefix, uint64_t n) {
  char digits[32];
  int len = std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(n));
  out.append(prefix);
  out.append(digits, static_cast<std::size_t>(len));
}

// A number in [-1, 1) with six decimals, as clients print vector components.
void append_float(std::string& out, Random& rng) {
  char text[16];
  const double v = static_cast<double>(rng.below(2'000'000)) / 1e6 - 1.0;
  int len = std::snprintf(text, sizeof text, "%.6f", v);
  out.append(text, static_cast<std::size_t>(len));
}

void encode_command(std::string& out, const std::vector<std::string>& args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto& a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
}

// What each request is made of: SET/GET by ratio, or a command template whose
// "__rand_int__" (each occurrence drawn anew, 12 digits, below --keys),
// "__rand_float__" (drawn anew, in [-1, 1) with six decimals) and "__data__"
// (the value) placeholders are filled per request.
struct Workload {
  uint64_t sets = 1, gets = 10;
  std::vector<std::string> command;  // empty: SET/GET
  uint64_t keys = 1;
  std::string value;

  void append_request(std::string& out, Random& rng) const {
    std::vector<std::string> args;
    if (command.empty()) {
      std::string key;
      append_key(key, "key:", rng.below(keys));
      if (rng.below(sets + gets) < sets)
        args = {"SET", std::move(key), value};
      else
        args = {"GET", std::move(key)};
    } else {
      for (const auto& t : command) {
        std::string arg;
        std::size_t pos = 0;
        while (pos < t.size()) {
          if (t.compare(pos, 12, "__rand_int__") == 0) {
            append_key(arg, "", rng.below(keys));
            pos += 12;
          } else if (t.compare(pos, 14, "__rand_float__") == 0) {
            append_float(arg, rng);
            pos += 14;
          } else if (t.compare(pos, 8, "__data__") == 0) {
            arg += value;
            pos += 8;
          } else {
            arg += t[pos++];
          }
        }
        args.push_back(std::move(arg));
      }
    }
    encode_command(out, args);
  }
};

// Pre-encoded requests: `count` random requests followed by copies of the
// first `pipeline` ones, so any `pipeline` consecutive requests starting below
// `count` are one contiguous slice.
struct RequestRing {
  std::string bytes;
  std::vector<std::size_t> offsets;  // count + pipeline + 1 entries
  std::size_t count = 0;
  std::size_t pipeline = 1;
  std::size_t cursor = 0;

  void build(const Workload& w, Random& rng, std::size_t pipeline_depth) {
    pipeline = pipeline_depth;
    std::string probe;
    w.append_request(probe, rng);
    // Enough variety to spread a 100k key space, bounded to ~32 MB a thread
    // (beyond one pipeline's worth, which big values may need).
    std::size_t size = std::max(probe.size(), w.value.size() + 64);
    count = std::max(std::clamp<std::size_t>((std::size_t{32} << 20) / size, 16, 1 << 17), pipeline);
    bytes.reserve((count + pipeline) * size);
    offsets.reserve(count + pipeline + 1);
    for (std::size_t i = 0; i < count; ++i) {
      offsets.push_back(bytes.size());
      w.append_request(bytes, rng);
    }
    for (std::size_t i = 0; i < pipeline; ++i) {
      offsets.push_back(bytes.size());
      bytes.append(bytes, offsets[i], offsets[i + 1] - offsets[i]);
    }
    offsets.push_back(bytes.size());
    cursor = rng.below(count);
  }

  // The next pipeline's bytes.
  std::string_view next() {
    std::size_t start = cursor;
    cursor += pipeline;
    if (cursor >= count) cursor -= count;
    return {bytes.data() + offsets[start], offsets[start + pipeline] - offsets[start]};
  }
};

struct Conn {
  int fd = -1;
  int64_t sent_ns = 0;        // when the pipeline under way was written
  uint32_t outstanding = 0;   // its replies still to come
  bool want_out = false;      // EPOLLOUT armed for the rest of a write
  std::string_view unsent;    // the part of the pipeline not yet written
  ReplySkimmer skim;
  std::vector<char> in;       // io_uring: where this connection's posted read lands
};

struct Timeline {
  std::atomic<int64_t> start{0}, measure{0}, end{0};
};

struct ThreadResult {
  uint64_t requests = 0;
  uint64_t errors = 0;
  uint64_t late_or_early = 0;
  std::unique_ptr<LatencyHistogram> hist = std::make_unique<LatencyHistogram>();
  std::string failure;  // empty when all went well
  bool uring = false;   // the thread ran its connections on io_uring
};

int connect_to(const Options& o, std::string& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(o.port);
  int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    err = std::string("cannot resolve ") + o.host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    err = "cannot connect to " + o.host + ":" + port + ": " + std::strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// SETs keys [lo, hi) over a blocking connection, in batches.
bool prefill_range(int fd, const Workload& w, uint64_t lo, uint64_t hi, std::string& err) {
  // Batches of up to 512 SETs and about a megabyte.
  const uint64_t kBatch = std::clamp<uint64_t>((uint64_t{1} << 20) / (w.value.size() + 64), 1, 512);
  std::string out;
  std::vector<char> buf(1 << 16);
  for (uint64_t at = lo; at < hi;) {
    uint64_t n = std::min(kBatch, hi - at);
    out.clear();
    for (uint64_t k = at; k < at + n; ++k) {
      std::string key;
      append_key(key, "key:", k);
      encode_command(out, {"SET", key, w.value});
    }
    if (!write_all(fd, out)) {
      err = std::string("prefill write: ") + std::strerror(errno);
      return false;
    }
    ReplySkimmer skim;
    ReplySkimmer::Counts got;
    while (got.replies < n) {
      ssize_t r = read(fd, buf.data(), buf.size());
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        err = r == 0 ? "prefill: server closed the connection" : std::string("prefill read: ") + std::strerror(errno);
        return false;
      }
      if (!skim.feed(buf.data(), static_cast<std::size_t>(r), got)) {
        err = "prefill: reply is not RESP";
        return false;
      }
    }
    if (got.errors != 0) {
      err = "prefill: SET answered with an error";
      return false;
    }
    at += n;
  }
  return true;
}

class LoadThread {
 public:
  LoadThread(const Options& o, const Workload& w, int index, int cpu, Timeline& tl, std::latch& ready,
             std::latch& go, ThreadResult& result)
      : o_(o), w_(w), index_(index), cpu_(cpu), tl_(tl), ready_(ready), go_(go), r_(result) {}

  void run() {
    if (cpu_ >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu_, &set);
      if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
        fail("cannot pin to CPU " + std::to_string(cpu_));
    }
    if (r_.failure.empty()) setup();
    ready_.count_down();
    go_.wait();
    if (r_.failure.empty()) {
#if VELMOR_LOADGEN_URING
      if (uring_on_) {
        loop_uring();
      } else {
        loop();
      }
#else
      loop();
#endif
    }
    for (auto& c : conns_)
      if (c.fd >= 0) close(c.fd);
    if (epoll_ >= 0) close(epoll_);
#if VELMOR_LOADGEN_URING
    if (uring_on_) io_uring_queue_exit(&uring_);
#endif
  }

 private:
  void fail(std::string why) {
    if (r_.failure.empty()) r_.failure = "thread " + std::to_string(index_) + ": " + std::move(why);
  }

  void setup() {
    Random rng{o_.seed * 1000003 + static_cast<uint64_t>(index_)};
    ring_.build(w_, rng, static_cast<std::size_t>(o_.pipeline));
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(static_cast<std::size_t>(o_.connections));
    for (auto& c : conns_) {
      std::string err;
      c.fd = connect_to(o_, err);
      if (c.fd < 0) return fail(err);
    }
    if (o_.prefill) {
      uint64_t lo = o_.keys * static_cast<uint64_t>(index_) / static_cast<uint64_t>(o_.threads);
      uint64_t hi = o_.keys * static_cast<uint64_t>(index_ + 1) / static_cast<uint64_t>(o_.threads);
      std::string err;
      if (!prefill_range(conns_[0].fd, w_, lo, hi, err)) return fail(err);
    }
#if VELMOR_LOADGEN_URING
    if (o_.io != "epoll") {
      // Reads and writes stay blocking calls for the kernel to complete when
      // the socket is ready (a non-blocking socket would have them fail with
      // EAGAIN instead). Room for one read and one write per connection.
      unsigned entries = 64;
      while (entries < 2 * conns_.size() + 8) entries *= 2;
      // This thread alone submits, and the kernel finishes reads only when
      // the thread asks for completions: one batch of work per loop turn.
      // Older kernels lack those modes; a plain ring does the same, dearer.
      if (io_uring_queue_init(entries, &uring_, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) == 0 ||
          io_uring_queue_init(entries, &uring_, 0) == 0) {
        uring_on_ = r_.uring = true;
        const std::size_t reply_room = static_cast<std::size_t>(o_.pipeline) * (o_.value_size + 64);
        for (auto& c : conns_) c.in.resize(std::clamp<std::size_t>(reply_room, 16 << 10, 256 << 10));
        return;
      }
      if (o_.io == "uring") return fail("io_uring is not available here (--io epoll does without it)");
    }
#else
    if (o_.io == "uring") return fail("built without liburing: --io uring is not available");
#endif
    for (auto& c : conns_) {
      fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) return fail(std::string("epoll_ctl: ") + std::strerror(errno));
    }
  }

  void drop(Conn& c, const std::string& why) {
    fail(why);
    if (epoll_ >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    // Ends a read still posted on io_uring (it holds the socket open).
    shutdown(c.fd, SHUT_RDWR);
    close(c.fd);
    c.fd = -1;
    c.outstanding = 0;
    --live_;
  }

  void arm_out(Conn& c, bool on) {
    if (c.want_out == on) return;
    c.want_out = on;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Writes what is left of the connection's pipeline; false if the
  // connection broke.
  bool flush(Conn& c) {
    while (!c.unsent.empty()) {
      ssize_t n = write(c.fd, c.unsent.data(), c.unsent.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          arm_out(c, true);
          return true;
        }
        drop(c, std::string("write: ") + std::strerror(errno));
        return false;
      }
      c.unsent.remove_prefix(static_cast<std::size_t>(n));
    }
    arm_out(c, false);
    return true;
  }

  void send_pipeline(Conn& c, int64_t now) {
    c.unsent = ring_.next();
    c.sent_ns = now;
    c.outstanding = static_cast<uint32_t>(o_.pipeline);
    flush(c);
  }

  // Reads what has arrived; true when the connection is still usable.
  bool receive(Conn& c) {
    for (;;) {
      ssize_t n = read(c.fd, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        drop(c, std::string("read: ") + std::strerror(errno));
        return false;
      }
      if (n == 0) {
        drop(c, "server closed a connection");
        return false;
      }
      ReplySkimmer::Counts got;
      if (!c.skim.feed(buf_.data(), static_cast<std::size_t>(n), got)) {
        drop(c, "reply is not RESP");
        return false;
      }
      if (got.replies > c.outstanding) {
        drop(c, "more replies than requests");
        return false;
      }
      if (got.replies != 0) {
        int64_t now = now_ns();
        c.outstanding -= static_cast<uint32_t>(got.replies);
        if (c.sent_ns >= measure_ && now <= end_) {
          r_.requests += got.replies;
          r_.errors += got.errors;
          r_.hist->add(static_cast<uint64_t>(now - c.sent_ns), got.replies);
        }
      }
      if (static_cast<std::size_t>(n) < buf_.size()) return true;
    }
  }

  void loop() {
    measure_ = tl_.measure.load();
    end_ = tl_.end.load();
    const int64_t give_up = end_ + 2'000'000'000;  // stop waiting for stragglers
    live_ = conns_.size();
    int64_t now = now_ns();
    for (auto& c : conns_) send_pipeline(c, now);
    std::vector<epoll_event> events(std::max<std::size_t>(conns_.size(), 1));
    bool stopping = false;
    while (live_ > 0) {
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      if (n < 0 && errno != EINTR) return fail(std::string("epoll_wait: ") + std::strerror(errno));
      now = now_ns();
      if (now >= end_) stopping = true;
      for (int i = 0; i < n; ++i) {
        Conn& c = *static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (c.fd < 0) continue;
        uint32_t ev = events[static_cast<std::size_t>(i)].events;
        if ((ev & EPOLLOUT) && !flush(c)) continue;
        if ((ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !receive(c)) continue;
        if (c.outstanding == 0 && c.unsent.empty() && !stopping) send_pipeline(c, now);
      }
      if (stopping) {
        bool busy = false;
        for (auto& c : conns_) busy |= c.fd >= 0 && c.outstanding != 0;
        if (!busy || now >= give_up) break;
      }
    }
  }

#if VELMOR_LOADGEN_URING
  // Completion tags: the connection's address, its low bit set for a write.
  static constexpr uintptr_t WRITE_TAG = 1;

  io_uring_sqe* sqe() {
    io_uring_sqe* e = io_uring_get_sqe(&uring_);
    if (e == nullptr) {
      io_uring_submit(&uring_);
      e = io_uring_get_sqe(&uring_);
    }
    return e;  // never null: the ring has room for every connection's two
  }

  void post_read(Conn& c) {
    io_uring_sqe* e = sqe();
    io_uring_prep_recv(e, c.fd, c.in.data(), c.in.size(), 0);
    // The replies come after the next write at the earliest: wait for them
    // without trying a read that can only find nothing.
    e->ioprio |= IORING_RECVSEND_POLL_FIRST;
    io_uring_sqe_set_data(e, &c);
  }

  void post_write(Conn& c) {
    io_uring_sqe* e = sqe();
    io_uring_prep_send(e, c.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL);
    io_uring_sqe_set_data(e, reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&c) | WRITE_TAG));
  }

  void send_pipeline_uring(Conn& c, int64_t now) {
    c.unsent = ring_.next();
    c.sent_ns = now;
    c.outstanding = static_cast<uint32_t>(o_.pipeline);
    post_write(c);
  }

  // A read that completed with `n` (bytes, or a negative error).
  void on_read(Conn& c, int n, int64_t now, bool stopping) {
    if (n == -EINTR || n == -EAGAIN) return post_read(c);
    if (n <= 0) {
      drop(c, n == 0 ? std::string("server closed a connection") : std::string("read: ") + std::strerror(-n));
      return;
    }
    ReplySkimmer::Counts got;
    if (!c.skim.feed(c.in.data(), static_cast<std::size_t>(n), got)) return drop(c, "reply is not RESP");
    if (got.replies > c.outstanding) return drop(c, "more replies than requests");
    if (got.replies != 0) {
      c.outstanding -= static_cast<uint32_t>(got.replies);
      if (c.sent_ns >= measure_ && now <= end_) {
        r_.requests += got.replies;
        r_.errors += got.errors;
        r_.hist->add(static_cast<uint64_t>(now - c.sent_ns), got.replies);
      }
    }
    post_read(c);
    if (c.outstanding == 0 && c.unsent.empty() && !stopping) send_pipeline_uring(c, now);
  }

  // A write that completed with `n`; the replies may have come first.
  void on_write(Conn& c, int n, int64_t now, bool stopping) {
    if (n == -EINTR || n == -EAGAIN) return post_write(c);
    if (n < 0) return drop(c, std::string("write: ") + std::strerror(-n));
    c.unsent.remove_prefix(std::min(c.unsent.size(), static_cast<std::size_t>(n)));
    if (!c.unsent.empty()) return post_write(c);
    if (c.outstanding == 0 && !stopping) send_pipeline_uring(c, now);
  }

  void loop_uring() {
    measure_ = tl_.measure.load();
    end_ = tl_.end.load();
    const int64_t give_up = end_ + 2'000'000'000;  // stop waiting for stragglers
    live_ = conns_.size();
    int64_t now = now_ns();
    for (auto& c : conns_) {
      post_read(c);
      send_pipeline_uring(c, now);
    }
    bool stopping = false;
    while (live_ > 0) {
      // One call submits the turn's reads and writes and waits for the next
      // completion (or 50 ms, to notice the end).
      __kernel_timespec wait{0, 50'000'000};
      io_uring_cqe* cqe = nullptr;
      int rc = io_uring_submit_and_wait_timeout(&uring_, &cqe, 1, &wait, nullptr);
      if (rc < 0 && rc != -ETIME && rc != -EINTR) return fail(std::string("io_uring wait: ") + std::strerror(-rc));
      now = now_ns();
      if (now >= end_) stopping = true;
      unsigned head = 0, seen = 0;
      io_uring_for_each_cqe(&uring_, head, cqe) {
        ++seen;
        const auto tag = reinterpret_cast<uintptr_t>(io_uring_cqe_get_data(cqe));
        Conn* c = reinterpret_cast<Conn*>(tag & ~WRITE_TAG);
        if (c == nullptr || c->fd < 0) continue;
        if (tag & WRITE_TAG) {
          on_write(*c, cqe->res, now, stopping);
        } else {
          on_read(*c, cqe->res, now, stopping);
        }
      }
      io_uring_cq_advance(&uring_, seen);
      if (stopping) {
        bool busy = false;
        for (auto& c : conns_) busy |= c.fd >= 0 && (c.outstanding != 0 || !c.unsent.empty());
        if (!busy || now >= give_up) break;
      }
    }
  }

  io_uring uring_{};
  bool uring_on_ = false;
#endif

  const Options& o_;
  const Workload& w_;
  int index_;
  int cpu_;
  Timeline& tl_;
  std::latch& ready_;
  std::latch& go_;
  ThreadResult& r_;
  RequestRing ring_;
  std::vector<Conn> conns_;
  std::size_t live_ = 0;
  int epoll_ = -1;
  int64_t measure_ = 0, end_ = 0;
  std::vector<char> buf_ = std::vector<char>(std::size_t{256} << 10);
};

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

void sleep_until_ns(int64_t t) {
  timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

int run(const Options& o) {
  Workload w;
  w.keys = o.keys;
  w.value.resize(o.value_size);
  for (std::size_t i = 0; i < w.value.size(); ++i) w.value[i] = static_cast<char>('a' + i % 26);
  w.command = split_words(o.command);
  if (!o.command.empty() && w.command.empty()) {
    std::fprintf(stderr, "loadgen: --command is empty\n");
    return 2;
  }
  {
    std::string_view r = o.ratio;
    std::size_t colon = r.find(':');
    auto a = colon == std::string_view::npos ? std::string_view{} : r.substr(0, colon);
    auto b = colon == std::string_view::npos ? std::string_view{} : r.substr(colon + 1);
    auto ra = std::from_chars(a.data(), a.data() + a.size(), w.sets);
    auto rb = std::from_chars(b.data(), b.data() + b.size(), w.gets);
    if (a.empty() || b.empty() || ra.ec != std::errc{} || rb.ec != std::errc{} || ra.ptr != a.data() + a.size() ||
        rb.ptr != b.data() + b.size() || w.sets + w.gets == 0) {
      std::fprintf(stderr, "loadgen: --ratio wants SET:GET such as 1:10, not '%s'\n", o.ratio.c_str());
      return 2;
    }
  }
  std::vector<int> cpus;
  if (!o.cpus.empty()) {
    cpus = parse_cpu_list(o.cpus);
    if (cpus.empty()) {
      std::fprintf(stderr, "loadgen: --cpus wants a list such as 4-7 or 0,2,4-5, not '%s'\n", o.cpus.c_str());
      return 2;
    }
  }

  const auto nthreads = static_cast<std::size_t>(o.threads);
  std::vector<ThreadResult> results(nthreads);
  Timeline tl;
  std::latch ready(o.threads), go(1);
  std::vector<std::unique_ptr<LoadThread>> loaders;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < nthreads; ++i) {
    int cpu = cpus.empty() ? -1 : cpus[i % cpus.size()];
    loaders.push_back(std::make_unique<LoadThread>(o, w, static_cast<int>(i), cpu, tl, ready, go, results[i]));
  }
  int64_t setup_start = now_ns();
  for (auto& l : loaders) threads.emplace_back([&l] { l->run(); });
  ready.wait();
  // Every thread has written its failure (if any) before counting down.
  bool setup_failed = false;
  for (auto& r : results) setup_failed |= !r.failure.empty();
  int64_t start = now_ns();
  tl.start = start;
  tl.measure = setup_failed ? start : start + static_cast<int64_t>(o.warmup * 1e9);
  tl.end = setup_failed ? start : tl.measure + static_cast<int64_t>(o.duration * 1e9);
  go.count_down();

  double cpu0 = 0, cpu1 = 0;
  if (!setup_failed) {
    if (o.prefill)
      std::fprintf(stderr, "loadgen: prefilled %llu keys in %.2f s\n", static_cast<unsigned long long>(o.keys),
                   static_cast<double>(start - setup_start) / 1e9);
    sleep_until_ns(tl.measure);
    cpu0 = cpu_seconds();
    sleep_until_ns(tl.end);
    cpu1 = cpu_seconds();
  }
  for (auto& t : threads) t.join();

  LatencyHistogram hist;
  uint64_t requests = 0, errors = 0;
  int status = 0;
  bool any_uring = false;
  for (auto& r : results) {
    any_uring |= r.uring;
    requests += r.requests;
    errors += r.errors;
    hist.merge(*r.hist);
    if (!r.failure.empty()) {
      std::fprintf(stderr, "loadgen: %s\n", r.failure.c_str());
      status = 1;
    }
  }
  if (setup_failed) return 1;
  double rps = static_cast<double>(requests) / o.duration;
  double p50 = hist.quantile(0.50) / 1e3, p99 = hist.quantile(0.99) / 1e3, p999 = hist.quantile(0.999) / 1e3;
  double client_cores = (cpu1 - cpu0) / o.duration;
  std::string what = o.command.empty() ? "SET:GET " + o.ratio : o.command;
  char line[512];
  std::snprintf(line, sizeof line,
                "%s, pipeline %d, %d x %d conns: %.0f requests/s, %llu errors, latency us p50 %.1f p99 %.1f "
                "p99.9 %.1f (client cpu %.2f cores, %s)\n",
                what.c_str(), o.pipeline, o.threads, o.connections, rps, static_cast<unsigned long long>(errors), p50,
                p99, p999, client_cores, any_uring ? "io_uring" : "epoll");
  if (o.csv) {
    std::fputs(line, stderr);
    std::printf("requests_per_sec,requests,errors,p50_us,p99_us,p999_us,client_cpu_cores\n");
    std::printf("%.0f,%llu,%llu,%.1f,%.1f,%.1f,%.2f\n", rps, static_cast<unsigned long long>(requests),
                static_cast<unsigned long long>(errors), p50, p99, p999, client_cores);
  } else {
    std::fputs(line, stdout);
  }
  if (requests == 0) status = 1;
  return status;
}

}  // namespace
}  // namespace loadgen

int main(int argc, char** argv) {
  loadgen::Options o;
  CLI::App app{"RESP load generator: SET/GET by ratio, or any command with random keys"};
  app.add_option("--host", o.host, "server host")->capture_default_str();
  app.add_option("--port", o.port, "server port")->capture_default_str()->check(CLI::Range(1, 65535));
  app.add_option("--threads", o.threads, "load threads")->capture_default_str()->check(CLI::Range(1, 1024));
  app.add_option("--connections", o.connections, "connections PER THREAD")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  app.add_option("--cpus", o.cpus, "CPUs to pin the threads to, one each in turn (e.g. 4-7 or 0,2,4-5)");
  app.add_option("--pipeline", o.pipeline, "requests written at once per connection")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  app.add_option("--ratio", o.ratio, "SET:GET mix, e.g. 1:10; 1:0 is SET only")->capture_default_str();
  app.add_option("--keys", o.keys, "key space: keys key:000000000000 .. key:<keys-1>")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{1}, uint64_t{999'999'999'999}));
  app.add_option("--value-size", o.value_size, "bytes per SET value")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{0}, std::size_t{512} << 20));
  app.add_flag("--prefill", o.prefill, "SET every key once before the run, so GETs hit");
  app.add_option("--duration", o.duration, "measured seconds")->capture_default_str()->check(CLI::Range(0.01, 86400.0));
  app.add_option("--warmup", o.warmup, "seconds of load before measuring")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("--command", o.command,
                 "send this command instead of SET/GET; __rand_int__ becomes a random 12-digit number below "
                 "--keys, __rand_float__ a random number in [-1, 1) with six decimals, __data__ the value (e.g. \"LPUSH "
                 "mylist __rand_int__\")");
  app.add_option("--seed", o.seed, "random seed")->capture_default_str();
  app.add_option("--io", o.io, "client event loop: auto (io_uring where it runs, else epoll), uring or epoll")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "uring", "epoll"}));
  app.add_flag("--csv", o.csv, "CSV header and row on stdout (the summary line goes to stderr)");
  CLI11_PARSE(app, argc, argv);
  signal(SIGPIPE, SIG_IGN);
  return loadgen::run(o);
}
