// Splitting blocks into lattices of nodes.
#include <arrow/api.h>

#include <algorithm>
#include <limits>

#include "gralven/core/block_model.h"
#include "gralven/util/arrow.h"
#include "gralven/util/result.h"

namespace gralven::core {

namespace {

// Node lists beyond this many entries would not fit in memory; refuse them
// instead of failing an allocation.
constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << 32;

// The wrapped product is written to out even on overflow, so callers test the result before using
// it. The factors are taken by value, which lets out be the same variable as a.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// Bound of node o + (is_max ? 1 : 0) of n along [lo, hi]; the last node ends
// exactly on hi.
double split(double lo, double hi, std::uint64_t o, std::uint64_t n, bool is_max) {
  const std::uint64_t m = o + (is_max ? 1 : 0);
  // The upper bound of node o and the lower bound of node o + 1 use the same m, so neighbours
  // share a bit-identical face. Along [0, 1] with n = 4, node 1 runs from 0.25 to 0.5.
  if (m == n) return hi;
  return (static_cast<double>(m) * (hi - lo)) / static_cast<double>(n) + lo;
}

// The row count is read before the vector is moved away.
std::shared_ptr<arrow::RecordBatch> block_column(std::vector<std::uint64_t> rows) {
  const auto n = static_cast<std::int64_t>(rows.size());
  auto column = util::make_uint64(std::move(rows));
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("block", arrow::uint64(), false)}), n,
                                  {std::move(column)});
}

}  // namespace

// Sub-blocked models get their extents split under unchanged parents; other layouts become a
// masked model on a finer grid. Attributes are not carried over: the result has one column,
// "block", with the source row of each node.
Result<BlockModel> BlockModel::discretize(const std::array<std::uint64_t, 3>& n) const {
  if (n[0] == 0 || n[1] == 0 || n[2] == 0)
    return std::unexpected(Error::geometry("discretization must be positive"));
  // Nodes per block; checked after the sub-grid, whose own message comes first.
  std::uint64_t per_block = 0;
  // The second product runs only when the first fits, and per_block means nothing once this flag
  // is set.
  const bool per_block_overflows =
      mul_overflows(n[0], n[1], per_block) || mul_overflows(per_block, n[2], per_block);

  if (const auto* s = std::get_if<Subblocked>(&layout_)) {
    std::optional<Subgrid> subgrid;
    if (s->subgrid) {
      Subgrid g;
      for (int a = 0; a < 3; ++a) {
        std::uint64_t v;
        // Both bounds must hold before the cast below, which would otherwise drop high bits. A
        // sub-grid of 4 split by 5 becomes 20.
        if (n[a] > UINT32_MAX || mul_overflows((*s->subgrid)[a], n[a], v) || v > UINT32_MAX)
          return std::unexpected(Error::geometry("sub-grid too fine"));
        g[a] = static_cast<std::uint32_t>(v);
      }
      subgrid = g;
    }
    std::uint64_t total;
    // The flag is tested first, so a wrapped per_block never reaches the product; the reserves
    // below rely on the bounded total.
    if (per_block_overflows || mul_overflows(rows(), per_block, total) || total > kMaxNodes)
      return std::unexpected(Error::geometry("too many cells"));
    std::vector<std::uint64_t> parent, block;
    std::vector<Extent> extents;
    parent.reserve(total);
    block.reserve(total);
    extents.reserve(total);
    for (std::uint64_t r = 0; r < rows(); ++r) {
      const Extent& e = s->extents[r];
      // u runs fastest, then v, then w, so the nodes of one block stay together in the output.
      for (std::uint64_t w = 0; w < n[2]; ++w)
        for (std::uint64_t v = 0; v < n[1]; ++v)
          for (std::uint64_t u = 0; u < n[0]; ++u) {
            const std::uint64_t o[3] = {u, v, w};
            Extent x;
            for (int a = 0; a < 3; ++a) {
              // An extent holds its three minima first and its three maxima after them, hence a
              // and a + 3.
              x[a] = split(e[a], e[a + 3], o[a], n[a], false);
              x[a + 3] = split(e[a], e[a + 3], o[a], n[a], true);
            }
            parent.push_back(s->parent[r]);
            extents.push_back(x);
            block.push_back(r);
          }
    }
    GRALVEN_ASSIGN_OR_RETURN(BlockModel out, subblocked(geometry_, std::move(parent), std::move(extents),
                                                        subgrid, block_column(std::move(block))));
    out.crs_ = crs_;
    out.length_unit_ = length_unit_;
    return out;
  }

  Geometry fine = geometry_;
  for (int a = 0; a < 3; ++a) {
    // Counts grow and sizes shrink by the same factor, so the grid covers the same space: 3 cells
    // of 10 split by 4 become 12 of 2.5.
    if (mul_overflows(geometry_.count[a], n[a], fine.count[a]))
      return std::unexpected(Error::geometry("too many cells"));
    fine.size[a] = geometry_.size[a] / static_cast<double>(n[a]);
  }
  std::uint64_t cells;
  // The node numbers below are computed in 64 bits without checks; this bound on the whole fine
  // grid is what keeps them from wrapping.
  if (mul_overflows(fine.count[0], fine.count[1], cells) || mul_overflows(cells, fine.count[2], cells))
    return std::unexpected(Error::geometry("too many cells"));
  std::uint64_t total;
  if (per_block_overflows || mul_overflows(rows(), per_block, total) || total > kMaxNodes)
    return std::unexpected(Error::geometry("too many cells"));

  std::vector<std::pair<std::uint64_t, std::uint64_t>> nodes;
  nodes.reserve(total);
  const std::uint64_t NX = fine.count[0], NY = fine.count[1];
  for (std::uint64_t r = 0; r < rows(); ++r) {
    const Ijk c = geometry_.ijk(cell_of(r));
    // The parent's indices times n, plus the node's offset, give its fine indices. With n = (2, 2,
    // 1) and NX = 4, node u = 0, v = 1 of parent (1, 0, 0) is fine cell 2 + 4 · 1 = 6.
    for (std::uint64_t w = 0; w < n[2]; ++w)
      for (std::uint64_t v = 0; v < n[1]; ++v)
        for (std::uint64_t u = 0; u < n[0]; ++u)
          nodes.emplace_back((n[0] * c[0] + u) + NX * ((n[1] * c[1] + v) + NY * (n[2] * c[2] + w)), r);
  }
  // Nodes were produced parent by parent, which is not cell order: in that example parent 0 gives
  // 0, 1, 4, 5 and parent 1 gives 2, 3, 6, 7. Sorting pairs keeps each source row with its cell.
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::uint64_t> index(nodes.size()), block(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    index[i] = nodes[i].first;
    block[i] = nodes[i].second;
  }
  GRALVEN_ASSIGN_OR_RETURN(BlockModel out, masked(fine, std::move(index), block_column(std::move(block))));
  out.crs_ = crs_;
  out.length_unit_ = length_unit_;
  return out;
}

}  // namespace gralven::core
