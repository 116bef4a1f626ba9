/*
 * Keeps an ordered list of category names with optional colors, a map from other labels to those
 * names, and an optional catch-all name in last place, and translates between labels and codes. A
 * code is a position in the name list, so codes hold only for the list they were made with.
 * Deriving names from data, lumping names and reading JSON all end in create, which enforces the
 * rules that encode and lump then rely on.
 */
#include "gralven/core/categories.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "gralven/util/text.h"

namespace gralven::core {

namespace json = util::json;

namespace {

// Returns a bare unexpected, which converts to the Result of whichever method returns it.
std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error(Error::InvalidCategories{std::move(message)}));
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Finite and not negative; -0 passes.
bool valid_weight(double w) { return std::isfinite(w) && !(w < 0); }

// An optional sign and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> as_integer(std::string_view s) {
  std::string_view digits = s;
  // The sign is removed only for the digit test. Testing the rest first rejects "+-5", which
  // from_chars would read as -5 once the plus is gone.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes "-" but not "+".
  std::string_view text = s.front() == '+' ? s.substr(1) : s;
  std::int64_t value = 0;
  // Digits alone do not guarantee a fit: "9223372036854775808" is one past the largest value, is
  // reported through ec and gives nothing.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string plural_rows(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " row" : " rows");
}

}  // namespace

Result<Categories> Categories::create(std::vector<std::string> names,
                                      std::optional<std::vector<std::string>> colors,
                                      LabelMap mapping, std::optional<std::string> other) {
  // Appending comes before the checks, so `other` alone makes a valid list, and the checks below
  // see the final names.
  if (other && !contains(names, *other)) names.push_back(*other);
  if (names.empty()) return invalid("need at least one name");
  {
    // The set holds views into `names`, so it is confined to a block that ends before the strings
    // are moved.
    std::unordered_set<std::string_view> seen;
    seen.reserve(names.size());
    for (const std::string& n : names)
      if (!seen.insert(n).second) return invalid("names must be distinct");
  }
  // Fails only when the caller listed `other` at an earlier position, since a missing one was just
  // appended. encode and lump take the last name to be `other`.
  if (other && names.back() != *other) return invalid("other must be the last name");
  // The appended name counts as well: two names plus an unlisted `other` need three colors.
  if (colors && colors->size() != names.size())
    return invalid("need " + std::to_string(names.size()) + " colors, one per name");
  {
    std::unordered_set<std::string_view> listed(names.begin(), names.end());
    for (const auto& [key, value] : mapping) {
      // With no name as a key and every value a name, one lookup always ends at a name and there
      // are no chains to follow.
      if (listed.contains(key)) return invalid("mapping key " + key + " is a name");
      if (!listed.contains(value))
        return invalid("mapping sends " + key + " to " + value + ", not a name");
    }
  }
  Categories c;
  c.names_ = std::move(names);
  c.colors_ = std::move(colors);
  c.mapping_ = std::move(mapping);
  c.other_ = std::move(other);
  return c;
}

Result<Categories> Categories::try_from(CategoryParts parts) {
  return create(std::move(parts.names), std::move(parts.colors), std::move(parts.mapping),
                std::move(parts.other));
}

