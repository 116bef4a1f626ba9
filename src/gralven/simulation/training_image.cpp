/*
 * Turns one float column of a block model into a training image, and cuts continuous images into
 * classes. Data flows from the column through dense, which places rows in cells, into the
 * categorical or continuous builder, which checks and narrows each present value and then has
 * valid_positions list the informed cells. The class cut starts from a finished continuous image
 * and reuses its positions. unify rewrites finished images in place so that those of one simulator
 * can be compared, which makes it a step to run after building them.
 */
#include "gralven/simulation/training_image.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "gralven/util/arrow.h"
#include "gralven/util/text.h"

namespace gralven::simulation {

namespace training_image {

namespace {
// Cell indices are kept as 32-bit numbers. With at most 2^32 - 1 cells the largest index is
// 4294967294, so the casts to std::uint32_t lose nothing.
constexpr std::uint64_t kMaxCells = 4294967295ull;
}

// Starts with every cell empty and fills in the rows that hold a value. A null row, or a cell that
// no row of a masked model points at, stays empty.
SimResult<Dense> dense(const core::BlockModel& model, const std::string& column) {
  if (std::holds_alternative<core::Subblocked>(model.layout()))
    return std::unexpected(SimError::invalid_parameters(
        "a training image cannot be sub-blocked; regularize it first"));
  const core::Geometry& g = model.geometry();
  const std::uint64_t n = g.cells();
  // Tested before the cell vector is allocated, so an oversized grid is refused without claiming
  // memory for it.
  if (n > kMaxCells)
    return std::unexpected(SimError::invalid_parameters(
        "a training image holds at most 4294967295 cells, got " + std::to_string(n)));
  const auto array = util::find_column(*model.attributes(), column);
  if (!array)
    return std::unexpected(SimError::invalid_parameters("no column " + util::quoted(column)));
  // The type must be settled here because the loop below casts the array to a double or float
  // array without looking again.
  const auto type = array->type_id();
  if (type != arrow::Type::DOUBLE && type != arrow::Type::FLOAT)
    return std::unexpected(SimError::invalid_parameters("training image column " +
                                                        util::quoted(column) + " must be float"));
  Dense out;
  out.dims = g.count;
  out.cells.assign(n, std::nullopt);
  const auto* masked = std::get_if<core::Masked>(&model.layout());
  const auto rows = static_cast<std::uint64_t>(array->length());
  for (std::uint64_t r = 0; r < rows; ++r) {
    // Only Arrow nulls count as missing. A stored NaN is carried on as a value, and both image
    // builders then reject it.
    if (array->IsNull(static_cast<std::int64_t>(r))) continue;
    const double v =
        type == arrow::Type::DOUBLE
            ? static_cast<const arrow::DoubleArray&>(*array).Value(static_cast<std::int64_t>(r))
            : static_cast<double>(
                  static_cast<const arrow::FloatArray&>(*array).Value(static_cast<std::int64_t>(r)));
    // In a masked model the index gives the cell of each row: with index {2, 5}, row 1 fills cell
    // 5. Otherwise row and cell number are the same.
    const std::uint64_t cell = masked ? masked->index[r] : r;
    out.cells[cell] = v;
  }
  return out;
}

// Scanning in cell order makes the result ascending. Having no informed cell is an error, so
// callers may divide by the number of positions.
SimResult<std::vector<std::uint32_t>> valid_positions(const std::vector<std::optional<double>>& cells,
                                                      const std::string& column) {
  std::vector<std::uint32_t> positions;
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (cells[i]) positions.push_back(static_cast<std::uint32_t>(i));
  if (positions.empty())
    return std::unexpected(SimError::insufficient_data("training image column " +
                                                       util::quoted(column) + " has no data"));
  return positions;
}

// Kinds are compared with image 0 before anything is written, since the steps after it assume one
// kind throughout.
SimResult<void> unify(std::span<TrainingImage> images) {
  if (images.empty())
    return std::unexpected(SimError::invalid_parameters("give at least one training image"));
  const bool categorical = images[0].is_categorical();
  for (std::size_t i = 1; i < images.size(); ++i)
    if (images[i].is_categorical() != categorical)
      return std::unexpected(SimError::invalid_parameters(
          "training images 0 and " + std::to_string(i) +
          " differ in kind; give all categorical or all continuous images"));
  if (categorical) {
    // Padding lets one code index the proportions of each image. Proportions {0.4, 0.6} beside
    // {0.2, 0.3, 0.5} become {0.4, 0.6, 0.0}.
    std::size_t longest = 0;
    for (const TrainingImage& image : images) longest = std::max(longest, image.proportions.size());
    for (TrainingImage& image : images) image.proportions.resize(longest, 0.0);
    return {};
  }
  // Ranges 1 to 5 and 3 to 9 both become 1 to 9. The neighbourhood mismatch charges the squared
  // range for a neighbour it cannot read, so a shared range makes that charge equal across images.
  // Afterwards min and max need not occur in the image itself.
  double lo = images[0].min, hi = images[0].max;
  for (const TrainingImage& image : images) {
    lo = std::min(lo, image.min);
    hi = std::max(hi, image.max);
  }
  for (TrainingImage& image : images) {
    image.min = lo;
    image.max = hi;
  }
  return {};
}

// With cutoffs {1, 2}, 0.5 gives 0, 1 gives 1 and 2 gives 2. The binary search needs sorted
// cutoffs; the result runs from 0 to the number of cutoffs.
std::size_t class_of(std::span<const double> cutoffs, double x) {
  return static_cast<std::size_t>(std::upper_bound(cutoffs.begin(), cutoffs.end(), x) -
                                  cutoffs.begin());
}

}  // namespace training_image

SimResult<TrainingImage> TrainingImage::categorical(const core::BlockModel& model,
                                                    const std::string& column) {
  GRALVEN_ASSIGN_OR_RETURN(auto dense, training_image::dense(model, column));
  TrainingCodes codes(dense.cells.size(), kNoCode);
  for (std::size_t i = 0; i < dense.cells.size(); ++i) {
    if (!dense.cells[i]) continue;
    const double v = *dense.cells[i];
    // The test states what is accepted and negates it, so NaN and the infinities, which fail the
    // comparisons, are refused too. 255 is excluded because it marks an empty cell.
    if (!(v - std::trunc(v) == 0.0 && v >= 0.0 && v < 255.0))
      return std::unexpected(SimError::invalid_parameters(
          "training image column " + util::quoted(column) + " holds " + util::message_number(v) +
          "; categorical codes are integers 0 to 254"));
    codes[i] = static_cast<std::uint8_t>(v);
  }
  GRALVEN_ASSIGN_OR_RETURN(auto positions, training_image::valid_positions(dense.cells, column));
  std::uint8_t largest = 0;
  for (std::uint32_t p : positions) largest = std::max(largest, codes[p]);
  // One slot per code up to the largest, including unused ones. Informed codes 0, 2, 2 give counts
  // {1, 0, 2} and proportions {1/3, 0, 2/3}; empty cells do not enter the divisor.
  std::vector<double> counts(static_cast<std::size_t>(largest) + 1, 0.0);
  for (std::uint32_t p : positions) counts[codes[p]] += 1.0;
  for (double& c : counts) c /= static_cast<double>(positions.size());
  TrainingImage image;
  image.cells = std::move(codes);
  image.proportions = std::move(counts);
  image.positions = std::move(positions);
  image.dims = dense.dims;
  return image;
}

SimResult<TrainingImage> TrainingImage::continuous(const core::BlockModel& model,
                                                   const std::string& column) {
  GRALVEN_ASSIGN_OR_RETURN(auto dense, training_image::dense(model, column));
  TrainingFloats values(dense.cells.size(), std::numeric_limits<float>::quiet_NaN());
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < dense.cells.size(); ++i) {
    if (!dense.cells[i]) continue;
    const double v = *dense.cells[i];
    // The narrowed value is tested as well: 1e39 is finite as a double but exceeds the float
    // range.
    if (!std::isfinite(v) || !std::isfinite(static_cast<float>(v)))
      return std::unexpected(SimError::invalid_parameters("training image column " +
                                                          util::quoted(column) + " holds " +
                                                          util::message_number(v) +
                                                          "; values must be finite"));
    const float f = static_cast<float>(v);
    values[i] = f;
    // The range is taken from the narrowed floats, so it bounds exactly what the image stores.
    lo = std::min(lo, static_cast<double>(f));
    hi = std::max(hi, static_cast<double>(f));
  }
  GRALVEN_ASSIGN_OR_RETURN(auto positions, training_image::valid_positions(dense.cells, column));
  TrainingImage image;
  image.cells = std::move(values);
  image.positions = std::move(positions);
  image.dims = dense.dims;
  image.min = lo;
  image.max = hi;
  return image;
}

