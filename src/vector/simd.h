// vector::simd: the three float kernels every vector distance of the server
// is built from (dot product, squared Euclidean distance, and a combined pass
// giving the dot product and both squared norms), in a portable form and in
// AVX2+FMA and AVX-512 forms, and the one-time choice of the form.
//
// Every call at one level gives bit-identical results for the same inputs:
// each form fixes its lane count, where it fuses multiply-adds and its
// summation order (see simd.cpp). Results differ between levels in the last
// bits, so callers that compare replies with stored results use one level for
// the life of the process.
//
// Callers: vector/distance.h (metric distances, scaling to unit length), the
// vector-set commands, the search engine's flat and graph indexes.
//
// Concurrency: the kernels are pure. LEVEL is the only shared state: a relaxed
// byte written with the same value by whichever threads first find it 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmor::vector::simd {

enum class Level : uint8_t { Portable = 0, Avx2 = 1, Avx512 = 2, Neon = 3 };

// "Portable", "Avx2", "Avx512", "Neon".
std::string_view level_name(Level l) noexcept;

// 0 while no level has been chosen, else the chosen Level plus 1.
extern std::atomic<uint8_t> LEVEL;

// The best level this processor and operating system support (CPUID, XCR0).
Level detect() noexcept;
// The chosen level, choosing it on first use.
Level selected() noexcept;

// The kernels work over the first min(a.size(), b.size()) elements.
float dot_at(Level level, std::span<const float> a, std::span<const float> b) noexcept;
float l2_sq_at(Level level, std::span<const float> a, std::span<const float> b) noexcept;
struct DotNorms {
  float dot;  // dot(a, b)
  float aa;   // |a|^2
  float bb;   // |b|^2
};
DotNorms dot_norms_at(Level level, std::span<const float> a, std::span<const float> b) noexcept;

// Ends the process: "this CPU cannot run the <level> distance kernels".
[[noreturn]] void unsupported(Level level) noexcept;

namespace x86 {
// Compiled for their instruction sets; run only after the level was confirmed.
// `n` elements of each pointer are read.
float dot_avx2(const float* a, const float* b, std::size_t n) noexcept;
float l2_avx2(const float* a, const float* b, std::size_t n) noexcept;
DotNorms dot_norms_avx2(const float* a, const float* b, std::size_t n) noexcept;
float dot_avx512(const float* a, const float* b, std::size_t n) noexcept;
float l2_avx512(const float* a, const float* b, std::size_t n) noexcept;
DotNorms dot_norms_avx512(const float* a, const float* b, std::size_t n) noexcept;
}  // namespace x86

namespace portable {
float dot(const float* a, const float* b, std::size_t n) noexcept;
float l2(const float* a, const float* b, std::size_t n) noexcept;
DotNorms dot_norms(const float* a, const float* b, std::size_t n) noexcept;
}  // namespace portable

}  // namespace velmor::vector::simd
