#include "gralven/simulation/cost_fft.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <limits>
#include <mutex>
#include <optional>
#include <unsupported/Eigen/FFT>

#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::simulation::quilting {

// The mixed-radix transform of Eigen's FFT module, used without its plan
// cache (which is not safe to share between threads). Its only mutable state
// is the scratch of radices above 5, which 2·3·5-smooth lengths never reach.
struct FftPlan::Impl {
  mutable Eigen::internal::kiss_cpx_fft<double> kiss;
};

FftPlan::FftPlan(std::size_t length, bool inverse) : length_(length) {
  if (length < 2) return;
  auto impl = std::make_shared<Impl>();
  impl->kiss.make_twiddles(static_cast<int>(length), inverse);
  impl->kiss.factorize(static_cast<int>(length));
  impl_ = std::move(impl);
}

void FftPlan::run(Complex* dst, const Complex* src) const {
  if (!impl_) {
    if (length_ == 1) *dst = *src;
    return;
  }
  impl_->kiss.work(0, dst, src, 1, 1);
}

namespace {

bool smooth_235(std::uint64_t n) {
  for (std::uint64_t p : {2u, 3u, 5u}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

// The image cell that position q's first cell lies on.
std::uint64_t position_base(std::uint64_t q, const Dims3& positions, const Dims3& image) {
  const Dims3 c = ijk_of(q, positions[0], positions[1]);
  return c[0] + image[0] * (c[1] + image[1] * c[2]);
}

// A categorical term value that names code q of an image with n codes. Any
// other value (not whole, negative, or a code the image lacks) never equals
// an image cell, so it costs its weight at every position and needs no kernel.
std::optional<std::size_t> code_of(float v, std::size_t n) {
  if (!(v >= 0.0f) || v != std::trunc(v) || static_cast<double>(v) >= static_cast<double>(n)) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(v);
}

}  // namespace

Dims3 pad_dims(const Dims3& image, const Dims3& patch) {
  Dims3 out{};
  for (std::size_t a = 0; a < 3; ++a) {
    const std::uint64_t sum = image[a] + patch[a];
    std::uint64_t m = sum > 1 ? sum - 1 : 1;
    while (!smooth_235(m)) ++m;
    out[a] = m;
  }
  return out;
}

Correlator Correlator::make(const Dims3& image, const Dims3& patch) {
  Correlator c;
  c.dims = pad_dims(image, patch);
  for (std::size_t a = 0; a < 3; ++a) c.forward[a] = FftPlan(c.dims[a], false);
  for (std::size_t a = 0; a < 3; ++a) c.inverse[a] = FftPlan(c.dims[a], true);
  return c;
}

Spectrum Correlator::spectrum(const Dims3& source,
                              util::FunctionRef<double(std::uint64_t)> f) const {
  Spectrum buffer(size(), Complex(0.0, 0.0));
  std::uint64_t i = 0;
  for (std::uint64_t z = 0; z < source[2]; ++z) {
    for (std::uint64_t y = 0; y < source[1]; ++y) {
      Complex* row = buffer.data() + dims[0] * (y + dims[1] * z);
      for (std::uint64_t x = 0; x < source[0]; ++x, ++i) row[x] = Complex(f(i), 0.0);
    }
  }
  Spectrum spare;
  transform(buffer, spare, forward, RunBounds{dims, dims, dims});
  return buffer;
}

// Each pass transforms the runs along the fastest axis and writes them
// transposed into the spare buffer, eight runs at a time, so that the next
// axis becomes the fastest; three passes restore the x-fastest layout.
// Runs are independent, so the passes split them over the worker pool.
void Correlator::transform(Spectrum& buffer, Spectrum& spare,
                           const std::array<FftPlan, 3>& plans) const {
  transform(buffer, spare, plans, RunBounds{dims, dims, dims});
}

void Correlator::transform(Spectrum& buffer, Spectrum& spare, const std::array<FftPlan, 3>& plans,
                           const RunBounds& bounds) const {
  const std::size_t n = buffer.size();
  spare.resize(n);
  constexpr std::size_t kBlock = 8;
  for (std::size_t a = 0; a < 3; ++a) {
    const std::size_t length = plans[a].length();
    if (length <= 1 || n == 0) continue;
    const std::size_t runs = n / length;
    const std::size_t blocks = (runs + kBlock - 1) / kBlock;
    const std::size_t grain = std::max<std::size_t>(1, 16384 / (kBlock * length));
    // Before pass a the layout is, fastest first: (x, y, z) for a = 0,
    // (y, z, x) for a = 1 and (z, x, y) for a = 2, so run r has the
    // coordinates (r mod D1, r div D1) on the next two axes of that cycle.
    const std::size_t b1 = (a + 1) % 3, b2 = (a + 2) % 3;
    const std::uint64_t d1 = dims[b1];
    const std::uint64_t lim1 = bounds[a][b1], lim2 = bounds[a][b2];
    const bool every_run = lim1 >= d1 && lim2 >= dims[b2];
    const Complex* in = buffer.data();
    Complex* out = spare.data();
    const auto some_blocks = [&](std::size_t begin, std::size_t end) {
      std::vector<Complex> block(kBlock * length);
      for (std::size_t b = begin; b < end; ++b) {
        const std::size_t r0 = b * kBlock;
        const std::size_t r1 = std::min(runs, r0 + kBlock);
        for (std::size_t r = r0; r < r1; ++r) {
          Complex* run = block.data() + (r - r0) * length;
          if (every_run || (r % d1 < lim1 && r / d1 < lim2)) {
            plans[a].run(run, in + r * length);
          } else {
            std::fill(run, run + length, Complex(0.0, 0.0));
          }
        }
        for (std::size_t k = 0; k < length; ++k) {
          Complex* column = out + k * runs;
          for (std::size_t r = r0; r < r1; ++r) column[r] = block[(r - r0) * length + k];
        }
      }
    };
    parallel::for_range(blocks, grain, some_blocks);
    buffer.swap(spare);
  }
}

void Correlator::combine(std::span<const Product> products, Spectrum& accumulator,
                         Spectrum& spare, std::vector<double>& correlation) const {
  combine(products, accumulator, spare, correlation, dims);
}

void Correlator::combine(std::span<const Product> products, Spectrum& accumulator,
                         Spectrum& spare, std::vector<double>& correlation,
                         const Dims3& needed) const {
  const std::size_t n = size();
  accumulator.assign(n, Complex(0.0, 0.0));
  const auto some_entries = [&](std::size_t begin, std::size_t end) {
    for (const Product& p : products) {
      const std::size_t stop = std::min({end, p.image->size(), p.kernel->size()});
      const Complex* img = p.image->data();
      const Complex* ker = p.kernel->data();
      for (std::size_t e = begin; e < stop; ++e) {
        const double ir = img[e].real(), ii = img[e].imag();
        const double kr = ker[e].real(), ki = ker[e].imag();
        accumulator[e] += Complex(p.weight * (ir * kr + ii * ki), p.weight * (ii * kr - ir * ki));
      }
    }
  };
  parallel::for_range(n, 4096, some_entries);
  real_inverse(accumulator, spare, correlation, needed);
}

// The sum of products is the transform of a real lattice, so its inverse is
// real and the work halves twice. Along x, row (y, z) and its mirror row
// (−y, −z) transform to conjugates of each other: one is transformed, the
// other conjugated. After that every x column has a real inverse along y and
// z, so two columns travel as one complex one, x even in the real part and x
// odd in the imaginary part. Only the columns x < needed[0] are carried on.
void Correlator::real_inverse(Spectrum& accumulator, Spectrum& spare,
                              std::vector<double>& correlation, const Dims3& needed) const {
  const std::uint64_t px = dims[0], py = dims[1], pz = dims[2];
  const std::size_t n = size();
  correlation.resize(n);
  if (n == 0) return;
  const auto share = [](std::size_t count, std::size_t grain,
                        util::FunctionRef<void(std::size_t, std::size_t)> body) {
    parallel::for_range(count, grain, body);
  };
  // Along x, on whole rows of `accumulator` into `spare`.
  spare.resize(n);
  const std::size_t rows = py * pz;
  share(rows, std::max<std::size_t>(1, 16384 / px), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::uint64_t y = r % py, z = r / py;
      const std::size_t m = (y == 0 ? 0 : py - y) + py * (z == 0 ? 0 : pz - z);
      if (m < r) continue;  // the mirror's task does this pair
      Complex* out = spare.data() + r * px;
      inverse[0].run(out, accumulator.data() + r * px);
      if (m == r) continue;
      Complex* mirror = spare.data() + m * px;
      for (std::uint64_t x = 0; x < px; ++x) mirror[x] = std::conj(out[x]);
    }
  });
  // Two columns as one: lattice (hx, py, pz), x fastest, in `accumulator`.
  const std::uint64_t hx = (std::min<std::uint64_t>(needed[0], px) + 1) / 2;
  share(rows, std::max<std::size_t>(1, 16384 / std::max<std::uint64_t>(hx, 1)),
        [&](std::size_t begin, std::size_t end) {
          for (std::size_t r = begin; r < end; ++r) {
            const Complex* in = spare.data() + r * px;
            Complex* out = accumulator.data() + r * hx;
            for (std::uint64_t p = 0; p < hx; ++p) {
              const Complex a = in[2 * p];
              const Complex b = 2 * p + 1 < px ? in[2 * p + 1] : Complex(0.0, 0.0);
              out[p] = Complex(a.real() - b.imag(), a.imag() + b.real());  // a + i·b
            }
          }
        });
  // Along y, then z: columns of the packed lattice, eight neighbours at a
  // time so that each gather reads whole cache lines.
  constexpr std::size_t kBlock = 8;
  const auto along = [&](std::size_t axis, std::uint64_t length, std::uint64_t stride,
                         std::uint64_t others) {
    if (length <= 1 || hx == 0) return;
    const std::size_t blocks = (hx + kBlock - 1) / kBlock;
    const std::size_t tasks = blocks * others;
    share(tasks, std::max<std::size_t>(1, 2048 / length), [&](std::size_t begin, std::size_t end) {
      std::vector<Complex> column(kBlock * length), done(kBlock * length);
      for (std::size_t t = begin; t < end; ++t) {
        const std::uint64_t p0 = (t % blocks) * kBlock;
        const std::uint64_t p1 = std::min<std::uint64_t>(hx, p0 + kBlock);
        const std::uint64_t o = t / blocks;  // the other axis: z for the y pass, y for the z pass
        Complex* base = accumulator.data() + p0 + (axis == 1 ? hx * py * o : hx * o);
        for (std::uint64_t k = 0; k < length; ++k)
          for (std::uint64_t p = p0; p < p1; ++p) column[(p - p0) * length + k] = base[k * stride + (p - p0)];
        for (std::uint64_t p = p0; p < p1; ++p)
          inverse[axis].run(done.data() + (p - p0) * length, column.data() + (p - p0) * length);
        for (std::uint64_t k = 0; k < length; ++k)
          for (std::uint64_t p = p0; p < p1; ++p) base[k * stride + (p - p0)] = done[(p - p0) * length + k];
      }
    });
  };
  along(1, py, hx, pz);
  along(2, pz, hx * py, py);
  const double scale = 1.0 / static_cast<double>(n);
  const std::uint64_t qy = std::min<std::uint64_t>(needed[1], py);
  const std::uint64_t qz = std::min<std::uint64_t>(needed[2], pz);
  const std::uint64_t qx = std::min<std::uint64_t>(needed[0], px);
  for (std::uint64_t z = 0; z < qz; ++z) {
    for (std::uint64_t y = 0; y < qy; ++y) {
      const Complex* in = accumulator.data() + hx * (y + py * z);
      double* out = correlation.data() + px * (y + py * z);
      for (std::uint64_t x = 0; x < qx; ++x)
        out[x] = (x % 2 == 0 ? in[x / 2].real() : in[x / 2].imag()) * scale;
    }
  }
}