SimResult<TrainingImage> TrainingImage::classes(const TrainingImage& image,
                                                std::span<const double> cutoffs) {
  const TrainingFloats* values = image.values();
  if (!values)
    return std::unexpected(
        SimError::invalid_parameters("only a continuous training image is cut into classes"));
  // 254 cutoffs give 255 classes with codes 0 to 254, the most that fit beside kNoCode.
  if (cutoffs.size() >= 255)
    return std::unexpected(SimError::invalid_parameters(
        std::to_string(cutoffs.size()) + " cutoffs make more than 255 classes"));
  TrainingCodes codes(values->size(), kNoCode);
  std::vector<double> proportions(cutoffs.size() + 1, 0.0);
  // Relies on the image having at least one informed cell, as the builder ensures. Each such cell
  // adds an equal share, so the proportions sum to 1 up to rounding.
  const double share = 1.0 / static_cast<double>(image.positions.size());
  for (std::uint32_t p : image.positions) {
    const std::size_t c = training_image::class_of(cutoffs, static_cast<double>((*values)[p]));
    codes[p] = static_cast<std::uint8_t>(c);
    proportions[c] += share;
  }
  TrainingImage out;
  out.cells = std::move(codes);
  out.proportions = std::move(proportions);
  out.positions = image.positions;
  out.dims = image.dims;
  return out;
}

}  // namespace gralven::simulation
