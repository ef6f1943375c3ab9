// The AVX2+FMA and AVX-512 kernels. Each function is compiled for its own
// instruction set (function target attributes), so the rest of the server
// keeps the baseline; the dispatcher in simd.cpp runs them only after the
// level was confirmed. Fused multiply-adds appear only where written as
// intrinsics: the file keeps the project's no-contraction flag, so the scalar
// tails round each product before adding it.
#include "vector/simd.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace velmor::vector::simd::x86 {

namespace {

// A helper built for an instruction set can be inlined only into a function whose target also has
// it, so the folds, the term functions and the kernels all carry the same macro.
#define VELMOR_AVX2 __attribute__((target("avx2,fma")))
#define VELMOR_AVX512 __attribute__((target("avx512f,fma")))

// 8 lanes: W_l = V_l + V_(l+4), then (W0 + W2) + (W1 + W3).
VELMOR_AVX2 inline float fold256(__m256 v) {
  // The aligned store needs this alignment: 32 bytes here, 64 in fold512. The order of the
  // additions decides the last bits of the result, and it differs from the pairing of the portable
  // fold8.
  alignas(32) float x[8];
  _mm256_store_ps(x, v);
  const float w0 = x[0] + x[4], w1 = x[1] + x[5], w2 = x[2] + x[6], w3 = x[3] + x[7];
  return (w0 + w2) + (w1 + w3);
}

// 16 lanes: U_l = V_l + V_(l+8), W_l = U_l + U_(l+4), then (W0 + W2) + (W1 + W3).
VELMOR_AVX512 inline float fold512(__m512 v) {
  alignas(64) float x[16];
  _mm512_store_ps(x, v);
  float u[8];
  // With lanes holding 0 to 15, u[l] is 2l + 8, the four w values are 24, 28, 32 and 36, and the
  // result is 56 + 64 = 120.
  for (int l = 0; l < 8; ++l) u[l] = x[l] + x[l + 8];
  const float w0 = u[0] + u[4], w1 = u[1] + u[5], w2 = u[2] + u[6], w3 = u[3] + u[7];
  return (w0 + w2) + (w1 + w3);
}

// The term of one element: the product for the dot product, the square of the
// difference for the squared distance.
struct DotTerm {
  // The fused form rounds once, after adding the exact product to acc; scalar() below rounds the
  // product first, and its caller's addition rounds again.
  VELMOR_AVX2 static __m256 fma8(__m256 x, __m256 y, __m256 acc) { return _mm256_fmadd_ps(x, y, acc); }
  VELMOR_AVX512 static __m512 fma16(__m512 x, __m512 y, __m512 acc) { return _mm512_fmadd_ps(x, y, acc); }
  static float scalar(float x, float y) {
    const float t = x * y;
    return t;
  }
};
// The difference is rounded before it is squared, in the vector forms too; only the square and the
// addition are fused.
struct L2Term {
  VELMOR_AVX2 static __m256 fma8(__m256 x, __m256 y, __m256 acc) {
    const __m256 d = _mm256_sub_ps(x, y);
    return _mm256_fmadd_ps(d, d, acc);
  }
  VELMOR_AVX512 static __m512 fma16(__m512 x, __m512 y, __m512 acc) {
    const __m512 d = _mm512_sub_ps(x, y);
    return _mm512_fmadd_ps(d, d, acc);
  }
  static float scalar(float x, float y) {
    const float d = x - y;
    const float t = d * d;
    return t;
  }
};

// Four accumulators take 32 elements a round, so that one fused add need not wait for the one
// before it. Whole groups of 8 then go to a0 and the rest one by one: n = 45 is one round, one
// group and 5 scalar terms.
template <class Term>
VELMOR_AVX2 float sum_avx2(const float* a, const float* b, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  std::size_t i = 0;
  bool blocks = false;
  for (; i + 32 <= n; i += 32) {
    blocks = true;
    a0 = Term::fma8(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
    a1 = Term::fma8(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), a1);
    a2 = Term::fma8(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), a2);
    a3 = Term::fma8(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), a3);
  }
  // a3 is merged here because the final sum below reads only a0, a1 and a2. Without a full round
  // both a2 and a3 are still zero, and there is nothing to merge.
  if (blocks) a2 = _mm256_add_ps(a3, a2);
  for (; i + 8 <= n; i += 8) a0 = Term::fma8(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
  float total = fold256(_mm256_add_ps(a2, _mm256_add_ps(a1, a0)));
  // The tail is added after the fold, in index order, so its terms never pass through the lanes.
  // With n = 0 the result is 0.
  for (; i < n; ++i) total += Term::scalar(a[i], b[i]);
  return total;
}

// Same scheme as sum_avx2 with 64 elements a round and groups of 16, but the tail stays in vector
// form: n = 100 is one round, two groups and a masked load of 4 elements.
template <class Term>
VELMOR_AVX512 float sum_avx512(const float* a, const float* b, std::size_t n) {
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
  std::size_t i = 0;
  bool blocks = false;
  for (; i + 64 <= n; i += 64) {
    blocks = true;
    a0 = Term::fma16(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), a0);
    a1 = Term::fma16(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), a1);
    a2 = Term::fma16(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), a2);
    a3 = Term::fma16(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), a3);
  }
  if (blocks) a2 = _mm512_add_ps(a3, a2);
  for (; i + 16 <= n; i += 16) a0 = Term::fma16(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), a0);
  if (i < n) {
    // The last n mod 16 elements with the unused lanes zero: their terms are 0.
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    // Masked-off lanes are not read from memory, so the load cannot fault past the end of either
    // array. For 4 left over the mask is 15. These terms are fused and join a1 before the fold,
    // unlike the scalar tail of sum_avx2.
    a1 = Term::fma16(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), a1);
  }
  return fold512(_mm512_add_ps(a2, _mm512_add_ps(a0, a1)));
}

}  // namespace