CostFft CostFft::make(std::span<const CostSource> images, const Dims3& image,
                      const Dims3& patch) {
  CostFft fft;
  fft.correlator = Correlator::make(image, patch);
  fft.image_dims = image;
  fft.patch_dims = patch;
  const std::uint64_t cells = cell_count(image);
  for (const CostSource& source : images) {
    const std::span<const float> values = source.values;
    const auto value_at = [values](std::uint64_t i) {
      return i < values.size() ? values[i] : std::numeric_limits<float>::quiet_NaN();
    };
    if (source.categorical) {
      double largest = -1.0;
      for (std::uint64_t i = 0; i < cells; ++i) {
        const float v = value_at(i);
        if (!std::isnan(v)) largest = std::max(largest, static_cast<double>(v));
      }
      CategoricalSpectra spectra;
      spectra.codes.resize(static_cast<std::size_t>(largest + 1.0));
      const auto one_code = [&](std::size_t code) {
        const auto c = static_cast<float>(code);
        spectra.codes[code] = fft.correlator.spectrum(
            image, [&](std::uint64_t i) { return value_at(i) == c ? 1.0 : 0.0; });
      };
      parallel::for_each(spectra.codes.size(), one_code);
      fft.spectra.emplace_back(std::move(spectra));
    } else {
      double lo = std::numeric_limits<double>::infinity();
      double hi = -std::numeric_limits<double>::infinity();
      for (std::uint64_t i = 0; i < cells; ++i) {
        const float v = value_at(i);
        if (std::isnan(v)) continue;
        lo = std::min(lo, static_cast<double>(v));
        hi = std::max(hi, static_cast<double>(v));
      }
      ContinuousSpectra spectra;
      if (lo <= hi) {
        spectra.centre = (lo + hi) / 2.0;
        spectra.half_range = (hi - lo) / 2.0;
      }
      const double centre = spectra.centre;
      Spectrum* targets[3] = {&spectra.linear, &spectra.square, &spectra.mask};
      const auto one_spectrum = [&](std::size_t which) {
        *targets[which] = fft.correlator.spectrum(
            image,
            [&](std::uint64_t i) {
              const float v = value_at(i);
              if (std::isnan(v)) return 0.0;
              const double d = static_cast<double>(v) - centre;
              return which == 0 ? d : which == 1 ? d * d : 1.0;
            });
      };
      parallel::for_each(3, one_spectrum);
      fft.spectra.emplace_back(std::move(spectra));
    }
  }
  return fft;
}

