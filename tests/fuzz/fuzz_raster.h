// Shared by the raster and seismic harnesses, whose readers take a path: the
// input goes to a file of this process, and an accepted model must hold the
// block-model invariants and survive its format's writer.
#pragma once

#include <arrow/api.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_common.h"
#include "gralven/core/block_model.h"

namespace gralven::fuzz {

// A file of this process in a memory-backed folder when there is one.
inline std::filesystem::path scratch(std::string_view name) {
  static const std::filesystem::path dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  return dir / ("gralven-fuzz-" + std::to_string(::getpid()) + "-" + std::string(name));
}

inline void put(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) __builtin_trap();  // the harness's own file must be writable
}

// A regular grid of finite placement, one attribute row per cell, every
// column as long as the table and valid by the columnar library's rules, and
// no NaN left among the values (the readers turn NaN into null).
inline void check_model(const core::BlockModel& m) {
  const core::Geometry& g = m.geometry();
  for (int a = 0; a < 3; ++a) {
    if (!std::isfinite(g.origin[a]) || !(g.size[a] > 0) || !std::isfinite(g.size[a]) || g.count[a] == 0)
      __builtin_trap();
  }
  if (!std::isfinite(g.rotation.azimuth) || !std::isfinite(g.rotation.dip) || !std::isfinite(g.rotation.rake))
    __builtin_trap();
  // What a reader returns is what the constructor accepts, whose extent and
  // coordinates are finite: the writers depend on it.
  if (!g.validate()) __builtin_trap();
  if (!std::holds_alternative<core::Regular>(m.layout())) __builtin_trap();
  const auto& batch = *m.attributes();
  if (static_cast<std::uint64_t>(batch.num_rows()) != g.cells()) __builtin_trap();
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& col = *batch.column(c);
    if (col.length() != batch.num_rows() || !col.ValidateFull().ok()) __builtin_trap();
    for (std::int64_t r = 0; r < col.length(); ++r) {
      if (col.IsNull(r)) continue;
      double v = 0;
      if (col.type_id() == arrow::Type::FLOAT) v = static_cast<const arrow::FloatArray&>(col).Value(r);
      else if (col.type_id() == arrow::Type::DOUBLE) v = static_cast<const arrow::DoubleArray&>(col).Value(r);
      if (std::isnan(v)) __builtin_trap();
    }
  }
}

// Same count, same column names and types, same nulls and the same values
// bit for bit.
inline void same_cells(const core::BlockModel& a, const core::BlockModel& b) {
  if (a.geometry().count != b.geometry().count) __builtin_trap();
  const auto& x = *a.attributes();
  const auto& y = *b.attributes();
  if (!x.schema()->Equals(*y.schema(), false)) {
    // Nullability may differ: a column without nulls is written as one.
    if (x.num_columns() != y.num_columns()) __builtin_trap();
    for (int c = 0; c < x.num_columns(); ++c)
      if (x.schema()->field(c)->name() != y.schema()->field(c)->name() ||
          !x.column(c)->type()->Equals(*y.column(c)->type()))
        __builtin_trap();
  }
  for (int c = 0; c < x.num_columns(); ++c)
    if (!x.column(c)->Equals(*y.column(c))) __builtin_trap();
}

}  // namespace gralven::fuzz
