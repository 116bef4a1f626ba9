// Checks of the EDA engine routines that the interface never reaches (it
// reads matching counts and valid codes first), for callers of their own.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gralven/eda/boundaries.h"
#include "gralven/eda/models.h"

namespace eda = gralven::eda;

namespace {

using Xyz = std::array<double, 3>;
using Codes = std::vector<std::uint32_t>;
using OptCodes = std::vector<std::optional<std::uint32_t>>;

// Turns a result into text that can be compared directly. A call that unexpectedly succeeds yields
// "(success)", so the check fails with a readable difference instead of asking a successful result
// for its error.
template <class T>
std::string message(const eda::EdaResult<T>& r) {
  return r ? std::string("(success)") : r.error().message();
}

// One refused call. The name becomes part of the test name through the generator at the end of the
// instantiation, so it must be unique and hold only letters, digits and underscores.
struct Case {
  const char* name;
  // Deferred, so the engine is called inside the test body and not while the table of cases is
  // built.
  std::function<std::string()> run;
  const char* expected;
};

class EdaEngineChecks : public ::testing::TestWithParam<Case> {};

// The valid baseline is two samples, which is where the 2 in the expected messages comes from.
// Changing the size of either vector changes those messages.
const std::vector<Xyz> kTwo = {{0, 0, 0}, {0, 0, 1}};
const std::vector<double> kValues = {1, 2};
const std::vector<double> kNone;

// Cases that pass the wrong number of items differ from the baseline of two. In the code checks
// the upper limit is the class count minus one: with a count of 2, code 2 is refused as outside 0
// to 1. With a count of 0 the message prints 0 as the limit, not a wrapped 0 − 1, and code 0 is
// still refused.
INSTANTIATE_TEST_SUITE_P(
    Messages, EdaEngineChecks,
    ::testing::Values(
        Case{"contact_counts",
             [] { return message(eda::contact(kTwo, kValues, Codes{0, 1}, 2, 1, Codes{0}, 0, 1)); },
             "invalid input: domains and holes need 2 values"},
        Case{"soft_boundary_counts",
             [] {
               return message(eda::soft_boundary(kTwo, kValues, Codes{0}, 1, std::nullopt, 0, kNone));
             },
             "invalid input: expected 2 domains, got 1"},
        Case{"soft_boundary_target",
             [] {
               // Both points carry code 0, so target 3 is in range for its type but matches no
               // point.
               return message(eda::soft_boundary(kTwo, kValues, Codes{0, 0}, 1, std::nullopt, 3, kNone));
             },
             "invalid input: target must be a domain present in domains"},
        Case{"soft_boundary_nan_coordinates",
             [] {
               // Only the second point is bad, so looking at the first one alone would not be
               // enough.
               const std::vector<Xyz> bad = {{0, 0, 0}, {NAN, 0, 0}};
               return message(eda::soft_boundary(bad, kValues, Codes{0, 1}, 1, std::nullopt, 0, kNone));
             },
             "invalid input: coordinates must be finite"},
        Case{"transition_counts",
             [] { return message(eda::transition_matrix(kValues, Codes{0}, Codes{0, 0}, 1, 0, 2)); },
             "invalid input: expected 2 categories and holes"},
        Case{"transition_k",
             [] { return message(eda::transition_matrix(kValues, Codes{0, 0}, Codes{0, 0}, 1, 0, 0)); },
             "invalid input: k must be positive"},
        Case{"transition_codes",
             [] { return message(eda::transition_matrix(kValues, Codes{0, 2}, Codes{0, 0}, 1, 0, 2)); },
             "invalid input: classes must be codes 0 to 1"},
        Case{"compare_lengths",
             [] {
               // The first model agrees with the two entries of kValues; only the second is short.
               const std::vector<double> a = {1, 2}, b = {1};
               const std::vector<eda::Values> models = {a, b};
               return message(eda::compare_models(models, std::nullopt, std::nullopt, kValues, 0));
             },
             "invalid input: models must have the same number of blocks"},
        Case{"compare_categories",
             [] {
               const std::vector<eda::Values> models = {kValues};
               // The single model has the right length, which leaves the one category for two
               // blocks as the mismatch.
               const Codes one = {0};
               return message(eda::compare_models(models, std::span<const std::uint32_t>(one),
                                                  std::nullopt, kValues, 0));
             },
             "invalid input: expected 2 categories"},
        Case{"domain_change_lengths",
             [] { return message(eda::domain_change(OptCodes{0, 1}, OptCodes{0}, 2, std::nullopt, std::nullopt)); },
             "invalid input: expected 2 classes in both models"},
        Case{"domain_change_grades",
             [] {
               // Both code lists are valid here, so the call gets as far as the grade count.
               const std::vector<double> g = {1};
               return message(eda::domain_change(OptCodes{0, 1}, OptCodes{0, 1}, 2, std::nullopt, g));
             },
             "invalid input: expected 2 grades"},
        Case{"domain_change_codes",
             [] { return message(eda::domain_change(OptCodes{0, 1}, OptCodes{0, 2}, 2, std::nullopt, std::nullopt)); },
             "invalid input: classes must be codes 0 to 1"},
        Case{"domain_change_no_classes",
             [] { return message(eda::domain_change(OptCodes{0}, OptCodes{0}, 0, std::nullopt, std::nullopt)); },
             "invalid input: classes must be codes 0 to 0"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The left side is a std::string, so this compares characters and not pointer addresses.
TEST_P(EdaEngineChecks, Message) { EXPECT_EQ(GetParam().run(), GetParam().expected); }

// The parameterised cases are registered under the prefix Messages/, so this plain test can share
// the suite name without mixing two fixtures in one suite.
TEST(EdaEngineChecks, DomainChangeWithoutClassesInOneModel) {
  // Absent codes leave a block out of every cell.
  const auto r = eda::domain_change(OptCodes{0, std::nullopt}, OptCodes{1, 1}, 2, std::nullopt,
                                    std::nullopt);
  ASSERT_TRUE(r);
  // Cells run by first-model class, then second: block 0 goes from 0 to 1, which is cell 0 × 2 + 1
  // = 1, and weighs 1 as no tonnages are given. Reading the absent code as 0 would make this 2;
  // reading it as 1 would put a 1 in cell 3.
  EXPECT_EQ((*r)[1].tonnage, 1);
  EXPECT_EQ((*r)[3].tonnage, 0);
}

}  // namespace
