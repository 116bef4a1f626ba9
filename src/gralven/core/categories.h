// Category schemes: the classes of a categorical variable. Names are listed
// in code order; raw labels map many-to-one onto names; an optional catch-all
// `other` name is always the last code. A scheme is a plain immutable value:
// every operation builds a new one and leaves its input untouched.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/util/error.h"
#include "gralven/util/json.h"

namespace gralven::core {

// A raw label; none stands for a null value.
using Label = std::optional<std::string>;
// A category code; none stands for a null value.
using Code = std::optional<std::uint32_t>;
// Raw label to name, in byte order of the labels.
using LabelMap = std::map<std::string, std::string>;

// The colour that lumping gives a name it invents.
inline constexpr std::string_view kLumpColor = "0.6";

// The unchecked record read from JSON; `Categories::try_from` validates it.
struct CategoryParts {
  std::vector<std::string> names;
  std::optional<std::vector<std::string>> colors;
  LabelMap mapping;
  std::optional<std::string> other;
};

class Categories {
 public:
  // Validates and builds a scheme; `other`, when not listed, is appended.
  [[nodiscard]] static Result<Categories> create(std::vector<std::string> names,
                                                 std::optional<std::vector<std::string>> colors,
                                                 LabelMap mapping,
                                                 std::optional<std::string> other);
  [[nodiscard]] static Result<Categories> try_from(CategoryParts parts);
  // Reads the JSON record and validates it; a validation failure is reported
  // with its own text, without position.
  [[nodiscard]] static util::json::Expected<Categories> read(const util::json::Value& v);

  // The scheme of observed labels: names in byte order (numeric order when
  // every name is an integer), classes whose weighted share is below
  // `min_share` lumped into `other`. Null labels are skipped.
  [[nodiscard]] static Result<Categories> from_labels(
      std::span<const Label> labels, std::optional<std::span<const double>> weights,
      const LabelMap& mapping, double min_share, const std::string& other);

  // The code of each label (through the mapping; unlisted labels go to
  // `other` or fail with the list of unlisted labels).
  [[nodiscard]] Result<std::vector<Code>> encode(std::span<const Label> labels) const;
  // The name of each code.
  [[nodiscard]] Result<std::vector<Label>> decode(std::span<const Code> codes) const;
  // A scheme with `names` merged into `into`.
  [[nodiscard]] Result<Categories> lump(std::span<const std::string> names,
                                        std::string_view into) const;
  // Weighted share of each name, in code order; null codes are skipped.
  [[nodiscard]] Result<std::vector<double>> shares(
      std::span<const Code> codes, std::optional<std::span<const double>> weights) const;

  const std::vector<std::string>& names() const { return names_; }
  const std::optional<std::vector<std::string>>& colors() const { return colors_; }
  const LabelMap& mapping() const { return mapping_; }
  const std::optional<std::string>& other() const { return other_; }
  std::size_t size() const { return names_.size(); }

  friend bool operator==(const Categories&, const Categories&) = default;

 private:
  Categories() = default;
  std::vector<std::string> names_;
  std::optional<std::vector<std::string>> colors_;
  LabelMap mapping_;
  std::optional<std::string> other_;
};

// {"names":[..],"colors":null|[..],"mapping":{..},"other":null|".."}
void write_json(util::json::Writer& w, const Categories& c);
// The object form (unknown keys ignored) or the array form of up to four
// values; "mapping" may be absent but not null.
util::json::Expected<void> read_json(const util::json::Value& v, CategoryParts& parts);

}  // namespace gralven::core
