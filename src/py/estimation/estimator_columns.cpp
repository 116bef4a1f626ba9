// The column form of saved estimators: the seven sample columns, the loaded
// column map with its checked readers, and the state pair as one Float64
// record batch in the Parquet container.
#include <arrow/api.h>

#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "py/bind/error.h"
#include "py/estimation/estimator.h"
#include "gralven/io/parquet.h"
#include "gralven/util/arrow.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/io/files.h"

namespace gralven::py {

namespace json = util::json;
using estimation::Point;
using estimation::Sample;

namespace {

constexpr double kNoIndex = 4294967295.0;

// A stored code: whole, at least 0 and below 2^32 - 1.
std::uint32_t index_of(double x) {
  if (!(x >= 0.0 && x < kNoIndex && std::floor(x) == x))
    invalid(util::message_number(x) + " is not an index");
  return static_cast<std::uint32_t>(x);
}

}  // namespace

Columns sample_columns(std::span<const Sample> samples) {
  Columns out;
  const char* names[] = {"x", "y", "z", "value", "hole", "error_variance", "domain"};
  for (const char* n : names) out.emplace_back(n, std::vector<std::optional<double>>());
  for (Column& c : out) c.second.reserve(samples.size());
  for (const Sample& s : samples) {
    out[0].second.push_back(s.x);
    out[1].second.push_back(s.y);
    out[2].second.push_back(s.z);
    out[3].second.push_back(s.value);
    out[4].second.push_back(s.hole ? std::optional<double>(*s.hole) : std::nullopt);
    out[5].second.push_back(s.error_variance);
    out[6].second.push_back(s.domain ? std::optional<double>(*s.domain) : std::nullopt);
  }
  return out;
}

std::vector<Sample> samples_from(const Found& found) {
  const std::vector<Point> pts = found.points();
  const std::size_t n = pts.size();
  const std::vector<double> value = found.values("value");
  const std::vector<std::optional<double>> hole = found.optional("hole");
  const std::vector<double> ev = found.values("error_variance");
  same_length(n, value.size(), "value");
  same_length(n, hole.size(), "hole");
  same_length(n, ev.size(), "error_variance");
  const std::vector<std::optional<double>> domain = found.optional("domain");
  same_length(n, domain.size(), "domain");
  std::vector<Sample> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    Sample& s = out[i];
    s.x = pts[i][0];
    s.y = pts[i][1];
    s.z = pts[i][2];
    s.value = value[i];
    s.error_variance = ev[i];
    if (hole[i]) s.hole = index_of(*hole[i]);
    if (domain[i]) s.domain = index_of(*domain[i]);
  }
  // The same texts as fit gives for its arguments.
  if (auto ok = estimation::check_samples(out); !ok) invalid(ok.error().detail());
  return out;
}

}  // namespace gralven::py
