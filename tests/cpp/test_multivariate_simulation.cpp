// Multivariate simulation engine: the saved form of the decorrelating
// transform, the producers of realizations and batches, and the drivers that
// fold one summary per variable.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gralven/simulation/multivariate.h"
#include "gralven/transforms/multivariate/pca.h"
#include "gralven/transforms/multivariate/stepwise.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::simulation::multivariate {
namespace {

namespace json = util::json;
namespace mv = transforms::mv;

// Forty rows of three columns built from two waves. The columns share a, so they are correlated
// and give the transform something to remove, while the cosine term keeps the first two from being
// multiples of each other. There is no random source, so each call returns the same rows and two
// fits can be compared.
mv::Rows sample_rows() {
  mv::Rows rows;
  for (int i = 0; i < 40; ++i) {
    const double a = std::sin(0.7 * i), b = std::cos(1.3 * i);
    rows.push_back({a + 0.2 * b, 2.0 * a - b, std::exp(0.5 * a)});
  }
  return rows;
}

// The fit result is dereferenced without a check, so sample_rows must stay data that a PCA can be
// fitted to; a failed fit would not show up as a test failure here.
Decorrelation pca() { return {*mv::Pca::fit(sample_rows(), std::nullopt, false)}; }

std::string text_of(const Decorrelation& d) {
  json::Writer w;
  write_json(w, d);
  return w.take();
}

// Parse errors and reader errors leave through the same channel, so a caller sees one message
// whichever stage refused the text. The default-built d is filled in place and is returned only
// when the read succeeds.
json::Expected<Decorrelation> from_text(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  Decorrelation d;
  if (auto r = read_json(*v, d); !r) return std::unexpected(r.error());
  return d;
}

// ---- JSON -------------------------------------------------------------------------------------

TEST(MultivariateJson, RoundTripsEveryKindUnderItsTag) {
  const Decorrelation p = pca();
  const Decorrelation s{*mv::StepwiseConditional::fit(sample_rows(), std::nullopt, 3)};
  for (const auto& [d, tag] : {std::pair{p, std::string("pca")}, std::pair{s, std::string("stepwise")}}) {
    const std::string text = text_of(d);
    // Searching backwards from position 0 can match at the very start or not at all, so a result
    // of 0 means the text opens with the tag, for example {"pca":{.
    EXPECT_EQ(text.rfind("{\"" + tag + "\":{", 0), 0u) << text;
    auto back = from_text(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, d);
    // Writing the value read back must give the same text, which also catches a difference that
    // the equality operator might not look at.
    EXPECT_EQ(text_of(*back), text);
  }
}

TEST(MultivariateJson, ReaderErrors) {
  const std::string payload = text_of(pca()).substr(7);  // after {"pca":
  // The payload still ends with the brace that closed the outer map. Dropping that last character
  // leaves the bare PCA object, which the two-key case below can place under both names.
  const std::string object = payload.substr(0, payload.size() - 1);
  // The order of checks shows in the cases. A map with no key and one with two give the same
  // message. A bare string is looked up as a name first: "pca" is known and fails for lacking a
  // payload, while "PCA" fails as unknown, because names are case-sensitive. Numbers and sequences
  // are refused by type, before any name is considered.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{}", "invalid value: map, expected map with a single key"},
      {"{\"pca\":" + object + ",\"maf\":" + object + "}",
       "invalid value: map, expected map with a single key"},
      {"\"pca\"", "invalid type: unit variant, expected newtype variant"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"[1]", "invalid type: sequence, expected string or map"},
      {"{\"svd\":{}}", "unknown variant `svd`, expected one of `pca`, `maf`, `stepwise`, `ppmt`"},
      {"\"PCA\"", "unknown variant `PCA`, expected one of `pca`, `maf`, `stepwise`, `ppmt`"},
  };
  for (const auto& c : cases) {
    auto r = from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    // A substring search lets the message carry other text around the expected part.
    EXPECT_NE(r.error().message().find(c.message), std::string::npos)
        << c.text << ": " << r.error().message();
  }
  // A payload error is the payload reader's own.
  auto bad = from_text("{\"stepwise\":{\"classes\":\"x\",\"variables\":[]}}");
  // The tag is valid here and classes has the wrong type, so the failure comes from inside the
  // payload. The check is loose because the exact wording belongs to that reader.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("expected"), std::string::npos);
}

// ---- producers ---------------------------------------------------------------------------------

