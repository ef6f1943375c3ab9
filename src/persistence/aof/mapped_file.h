// persistence::aof (mapped_file): a log file's bytes, mapped read-only for
// the start-up's replay.
//
// A log is read whole, and mapping it spares a copy of gigabytes. Pages come
// in as they are read, and a reader done with a stretch gives its pages back
// (`release`), so a start-up holds the dataset and a window of the log, not
// the log as well. Used on the start-up thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::persistence::aof {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const char* p, std::size_t n) : p_(p), n_(n) {}
  MappedFile(MappedFile&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();

  std::size_t size() const noexcept { return n_; }
  operator std::string_view() const noexcept { return n_ == 0 ? std::string_view() : std::string_view(p_, n_); }
  std::string substr(std::size_t pos) const { return std::string(std::string_view(*this).substr(pos)); }

  // Drops this process's pages of [begin, end); they stay readable (a later
  // read maps them again from the page cache or the file).
  void release(std::size_t begin, std::size_t end) const noexcept;
  // The replay's report of the stretches it has read (replay_bytes' `read`):
  // their pages go back. REQUIRES: this file outlives the function.
  std::function<void(std::size_t, std::size_t)> releasing() const;

 private:
  const char* p_ = nullptr;
  std::size_t n_ = 0;
};

// The whole file at `path`; none with the error text in `error`.
std::optional<MappedFile> map_file(const std::string& path, std::string& error);

}  // namespace velmor::persistence::aof
