/*
 * Builds a log line as a string and then writes it to one descriptor under one mutex. write takes
 * the clock, the process id and the JSON flag, format_line assembles time stamp, level name and
 * message, and write_all sends the bytes. Changing the destination takes the same mutex, so a
 * descriptor is not closed in the middle of a line. The throttle runs apart from this, on an
 * atomic stamp alone.
 */
#include "base/loglevel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace velmor::base::loglevel {

// Constant initialisation sets both flags before any constructor of a static object runs, so such
// a constructor already finds the defaults.
std::atomic<uint8_t> LOG_LEVEL{INFO};
std::atomic<bool> JSON{false};

namespace {

// The log file; -1 means standard error. Guarded by LOGFILE_MU, which is also
// held for every write so that lines of different threads never interleave.
std::mutex LOGFILE_MU;
int LOGFILE_FD = -1;

// The stamp of `throttle`: whole Unix second of its last yes, 0 for never.
std::atomic<uint64_t> THROTTLE_LAST{0};

uint64_t unix_seconds_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A clock before 1970 gives 0, which throttle_at turns into 1.
  return ts.tv_sec > 0 ? static_cast<uint64_t>(ts.tv_sec) : 0;
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // A short write sends only part of the line, so the loop goes on from the first unsent byte.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the line is lost; nobody is told
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void append_padded(std::string& out, uint64_t value, int width) {
  // A 64-bit value has at most 20 digits. They come out last first, so 7 at width 3 stores `7`,
  // pads two zeros and gives `007`.
  char buf[24];
  int len = 0;
  do {
    buf[len++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = len; i < width; ++i) out.push_back('0');
  while (len > 0) out.push_back(buf[--len]);
}

}  // namespace

std::string_view level_name(uint8_t level) {
  switch (level) {
    case FATAL: return "FATAL";
    case ERROR: return "ERROR";
    case WARN: return "WARN";
    case INFO: return "INFO";
    case VERBOSE: return "VERBOSE";
    case DEBUG: return "DEBUG";
    default: return "DEBUG";  // only the six levels above are ever written
  }
}

std::string timestamp(int64_t unix_seconds, uint32_t nanos) {
  if (unix_seconds < 0) {
    unix_seconds = 0;
    nanos = 0;
  }
  uint64_t secs = static_cast<uint64_t>(unix_seconds);
  // Days since 1970-01-01 to a proleptic Gregorian date (era-based conversion:
  // eras of 400 years, March-based years so that the leap day comes last).
  int64_t z = static_cast<int64_t>(secs / 86400) + 719468;
  // Day 0 gives z = 719468, era 4, doe 135080, yoe 369 and year 1969. Then doy is 306, mp 10, day
  // 1 and month 1, and the last step makes the year 1970.
  int64_t era = z / 146097;
  uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = static_cast<int64_t>(yoe) + era * 400;
  uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  uint64_t mp = (5 * doy + 2) / 153;
  uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  // The March-based year still counts January and February to the year before.
  if (month <= 2) ++year;

  std::string out;
  out.reserve(24);
  append_padded(out, static_cast<uint64_t>(year), 4);
  out.push_back('-');
  append_padded(out, month, 2);
  out.push_back('-');
  append_padded(out, day, 2);
  out.push_back('T');
  append_padded(out, (secs / 3600) % 24, 2);
  out.push_back(':');
  append_padded(out, (secs / 60) % 60, 2);
  out.push_back(':');
  append_padded(out, secs % 60, 2);
  out.push_back('.');
  append_padded(out, nanos / 1000000, 3);
  out.push_back('Z');
  return out;
}

std::string json_escape(std::string_view message) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size() + 8);
  for (char c : message) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(HEX[u >> 4]);
          out.push_back(HEX[u & 0xF]);
        } else {
          out.push_back(c);  // 0x7F and UTF-8 sequences pass unchanged
        }
    }
  }
  return out;
}

std::string format_line(uint8_t level, std::string_view message, int64_t unix_seconds, uint32_t nanos,
                        long pid, bool json) {
  std::string ts = timestamp(unix_seconds, nanos);
  std::string pid_text = std::to_string(pid);
  std::string_view name = level_name(level);
  std::string line;
  if (json) {
    std::string escaped = json_escape(message);
    line.reserve(escaped.size() + ts.size() + 48);
    line += "{\"ts\":\"";
    line += ts;
    line += "\",\"pid\":";
    line += pid_text;
    line += ",\"level\":\"";
    // This shift is right only for A to Z, so a level name must hold nothing else.
    for (char c : name) line.push_back(static_cast<char>(c - 'A' + 'a'));
    line += "\",\"msg\":\"";
    line += escaped;
    line += "\"}\n";
  } else {
    line.reserve(message.size() + ts.size() + 24);
    line += ts;
    line.push_back(' ');
    line += pid_text;
    line += " [";
    line += name;
    line += "] ";
    line += message;
    line.push_back('\n');
  }
  return line;
}

void write(uint8_t level, std::string_view message) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::string line = format_line(level, message, ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec),
                                 static_cast<long>(getpid()), JSON.load(std::memory_order_relaxed));
  std::lock_guard lock(LOGFILE_MU);
  write_all(LOGFILE_FD >= 0 ? LOGFILE_FD : STDERR_FILENO, line.data(), line.size());
}

std::optional<std::string> open_log_file(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, also when another process has added
  // to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(std::strerror(errno));
  set_log_file(fd);
  return std::nullopt;
}

void set_log_file(int fd) {
  std::lock_guard lock(LOGFILE_MU);
  if (LOGFILE_FD >= 0) ::close(LOGFILE_FD);
  LOGFILE_FD = fd;
}

bool throttle_at(std::atomic<uint64_t>& stamp, uint64_t now, uint64_t window_seconds) noexcept {
  if (now == 0) now = 1;
  uint64_t last = stamp.load(std::memory_order_relaxed);
  // With a stamp of 100 and a window of 60, 159 is refused and 160 passes.
  if (last != 0 && now < last + window_seconds) return false;
  // Of threads that read the same stamp, one exchange succeeds and the others answer false. The
  // strong form matters, as a weak one may fail without a rival and lose the yes.
  return stamp.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

bool throttle() noexcept { return throttle_at(THROTTLE_LAST, unix_seconds_now()); }

namespace log {

std::optional<uint8_t> parse_level(std::string_view name) {
  const std::string n = base::ascii_lower(name);
  if (n == "debug") return DEBUG;
  if (n == "verbose") return VERBOSE;
  if (n == "notice" || n == "info") return INFO;
  if (n == "warning" || n == "warn") return WARN;
  if (n == "nothing" || n == "error") return ERROR;
  return std::nullopt;
}

}  // namespace log

}  // namespace velmor::base::loglevel