std::vector<double> CostFft::costs(std::span<const Term> terms,
                                   std::span<const std::size_t> sources,
                                   CostScratch& scratch) const {
  // Kernel slots: a block per source, one slot per code or three (linear,
  // square, mask) for a continuous source.
  std::vector<std::size_t> offset(spectra.size() + 1, 0);
  for (std::size_t s = 0; s < spectra.size(); ++s) {
    const auto* cat = std::get_if<CategoricalSpectra>(&spectra[s]);
    offset[s + 1] = offset[s] + (cat ? cat->codes.size() : 3);
  }
  const std::size_t patch_cells = cell_count(patch_dims);
  std::vector<std::vector<double>> slots(offset.back());
  const auto kernel = [&](std::size_t slot) -> std::vector<double>& {
    if (slots[slot].empty()) slots[slot].assign(patch_cells, 0.0);
    return slots[slot];
  };
  double constant = 0.0;  // B: every participating weight, paid back where cells match
  const std::size_t pairs = std::min(terms.size(), sources.size());
  for (std::size_t t = 0; t < pairs; ++t) {
    const Term& term = terms[t];
    const std::size_t s = sources[t];
    GRALVEN_DCHECK(s < spectra.size());
    if (s >= spectra.size()) continue;
    const std::size_t cells = std::min({term.values.size(), term.weights.size(), patch_cells});
    const auto* cat = std::get_if<CategoricalSpectra>(&spectra[s]);
    const auto* cont = std::get_if<ContinuousSpectra>(&spectra[s]);
    const double s2 = term.scale * term.scale;
    for (std::size_t j = 0; j < cells; ++j) {
      const float v = term.values[j];
      const double w = term.weights[j];
      if (std::isnan(v) || !(w > 0.0)) continue;
      constant += w;
      if (cat) {
        if (const auto q = code_of(v, cat->codes.size())) kernel(offset[s] + *q)[j] -= w;
      } else {
        const double d = static_cast<double>(v) - cont->centre;
        kernel(offset[s] + 1)[j] += s2 * w;
        kernel(offset[s] + 0)[j] -= 2.0 * s2 * w * d;
        kernel(offset[s] + 2)[j] += s2 * w * d * d - w;
      }
    }
  }

  const Dims3& pd = correlator.dims;
  const std::size_t n = correlator.size();
  std::vector<std::size_t> active;
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    if (!slots[slot].empty()) active.push_back(slot);
  }
  if (scratch.kernels.size() < active.size()) scratch.kernels.resize(active.size());
  // Kernels are real, so two share one complex transform: kernel a in the
  // real part and kernel b in the imaginary part, separated afterwards by the
  // symmetry of real transforms, A[k] = (Z[k] + conj Z[−k]) / 2 and
  // B[k] = (Z[k] − conj Z[−k]) / 2i. A kernel covers only the patch corner of
  // the padded lattice, so the passes skip the runs that hold nothing yet.
  const Correlator::RunBounds kernel_runs{
      Dims3{pd[0], patch_dims[1], patch_dims[2]}, Dims3{pd[0], pd[1], patch_dims[2]}, pd};
  for (std::size_t m = 0; m < active.size(); m += 2) {
    const bool pair = m + 1 < active.size();
    const std::vector<double>& a = slots[active[m]];
    const std::vector<double>* b = pair ? &slots[active[m + 1]] : nullptr;
    Spectrum& buffer = scratch.kernels[m];
    buffer.assign(n, Complex(0.0, 0.0));
    std::size_t j = 0;
    for (std::uint64_t z = 0; z < patch_dims[2]; ++z) {
      for (std::uint64_t y = 0; y < patch_dims[1]; ++y) {
        Complex* row = buffer.data() + pd[0] * (y + pd[1] * z);
        for (std::uint64_t x = 0; x < patch_dims[0]; ++x, ++j)
          row[x] = Complex(a[j], b ? (*b)[j] : 0.0);
      }
    }
    correlator.transform(buffer, scratch.spare, correlator.forward, kernel_runs);
    if (!pair) continue;
    Spectrum& second = scratch.kernels[m + 1];
    second.resize(n);
    Complex* za = buffer.data();
    Complex* zb = second.data();
    for (std::uint64_t z = 0; z < pd[2]; ++z) {
      const std::uint64_t mz = z == 0 ? 0 : pd[2] - z;
      for (std::uint64_t y = 0; y < pd[1]; ++y) {
        const std::uint64_t my = y == 0 ? 0 : pd[1] - y;
        for (std::uint64_t x = 0; x < pd[0]; ++x) {
          const std::uint64_t mx = x == 0 ? 0 : pd[0] - x;
          const std::size_t e = x + pd[0] * (y + pd[1] * z);
          const std::size_t f = mx + pd[0] * (my + pd[1] * mz);
          if (f < e) continue;  // done with its mirror
          const Complex ze = za[e], zf = za[f];
          // A[e] = (ze + conj zf)/2, B[e] = (ze − conj zf)/2i; the mirror
          // entries are their conjugates.
          const Complex ae(0.5 * (ze.real() + zf.real()), 0.5 * (ze.imag() - zf.imag()));
          const Complex be(0.5 * (ze.imag() + zf.imag()), 0.5 * (zf.real() - ze.real()));
          za[e] = ae;
          zb[e] = be;
          za[f] = std::conj(ae);
          zb[f] = std::conj(be);
        }
      }
    }
  }
  std::vector<Correlator::Product> products;
  for (std::size_t m = 0; m < active.size(); ++m) {
    const std::size_t slot = active[m];
    // The source owning the slot: the last one whose block starts at or before it.
    const std::size_t s =
        static_cast<std::size_t>(std::upper_bound(offset.begin(), offset.end() - 1, slot) -
                                 offset.begin()) - 1;
    const std::size_t r = slot - offset[s];
    const Spectrum* image_spectrum = nullptr;
    if (const auto* cat = std::get_if<CategoricalSpectra>(&spectra[s])) {
      image_spectrum = &cat->codes[r];
    } else {
      const auto& cont = std::get<ContinuousSpectra>(spectra[s]);
      image_spectrum = r == 0 ? &cont.linear : r == 1 ? &cont.square : &cont.mask;
    }
    products.push_back({image_spectrum, &scratch.kernels[m], 1.0});
  }

  const Dims3 q = position_dims(image_dims, patch_dims);
  std::vector<double> out(cell_count(q), constant);
  if (products.empty()) return out;
  correlator.combine(products, scratch.accumulator, scratch.spare, scratch.correlation, q);
  std::size_t k = 0;
  for (std::uint64_t z = 0; z < q[2]; ++z) {
    for (std::uint64_t y = 0; y < q[1]; ++y) {
      const double* row = scratch.correlation.data() + pd[0] * (y + pd[1] * z);
      for (std::uint64_t x = 0; x < q[0]; ++x, ++k) out[k] = row[x] + constant;
    }
  }
  return out;
}

