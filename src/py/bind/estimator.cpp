/*
 * Prepares what the estimator classes exchange with the engine: it compares the frames of targets
 * and fitted samples, turns the rows a fit keeps into engine samples, and settles where target
 * domains come from. Nothing here keeps state between calls, and a refusal leaves as an exception,
 * so a caller that gets a result has passed the checks.
 */
#include "py/bind/estimator.h"

#include "py/core/containers.h"
#include "py/core/units.h"
#include "gralven/core/crs.h"
#include "gralven/core/units.h"

namespace gralven::py {

std::string not_fitted(std::string_view cls) {
  return std::string(cls) + " is not fitted; call fit first";
}

void check_targets(const SampleFrame& targets, const SampleFrame& samples,
                   const SampleFrame& model, std::string_view model_name,
                   std::string_view targets_name) {
  using Side = std::pair<std::string_view, std::optional<std::string_view>>;
  // The views point into the frames' own strings, so both frames must outlive the comparison.
  auto text = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  auto own = [&](const std::optional<std::string>& from_samples,
                 const std::optional<std::string>& from_model) -> Side {
    // With samples lacking a unit, a model in m and targets in ft, the message names the model,
    // not the samples.
    if (!from_samples && from_model) return {model_name, text(from_model)};
    return {"samples", text(from_samples)};
  };
  // Units come first, so targets that differ in both unit and CRS are refused for the unit.
  unwrap(core::units::same_length_unit(own(samples.length_unit, model.length_unit),
                                       {targets_name, text(targets.length_unit)}));
  unwrap(core::crs::same_crs(own(samples.crs, model.crs), {targets_name, text(targets.crs)}));
}

void check_targets(nb::handle targets, const SampleFrame& samples, const SampleFrame& model,
                   std::string_view model_name, std::string_view targets_name) {
  check_targets(frame_of(targets), samples, model, model_name, targets_name);
}

std::optional<std::uint64_t> folds_arg(nb::handle value) {
  if (absent(value)) return std::nullopt;
  return to_unsigned(value, "folds");
}

std::vector<estimation::Sample> kept_samples(std::span<const core::Point3> points,
                                             std::span<const std::size_t> kept,
                                             std::span<const double> values,
                                             const std::optional<Holes>& holes,
                                             const std::optional<DomainCodes>& domains) {
  std::vector<estimation::Sample> out;
  out.reserve(kept.size());
  // Kept holds row numbers into the full columns: kept {0, 2} gives two samples, from rows 0 and
  // 2. Each number must be below the length of every column given.
  for (std::size_t i : kept) {
    estimation::Sample s;
    s.x = points[i][0];
    s.y = points[i][1];
    s.z = points[i][2];
    s.value = values[i];
    if (holes) s.hole = holes->codes[i];
    if (domains) s.domain = domains->codes[i];
    out.push_back(s);
  }
  return out;
}

nb::object sample_values(std::span<const estimation::Sample> samples) {
  std::vector<double> values;
  values.reserve(samples.size());
  for (const estimation::Sample& s : samples) values.push_back(s.value);
  return array1(std::move(values));
}

nb::object target_domains(nb::handle targets, nb::handle domains,
                          const std::optional<std::string>& domain_column) {
  // Without a column name, domains goes through unchanged, even when absent.
  if (!domain_column) return nb::borrow(domains);
  if (!absent(domains)) invalid("give one of domains or domain_column");
  return named(targets, *domain_column, "domain_column");
}

}  // namespace gralven::py
