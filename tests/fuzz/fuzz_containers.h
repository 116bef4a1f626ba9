// Shared by the harnesses of the readers that return containers: what every
// container they return must satisfy, whatever the file held, and a scratch
// directory for round trips through files.
#pragma once

#include <arrow/record_batch.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/core/mesh.h"
#include "gralven/core/points.h"
#include "gralven/core/polylines.h"
#include "gralven/io/point_rule.h"

namespace gralven::fuzz {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

inline bool finite(const core::Point3& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

inline std::int64_t rows_of(const std::shared_ptr<arrow::RecordBatch>& batch) {
  require(batch != nullptr);
  require(batch->ValidateFull().ok());
  return batch->num_rows();
}

// Finite coordinates, indices in range, one attribute row per item.
// Points as their format takes them: finite unless `rule` allows otherwise.
inline void check(const core::PointSet& p, io::PointRule rule = io::PointRule::Finite) {
  for (const auto& q : p.coords()) require(io::point_taken(q, rule));
  require(rows_of(p.attributes()) == static_cast<std::int64_t>(p.size()));
}

inline void check(const core::Polylines& l) {
  for (const auto& q : l.vertices()) require(finite(q));
  const auto& po = l.part_offsets();
  const auto& fo = l.feature_offsets();
  require(!po.empty() && po.front() == 0 && po.back() == l.vertices().size());
  require(!fo.empty() && fo.front() == 0 && fo.back() == l.parts());
  for (std::size_t i = 1; i < po.size(); ++i) require(po[i - 1] <= po[i]);
  for (std::size_t i = 1; i < fo.size(); ++i) require(fo[i - 1] <= fo[i]);
  require(l.closed().size() == l.parts());
  require(rows_of(l.attributes()) == static_cast<std::int64_t>(l.features()));
}

inline void check(const core::Mesh& m) {
  for (const auto& q : m.vertices()) require(finite(q));
  for (const auto& t : m.triangles())
    for (auto v : t) require(v < m.vertices().size());
  require(rows_of(m.vertex_attributes()) == static_cast<std::int64_t>(m.vertices().size()));
  require(rows_of(m.face_attributes()) == static_cast<std::int64_t>(m.triangles().size()));
}

inline void check(const core::BlockModel& b) {
  require(b.geometry().validate().has_value());
  require(rows_of(b.attributes()) == static_cast<std::int64_t>(b.rows()));
}

template <class... T>
void check(const std::variant<T...>& v) {
  std::visit([](const auto& c) { check(c); }, v);
}

// A file name of this process for a file written and read back; the
// directory is shared by all runs, the files are removed after use. It is
// memory-backed when it can be: the writers sync every file they finish,
// which on a disk costs more than the rest of a run.
inline std::filesystem::path scratch(const std::string& name) {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path root = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    auto d = root / "gralven-fuzz";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
  }();
  return dir / (std::to_string(::getpid()) + "-" + name);
}

// Removes the files of a round trip on every path out of a scope.
struct Cleanup {
  std::vector<std::filesystem::path> paths;
  ~Cleanup() {
    std::error_code ec;
    for (const auto& p : paths) std::filesystem::remove(p, ec);
  }
};

}  // namespace gralven::fuzz