double CostFft::error_bound(std::span<const Term> terms,
                            std::span<const std::size_t> sources) const {
  double sum = 0.0;
  const std::size_t pairs = std::min(terms.size(), sources.size());
  for (std::size_t t = 0; t < pairs; ++t) {
    const Term& term = terms[t];
    const std::size_t s = sources[t];
    if (s >= spectra.size()) continue;
    const std::size_t cells = std::min(term.values.size(), term.weights.size());
    double weight = 0.0;
    for (std::size_t j = 0; j < cells; ++j) {
      if (!std::isnan(term.values[j]) && term.weights[j] > 0.0) weight += term.weights[j];
    }
    double magnitude = 1.0;
    if (const auto* cont = std::get_if<ContinuousSpectra>(&spectra[s])) {
      double reach = 0.0;
      for (float v : term.values) {
        if (!std::isnan(v)) reach = std::max(reach, std::abs(static_cast<double>(v) - cont->centre));
      }
      const double a = term.scale * reach;
      const double b = term.scale * cont->half_range;
      magnitude = std::max({a * a, b * b, 1.0});
    }
    sum += magnitude * weight;
  }
  return sum * 1e-7;
}

std::size_t n_kernels(std::span<const Term> terms, std::span<const std::size_t> sources) {
  // (source, code) for categorical terms; code kContinuous marks a
  // continuous source.
  constexpr std::uint64_t kContinuous = std::uint64_t{1} << 32;
  std::vector<std::pair<std::size_t, std::uint64_t>> keys;
  const std::size_t pairs = std::min(terms.size(), sources.size());
  for (std::size_t t = 0; t < pairs; ++t) {
    const Term& term = terms[t];
    const std::size_t cells = std::min(term.values.size(), term.weights.size());
    for (std::size_t j = 0; j < cells; ++j) {
      const float v = term.values[j];
      if (std::isnan(v) || !(term.weights[j] > 0.0)) continue;
      std::uint64_t code = kContinuous;
      if (term.categorical) {
        // Saturating conversion to u32.
        code = !(v > 0.0f) ? 0
               : v >= 4294967295.0f ? 4294967295u
                                    : static_cast<std::uint64_t>(v);
      }
      keys.emplace_back(sources[t], code);
      if (!term.categorical) break;  // one key per continuous term
    }
  }
  std::ranges::sort(keys);
  const auto [first, last] = std::ranges::unique(keys);
  keys.erase(first, last);
  std::size_t count = 0;
  for (const auto& key : keys) count += key.second == kContinuous ? 3 : 1;
  return count;
}

