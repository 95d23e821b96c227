#include "learners/mlp_trainer.h"

// 32-byte packs are returned by functions built for older machines only
// where those are inlined into the step built for AVX2, so the calling
// convention the compiler warns about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaro::learners {
namespace {

#define TESSARO_INLINE inline __attribute__((always_inline))

using v2d = double __attribute__((vector_size(16)));
constexpr std::ptrdiff_t kLanes = 4;  // rows per pack

// A pack as two 16-byte halves: every 64-bit x86 machine has them.
struct Narrow {
  struct P {
    v2d lo, hi;
  };
  static constexpr std::ptrdiff_t kBlock = 4;  // packs of accumulators held in registers
  static TESSARO_INLINE P load(const double* p) {
    P r;
    std::memcpy(&r, p, sizeof r);
    return r;
  }
  static TESSARO_INLINE void store(double* p, P v) { std::memcpy(p, &v, sizeof v); }
  static TESSARO_INLINE P set1(double s) { return {v2d{s, s}, v2d{s, s}}; }
  static TESSARO_INLINE P zero() { return set1(0.0); }
  static TESSARO_INLINE P add(P a, P b) { return {a.lo + b.lo, a.hi + b.hi}; }
  static TESSARO_INLINE P sub(P a, P b) { return {a.lo - b.lo, a.hi - b.hi}; }
  static TESSARO_INLINE P mul(P a, P b) { return {a.lo * b.lo, a.hi * b.hi}; }
  static TESSARO_INLINE P div(P a, P b) { return {a.lo / b.lo, a.hi / b.hi}; }
  // b where a > 0, else 0
  static TESSARO_INLINE P where_positive(P a, P b) {
    using Mask = long long __attribute__((vector_size(16)));
    return {reinterpret_cast<v2d>((a.lo > 0.0) & reinterpret_cast<Mask>(b.lo)),
            reinterpret_cast<v2d>((a.hi > 0.0) & reinterpret_cast<Mask>(b.hi))};
  }
  static TESSARO_INLINE P sqrt(P a) {
#if defined(__SSE2__)
    return {_mm_sqrt_pd(a.lo), _mm_sqrt_pd(a.hi)};
#else
    return {v2d{std::sqrt(a.lo[0]), std::sqrt(a.lo[1])}, v2d{std::sqrt(a.hi[0]), std::sqrt(a.hi[1])}};
#endif
  }
  static TESSARO_INLINE double lane_sum(P a) { return (a.lo[0] + a.lo[1]) + (a.hi[0] + a.hi[1]); }
};

#if defined(__x86_64__)
// The wide pack's operations are compiled where they are inlined, into the
// step built for AVX2 (without fused multiply-add, which would round
// differently).
#define TESSARO_WIDE TESSARO_INLINE
using v4d = double __attribute__((vector_size(32)));

// A pack in one 32-byte register.
struct Wide {
  using P = v4d;
  static constexpr std::ptrdiff_t kBlock = 8;
  static TESSARO_WIDE P load(const double* p) {
    P r;
    std::memcpy(&r, p, sizeof r);
    return r;
  }
  static TESSARO_WIDE void store(double* p, const P& v) { std::memcpy(p, &v, sizeof v); }
  static TESSARO_WIDE P set1(double s) { return P{s, s, s, s}; }
  static TESSARO_WIDE P zero() { return set1(0.0); }
  static TESSARO_WIDE P add(const P& a, const P& b) { return a + b; }
  static TESSARO_WIDE P sub(const P& a, const P& b) { return a - b; }
  static TESSARO_WIDE P mul(const P& a, const P& b) { return a * b; }
  static TESSARO_WIDE P div(const P& a, const P& b) { return a / b; }
  static TESSARO_WIDE P where_positive(const P& a, const P& b) {
    using Mask = long long __attribute__((vector_size(32)));
    return reinterpret_cast<P>((a > 0.0) & reinterpret_cast<Mask>(b));
  }
  static TESSARO_WIDE P sqrt(const P& a) {
    const v2d lo = _mm_sqrt_pd(v2d{a[0], a[1]}), hi = _mm_sqrt_pd(v2d{a[2], a[3]});
    return P{lo[0], lo[1], hi[0], hi[1]};
  }
  static TESSARO_WIDE double lane_sum(const P& a) { return (a[0] + a[1]) + (a[2] + a[3]); }
};
#endif

// out[o] = sum over i < n_in of c(i, o) * in[i] (+ bias[o]), c(i, o) being
// coef[i * si + o * so] and in[i], out[o] rows of `stride` batch values. The
// sum runs in order of i; `packs` of each row are done, from pack p0 on.
template <class K, std::ptrdiff_t N>
TESSARO_INLINE void affine_block(const double* coef, std::ptrdiff_t si, std::ptrdiff_t so, const double* bias,
                                 const double* in, std::ptrdiff_t n_in, double* out, std::ptrdiff_t n_out,
                                 std::ptrdiff_t stride, std::ptrdiff_t p0, std::ptrdiff_t packs) {
  for (std::ptrdiff_t o = 0; o < n_out; ++o) {
    typename K::P acc[N];
    for (std::ptrdiff_t u = 0; u < N; ++u) acc[u] = K::zero();
    for (std::ptrdiff_t i = 0; i < n_in; ++i) {
      const typename K::P c = K::set1(coef[i * si + o * so]);
      const double* x = in + i * stride + p0 * kLanes;
#pragma GCC unroll 8
      for (std::ptrdiff_t u = 0; u < N; ++u)
        if (u < packs) acc[u] = K::add(acc[u], K::mul(c, K::load(x + u * kLanes)));
    }
    double* y = out + o * stride + p0 * kLanes;
    for (std::ptrdiff_t u = 0; u < packs; ++u)
      K::store(y + u * kLanes, bias ? K::add(acc[u], K::set1(bias[o])) : acc[u]);
  }
}

template <class K>
TESSARO_INLINE void affine(const double* coef, std::ptrdiff_t si, std::ptrdiff_t so, const double* bias,
                           const double* in, std::ptrdiff_t n_in, double* out, std::ptrdiff_t n_out,
                           std::ptrdiff_t stride) {
  const std::ptrdiff_t packs = stride / kLanes;
  std::ptrdiff_t p0 = 0;
  for (; p0 + K::kBlock <= packs; p0 += K::kBlock)
    affine_block<K, K::kBlock>(coef, si, so, bias, in, n_in, out, n_out, stride, p0, K::kBlock);
  if (p0 < packs) affine_block<K, K::kBlock>(coef, si, so, bias, in, n_in, out, n_out, stride, p0, packs - p0);
}

// The sum over the batch of p[r] * q[r]: per lane in order, then the lanes.
template <class K>
TESSARO_INLINE double dot(const double* p, const double* q, std::ptrdiff_t stride) {
  typename K::P acc = K::mul(K::load(p), K::load(q));
  for (std::ptrdiff_t r = kLanes; r < stride; r += kLanes) acc = K::add(acc, K::mul(K::load(p + r), K::load(q + r)));
  return K::lane_sum(acc);
}

template <class K>
TESSARO_INLINE double sum(const double* p, std::ptrdiff_t stride) {
  typename K::P acc = K::load(p);
  for (std::ptrdiff_t r = kLanes; r < stride; r += kLanes) acc = K::add(acc, K::load(p + r));
  return K::lane_sum(acc);
}

double sum_squares(const double* p, std::ptrdiff_t n) {
  double acc[kLanes] = {};
  std::ptrdiff_t j = 0;
  for (; j + kLanes <= n; j += kLanes)
    for (std::ptrdiff_t l = 0; l < kLanes; ++l) acc[l] += p[j + l] * p[j + l];
  for (; j < n; ++j) acc[0] += p[j] * p[j];
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// Softmax cross-entropy over the logits of the m rows, each shifted by its
// maximum; z becomes the gradient of the mean loss with respect to the
// logits, zero for the padding rows. Returns the summed cross-entropy.
double softmax_gradient(double* z, std::ptrdiff_t k, std::ptrdiff_t stride, std::ptrdiff_t m, const int* y) {
  const double inv_m = 1.0 / static_cast<double>(m);
  double ce = 0;
  for (std::ptrdiff_t i = 0; i < m; ++i) {
    double top = z[i];
    for (std::ptrdiff_t c = 1; c < k; ++c) top = std::max(top, z[c * stride + i]);
    double total = 0;
    for (std::ptrdiff_t c = 0; c < k; ++c) total += (z[c * stride + i] = std::exp(z[c * stride + i] - top));
    ce -= std::log(z[y[i] * stride + i] / total);
    const double scale = inv_m / total;
    for (std::ptrdiff_t c = 0; c < k; ++c) z[c * stride + i] *= scale;
    z[y[i] * stride + i] -= inv_m;
  }
  for (std::ptrdiff_t c = 0; c < k; ++c) std::fill(z + c * stride + m, z + (c + 1) * stride, 0.0);
  return ce;
}

template <class K>
TESSARO_INLINE double train_step(const MLPTrainer::Buffers& b, std::ptrdiff_t m, const int* y, long t) {
  const std::ptrdiff_t d = b.d, h = b.h, k = b.k, stride = b.stride;
  const double* w1 = b.w;
  const double* b1 = w1 + d * h;
  const double* w2 = b1 + h;
  const double* b2 = w2 + h * k;

  affine<K>(w1, h, 1, b1, b.x, d, b.a, h, stride);
  for (std::ptrdiff_t r = 0; r < h * stride; r += kLanes) {
    const typename K::P v = K::load(b.a + r);
    K::store(b.a + r, K::where_positive(v, v));
  }
  affine<K>(w2, k, 1, b2, b.a, h, b.z, k, stride);

  const double inv_m = 1.0 / static_cast<double>(m);
  const double ce = softmax_gradient(b.z, k, stride, m, y);
  const double loss = ce * inv_m + 0.5 * b.alpha * inv_m * (sum_squares(w1, d * h) + sum_squares(w2, h * k));

  // Backward: the hidden layer's gradient, masked where the unit was off.
  affine<K>(w2, 1, k, nullptr, b.z, k, b.da, h, stride);
  for (std::ptrdiff_t r = 0; r < h * stride; r += kLanes)
    K::store(b.da + r, K::where_positive(K::load(b.a + r), K::load(b.da + r)));

  // Weight gradients with the L2 term; the biases' gradients are sums.
  double* gw1 = b.g;
  double* gb1 = gw1 + d * h;
  double* gw2 = gb1 + h;
  double* gb2 = gw2 + h * k;
  const double decay = b.alpha * inv_m;
  for (std::ptrdiff_t f = 0; f < d; ++f)
    for (std::ptrdiff_t j = 0; j < h; ++j)
      gw1[f * h + j] = dot<K>(b.x + f * stride, b.da + j * stride, stride) + decay * w1[f * h + j];
  for (std::ptrdiff_t j = 0; j < h; ++j) gb1[j] = sum<K>(b.da + j * stride, stride);
  for (std::ptrdiff_t j = 0; j < h; ++j)
    for (std::ptrdiff_t c = 0; c < k; ++c)
      gw2[j * k + c] = dot<K>(b.a + j * stride, b.z + c * stride, stride) + decay * w2[j * k + c];
  for (std::ptrdiff_t c = 0; c < k; ++c) gb2[c] = sum<K>(b.z + c * stride, stride);

  // Adam with the usual defaults (beta 0.9/0.999, eps 1e-8); bias
  // corrections as in the common frameworks. Padding has zero gradients and
  // stays zero.
  constexpr double beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
  const double step_size = b.learning_rate / (1.0 - std::pow(beta1, static_cast<double>(t)));
  const double root_bc2 = std::sqrt(1.0 - std::pow(beta2, static_cast<double>(t)));
  const typename K::P s1 = K::set1(beta1), s1c = K::set1(1.0 - beta1), s2 = K::set1(beta2),
                      s2c = K::set1(1.0 - beta2), step = K::set1(step_size), root = K::set1(root_bc2),
                      tiny = K::set1(eps);
  for (std::size_t j = 0; j < b.padded; j += kLanes) {
    const typename K::P g = K::load(b.g + j);
    const typename K::P mj = K::add(K::mul(s1, K::load(b.adam_m + j)), K::mul(s1c, g));
    const typename K::P vj = K::add(K::mul(s2, K::load(b.adam_v + j)), K::mul(s2c, K::mul(g, g)));
    K::store(b.adam_m + j, mj);
    K::store(b.adam_v + j, vj);
    const typename K::P delta = K::div(K::mul(step, mj), K::add(K::div(K::sqrt(vj), root), tiny));
    K::store(b.w + j, K::sub(K::load(b.w + j), delta));
  }
  return loss;
}

double step_narrow(const MLPTrainer::Buffers& b, std::ptrdiff_t m, const int* y, long t) {
  return train_step<Narrow>(b, m, y, t);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) double step_wide(const MLPTrainer::Buffers& b, std::ptrdiff_t m, const int* y,
                                                  long t) {
  return train_step<Wide>(b, m, y, t);
}

bool has_wide_packs() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

std::size_t whole_packs(std::size_t n) { return (n + kLanes - 1) / kLanes * kLanes; }

}  // namespace

MLPTrainer::MLPTrainer(std::ptrdiff_t d, std::ptrdiff_t h, std::ptrdiff_t k, std::ptrdiff_t batch,
                       double learning_rate, double alpha, Packs packs)
    : d_(d), h_(h), k_(k), stride_(static_cast<std::ptrdiff_t>(whole_packs(static_cast<std::size_t>(batch)))),
      learning_rate_(learning_rate), alpha_(alpha), step_(step_narrow),
      n_params_(static_cast<std::size_t>(d * h + h + h * k + k)),
      w_(whole_packs(n_params_)), g_(w_.size()), adam_m_(w_.size()), adam_v_(w_.size()),
      x_(static_cast<std::size_t>(d * stride_)), a_(static_cast<std::size_t>(h * stride_)),
      z_(static_cast<std::size_t>(k * stride_)), da_(static_cast<std::size_t>(h * stride_)) {
#if defined(__x86_64__)
  if (packs == Packs::best && has_wide_packs()) step_ = step_wide;
#else
  (void)packs;
#endif
}

double MLPTrainer::step(std::ptrdiff_t m, const int* y, long t) {
  const Buffers b{d_,         h_,         k_,         stride_,   learning_rate_, alpha_,    w_.data(),
                  g_.data(),  adam_m_.data(), adam_v_.data(), w_.size(), x_.data(),   a_.data(), z_.data(),
                  da_.data()};
  return step_(b, m, y, t);
}

}  // namespace tessaro::learners
