/*
 * Maps a log into memory for replay and lets the reader give back pages it has finished with.
 * map_file creates the mapping, and the MappedFile it returns owns it until destruction.
 */
#include "persistence/aof/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_files.h"

namespace velmor::persistence::aof {

MappedFile::~MappedFile() {
  if (p_ != nullptr && n_ != 0) ::munmap(const_cast<char*>(p_), n_);
}

// Both ends round down, so a page read only in part stays until a later call. With 4096-byte
// pages, 5000 to 13000 drops 4096 to 12288, and a next call from 13000 starts at 12288 again.
void MappedFile::release(std::size_t begin, std::size_t end) const noexcept {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  begin = begin / page * page;
  end = std::min(end, n_) / page * page;
  // The mapping is private and never written, so its pages are the file's:
  // dropping them loses nothing.
  if (p_ != nullptr && begin < end) ::madvise(const_cast<char*>(p_) + begin, end - begin, MADV_DONTNEED);
}

std::function<void(std::size_t, std::size_t)> MappedFile::releasing() const {
  return [this](std::size_t begin, std::size_t end) { release(begin, end); };
}

std::optional<MappedFile> map_file(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = base::os_error_text(errno);
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = base::os_error_text(errno);
    ::close(fd);
    return std::nullopt;
  }
  const std::size_t n = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of 0, so an empty file becomes an empty object, not an error.
  if (n == 0) {
    ::close(fd);
    return MappedFile();
  }
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved before close, which may overwrite errno; the mapping itself outlives the descriptor.
  const int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) {
    error = base::os_error_text(e);
    return std::nullopt;
  }
  ::madvise(p, n, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const char*>(p), n);
}

}  // namespace velmor::persistence::aof