struct LazyCostFft::State {
  std::once_flag once;
  std::optional<CostFft> value;
  std::atomic<bool> ready{false};
};

LazyCostFft::LazyCostFft() : state_(std::make_unique<State>()) {}
LazyCostFft::~LazyCostFft() = default;
LazyCostFft::LazyCostFft(LazyCostFft&&) noexcept = default;
LazyCostFft& LazyCostFft::operator=(LazyCostFft&&) noexcept = default;

const CostFft& LazyCostFft::get(std::span<const CostSource> images, const Dims3& image,
                                const Dims3& patch) const {
  // The builder keeps its loops to itself: a pool thread waiting on its own
  // loop could otherwise take up another realization's task, reach this
  // call_once again and wait on itself.
  std::call_once(state_->once, [&] {
    const parallel::Inline own_thread;
    state_->value.emplace(CostFft::make(images, image, patch));
    state_->ready.store(true, std::memory_order_release);
  });
  return *state_->value;
}

const CostFft* LazyCostFft::built() const {
  if (!state_ || !state_->ready.load(std::memory_order_acquire)) return nullptr;
  return &*state_->value;
}

CostMethod choose_method(const MethodEstimate& e) {
  const double n = static_cast<double>(e.padded);
  const double alpha = e.layers < 2 ? 0.5 : 20.0;
  const double fft_work = static_cast<double>((e.kernels + 1) * e.padded) * alpha *
                          std::log2(std::max(n, 2.0));
  const double direct_work = static_cast<double>(e.positions) * static_cast<double>(e.compared);
  if (!(fft_work < direct_work)) return CostMethod::Direct;
  // Bytes of the spectra plus one set of scratch buffers per thread; a
  // product that overflows is over the budget.
  constexpr std::uint64_t kBudget = std::uint64_t{1} << 30;
  std::uint64_t per_slot = 0, per_thread = 0, threads = 0, scratch = 0, total = 0;
  const std::uint64_t slots = e.codes + e.secondary;
  if (__builtin_mul_overflow(std::uint64_t{16}, slots, &per_slot) ||
      __builtin_add_overflow(per_slot, std::uint64_t{24}, &per_thread) ||
      __builtin_mul_overflow(e.threads, per_thread, &threads) ||
      __builtin_add_overflow(per_slot, threads, &scratch) ||
      __builtin_mul_overflow(e.padded, scratch, &total) || total > kBudget) {
    return CostMethod::Direct;
  }
  return CostMethod::Fft;
}

