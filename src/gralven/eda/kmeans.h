// Seeded k-means over clustering spaces: k-means++ seeding driven by a
// counter-based stream, Lloyd iterations, and the best of ten runs. Results
// depend only on the stream's seed, never on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace gralven::eda {

// The random stream of one clustering: draw j uses child(seed, j), j counting
// from 1.
struct SeedStream {
  std::uint64_t seed = 0;
  std::uint64_t counter = 0;

  // A float in [0, 1) from the top 53 bits of the next child seed.
  double next_uniform();
  // A uniform integer from 0 to n − 1 (n ≥ 1).
  std::uint64_t next_index(std::uint64_t n);
};

// Points as rows of `dim` reals, row-major.
struct Dense {
  std::span<const double> values;
  std::size_t dim = 1;

  using Centre = std::vector<double>;
  std::size_t len() const { return values.size() / dim; }
  Centre point_centre(std::size_t i) const;
  double distance(std::size_t i, const Centre& c) const;
  Centre mean(std::span<const std::uint32_t> members) const;
  // The mean of every cluster of `labels` at once (each as `mean` of its
  // members in point order); `counts` receives the cluster sizes, and the
  // centres of empty clusters are left empty.
  std::vector<Centre> means(std::span<const std::uint32_t> labels, std::size_t k,
                            std::vector<std::uint64_t>& counts) const;
};

// Points as vectors of `features` codes in [0, levels), clustered as if each
// code were one-hot encoded, without building the encoded vectors.
struct OneHot {
  std::span<const std::uint32_t> codes;
  std::size_t features = 1;
  std::size_t levels = 1;

  struct Centre {
    std::vector<double> entries;  // features × levels code frequencies
    double norm2 = 0;
  };
  std::size_t len() const { return codes.size() / features; }
  Centre point_centre(std::size_t i) const;
  double distance(std::size_t i, const Centre& c) const;
  Centre mean(std::span<const std::uint32_t> members) const;
  std::vector<Centre> means(std::span<const std::uint32_t> labels, std::size_t k,
                            std::vector<std::uint64_t>& counts) const;
};

struct Clustering {
  std::vector<std::uint32_t> labels;
  double inertia = 0;
};

// One k-means run, 1 ≤ k ≤ len; draws from `stream` and leaves its counter
// after the last draw. Gives up early, with the labels reached so far, when an
// interrupt is requested.
template <class Space>
Clustering kmeans(const Space& space, std::size_t k, SeedStream& stream);

// The labels of the lowest-inertia run of ten on one stream (the earliest on
// ties).
template <class Space>
std::vector<std::uint32_t> best_kmeans(const Space& space, std::size_t k, SeedStream& stream);

extern template Clustering kmeans<Dense>(const Dense&, std::size_t, SeedStream&);
extern template Clustering kmeans<OneHot>(const OneHot&, std::size_t, SeedStream&);
extern template std::vector<std::uint32_t> best_kmeans<Dense>(const Dense&, std::size_t, SeedStream&);
extern template std::vector<std::uint32_t> best_kmeans<OneHot>(const OneHot&, std::size_t,
                                                               SeedStream&);

}  // namespace gralven::eda
