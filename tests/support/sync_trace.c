// A preload library for end-to-end tests: it records, one line per call, the
// calls by which a process makes its files durable, so that a test can check
// their order (a file synced before it is renamed into place, its directory
// synced after). No reply shows that order; only the system calls do.
//
// Loaded with LD_PRELOAD; VELMOR_SYNC_TRACE_LOG names the file the lines are
// appended to (nothing is recorded without it). Each line is written with one
// write() on an O_APPEND descriptor, so lines of concurrent threads never mix,
// and only after the call returned, so a thread's lines follow its calls:
//
//   fsync <path> <result>          (path of the descriptor, from /proc)
//   fdatasync <path> <result>
//   rename <old path> <new path> <result>   (relative names made absolute)
//
// The calls are passed on to the next definition unchanged (errno too).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int log_fd = -1;

__attribute__((constructor)) static void open_log(void) {
  const char* path = getenv("VELMOR_SYNC_TRACE_LOG");
  if (path != NULL && *path != '\0') log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static void* next_definition(void** cache, const char* name) {
  void* f = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (f == NULL) {
    f = dlsym(RTLD_NEXT, name);
    __atomic_store_n(cache, f, __ATOMIC_RELEASE);
  }
  return f;
}

static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n < 0) {
    snprintf(out, size, "fd:%d", fd);
    return;
  }
  out[n] = '\0';
}

// `name` as an absolute path: relative names are taken from the directory
// `dirfd` stands for (the working directory for AT_FDCWD).
static void absolute(int dirfd, const char* name, char* out, size_t size) {
  if (name[0] == '/') {
    snprintf(out, size, "%s", name);
    return;
  }
  char dir[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (getcwd(dir, sizeof dir) == NULL) snprintf(dir, sizeof dir, ".");
  } else {
    fd_path(dirfd, dir, sizeof dir);
  }
  /* A path past the buffer's size is recorded cut short. */
  if (snprintf(out, size, "%s/%s", dir, name) < 0) out[0] = '\0';
}

static void record(const char* line) {
  if (log_fd < 0) return;
  const int saved = errno;
  ssize_t unused = write(log_fd, line, strlen(line));
  (void)unused;
  errno = saved;
}

static int after_sync(const char* call, int fd, int result) {
  if (log_fd >= 0) {
    const int saved = errno;
    char path[PATH_MAX];
    char line[PATH_MAX + 64];
    fd_path(fd, path, sizeof path);
    snprintf(line, sizeof line, "%s %s %d\n", call, path, result);
    record(line);
    errno = saved;
  }
  return result;
}

static int after_rename(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int result) {
  if (log_fd >= 0) {
    const int saved = errno;
    char from[PATH_MAX];
    char to[PATH_MAX];
    char line[2 * PATH_MAX + 32];
    absolute(olddirfd, oldpath, from, sizeof from);
    absolute(newdirfd, newpath, to, sizeof to);
    snprintf(line, sizeof line, "rename %s %s %d\n", from, to, result);
    record(line);
    errno = saved;
  }
  return result;
}

int fsync(int fd) {
  static void* cache;
  int (*real)(int) = (int (*)(int))next_definition(&cache, "fsync");
  return after_sync("fsync", fd, real(fd));
}

int fdatasync(int fd) {
  static void* cache;
  int (*real)(int) = (int (*)(int))next_definition(&cache, "fdatasync");
  return after_sync("fdatasync", fd, real(fd));
}

int rename(const char* oldpath, const char* newpath) {
  static void* cache;
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))next_definition(&cache, "rename");
  return after_rename(AT_FDCWD, oldpath, AT_FDCWD, newpath, real(oldpath, newpath));
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  static void* cache;
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))next_definition(&cache, "renameat");
  return after_rename(olddirfd, oldpath, newdirfd, newpath, real(olddirfd, oldpath, newdirfd, newpath));
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  static void* cache;
  int (*real)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))next_definition(&cache, "renameat2");
  return after_rename(olddirfd, oldpath, newdirfd, newpath, real(olddirfd, oldpath, newdirfd, newpath, flags));
}