namespace {

MethodEstimate estimate(const CostContext& context, std::span<const Term> terms,
                        std::span<const std::size_t> sources, std::uint64_t compared) {
  MethodEstimate e;
  e.compared = compared;
  e.positions = cell_count(position_dims(context.image_dims, context.patch_dims));
  e.padded = cell_count(pad_dims(context.image_dims, context.patch_dims));
  e.kernels = n_kernels(terms, sources);
  e.threads = parallel::thread_count();
  e.layers = context.image_dims[2];
  const bool categorical = !context.sources.empty() && context.sources[0].categorical;
  e.codes = categorical ? context.n_classes : 3;
  e.secondary = context.sources.size() > 1 ? 3 : 0;
  return e;
}

std::uint64_t total_compared(const std::vector<std::vector<ComparedCell>>& lists) {
  std::uint64_t e = 0;
  for (const auto& list : lists) e += list.size();
  return e;
}

}  // namespace

CostMethod cost_method(const CostContext& context, std::span<const Term> terms,
                       std::span<const std::size_t> sources) {
  const auto lists = compared_lists(terms, context.patch_dims, context.image_dims);
  return choose_method(estimate(context, terms, sources, total_compared(lists)));
}

std::vector<double> quilting_costs(const CostContext& context, const LazyCostFft& fft,
                                   std::span<const Term> terms,
                                   std::span<const std::size_t> sources, CostScratch& scratch) {
  const Dims3& image = context.image_dims;
  const Dims3& patch = context.patch_dims;
  const auto lists = compared_lists(terms, patch, image);
  const MethodEstimate e = estimate(context, terms, sources, total_compared(lists));
  if (choose_method(e) == CostMethod::Direct)
    return cost_map(image, patch, terms, lists);

  const CostFft& engine = fft.get(context.sources, image, patch);
  std::vector<double> costs = engine.costs(terms, sources, scratch);
  const auto is_valid = [&](std::size_t q) {
    return context.valid == nullptr || (q < context.valid->size() && (*context.valid)[q]);
  };
  std::vector<double> valid_costs;
  valid_costs.reserve(costs.size());
  for (std::size_t q = 0; q < costs.size(); ++q) {
    if (is_valid(q)) valid_costs.push_back(costs[q]);
  }
  if (valid_costs.empty()) return cost_map(image, patch, terms, lists);
  const std::size_t m = std::min(valid_costs.size(), std::max<std::size_t>(context.n_best, 1));
  const auto before = [](double a, double b) { return std::strong_order(a, b) < 0; };
  std::nth_element(valid_costs.begin(), valid_costs.begin() + (m - 1), valid_costs.end(), before);
  const double threshold = valid_costs[m - 1] + 2.0 * engine.error_bound(terms, sources);

  // Only the positions within the threshold are costed again; the rest drop
  // out first, so the loop shares out real work.
  const Dims3 q = position_dims(image, patch);
  std::vector<std::uint64_t> near;
  for (std::size_t i = 0; i < costs.size(); ++i) {
    if (is_valid(i) && costs[i] <= threshold) near.push_back(i);
    costs[i] = std::numeric_limits<double>::infinity();
  }
  const auto some_near = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      costs[near[i]] = position_cost(terms, lists, position_base(near[i], q, image));
  };
  const std::uint64_t compared = std::max<std::uint64_t>(e.compared, 1);
  parallel::for_range(near.size(), std::max<std::uint64_t>(1, 16384 / compared), some_near);
  return costs;
}

}  // namespace gralven::simulation::quilting
