/*
 * Turns compositions into log-ratio coordinates and back. The span versions do the work; the
 * vector-returning ones size a result and pass it to them. Forward transforms check the row, take
 * its logarithms and subtract, so that a scale common to the parts cancels. Most inverses rebuild
 * clr-like values in `out` and close their exponentials in place, while the plain alr inverse does
 * its own closing. The last function prepares whole sets of rows, with their weights, for
 * summaries.
 */
#include "gralven/coda/logratio.h"

#include <cmath>
#include <string>
#include <utility>

#include "gralven/util/result.h"

namespace gralven::coda {

namespace {

// Logarithms of the parts of the row being transformed, per thread, so that
// the row functions allocate nothing once warm.
std::span<double> scratch(std::size_t n) {
  thread_local std::vector<double> buffer;
  // The buffer only grows, and growing may move it: a span from an earlier call on the same thread
  // shares this storage and may dangle, so a function takes one span and finishes with it before
  // another is requested.
  if (buffer.size() < n) buffer.resize(n);
  return {buffer.data(), n};
}

CodaError too_few_parts() { return CodaError::composition("need \u2265 2 parts"); }

CodaError bad_reference(std::size_t reference, std::size_t parts) {
  return CodaError::parameters("reference " + std::to_string(reference) + " is not one of " +
                               std::to_string(parts) + " parts");
}

CodaError empty_coordinates() { return CodaError::parameters("empty coordinates"); }

// Sizes the result of a transform whose output length is known only after
// its checks: a result of `size` values, or the error it returns first.
template <class F>
CodaResult<std::vector<double>> collect(std::size_t size, F&& f) {
  // Allocated before f runs its checks, so callers must pass a size that is sane even for input f
  // will reject.
  std::vector<double> out(size);
  GRALVEN_TRY(f(std::span<double>(out)));
  return out;
}

}  // namespace

// --- clr ------------------------------------------------------------------------

CodaResult<void> clr_to(std::span<const double> parts, std::span<double> out) {
  // Must come first: it rejects an empty row, so out[0] exists below.
  GRALVEN_TRY(check_parts(parts));
  scaled_logs(parts, out);
  // Centred on the log-ratios to the first part, so that equal parts give
  // zeros exactly.
  const double first = out[0];
  double sum = 0.0;
  // One pass both shifts and sums. Parts (1, 2, 4) become 0, 0.693, 1.386 with mean 0.693, which
  // leaves -0.693, 0, 0.693.
  for (double& l : out) sum += (l -= first);
  const double mean = sum / static_cast<double>(out.size());
  for (double& l : out) l -= mean;
  return {};
}

// The coordinates need not sum to zero: a constant added to all of them vanishes in the closure.
// The other inverses rely on this, and on `out` being allowed to be `coords` itself.
CodaResult<void> clr_inv_to(std::span<const double> coords, std::span<double> out) {
  if (coords.empty()) return std::unexpected(empty_coordinates());
  exp_closure(coords, out);
  return {};
}

CodaResult<std::vector<double>> clr(std::span<const double> parts) {
  return collect(parts.size(), [&](std::span<double> out) { return clr_to(parts, out); });
}

CodaResult<std::vector<double>> clr_inv(std::span<const double> coords) {
  return collect(coords.size(), [&](std::span<double> out) { return clr_inv_to(coords, out); });
}

// --- alr ------------------------------------------------------------------------

CodaResult<void> alr_to(std::span<const double> parts, std::span<double> out) {
  GRALVEN_TRY(check_parts(parts));
  const std::size_t d = parts.size();
  if (d < 2) return std::unexpected(too_few_parts());
  std::span<double> l = scratch(d);
  scaled_logs(parts, l);
  // The common power of two is in both logarithms and cancels here, so it never has to be added
  // back.
  for (std::size_t i = 0; i + 1 < d; ++i) out[i] = l[i] - l[d - 1];
  return {};
}

CodaResult<void> alr_with_to(std::span<const double> parts, std::size_t reference,
                             std::span<double> out) {
  GRALVEN_TRY(check_parts(parts));
  const std::size_t d = parts.size();
  if (reference >= d || d < 2) return std::unexpected(bad_reference(reference, d));
  std::span<double> l = scratch(d);
  scaled_logs(parts, l);
  // k counts the slots written and falls one behind i after the reference is skipped. Parts (2, 4,
  // 8) with reference 1 give ln(2/4) and ln(8/4), that is -0.693 and 0.693.
  std::size_t k = 0;
  for (std::size_t i = 0; i < d; ++i)
    if (i != reference) out[k++] = l[i] - l[reference];
  return {};
}

CodaResult<void> alr_inv_to(std::span<const double> coords, std::span<double> out) {
  const std::size_t n = coords.size();
  // Starts at 0 because the reference part has an implied coordinate of 0. With m the largest of
  // them all, no exponent below is positive for finite input, so exp cannot overflow, and the
  // largest term is 1, which keeps the sum away from zero.
  double m = 0.0;
  for (double y : coords)
    if (y > m) m = y;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = std::exp(coords[i] - m);
    sum += out[i];
  }
  // The reference's own term, exp(0 - m). For the single coordinate ln 2, the terms are 1 and 0.5,
  // their sum 1.5, and the parts 2/3 and 1/3. No coordinates at all give the one part 1.
  const double reference = std::exp(-m);
  sum += reference;
  for (std::size_t i = 0; i < n; ++i) out[i] /= sum;
  out[n] = reference / sum;
  return {};
}

