/*
 * Turns independently simulated factors into realizations of the original variables and streams
 * them into per-variable summaries. The two producers return closures that gather the factors, one
 * realization or one batch at a time, and pass them through assemble for the back-transform and
 * block averaging. The two drivers call any such producer over consecutive index ranges and fold
 * the results in index order, so only one round or batch is held at a time. Reading, writing and
 * checking the fitted transform stand apart from that path; check_fitted belongs before a restored
 * transform is used.
 */
#include "gralven/simulation/multivariate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::simulation::multivariate {

namespace json = util::json;
namespace mv = transforms::mv;

namespace {

// The order is part of the logic: write_json indexes this table with the variant's index, and the
// switch in read_json maps the same positions back to model types. A new transform needs its tag
// and its case at the matching place.
constexpr std::string_view kTags[] = {"pca", "maf", "stepwise", "ppmt"};

SimError invalid(std::string message) { return SimError::invalid_parameters(std::move(message)); }

// Whether `forward` and `inverse` are n x n and undo each other (mv::inverts).
bool inverse_pair(const Eigen::MatrixXd& forward, const Eigen::MatrixXd& inverse, std::size_t n) {
  return forward.rows() == static_cast<Eigen::Index>(n) && mv::inverts(forward, inverse);
}

// The F factor arrays of one realization back-transformed at the nodes and,
// with a support, averaged to its blocks per variable.
SimResult<Values> assemble(std::size_t factors, const Values& factor_values,
                           const Decorrelation& decorrelation, const BlockSupport* support) {
  // The first factor sets the node count, so every other factor array must be at least as long.
  // With no factors there is no first array to ask, hence the separate zero.
  const std::size_t t = factors == 0 ? 0 : factor_values[0].size();
  // The factors arrive as one array per factor, while the back-transform works on one row per
  // node, so the data is transposed here and transposed again on the way out.
  mv::Rows rows(t, std::vector<double>(factors));
  for (std::size_t j = 0; j < factors; ++j)
    for (std::size_t i = 0; i < t; ++i) rows[i][j] = factor_values[j][i];
  mv::Rows back;
  if (t != 0) {
    auto mapped = decorrelation.back(rows);
    if (!mapped) return std::unexpected(SimError::from(mapped.error()));
    back = std::move(*mapped);
  }
  // The factor rows are no longer needed, so their storage is released before the output columns
  // are built.
  rows.clear();
  Values out(factors);
  for (std::size_t v = 0; v < factors; ++v) {
    std::vector<double> column(t);
    for (std::size_t i = 0; i < t; ++i) column[i] = back[i][v];
    // Averaging comes after the back-transform because a nonlinear map does not commute with a
    // mean: squaring -1 and 1 and then averaging gives 1, while averaging first gives 0.
    if (support) {
      GRALVEN_ASSIGN_OR_RETURN(out[v], support->mean(column));
    } else {
      out[v] = std::move(column);
    }
  }
  return out;
}

// One accumulator per variable, in variable order.
SimResult<std::vector<Accumulator>> accumulators(std::size_t n, std::size_t variables,
                                                 const ContinuousOptions& options) {
  std::vector<Accumulator> out;
  out.reserve(variables);
  for (std::size_t v = 0; v < variables; ++v) {
    GRALVEN_ASSIGN_OR_RETURN(Accumulator a, Accumulator::make(n, options));
    out.push_back(std::move(a));
  }
  return out;
}

// Consumes one realization, moving each variable's array into its accumulator. The size is
// compared before the first add, so a realization with the wrong number of variables leaves every
// accumulator unchanged.
SimResult<void> fold(std::vector<Accumulator>& accs, Values&& realization) {
  if (realization.size() != accs.size())
    return std::unexpected(
        invalid("one realization per variable (" + std::to_string(accs.size()) + ") needed"));
  for (std::size_t v = 0; v < accs.size(); ++v) GRALVEN_TRY(accs[v].add(std::move(realization[v])));
  return {};
}

std::vector<ContinuousSummary> finish(std::vector<Accumulator>&& accs) {
  std::vector<ContinuousSummary> out;
  out.reserve(accs.size());
  for (Accumulator& a : accs) out.push_back(std::move(a).finish());
  return out;
}

SimError interrupted() { return invalid("interrupted"); }

}  // namespace

SimResult<void> check_fitted(const Decorrelation& d, std::size_t factors) {
  if (d.dim() != factors)
    return std::unexpected(invalid("the fitted transform maps " + std::to_string(d.dim()) +
                                   " variables, not one per factor (" + std::to_string(factors) +
                                   ")"));
  // A stored inverse that does not undo the forward map would back-transform
  // every realization to values the data never had.
  bool sound = true;
  // The PCA, MAF and PPMT branches test the mean and the matrix pair; a stepwise model enters none
  // of them and meets only the dimension check above.
  if (const auto* p = std::get_if<mv::Pca>(&d.model))
    sound = p->map.mean.allFinite() && inverse_pair(p->map.forward, p->map.inverse, factors);
  else if (const auto* m = std::get_if<mv::Maf>(&d.model))
    sound = m->map.mean.allFinite() && inverse_pair(m->map.forward, m->map.inverse, factors);
  else if (const auto* t = std::get_if<mv::Ppmt>(&d.model))
    sound = t->mean.allFinite() && inverse_pair(t->whiten, t->dewhiten, factors);
  if (!sound) return std::unexpected(invalid(mv::kNotInverse));
  return {};
}

// ---- JSON ----------------------------------------------------------------------------------

void write_json(json::Writer& w, const Decorrelation& d) {
  w.begin_object();
  w.key(kTags[d.model.index()]);
  std::visit([&](const auto& m) { mv::write_json(w, m); }, d.model);
  w.end_object();
}

