#include "blas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "test_util.h"

namespace tavrin {
namespace {

// One row-major product C = A * B^T, the shape k-means assignment uses: m points
// against n centroids of dim components.
struct Product {
    int m, n, dim;
    std::vector<float> a, b;

    Product(int m_, int n_, int dim_, std::uint32_t seed)
        : m(m_),
          n(n_),
          dim(dim_),
          a(test::random_floats(std::size_t(m_) * dim_, seed)),
          b(test::random_floats(std::size_t(n_) * dim_, seed + 1)) {}

    std::vector<float> run() const {
        std::vector<float> c(std::size_t(m) * n, 0.0f);
        blas::sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, dim, 1.0f, a.data(), dim,
                    b.data(), dim, 1.0f, c.data(), n);
        return c;
    }
};

// Restores OpenBLAS's thread count when a test ends, however it ends.
class BlasThreads {
public:
    explicit BlasThreads(int n) : saved_(blas::num_threads()) { blas::set_num_threads(n); }
    ~BlasThreads() { blas::set_num_threads(saved_); }
    BlasThreads(const BlasThreads&) = delete;
    BlasThreads& operator=(const BlasThreads&) = delete;

private:
    int saved_;
};

// Workers call sgemm at the same time (PQ training runs one k-means per worker), with
// OpenBLAS splitting each call over its own threads and with OpenBLAS held to one
// thread: every product must equal the one computed alone, bit for bit. (Products do
// depend on OpenBLAS's thread count, so the reference uses the same count.)
class ConcurrentBlas : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrentBlas, ProductsEqualTheOnesComputedAlone) {
    const std::vector<Product> products = {
        {1024, 256, 8, 1},   // a PQ subspace: many centroids, few components
        {1024, 512, 64, 3},  // a coarse quantizer block, large enough to use threads
        {37, 19, 5, 5},      // ragged sizes
    };
    BlasThreads threads(GetParam());
    ASSERT_EQ(blas::num_threads(), GetParam());
    std::vector<std::vector<float>> want;
    for (const Product& p : products) want.push_back(p.run());

    constexpr int kWorkers = 8, kRounds = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                for (std::size_t i = 0; i < products.size(); ++i) {
                    const std::size_t j = (i + w + r) % products.size();
                    if (products[j].run() != want[j]) ++wrong;
                }
            }
        });
    }
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << kWorkers * kRounds * products.size() << " products";
}

INSTANTIATE_TEST_SUITE_P(BlasThreadCounts, ConcurrentBlas, ::testing::Values(1, 2));

}  // namespace
}  // namespace tavrin