Result<Categories> Categories::from_labels(std::span<const Label> labels,
                                           std::optional<std::span<const double>> weights,
                                           const LabelMap& mapping, double min_share,
                                           const std::string& other) {
  // Written as a negation so that NaN is rejected as well.
  if (!(min_share >= 0.0 && min_share <= 1.0)) return invalid("min_share must be in [0, 1]");
  if (weights) {
    if (weights->size() != labels.size())
      return std::unexpected(Error::row_count(labels.size(), weights->size()));
    if (!std::all_of(weights->begin(), weights->end(), valid_weight))
      return invalid("weights must be finite and >= 0");
  }

  // Grouped by the name after mapping, so a label and its synonyms add to one total. The ordered
  // map also gives the names a fixed text order.
  std::map<std::string, std::vector<double>> groups;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!labels[i]) continue;
    const auto hit = mapping.find(*labels[i]);
    const std::string& name = hit != mapping.end() ? hit->second : *labels[i];
    groups[name].push_back(weights ? (*weights)[i] : 1.0);
  }

  // Sums over sorted weights and names, so row order does not matter.
  std::map<std::string, double> totals;
  double grand = 0.0;
  for (auto& [name, ws] : groups) {
    // Floating-point sums depend on the order of the terms, so the weights are put in a fixed
    // order first.
    std::sort(ws.begin(), ws.end());
    double t = 0.0;
    for (double w : ws) t += w;
    totals.emplace(name, t);
    grand += t;
  }
  // Catches empty input, only null labels and only zero weights, and keeps the division below from
  // dividing by zero.
  if (!(grand > 0.0)) return invalid("no labels with positive weight");

  std::unordered_set<std::string> rare;
  // A share equal to the limit is kept. With totals 3 and 1, the smaller share is 0.25: it stays
  // at a limit of 0.25 and is rare at 0.3.
  for (const auto& [name, t] : totals)
    if (t / grand < min_share) rare.insert(name);
  const bool has_other = !rare.empty();

  std::vector<std::string> kept;
  for (const auto& [name, t] : totals) {
    // Once there are rare names, `other` is held back here and appended after the sort, so it ends
    // up last. Without rare names, a label with that text is an ordinary category.
    if (rare.contains(name) || (has_other && name == other)) continue;
    kept.push_back(name);
  }
  std::vector<std::int64_t> numbers;
  numbers.reserve(kept.size());
  for (const std::string& name : kept) {
    const auto n = as_integer(name);
    // One name that is not a number leaves `numbers` shorter than `kept`, which switches the
    // numeric order off for all of them.
    if (!n) break;
    numbers.push_back(*n);
  }
  if (numbers.size() == kept.size() && !kept.empty()) {
    std::vector<std::size_t> order(kept.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions so that names and numbers stay paired. Text order "10", "2", "9" becomes
    // "2", "9", "10".
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (numbers[a] != numbers[b]) return numbers[a] < numbers[b];
      // Different texts can have the same value: "01" and "1" tie as numbers, and text order puts
      // "01" first.
      return kept[a] < kept[b];
    });
    std::vector<std::string> sorted;
    sorted.reserve(kept.size());
    for (std::size_t i : order) sorted.push_back(std::move(kept[i]));
    kept = std::move(sorted);
  }
  if (has_other) kept.push_back(other);

  // The views point into `kept`, so this set may be used only until `kept` is moved into create.
  const std::unordered_set<std::string_view> final_names(kept.begin(), kept.end());
  LabelMap out;
  for (const auto& [key, value] : mapping) {
    // A mapping to a rare name is redirected to `other`. Entries whose target is not among the
    // final names are dropped, because create would refuse them.
    const std::string& target = has_other && rare.contains(value) ? other : value;
    if (final_names.contains(target)) out.insert_or_assign(key, target);
  }
  if (has_other) {
    // Rare names become keys so that encode still accepts them. With clay 1, sand 9 and a limit of
    // 0.2, the names are sand and `other`, and clay maps to `other`. When `other` is itself rare
    // it is skipped, since a name may not be a key.
    for (const auto& [name, t] : totals)
      if (rare.contains(name) && name != other) out.insert_or_assign(name, other);
  }
  return create(std::move(kept), std::nullopt, std::move(out),
                has_other ? std::optional<std::string>(other) : std::nullopt);
}

Result<std::vector<Code>> Categories::encode(std::span<const Label> labels) const {
  std::unordered_map<std::string_view, std::uint32_t> index;
  index.reserve(names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i)
    index.emplace(names_[i], static_cast<std::uint32_t>(i));
  // create keeps `other` in last place, so its code is the last index.
  const Code other_code =
      other_ ? Code(static_cast<std::uint32_t>(names_.size() - 1)) : std::nullopt;

  std::vector<Code> codes;
  codes.reserve(labels.size());
  std::map<std::string, std::uint64_t> unlisted;
  for (const Label& label : labels) {
    if (!label) {
      codes.push_back(std::nullopt);
      continue;
    }
    const auto hit = mapping_.find(*label);
    const std::string& name = hit != mapping_.end() ? hit->second : *label;
    if (const auto found = index.find(name); found != index.end()) {
      codes.push_back(found->second);
    } else if (other_code) {
      codes.push_back(other_code);
    } else {
      // Counts under the original label, not the mapped one, and carries on, so that a single
      // error can report all unknown labels. The codes gathered so far are then discarded.
      ++unlisted[*label];
      codes.push_back(std::nullopt);
    }
  }
  if (unlisted.empty()) return codes;

  std::string message = unlisted.size() == 1
                            ? std::string("1 label is not a category")
                            : std::to_string(unlisted.size()) + " labels are not categories";
  std::vector<std::string> items;
  for (const auto& [label, n] : unlisted) {
    if (items.size() == 5) break;  // only the count of the rest is shown
    items.push_back(label + " (" + plural_rows(n) + ")");
  }
  // Blank the tail: the list shows only how many were left out.
  items.resize(unlisted.size());
  std::vector<std::string> known(names_.begin(), names_.end());
  for (const auto& [key, value] : mapping_) known.push_back(key);
  message += ": " + util::list_first_five(items) + "; known labels are " +
             util::list_first_five(known);
  return std::unexpected(Error(Error::UnlistedLabels{std::move(message)}));
}

Result<std::vector<Label>> Categories::decode(std::span<const Code> codes) const {
  std::vector<Label> out;
  out.reserve(codes.size());
  for (const Code& code : codes) {
    if (!code) {
      // Null stays null, so the output lines up with the input row by row. One code out of range
      // fails the whole call.
      out.push_back(std::nullopt);
    } else if (*code < names_.size()) {
      out.push_back(names_[*code]);
    } else {
      return invalid("code " + std::to_string(*code) + " is not below " +
                     std::to_string(names_.size()));
    }
  }
  return out;
}

