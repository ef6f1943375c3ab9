// thread_annotations: lock contracts the compiler checks.
//
// Under clang these macros expand to its thread-safety attributes; with
// -Wthread-safety (`make check-locks`) clang then proves, function by function,
// that every member marked VELMOR_GUARDED_BY is touched only with its lock held
// and that what a function takes it also gives back (or says it keeps). Under
// other compilers they expand to nothing.
//
// Vocabulary:
//   - a capability is a lock type (VELMOR_CAPABILITY on the class); its lock
//     and unlock functions say what they take and give back;
//   - a scoped capability is an RAII guard that takes a lock in its
//     constructor and gives it back in its destructor;
//   - VELMOR_REQUIRES on a function: the caller must hold the lock;
//     VELMOR_EXCLUDES: the caller must not (the function takes it itself).
//
// The analysis follows locks within one function. Guards that are moved or
// returned, and locks taken in loops over arrays, are beyond it: such
// functions carry VELMOR_NO_THREAD_SAFETY_ANALYSIS with a line saying why.
//
// base::Mutex is std::mutex with these annotations (libstdc++'s std::mutex has
// none), base::MutexLock its scoped guard, base::ReleasableMutexLock one that
// may let go early; base::CondVar (cond_var.h) waits on a held Mutex. Our
// reader/writer locks (store::shard_lock::RwLock, types::RwLock, the gate lock)
// are capabilities of their own; ReaderLock and WriterLock hold them for a scope.
//
// Lock order: a lock declared VELMOR_ACQUIRED_AFTER(a) may be taken while `a`
// is held, never `a` while it is held; `make check-locks` (-Wthread-safety-beta)
// reports the reverse wherever it sees both taken. A lock held through a
// std::unique_lock handed between functions is beyond that check.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VELMOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMOR_THREAD_ANNOTATION(x)
#endif

#define VELMOR_CAPABILITY(x) VELMOR_THREAD_ANNOTATION(capability(x))
#define VELMOR_SCOPED_CAPABILITY VELMOR_THREAD_ANNOTATION(scoped_lockable)
#define VELMOR_GUARDED_BY(x) VELMOR_THREAD_ANNOTATION(guarded_by(x))
#define VELMOR_PT_GUARDED_BY(x) VELMOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define VELMOR_ACQUIRE(...) VELMOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELMOR_ACQUIRE_SHARED(...) VELMOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VELMOR_RELEASE(...) VELMOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VELMOR_RELEASE_SHARED(...) VELMOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VELMOR_RELEASE_GENERIC(...) VELMOR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VELMOR_TRY_ACQUIRE(...) VELMOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VELMOR_TRY_ACQUIRE_SHARED(...) \
  VELMOR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define VELMOR_REQUIRES(...) VELMOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VELMOR_REQUIRES_SHARED(...) VELMOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VELMOR_EXCLUDES(...) VELMOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VELMOR_RETURN_CAPABILITY(x) VELMOR_THREAD_ANNOTATION(lock_returned(x))
#define VELMOR_ASSERT_CAPABILITY(x) VELMOR_THREAD_ANNOTATION(assert_capability(x))
#define VELMOR_ACQUIRED_AFTER(...) VELMOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VELMOR_ACQUIRED_BEFORE(...) VELMOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VELMOR_NO_THREAD_SAFETY_ANALYSIS VELMOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velmor::base {

class CondVar;

class VELMOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VELMOR_ACQUIRE() { m_.lock(); }
  bool try_lock() VELMOR_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() VELMOR_RELEASE() { m_.unlock(); }

 private:
  friend class CondVar;  // waits on m_ while the caller holds the Mutex
  std::mutex m_;
};

// Holds a Mutex for a scope.
class VELMOR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VELMOR_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() VELMOR_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Holds a Mutex from its construction until release() or the end of its scope,
// whichever comes first (for a scope that must let go before other work at its
// end, yet on every early return too).
class VELMOR_SCOPED_CAPABILITY ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex& m) VELMOR_ACQUIRE(m) : m_(&m) { m_->lock(); }
  ~ReleasableMutexLock() VELMOR_RELEASE() {
    if (m_ != nullptr) m_->unlock();
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;
  // REQUIRES: not released yet.
  void release() VELMOR_RELEASE() {
    m_->unlock();
    m_ = nullptr;
  }

 private:
  Mutex* m_;
};

// Holds a reader/writer capability `L` (lock_shared/unlock_shared) shared for a
// scope.
template <class L>
class VELMOR_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(L& l) VELMOR_ACQUIRE_SHARED(l) : l_(l) { l_.lock_shared(); }
  ~ReaderLock() VELMOR_RELEASE() { l_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  L& l_;
};

// Holds a reader/writer capability `L` exclusively for a scope.
template <class L>
class VELMOR_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(L& l) VELMOR_ACQUIRE(l) : l_(l) { l_.lock(); }
  ~WriterLock() VELMOR_RELEASE() { l_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  L& l_;
};

}  // namespace velmor::base
