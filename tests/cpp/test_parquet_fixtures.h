// Shared fixtures of the Parquet container tests.
#pragma once

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/io/parquet.h"
#include "gralven/util/arrow.h"

namespace gralven::io::parquet::testing {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins process id, suite and test, so two processes running the same test at once do
    // not delete each other's files.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("gralven_pq_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" +
            info->name());
    // Process ids get reused, so an earlier run that died before TearDown may have left this
    // directory behind. Removing a path that does not exist is no error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path path(const std::string& name) const { return dir_ / name; }
  // Names in the directory, to see that no temporary file is left behind.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, and the tests compare the listing with a fixed
    // vector.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

// Reads the raw bytes so that two states of a file can be compared exactly. A file that cannot be
// opened gives an empty string, not an error.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

inline core::Geometry grid(core::Ijk count, core::Point3 size = {1, 1, 1},
                           core::Point3 origin = {0, 0, 0}) {
  core::Geometry g;
  g.origin = origin;
  g.size = size;
  g.count = count;
  return g;
}

// Value i is i * scale, so doubles(4, 0.5) holds 0, 0.5, 1, 1.5 and a value tells which row it
// came from.
inline std::shared_ptr<arrow::Array> doubles(std::uint64_t n, double scale = 1.0) {
  std::vector<double> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<double>(i) * scale;
  return util::make_float64(std::move(v), false);
}

inline BatchPtr batch_of(std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols,
                         std::shared_ptr<const arrow::KeyValueMetadata> metadata = nullptr) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  for (auto& [name, array] : cols) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  // The row count comes from the first column and RecordBatch::Make does not compare lengths, so
  // callers must pass columns of equal length. With no columns the batch has 0 rows.
  const std::int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields, std::move(metadata)), rows, arrays);
}

// The Parquet footer of a file.
inline std::shared_ptr<::parquet::FileMetaData> footer(const fs::path& p) {
  auto reader = ::parquet::ParquetFileReader::OpenFile(p.string());
  return reader->metadata();
}

inline std::vector<std::int64_t> row_groups(const fs::path& p) {
  auto meta = footer(p);
  std::vector<std::int64_t> out;
  for (int g = 0; g < meta->num_row_groups(); ++g) out.push_back(meta->RowGroup(g)->num_rows());
  return out;
}

// A masked piece of `model`-like grid holding cells [first, first + n).
inline core::BlockModel masked_piece(const core::Geometry& g, std::uint64_t first, std::uint64_t n) {
  std::vector<std::uint64_t> cells(n);
  for (std::uint64_t i = 0; i < n; ++i) cells[i] = first + i;
  auto attrs = batch_of({{"au", doubles(n)}});
  return *core::BlockModel::masked(g, std::move(cells), attrs);
}

}  // namespace gralven::io::parquet::testing
