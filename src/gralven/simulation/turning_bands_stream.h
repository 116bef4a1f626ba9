// Streaming turning-bands simulation of a block-model file that may be larger
// than memory: one ensemble covers every node of the file (found by a first,
// geometry-only pass), then each chunk of blocks is simulated and handed to a
// writer thread that writes it while the next chunk is simulated. The values
// of a block depend only on its position, domain and trend, the data and the
// realization seeds, never on the chunk size, batch size or threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gralven/simulation/post.h"
#include "gralven/simulation/turning_bands.h"

namespace arrow {
class RecordBatch;
}

namespace gralven::core {
class BlockModel;
}

namespace gralven::simulation::turning_bands {

// Per realization over the whole file: its mean and, per cutoff, its fraction
// of blocks above the cutoff.
struct GlobalSummary {
  std::vector<double> realization_mean;                // [realization]
  std::vector<std::vector<double>> realization_above;  // [cutoff][realization]
};

// The conditioning data of the run (borrowed).
struct StreamData {
  std::span<const Point> coords;
  std::span<const double> values;
  std::optional<std::span<const double>> weights;
  std::optional<std::span<const std::uint32_t>> holes;
};

// Domain codes of the data and one per block of the file, in file order.
struct StreamDomains {
  std::span<const std::uint32_t> data;
  std::span<const std::uint32_t> blocks;
};

// The trend at the data, its number of classes and the input column holding
// the trend of every block.
struct StreamTrend {
  std::span<const double> data;
  std::size_t classes = 10;
  std::string column;
};

struct StreamOptions {
  std::uint64_t rows = 1000000;                // requested blocks per chunk
  std::array<std::uint64_t, 3> discretization = {1, 1, 1};
  std::vector<std::pair<std::string, std::string>> units;  // column units of the output
};

// Simulates n realizations over every block of `input` and writes `output`:
// the input's columns followed by the summary columns. The output appears
// only once complete; it must not be the input file.
SimResult<GlobalSummary> turning_bands_to_parquet(
    const std::filesystem::path& input, const std::filesystem::path& output,
    const StreamData& data, const std::optional<StreamDomains>& domains,
    const std::optional<StreamTrend>& trend, const Variogram& variogram,
    const TurningBandsParams& params, std::size_t n, const ContinuousOptions& options,
    const StreamOptions& stream);

// The simulation nodes of a chunk: the centroids, or with a discretization
// other than (1, 1, 1) the nodes of every block with the support averaging
// them back to the blocks by volume.
struct ChunkNodes {
  std::vector<Point> nodes;
  std::vector<std::size_t> node_blocks;
  std::optional<BlockSupport> support;
};
SimResult<ChunkNodes> block_nodes(const core::BlockModel& chunk,
                                  const std::array<std::uint64_t, 3>& discretization);

// A Float64 or Float32 column without nulls, as f64 values.
SimResult<std::vector<double>> float_column(const arrow::RecordBatch& table,
                                            const std::string& name);

// The chunk size of the simulating pass: capped with quantiles so that
// rows × 8 × n stays within 2^30 bytes, at least 1.
std::uint64_t quantile_rows(std::uint64_t rows, std::size_t n, std::size_t quantiles);

// The summary column names of a run, in output order.
std::vector<std::string> summary_column_names(const ContinuousOptions& options, std::size_t n);

}  // namespace gralven::simulation::turning_bands
