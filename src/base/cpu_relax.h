// base::cpu_relax: the pause hint every spin loop of the project's own locks
// gives the CPU between tries.
#pragma once

#include <atomic>

namespace velmor::base {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace velmor::base