CodaResult<void> alr_with_inv_to(std::span<const double> coords, std::size_t reference,
                                 std::span<double> out) {
  const std::size_t n = coords.size();
  // There are n + 1 parts, so reference == n is valid and means the last one.
  if (reference > n) return std::unexpected(bad_reference(reference, n + 1));
  // Puts the reference's implied 0 back in its place: (a, b) with reference 1 becomes (a, 0, b).
  // `out` must not overlap `coords`, since with reference 0 the first write would destroy a
  // coordinate not yet read.
  for (std::size_t i = 0, k = 0; i <= n; ++i) out[i] = i == reference ? 0.0 : coords[k++];
  return clr_inv_to(out, out);
}

CodaResult<std::vector<double>> alr(std::span<const double> parts) {
  // The size is unsigned, so an empty row would wrap around to a huge length; size 0 lets alr_to
  // report the error instead.
  return collect(parts.empty() ? 0 : parts.size() - 1,
                 [&](std::span<double> out) { return alr_to(parts, out); });
}

CodaResult<std::vector<double>> alr_with(std::span<const double> parts, std::size_t reference) {
  return collect(parts.empty() ? 0 : parts.size() - 1,
                 [&](std::span<double> out) { return alr_with_to(parts, reference, out); });
}

CodaResult<std::vector<double>> alr_inv(std::span<const double> coords) {
  return collect(coords.size() + 1, [&](std::span<double> out) { return alr_inv_to(coords, out); });
}

CodaResult<std::vector<double>> alr_with_inv(std::span<const double> coords,
                                             std::size_t reference) {
  return collect(coords.size() + 1,
                 [&](std::span<double> out) { return alr_with_inv_to(coords, reference, out); });
}

// --- ilr ------------------------------------------------------------------------

Rows default_basis(std::size_t parts) {
  Rows basis;
  // Each row sums to zero (k entries of q/k against one -q) and has unit length, as q²/k + q² = 1.
  // For 3 parts the rows are (0.707, -0.707, 0) and (0.408, 0.408, -0.816). Fewer than 2 parts
  // give no rows.
  for (std::size_t k = 1; k < parts; ++k) {
    const double kd = static_cast<double>(k);
    const double q = std::sqrt(kd / (kd + 1.0));
    std::vector<double> row(parts, 0.0);
    for (std::size_t j = 0; j < k; ++j) row[j] = q / kd;
    row[k] = -q;
    basis.push_back(std::move(row));
  }
  return basis;
}

CodaResult<void> ilr_to(std::span<const double> parts, std::span<double> out) {
  GRALVEN_TRY(check_parts(parts));
  const std::size_t d = parts.size();
  if (d < 2) return std::unexpected(too_few_parts());
  std::span<double> l = scratch(d);
  scaled_logs(parts, l);
  double log_sum = 0.0;  // ln x_1 + ... + ln x_k, over the common power of two
  // Gives the product with default_basis without building it: a running sum supplies the mean
  // logarithm of the first k parts, from which that of the next part is taken. Parts (1, 2, 4)
  // give -0.490 and -0.849. ilr_inv_to must keep the same signs and factors.
  for (std::size_t k = 1; k < d; ++k) {
    const double kd = static_cast<double>(k);
    log_sum += l[k - 1];
    out[k - 1] = std::sqrt(kd / (kd + 1.0)) * (log_sum / kd - l[k]);
  }
  return {};
}

CodaResult<void> ilr_with_to(std::span<const double> parts,
                             std::span<const std::vector<double>> basis, std::span<double> out) {
  const std::size_t d = parts.size();
  for (const std::vector<double>& row : basis)
    if (row.size() != d)
      return std::unexpected(CodaError::parameters("the basis has " + std::to_string(row.size()) +
                                                   " parts, the composition " + std::to_string(d)));
  // clr_to writes into this buffer and does not call scratch itself, so y stays intact while it is
  // used.
  std::span<double> y = scratch(d);
  GRALVEN_TRY(clr_to(parts, y));
  // Uses centred values, not plain logarithms: with a basis row that does not sum to zero, the
  // latter would let the scale of the parts into the coordinate.
  for (std::size_t k = 0; k < basis.size(); ++k) {
    double sum = 0.0;
    for (std::size_t j = 0; j < d; ++j) sum += y[j] * basis[k][j];
    out[k] = sum;
  }
  return {};
}

