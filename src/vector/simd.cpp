// The portable kernels, the level choice and the dispatch. The AVX kernels are
// in simd_x86.cpp. This file is built without contraction of multiply-adds
// (the project's default flags): the portable form rounds every product
// before adding it, and its tail does the same at every level.
#include "vector/simd.h"

#include <string>

#include "base/loglevel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VELMOR_X86 1
#endif

namespace velmor::vector::simd {

std::atomic<uint8_t> LEVEL{0};

std::string_view level_name(Level l) noexcept {
  switch (l) {
    case Level::Portable: return "Portable";
    case Level::Avx2: return "Avx2";
    case Level::Avx512: return "Avx512";
    case Level::Neon: return "Neon";
  }
  return "Portable";
}

namespace {

#ifdef VELMOR_X86
struct Features {
  bool fma = false, f16c = false, osxsave = false, xsave = false;
  bool avx2 = false, avx512f = false;
  uint64_t xcr0 = 0;
};

Features read_features() noexcept {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    f.fma = (c >> 12) & 1;
    f.xsave = (c >> 26) & 1;
    f.osxsave = (c >> 27) & 1;
    f.f16c = (c >> 29) & 1;
  }
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.avx2 = (b >> 5) & 1;
    f.avx512f = (b >> 16) & 1;
  }
  if (f.xsave && f.osxsave) {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    f.xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
  }
  return f;
}

bool os_saves(const Features& f, uint64_t bits) noexcept { return f.xsave && f.osxsave && (f.xcr0 & bits) == bits; }

// SSE and AVX state (XCR0 bits 1 and 2).
constexpr uint64_t AVX_STATE = (1u << 1) | (1u << 2);
// Plus opmask, upper ZMM and high ZMM (bits 5, 6 and 7).
constexpr uint64_t AVX512_STATE = AVX_STATE | (1u << 5) | (1u << 6) | (1u << 7);

// Asked once each: a feature query costs far more than a kernel call (it
// traps under virtualisation), and the answer cannot change.
bool avx2_ready() noexcept {
  static const bool ready = [] {
    const Features f = read_features();
    return f.avx2 && f.fma && os_saves(f, AVX_STATE);
  }();
  return ready;
}
bool avx512_ready() noexcept {
  static const bool ready = [] {
    const Features f = read_features();
    return f.avx512f && os_saves(f, AVX512_STATE);
  }();
  return ready;
}
#endif

// Guards the invariant that a kernel never runs without its instructions:
// a level handed in that was not the one chosen is checked again.
void confirm(Level level) noexcept {
#ifdef VELMOR_X86
  const uint8_t chosen = LEVEL.load(std::memory_order_relaxed);
  if (level == Level::Avx2 && chosen != static_cast<uint8_t>(Level::Avx2) + 1 && !avx2_ready())
    unsupported(level);
  if (level == Level::Avx512 && chosen != static_cast<uint8_t>(Level::Avx512) + 1 && !avx512_ready())
    unsupported(level);
#else
  if (level == Level::Avx2 || level == Level::Avx512) unsupported(level);
#endif
  if (level == Level::Neon) unsupported(level);
}

// Eight running sums folded as (L0+L4 + L1+L5) + (L2+L6 + L3+L7).
inline float fold8(const float (&l)[8]) noexcept {
  const float s0 = l[0] + l[4], s1 = l[1] + l[5], s2 = l[2] + l[6], s3 = l[3] + l[7];
  return (s0 + s1) + (s2 + s3);
}

}  // namespace

Level detect() noexcept {
#ifdef VELMOR_X86
  const Features f = read_features();
  if (f.avx512f && os_saves(f, AVX512_STATE) && f.fma && f.f16c) return Level::Avx512;
  if (f.avx2 && f.fma && os_saves(f, AVX_STATE)) return Level::Avx2;
#endif
  return Level::Portable;
}

Level selected() noexcept {
  uint8_t v = LEVEL.load(std::memory_order_relaxed);
  if (v == 0) {
    v = static_cast<uint8_t>(detect()) + 1;
    LEVEL.store(v, std::memory_order_relaxed);
  }
  return static_cast<Level>(v - 1);
}

void unsupported(Level level) noexcept {
  std::string line = "this CPU cannot run the ";
  line += level_name(level);
  line += " distance kernels";
  base::loglevel::write(base::loglevel::FATAL, line);
  std::_Exit(1);
}

namespace portable {

float dot(const float* a, const float* b, std::size_t n) noexcept {
  float l[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) {
      const float t = a[i + j] * b[i + j];
      l[j] += t;
    }
  float total = fold8(l);
  for (; i < n; ++i) {
    const float t = a[i] * b[i];
    total += t;
  }
  return total;
}

float l2(const float* a, const float* b, std::size_t n) noexcept {
  float l[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) {
      const float d = a[i + j] - b[i + j];
      const float t = d * d;
      l[j] += t;
    }
  float total = fold8(l);
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    const float t = d * d;
    total += t;
  }
  return total;
}

DotNorms dot_norms(const float* a, const float* b, std::size_t n) noexcept {
  float ld[8] = {}, la[8] = {}, lb[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) {
      const float x = a[i + j], y = b[i + j];
      const float xy = x * y, xx = x * x, yy = y * y;
      ld[j] += xy;
      la[j] += xx;
      lb[j] += yy;
    }
  DotNorms r{fold8(ld), fold8(la), fold8(lb)};
  for (; i < n; ++i) {
    const float x = a[i], y = b[i];
    const float xy = x * y, xx = x * x, yy = y * y;
    r.dot += xy;
    r.aa += xx;
    r.bb += yy;
  }
  return r;
}

}  // namespace portable

float dot_at(Level level, std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (level == Level::Portable) return portable::dot(a.data(), b.data(), n);
  confirm(level);
#ifdef VELMOR_X86
  if (level == Level::Avx512) return x86::dot_avx512(a.data(), b.data(), n);
  return x86::dot_avx2(a.data(), b.data(), n);
#else
  return portable::dot(a.data(), b.data(), n);
#endif
}

float l2_sq_at(Level level, std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (level == Level::Portable) return portable::l2(a.data(), b.data(), n);
  confirm(level);
#ifdef VELMOR_X86
  if (level == Level::Avx512) return x86::l2_avx512(a.data(), b.data(), n);
  return x86::l2_avx2(a.data(), b.data(), n);
#else
  return portable::l2(a.data(), b.data(), n);
#endif
}

DotNorms dot_norms_at(Level level, std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (level == Level::Portable) return portable::dot_norms(a.data(), b.data(), n);
  confirm(level);
#ifdef VELMOR_X86
  if (level == Level::Avx512) return x86::dot_norms_avx512(a.data(), b.data(), n);
  return x86::dot_norms_avx2(a.data(), b.data(), n);
#else
  return portable::dot_norms(a.data(), b.data(), n);
#endif
}

}  // namespace velmor::vector::simd