// Factor j at target t of a realization drawn from seed s: a value that
// shows the seed, so the back-transform is checked against a direct one.
double factor_value(std::uint64_t s, std::size_t t) {
  // Takes byte t % 7 of the seed and maps 0..255 onto -2 to 1.984375; a byte of 128 gives 0. The
  // largest shift is 48 bits, within the 64-bit seed, and target 7 repeats target 0. Division by
  // 64 is exact in binary, so results can be compared with plain equality.
  return static_cast<double>((s >> (8 * (t % 7))) & 0xff) / 64.0 - 2.0;
}

// One whole factor realization: the values at targets 0 to targets - 1, fixed entirely by the
// seed. Equal seeds therefore give equal vectors in every test that uses it.
std::vector<double> factor_values(std::uint64_t s, std::size_t targets) {
  std::vector<double> out(targets);
  for (std::size_t t = 0; t < targets; ++t) out[t] = factor_value(s, t);
  return out;
}

TEST(MultivariateProducer, SeedsBackTransformAndColumns) {
  const Decorrelation d = pca();
  const std::uint64_t seed = 99;
  std::mutex mutex;
  std::vector<std::tuple<std::size_t, std::size_t, std::uint64_t>> calls;
  FactorFn factor = [&](std::size_t k, std::size_t j, std::uint64_t s) -> SimResult<std::vector<double>> {
    // The lock keeps the shared call list intact should factors be requested from several threads.
    // The checks below still expect the entries in factor order 0, 1, 2.
    std::lock_guard lock(mutex);
    calls.emplace_back(k, j, s);
    return factor_values(s, 5);
  };
  // The result is itself a function, called with a realization index; nothing is drawn until
  // one(4) runs.
  auto one = multivariate(3, factor, seed, d, nullptr);
  auto r = one(4);
  ASSERT_TRUE(r);
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(std::get<0>(calls[j]), 4u);
    EXPECT_EQ(std::get<1>(calls[j]), j);
    // The seed is derived in two steps, first by realization and then by factor. Changing that
    // nesting would change the realizations drawn for a given seed.
    EXPECT_EQ(std::get<2>(calls[j]), random::child(random::child(seed, 4), j));
  }
  // Rows are laid out as target by factor, the shape the back-transform takes, whereas a
  // realization is variable by target. That is why the comparison below swaps the indices. Using
  // factor_seed here also ties it to the nested child calls checked above.
  mv::Rows rows(5, std::vector<double>(3));
  for (std::size_t t = 0; t < 5; ++t)
    for (std::size_t j = 0; j < 3; ++j) rows[t][j] = factor_value(factor_seed(seed, 4, j), t);
  const mv::Rows back = *d.back(rows);
  ASSERT_EQ(r->size(), 3u);
  for (std::size_t v = 0; v < 3; ++v)
    for (std::size_t t = 0; t < 5; ++t) EXPECT_EQ((*r)[v][t], back[t][v]);
}

TEST(MultivariateProducer, FirstFailingFactorEndsTheRealization) {
  const Decorrelation d = pca();
  std::vector<std::size_t> called;
  FactorFn factor = [&](std::size_t, std::size_t j, std::uint64_t s) -> SimResult<std::vector<double>> {
    called.push_back(j);
    // Factor 1 of 0, 1, 2 fails, so the recorded calls must stop at {0, 1}: factor 2 is not
    // requested and no partial realization is returned.
    if (j == 1) return std::unexpected(SimError::estimation("factor one failed"));
    return factor_values(s, 3);
  };
  auto r = multivariate(3, factor, 1, d, nullptr)(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "estimation error during simulation: factor one failed");
  EXPECT_EQ(called, (std::vector<std::size_t>{0, 1}));
}

TEST(MultivariateProducer, BlocksAverageBackTransformedNodes) {
  const Decorrelation d = pca();
  // Nodes 0 and 1 form block 0, nodes 2, 3 and 5 form block 1, and node 4 belongs to no block.
  auto support = BlockSupport::groups({0, 0, 1, 1, std::nullopt, 1}, std::nullopt);
  ASSERT_TRUE(support);
  FactorFn factor = [](std::size_t, std::size_t, std::uint64_t s) -> SimResult<std::vector<double>> {
    return factor_values(s, 6);
  };
  // Both calls use seed 5 and realization 2, so they start from identical node values and differ
  // only in the block support.
  auto nodes = multivariate(3, factor, 5, d, nullptr)(2);
  auto blocks = multivariate(3, factor, 5, d, &*support)(2);
  ASSERT_TRUE(nodes && blocks);
  for (std::size_t v = 0; v < 3; ++v) {
    const auto& x = (*nodes)[v];
    ASSERT_EQ((*blocks)[v].size(), 2u);
    EXPECT_DOUBLE_EQ((*blocks)[v][0], (x[0] + x[1]) / 2.0);
    // The divisor is the number of nodes in the block, 3, and the unassigned node 4 adds neither
    // value nor weight.
    EXPECT_DOUBLE_EQ((*blocks)[v][1], (x[2] + x[3] + x[5]) / 3.0);
  }
}