CodaResult<void> ilr_inv_to(std::span<const double> coords, std::span<double> out) {
  const std::size_t n = coords.size();
  if (n == 0) return std::unexpected(empty_coordinates());
  // The loop below accumulates, so `out` must start at zero; this also means it must not overlap
  // `coords`.
  for (std::size_t j = 0; j <= n; ++j) out[j] = 0.0;
  for (std::size_t k = 1; k <= n; ++k) {
    const double kd = static_cast<double>(k);
    const double q = std::sqrt(kd / (kd + 1.0));
    const double z = coords[k - 1];
    // Adds z times row k of the default basis: q/k to each of the first k parts, -q to the next.
    // Coordinates (-0.490, -0.849) build up to (-0.693, 0, 0.693), which closes to (1/7, 2/7,
    // 4/7).
    const double share = (q / kd) * z;
    for (std::size_t j = 0; j < k; ++j) out[j] += share;
    out[k] -= q * z;
  }
  return clr_inv_to(out, out);
}

CodaResult<void> ilr_with_inv_to(std::span<const double> coords,
                                 std::span<const std::vector<double>> basis,
                                 std::span<double> out) {
  const std::size_t n = coords.size();
  // The emptiness tests come first so that basis[0] can be read.
  if (basis.empty() || basis[0].empty() || basis.size() != n)
    return std::unexpected(CodaError::parameters("expected " + std::to_string(basis.size()) +
                                                 " coordinates, got " + std::to_string(n)));
  const std::size_t d = basis[0].size();
  for (const std::vector<double>& row : basis)
    if (row.size() != d) return std::unexpected(CodaError::parameters("basis rows differ in length"));
  // Multiplies by the transposed basis. This undoes ilr_with only for D - 1 orthonormal rows that
  // each sum to zero, which is left to the caller.
  for (std::size_t j = 0; j < d; ++j) {
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) sum += coords[k] * basis[k][j];
    out[j] = sum;
  }
  return clr_inv_to(out, out);
}

CodaResult<std::vector<double>> ilr(std::span<const double> parts) {
  return collect(parts.empty() ? 0 : parts.size() - 1,
                 [&](std::span<double> out) { return ilr_to(parts, out); });
}

CodaResult<std::vector<double>> ilr_with(std::span<const double> parts,
                                         std::span<const std::vector<double>> basis) {
  return collect(basis.size(), [&](std::span<double> out) { return ilr_with_to(parts, basis, out); });
}

CodaResult<std::vector<double>> ilr_inv(std::span<const double> coords) {
  return collect(coords.size() + 1, [&](std::span<double> out) { return ilr_inv_to(coords, out); });
}

CodaResult<std::vector<double>> ilr_with_inv(std::span<const double> coords,
                                             std::span<const std::vector<double>> basis) {
  // An empty basis has no first row to measure; size 0 passes it on to be rejected.
  return collect(basis.empty() ? 0 : basis[0].size(),
                 [&](std::span<double> out) { return ilr_with_inv_to(coords, basis, out); });
}

// --- logs -------------------------------------------------------------------------

CodaResult<Logs> logs(std::span<const std::vector<double>> rows,
                      std::optional<std::span<const double>> weights) {
  // No rows is a fault of the argument as a whole, whatever its width.
  if (rows.empty()) return std::unexpected(CodaError::composition("no rows").of_argument());
  if (rows[0].size() < 2)
    return std::unexpected(CodaError::composition("need rows of at least 2 parts each"));
  const std::size_t d = rows[0].size();
  for (const std::vector<double>& row : rows)
    if (row.size() != d)
      return std::unexpected(CodaError::composition("need rows of at least 2 parts each"));
  Logs out;
  if (weights) {
    if (weights->size() != rows.size())
      return std::unexpected(CodaError::parameters(std::to_string(weights->size()) +
                                                   " weights for " + std::to_string(rows.size()) +
                                                   " rows"));
    // Copied because the weights are normalised in place at the end.
    out.weights.assign(weights->begin(), weights->end());
  } else {
    out.weights.assign(rows.size(), 1.0);
  }
  double total = 0.0;
  bool valid = true;
  for (double w : out.weights) {
    // Written as a negated test so that NaN fails too.
    if (!(w >= 0.0)) valid = false;
    total += w;
  }
  // An infinite weight leaves an infinite sum, whose ratios are not weights.
  if (!valid || !(total > 0.0) || !std::isfinite(total))
    return std::unexpected(
        CodaError::parameters("weights must be non-negative with a positive sum"));
  out.rows.reserve(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Rows of weight 0 are checked as well. The error already places the part; the row index is
    // added here.
    if (auto valid = check_parts(rows[k]); !valid)
      return std::unexpected(std::move(valid).error().in_row(k));
    std::vector<double> l(d);
    closed_logs(rows[k], l);
    out.rows.push_back(std::move(l));
  }
  // Weights (1, 3) become 0.25 and 0.75.
  for (double& w : out.weights) w /= total;
  return out;
}

}  // namespace gralven::coda
