#pragma once

// The BLAS the engine calls: OpenBLAS from the scipy-openblas32 wheel (32-bit integers,
// every symbol prefixed with scipy_ so it can share a process with NumPy's own copy).
// The engine names these functions only, never the prefixed symbols.
#include <cblas.h>

namespace tavrin::blas {

// C = alpha * op(A) * op(B) + beta * C, as cblas_sgemm. Safe to call from several
// threads at once (the wheel's build is the threaded one).
inline void sgemm(CBLAS_ORDER order, CBLAS_TRANSPOSE trans_a, CBLAS_TRANSPOSE trans_b, int m, int n,
                  int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
                  float* c, int ldc) {
    scipy_cblas_sgemm(order, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// Threads OpenBLAS splits each call over, for the whole process (0 or less is taken
// as 1). The wheel has no per-thread setting: its openblas_set_num_threads_local is
// hidden in current builds and changed this same process-wide value in older ones.
inline void set_num_threads(int n) { scipy_openblas_set_num_threads(n); }
inline int num_threads() { return scipy_openblas_get_num_threads(); }

}  // namespace tavrin::blas
