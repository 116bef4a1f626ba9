// The base error of the engine: every fallible core operation returns its
// value or one of these. Other engines wrap it and show its text unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace arrow {
class Status;
}

namespace gralven {

class Error {
 public:
  struct RowCount {
    std::uint64_t expected;
    std::uint64_t found;
  };
  struct ColumnNotFound {
    std::string name;
  };
  struct CoordinateColumn {
    std::string name;
  };
  struct InvalidGeometry {
    std::string message;
  };
  struct InvalidCategories {
    std::string message;
  };
  struct UnlistedLabels {
    std::string message;
  };
  struct Units {
    std::string message;
  };
  struct Crs {
    std::string message;
  };
  struct Arrow {
    std::string message;  // the Arrow library's own text
    bool out_of_memory = false;
  };
  using Variant = std::variant<RowCount, ColumnNotFound, CoordinateColumn, InvalidGeometry,
                               InvalidCategories, UnlistedLabels, Units, Crs, Arrow>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Error(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design
  // An Arrow failure converts implicitly into the Arrow variant.
  Error(const arrow::Status& status);  // NOLINT

  static Error row_count(std::uint64_t expected, std::uint64_t found) {
    return RowCount{expected, found};
  }
  static Error geometry(std::string m) { return InvalidGeometry{std::move(m)}; }
  static Error units(std::string m) { return Units{std::move(m)}; }
  static Error crs(std::string m) { return Crs{std::move(m)}; }
  static Error column_not_found(std::string n) { return ColumnNotFound{std::move(n)}; }

  const Variant& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  // The display text.
  std::string message() const;
  // An allocation failed: the machine ran out of memory, whatever the input.
  bool out_of_memory() const {
    const Arrow* a = std::get_if<Arrow>(&value_);
    return a && a->out_of_memory;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.message() == b.message() && a.value_.index() == b.value_.index(); }

 private:
  Variant value_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace gralven