json::Expected<void> read_json(const json::Value& v, Decorrelation& d) {
  GRALVEN_ASSIGN_OR_RETURN(json::Tagged tagged, json::read_tagged(v, kTags));
  if (!tagged.payload)
    return std::unexpected(json::invalid_type("unit variant", v, "newtype variant"));
  // Reads the payload into a local model and assigns it only on success, so a malformed payload
  // leaves d as it was. The in_place_type argument serves only to let the template lambda deduce
  // T.
  auto read = [&]<class T>(std::in_place_type_t<T>) -> json::Expected<void> {
    T model;
    GRALVEN_TRY(mv::read_json(*tagged.payload, model));
    d.model = std::move(model);
    return {};
  };
  switch (tagged.index) {
    case 0:
      return read(std::in_place_type<mv::Pca>);
    case 1:
      return read(std::in_place_type<mv::Maf>);
    case 2:
      return read(std::in_place_type<mv::StepwiseConditional>);
    default:
      return read(std::in_place_type<mv::Ppmt>);
  }
}

// ---- producers ------------------------------------------------------------------------------

Realization multivariate(std::size_t factors, FactorFn factor, std::uint64_t seed,
                         const Decorrelation& decorrelation, const BlockSupport* support) {
  // The closure owns the factor function but borrows the transform and the support. Each call
  // works on local arrays, so calls for different k may overlap provided the factor function
  // itself allows it.
  return [factors, factor = std::move(factor), seed, &decorrelation,
          support](std::size_t k) -> SimResult<Values> {
    Values values(factors);
    for (std::size_t j = 0; j < factors; ++j) {
      GRALVEN_ASSIGN_OR_RETURN(values[j], factor(k, j, factor_seed(seed, k, j)));
    }
    return assemble(factors, values, decorrelation, support);
  };
}

Batch multivariate_batched(std::size_t factors, BatchFactorFn factor,
                           const Decorrelation& decorrelation, const BlockSupport* support) {
  return [factors, factor = std::move(factor), &decorrelation, support](
             std::size_t a, std::size_t b) -> SimResult<std::vector<Values>> {
    // Each factor is asked once for the whole range and must return b - a arrays. For a = 4 and b
    // = 7, batches[j][1] is factor j of realization 5.
    std::vector<std::vector<std::vector<double>>> batches(factors);  // [factor][member]
    for (std::size_t j = 0; j < factors; ++j) {
      GRALVEN_ASSIGN_OR_RETURN(batches[j], factor(j, a, b));
    }
    std::vector<Values> out;
    out.reserve(b - a);
    for (std::size_t m = 0; m < b - a; ++m) {
      Values member(factors);
      // Regroups from factor-first to realization-first by moving, since each array is used by
      // exactly one member.
      for (std::size_t j = 0; j < factors; ++j) member[j] = std::move(batches[j][m]);
      GRALVEN_ASSIGN_OR_RETURN(Values made, assemble(factors, member, decorrelation, support));
      out.push_back(std::move(made));
    }
    return out;
  };
}

// ---- drivers -------------------------------------------------------------------------------

SimResult<std::vector<ContinuousSummary>> continuous_many(std::size_t n, std::size_t variables,
                                                          const ContinuousOptions& options,
                                                          RealizationRef realization) {
  GRALVEN_ASSIGN_OR_RETURN(std::vector<Accumulator> accs, accumulators(n, variables, options));
  if (n == 0) return std::unexpected(invalid("need at least one realization"));
  // At least one thread is assumed, because a round of size 0 would never advance start.
  const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
  std::vector<Values> round;
  for (std::size_t start = 0; start < n;) {
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    // The last round is cut to what remains: 10 realizations on 4 threads run as rounds of 4, 4
    // and 2.
    const std::size_t size = std::min(threads, n - start);
    round.clear();
    round.resize(size);
    // Each task writes only its own slot of round, so the workers need no lock.
    GRALVEN_TRY(parallel::try_for_each<SimError>(size, [&](std::size_t i) -> SimResult<void> {
      GRALVEN_ASSIGN_OR_RETURN(round[i], realization(start + i));
      return {};
    }));
    // Folding waits for the whole round and runs on this thread in index order, so neither the
    // scheduling nor the number of threads changes the order in which the accumulators see the
    // values.
    for (Values& r : round) GRALVEN_TRY(fold(accs, std::move(r)));
    start += size;
  }
  return finish(std::move(accs));
}

SimResult<std::vector<ContinuousSummary>> continuous_many_batched(std::size_t n,
                                                                  std::size_t variables,
                                                                  const ContinuousOptions& options,
                                                                  std::size_t batch,
                                                                  BatchRef producer) {
  if (n == 0) return std::unexpected(invalid("need at least one realization"));
  GRALVEN_ASSIGN_OR_RETURN(std::vector<Accumulator> accs, accumulators(n, variables, options));
  const std::size_t size = std::max<std::size_t>(batch, 1);
  for (std::size_t start = 0; start < n;) {
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    // Adding the smaller of the batch size and the remainder, rather than clamping start + size,
    // avoids overflow for a huge batch argument.
    const std::size_t end = start + std::min(size, n - start);
    GRALVEN_ASSIGN_OR_RETURN(std::vector<Values> made, producer(start, end));
    // A producer that returns too few or too many realizations is refused before any of them is
    // folded, as the summaries would otherwise cover a different count than n.
    if (made.size() != end - start)
      return std::unexpected(invalid(std::to_string(made.size()) + " realizations for " +
                                     std::to_string(end - start) + " indices"));
    for (Values& r : made) GRALVEN_TRY(fold(accs, std::move(r)));
    start = end;
  }
  return finish(std::move(accs));
}

}  // namespace gralven::simulation::multivariate
