// Labels, hole ids and domain codes from Python arguments. The engines see
// only the u32 codes; the interfaces keep the texts and labels.
#pragma once

#include "py/bind/nb.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gralven::py {

namespace nb = nanobind;

// One label: a text, a boolean, an integer, or a float that is finite and
// either not whole or of magnitude at least 9e15 (whole floats below that are
// the integer of the same value).
using Label = std::variant<std::string, bool, std::int64_t, double>;

// One label; None and NaN are absent. Anything else fails with "labels must be
// strings, finite numbers or booleans, not {}" (the object's str()).
std::optional<Label> label(nb::handle obj);
// A label written as text: "true"/"false", decimal digits, the shortest JSON
// float form; a text unchanged.
std::string label_text(const Label& l);
// label(obj) written as text; absent stays absent.
std::optional<std::string> text(nb::handle obj);
// Every item of a sequence (or an Arrow array, through to_pylist) as text;
// "{name} must be a sequence of labels" for a str or a non-iterable.
std::vector<std::optional<std::string>> texts(nb::handle obj, std::string_view name);

struct Holes {
  std::vector<std::string> texts;    // per sample, in NumPy's text form
  std::vector<std::uint32_t> codes;  // per sample, by first appearance
};
// Hole ids of n samples; nothing for None.
std::optional<Holes> holes(nb::handle obj, std::size_t n);

struct DomainCodes {
  std::vector<Label> labels;         // distinct labels by first appearance
  std::vector<std::uint32_t> codes;  // per sample, index into labels
};
// The rows of a per-row argument that no run uses, such as target rows off
// the map: 1 marks one. Empty, or of another length than the argument, when
// every row is read.
using Unused = std::span<const std::uint8_t>;
// The code of a row left unread.
inline constexpr std::uint32_t kUnusedCode = UINT32_MAX;
// n domain labels: one label for all (a str or a non-iterable) or exactly n.
// The items at the rows `unused` marks are not read (a file row without
// coordinates usually has no label either): they take kUnusedCode and add no
// label.
DomainCodes fit_codes(nb::handle domains, std::size_t n, Unused unused = {});
// The `domains` / `domain_column` pair: exactly one must be given (a null
// handle or None is not given); a column is looked up in `container`.
DomainCodes domain_codes(nb::handle container, nb::handle domains, nb::handle domain_column,
                         std::size_t n);

// A label as a Python object (str, bool, int or float).
nb::object label_object(const Label& l);

}  // namespace gralven::py