TEST(MultivariateProducer, NoFactorsGiveEmptyRealizations) {
  const Decorrelation d = pca();
  FactorFn factor = [](std::size_t, std::size_t, std::uint64_t) -> SimResult<std::vector<double>> {
    ADD_FAILURE() << "no factor to simulate";
    return std::vector<double>{};
  };
  // The transform was fitted on three variables, yet zero factors is not treated as a mismatch:
  // the call succeeds with an empty result and the factor function stays uncalled.
  auto r = multivariate(0, factor, 1, d, nullptr)(0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// A batch factor function drawing realization k of factor j from its seed.
BatchFactorFn batch_factor(std::uint64_t seed, std::vector<std::pair<std::size_t, std::size_t>>* ranges) {
  // The returned function keeps the ranges pointer, so the pointed-to vector must outlive it; a
  // null pointer turns recording off.
  return [seed, ranges](std::size_t j, std::size_t a,
                        std::size_t b) -> SimResult<std::vector<std::vector<double>>> {
    // Recording for factor 0 alone logs each batch once instead of once per factor.
    if (ranges && j == 0) ranges->emplace_back(a, b);
    std::vector<std::vector<double>> out;
    // The seed comes from the absolute index k, not from the position within the batch. This is
    // what makes a realization independent of how the indices are split.
    for (std::size_t k = a; k < b; ++k) out.push_back(factor_values(factor_seed(seed, k, j), 4));
    return out;
  };
}

TEST(MultivariateProducer, BatchedMatchesSingleWhateverTheBatch) {
  const Decorrelation d = pca();
  const std::uint64_t seed = 7;
  FactorFn factor = [](std::size_t, std::size_t, std::uint64_t s) -> SimResult<std::vector<double>> {
    return factor_values(s, 4);
  };
  auto single = multivariate(3, factor, seed, d, nullptr);
  auto batched = multivariate_batched(3, batch_factor(seed, nullptr), d, nullptr);
  auto wide = batched(0, 8);
  auto narrow = batched(0, 4);
  ASSERT_TRUE(wide && narrow);
  ASSERT_EQ(wide->size(), 8u);
  EXPECT_EQ((*wide)[3], (*narrow)[3]);
  EXPECT_EQ((*wide)[3], *single(3));
  // A range that does not start at 0 returns its realizations from position 0, so element 1 of [5,
  // 8) is realization 6.
  auto tail = batched(5, 8);
  ASSERT_TRUE(tail);
  EXPECT_EQ((*tail)[1], (*wide)[6]);
}

// ---- drivers -----------------------------------------------------------------------------------

ContinuousOptions options_with(std::vector<double> quantiles = {}) {
  // Keeping all realizations lets the tests read the kept indices and the stored values as well as
  // the summaries.
  ContinuousOptions o;
  o.quantiles = std::move(quantiles);
  o.keep = Keep::all();
  return o;
}

TEST(MultivariateDrivers, ZeroRealizationsAndOptionErrorsInTheirOrder) {
  auto never = [](std::size_t) -> SimResult<Values> { return Values{}; };
  auto never_batch = [](std::size_t, std::size_t) -> SimResult<std::vector<Values>> { return {}; };
  const ContinuousOptions good = options_with();
  // A quantile of 1.5 lies outside 0 to 1 and makes the options invalid.
  const ContinuousOptions bad = options_with({1.5});
  const std::string zero = "invalid parameters: need at least one realization";
  EXPECT_EQ(continuous_many(0, 2, good, never).error().message(), zero);
  EXPECT_EQ(continuous_many_batched(0, 2, good, 8, never_batch).error().message(), zero);
  // With both faults present, the single-realization driver reports the options first, while the
  // batched driver reports the zero count first. Callers that match on messages depend on this
  // difference.
  auto single = continuous_many(0, 2, bad, never);
  ASSERT_FALSE(single);
  EXPECT_NE(single.error().message(), zero);
  EXPECT_EQ(continuous_many_batched(0, 2, bad, 8, never_batch).error().message(), zero);
}

TEST(MultivariateDrivers, WrongCountsAreRefused) {
  const ContinuousOptions o = options_with();
  // Two variables are produced where three are declared, so the driver must refuse the realization
  // instead of folding the two it has.
  auto two = [](std::size_t) -> SimResult<Values> { return Values{{1.0}, {2.0}}; };
  EXPECT_EQ(continuous_many(3, 3, o, two).error().message(),
            "invalid parameters: one realization per variable (3) needed");
  // Returns one realization too few. The first batch of five realizations in fours is [0, 4), so
  // three arrive for four indices, which the message states.
  auto short_batch = [](std::size_t a, std::size_t b) -> SimResult<std::vector<Values>> {
    return std::vector<Values>(b - a - 1, Values{{1.0}});
  };
  EXPECT_EQ(continuous_many_batched(5, 1, o, 4, short_batch).error().message(),
            "invalid parameters: 3 realizations for 4 indices");
  // An error from the producer reaches the caller with its own kind and text, and takes the place
  // of any count message.
  auto producer_error = [](std::size_t, std::size_t) -> SimResult<std::vector<Values>> {
    return std::unexpected(SimError::transform("no imputation"));
  };
  EXPECT_EQ(continuous_many_batched(2, 1, o, 4, producer_error).error().message(),
            "transform error: no imputation");
}

// Realization k of variable v holds k + 10 v at each of two rows.
SimResult<Values> marked(std::size_t k, std::size_t variables) {
  // The first row identifies both indices: k = 3, v = 1 gives 13. The second row is k / 2 for each
  // variable, so the tests that tell variables apart look at row 0.
  Values out;
  for (std::size_t v = 0; v < variables; ++v)
    out.push_back({static_cast<double>(k + 10 * v), static_cast<double>(k) * 0.5});
  return out;
}

TEST(MultivariateDrivers, FoldPerVariableInIndexOrderForAnyThreadsAndBatches) {
  const ContinuousOptions o = options_with({0.5});
  std::optional<std::vector<ContinuousSummary>> reference;
  for (std::size_t threads : {1, 4}) {
    // The limit lives for one pass of the loop, so each thread count applies to its own run.
    parallel::ThreadLimit limit(threads);
    auto r = continuous_many(5, 2, o, [](std::size_t k) { return marked(k, 2); });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    for (std::size_t v = 0; v < 2; ++v) {
      EXPECT_EQ((*r)[v].kept, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
      EXPECT_EQ((*r)[v].realizations[3][0], 3.0 + 10.0 * v);
    }
    // The single-threaded pass comes first and sets the reference. Means from four threads must
    // equal it exactly, not just closely, so the fold order may not depend on which realization
    // finishes first.
    if (!reference) reference = *r;
    for (std::size_t v = 0; v < 2; ++v) EXPECT_EQ((*r)[v].mean, (*reference)[v].mean);
  }
  // A batch size of 0 behaves like 1: ten realizations then give ten calls. With 8 the ranges are
  // [0, 8) and [8, 10), the last one cut to the realizations left.
  for (std::size_t batch : {0, 1, 8}) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    auto r = continuous_many_batched(10, 2, o, batch, [&](std::size_t a, std::size_t b) {
      ranges.emplace_back(a, b);
      std::vector<Values> out;
      for (std::size_t k = a; k < b; ++k) out.push_back(*marked(k, 2));
      return SimResult<std::vector<Values>>(std::move(out));
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(ranges.size(), batch == 8 ? 2u : 10u);
    if (batch == 8) {
      EXPECT_EQ(ranges[0], (std::pair<std::size_t, std::size_t>(0, 8)));
      EXPECT_EQ(ranges[1], (std::pair<std::size_t, std::size_t>(8, 10)));
    }
    // Realization 9 of variable 1 holds 9 + 10 = 19, and the mean of 0 to 9 for variable 0 is 4.5.
    EXPECT_EQ((*r)[1].realizations[9][0], 19.0);
    EXPECT_EQ((*r)[0].mean[0], 4.5);
  }
}

TEST(MultivariateDrivers, NoVariablesStillRunEveryRealization) {
  const ContinuousOptions o = options_with();
  // The counter is atomic because the driver may call the producer from several threads.
  std::atomic<std::size_t> calls{0};
  auto r = continuous_many(6, 0, o, [&](std::size_t) -> SimResult<Values> {
    ++calls;
    return Values{};
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(calls.load(), 6u);
  std::size_t batch_calls = 0;
  auto b = continuous_many_batched(3, 0, o, 2, [&](std::size_t a, std::size_t e) {
    ++batch_calls;
    // One empty entry per index satisfies both count checks: e - a realizations, each with zero
    // variables. Three realizations in batches of two make the calls [0, 2) and [2, 3).
    return SimResult<std::vector<Values>>(std::vector<Values>(e - a));
  });
  ASSERT_TRUE(b);
  EXPECT_EQ(batch_calls, 2u);
}

}  // namespace
}  // namespace gralven::simulation::multivariate