VELMOR_AVX2 float dot_avx2(const float* a, const float* b, std::size_t n) noexcept {
  return sum_avx2<DotTerm>(a, b, n);
}
VELMOR_AVX2 float l2_avx2(const float* a, const float* b, std::size_t n) noexcept {
  return sum_avx2<L2Term>(a, b, n);
}
VELMOR_AVX512 float dot_avx512(const float* a, const float* b, std::size_t n) noexcept {
  return sum_avx512<DotTerm>(a, b, n);
}
VELMOR_AVX512 float l2_avx512(const float* a, const float* b, std::size_t n) noexcept {
  return sum_avx512<L2Term>(a, b, n);
}

// One pass over both arrays fills three pairs of accumulators: d for the dot product, p for the
// squares of a, q for those of b. With two accumulators per sum instead of four, the dot product
// can differ in its last bits from that of dot_avx2.
VELMOR_AVX2 DotNorms dot_norms_avx2(const float* a, const float* b, std::size_t n) noexcept {
  __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
  __m256 p0 = _mm256_setzero_ps(), p1 = _mm256_setzero_ps();
  __m256 q0 = _mm256_setzero_ps(), q1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 x0 = _mm256_loadu_ps(a + i), y0 = _mm256_loadu_ps(b + i);
    const __m256 x1 = _mm256_loadu_ps(a + i + 8), y1 = _mm256_loadu_ps(b + i + 8);
    d0 = _mm256_fmadd_ps(x0, y0, d0);
    p0 = _mm256_fmadd_ps(x0, x0, p0);
    q0 = _mm256_fmadd_ps(y0, y0, q0);
    d1 = _mm256_fmadd_ps(x1, y1, d1);
    p1 = _mm256_fmadd_ps(x1, x1, p1);
    q1 = _mm256_fmadd_ps(y1, y1, q1);
  }
  // Fewer than 16 elements are left, so at most one group of 8 fits and no loop is needed. For n =
  // 29 the scalar tail then starts at 24 and handles 5.
  if (i + 8 <= n) {
    const __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
    d0 = _mm256_fmadd_ps(x, y, d0);
    p0 = _mm256_fmadd_ps(x, x, p0);
    q0 = _mm256_fmadd_ps(y, y, q0);
    i += 8;
  }
  DotNorms r{fold256(_mm256_add_ps(d1, d0)), fold256(_mm256_add_ps(p1, p0)), fold256(_mm256_add_ps(q1, q0))};
  for (; i < n; ++i) {
    const float x = a[i], y = b[i];
    const float xy = x * y, xx = x * x, yy = y * y;
    r.dot += xy;
    r.aa += xx;
    r.bb += yy;
  }
  return r;
}

// The AVX-512 form of the same pass, 32 elements a round: n = 53 is one round, one group of 16 and
// a masked step of 5.
VELMOR_AVX512 DotNorms dot_norms_avx512(const float* a, const float* b, std::size_t n) noexcept {
  __m512 d0 = _mm512_setzero_ps(), d1 = _mm512_setzero_ps();
  __m512 p0 = _mm512_setzero_ps(), p1 = _mm512_setzero_ps();
  __m512 q0 = _mm512_setzero_ps(), q1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 x0 = _mm512_loadu_ps(a + i), y0 = _mm512_loadu_ps(b + i);
    const __m512 x1 = _mm512_loadu_ps(a + i + 16), y1 = _mm512_loadu_ps(b + i + 16);
    d0 = _mm512_fmadd_ps(x0, y0, d0);
    p0 = _mm512_fmadd_ps(x0, x0, p0);
    q0 = _mm512_fmadd_ps(y0, y0, q0);
    d1 = _mm512_fmadd_ps(x1, y1, d1);
    p1 = _mm512_fmadd_ps(x1, x1, p1);
    q1 = _mm512_fmadd_ps(y1, y1, q1);
  }
  if (i + 16 <= n) {
    const __m512 x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
    d0 = _mm512_fmadd_ps(x, y, d0);
    p0 = _mm512_fmadd_ps(x, x, p0);
    q0 = _mm512_fmadd_ps(y, y, q0);
    i += 16;
  }
  // Here n - i is between 1 and 15, so the shift stays in range and at least one lane is off. The
  // zeroed lanes add 0 to all three sums.
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 x = _mm512_maskz_loadu_ps(m, a + i), y = _mm512_maskz_loadu_ps(m, b + i);
    d1 = _mm512_fmadd_ps(x, y, d1);
    p1 = _mm512_fmadd_ps(x, x, p1);
    q1 = _mm512_fmadd_ps(y, y, q1);
  }
  return DotNorms{fold512(_mm512_add_ps(d0, d1)), fold512(_mm512_add_ps(p0, p1)), fold512(_mm512_add_ps(q0, q1))};
}

}  // namespace velmor::vector::simd::x86

#endif  // __x86_64__