Result<Categories> Categories::lump(std::span<const std::string> names,
                                    std::string_view into) const {
  for (const std::string& name : names) {
    if (!contains(names_, name)) return invalid(name + " is not a name");
    // Lumping a name into itself would make it both a name and a mapping key. `other` must stay
    // because it has to remain the last name.
    if (name == into || (other_ && name == *other_))
      return invalid("cannot lump " + name + " into " + std::string(into));
  }
  const std::unordered_set<std::string_view> listed(names.begin(), names.end());

  std::vector<std::string> kept;
  std::optional<std::vector<std::string>> kept_colors;
  if (colors_) kept_colors.emplace();
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (listed.contains(names_[i])) continue;
    kept.push_back(names_[i]);
    // Colors are filtered in the same pass, so each one stays at the position of its name.
    if (colors_) kept_colors->push_back((*colors_)[i]);
  }

  std::optional<std::string> other = other_;
  if (!contains(kept, into)) {
    // `other` is never lumped, so it is still last among the kept names.
    const std::size_t at = other_ ? kept.size() - 1 : kept.size();
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), std::string(into));
    if (kept_colors)
      kept_colors->insert(kept_colors->begin() + static_cast<std::ptrdiff_t>(at),
                          std::string(kLumpColor));
    // Without a catch-all, the new name becomes it, so encode will from then on send unknown
    // labels there too. If `into` was already a name, nothing changes in this respect.
    if (!other_) other = std::string(into);
  }

  LabelMap mapping = mapping_;
  // Values that pointed at a lumped name must move first, as create refuses a mapping to something
  // that is no longer a name. The lumped names themselves then become keys, so old labels still
  // encode.
  for (auto& [key, value] : mapping)
    if (listed.contains(value)) value = std::string(into);
  for (const std::string& name : names) mapping.insert_or_assign(name, std::string(into));

  return create(std::move(kept), std::move(kept_colors), std::move(mapping), std::move(other));
}

Result<std::vector<double>> Categories::shares(
    std::span<const Code> codes, std::optional<std::span<const double>> weights) const {
  if (weights) {
    if (weights->size() != codes.size())
      return std::unexpected(Error::row_count(codes.size(), weights->size()));
    if (!std::all_of(weights->begin(), weights->end(), valid_weight))
      return invalid("weights must be finite and >= 0");
  }
  // All codes are checked before the loop below uses them as indices.
  for (const Code& code : codes)
    if (code && *code >= names_.size())
      return invalid("code " + std::to_string(*code) + " is not below " +
                     std::to_string(names_.size()));

  std::vector<double> totals(names_.size(), 0.0);
  // Null codes are left out of both the totals and the sum, so shares refer to coded rows only:
  // codes 0, 0, 1 and null without weights give 2/3 and 1/3.
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (codes[i]) totals[*codes[i]] += weights ? (*weights)[i] : 1.0;
  double sum = 0.0;
  for (double t : totals) sum += t;
  // Also guards the division below, for instance when all codes are null.
  if (!(sum > 0.0)) return invalid("no codes with positive weight");
  for (double& t : totals) t /= sum;
  return totals;
}

// ---- JSON ------------------------------------------------------------------

void write_json(json::Writer& w, const Categories& c) {
  w.begin_object().field("names", c.names()).field("colors", c.colors()).key("mapping");
  w.begin_object();
  for (const auto& [key, value] : c.mapping()) w.field(key, value);
  w.end_object();
  w.field("other", c.other()).end_object();
}

json::Expected<void> read_json(const json::Value& v, CategoryParts& parts) {
  // Reads into a local map and assigns it only when every value was a string, so a failed read
  // leaves parts.mapping as it was.
  const auto read_mapping = [&parts](const json::Value& m) -> json::Expected<void> {
    if (!m.is_object()) return std::unexpected(json::invalid_type(m, "a map"));
    LabelMap out;
    for (std::size_t i = 0; i < m.size(); ++i) {
      auto value = json::read_string(m[i]);
      if (!value) return std::unexpected(std::move(value).error());
      out.emplace(m.keys()[i], std::move(*value));
    }
    parts.mapping = std::move(out);
    return {};
  };
  // Only the names must be present. The other three fields may be absent and then take their
  // defaults.
  return json::record(v, "Categories")
      .required("names", parts.names)
      .defaulted("colors", parts.colors)
      .field("mapping", json::RecordReader::Absent::Defaulted, read_mapping)
      .defaulted("other", parts.other)
      .read();
}

json::Expected<Categories> Categories::read(const json::Value& v) {
  CategoryParts parts;
  // This step covers the shape of the JSON only; the rules between the fields are checked by
  // try_from, whose error is turned into a JSON error so that callers handle one kind.
  if (auto r = read_json(v, parts); !r) return std::unexpected(std::move(r).error());
  auto c = try_from(std::move(parts));
  if (!c) return std::unexpected(json::JsonError(c.error().message()));
  return *std::move(c);
}

}  // namespace gralven::core
