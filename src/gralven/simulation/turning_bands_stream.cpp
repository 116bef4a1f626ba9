/*
 * Simulates a block model read chunk by chunk from Parquet and writes it back with summary
 * columns, so the model need not be held whole. A first pass finds the box around all nodes; one
 * ensemble built for that box then serves every chunk of a second pass, which simulates nodes,
 * averages them to blocks, summarizes and appends columns. Finished chunks go through a one-slot
 * channel to a writer thread, or are written in place when no thread could be started. The
 * outcomes of both sides are examined after the join, and the output is finished only if neither
 * failed.
 */
#include "gralven/simulation/turning_bands_stream.h"

#include <arrow/api.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "gralven/core/block_model.h"
#include "gralven/io/output_file.h"
#include "gralven/io/parquet.h"
#include "gralven/util/helper_threads.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/text.h"

namespace gralven::simulation::turning_bands {

namespace {

namespace pq = io::parquet;

SimError invalid(std::string m) { return SimError::invalid_parameters(std::move(m)); }

// A hand-over of one chunk at a time from the simulating thread to the
// writer thread.
class Channel {
 public:
  // False once the writer has stopped taking chunks.
  bool send(core::BlockModel chunk) {
    std::unique_lock lock(mutex_);
    // Waiting for an empty slot holds the simulation back to the writer's pace: at most one chunk
    // waits while another is being written. The closed flag must be part of the condition, since
    // after the writer quits nobody empties the slot and a later send would block forever.
    ready_.wait(lock, [&] { return !slot_ || receiver_closed_; });
    if (receiver_closed_) return false;
    slot_.emplace(std::move(chunk));
    ready_.notify_all();
    return true;
  }
  // The next chunk, or nothing once the sender has finished.
  std::optional<core::BlockModel> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return slot_ || sender_closed_; });
    // Tests the slot rather than the closed flag, so a chunk left behind before the sender closed
    // is still delivered; the end is reported only once the slot is empty.
    if (!slot_) return std::nullopt;
    std::optional<core::BlockModel> out = std::move(slot_);
    // A moved-from optional still counts as engaged. Without the reset the sender would keep
    // waiting, and the next receive would hand out the emptied chunk.
    slot_.reset();
    ready_.notify_all();
    return out;
  }
  // `failed`: the sender stopped on an error, so the file must not be finished.
  void close_sender(bool failed) {
    // Both flags change under one lock, so a receiver that sees the end of the chunks also sees
    // whether that end was a failure.
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    failed_ = failed;
    ready_.notify_all();
  }
  // Called when the writer gives up early. It drops a chunk still waiting, which nobody will
  // write, and wakes a blocked send so that it returns false.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    slot_.reset();
    ready_.notify_all();
  }
  // Conclusive only after receive() has returned nothing; before that the sender may still fail.
  bool sender_failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  std::mutex mutex_;
  // One condition serves both directions, slot filled and slot emptied, as well as both closings;
  // each waiter therefore rechecks its own predicate on waking.
  std::condition_variable ready_;
  std::optional<core::BlockModel> slot_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  bool failed_ = false;
};

}  // namespace

// Limits the rows of a chunk so that rows × n values of 8 bytes fit in 2^30 bytes when quantiles
// are wanted; without quantiles the requested rows pass unchanged. For n = 1000 the cap is 2^30 /
// 8000 = 134217 rows, so a request for 200000 is cut to 134217 and one for 50000 stays.
std::uint64_t quantile_rows(std::uint64_t rows, std::size_t n, std::size_t quantiles) {
  if (quantiles == 0) return rows;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 30;
  const std::uint64_t per = std::max<std::uint64_t>(n, 1);
  // The comparison comes first so that 8 * per cannot wrap for a huge n. The cap is then 0, which
  // the next step raises to one row, so reading still advances.
  const std::uint64_t cap = per > kLimit / 8 ? 0 : kLimit / (8 * per);
  return std::max<std::uint64_t>(1, std::min(rows, cap));
}

// The order here is a contract with turning_bands_to_parquet, which pairs names and value columns
// by index. Two cutoffs, three quantiles and one kept realization give 2 + 4 + 3 + 1 = 10 names.
std::vector<std::string> summary_column_names(const ContinuousOptions& options, std::size_t n) {
  std::vector<std::string> names = {"mean", "variance"};
  for (double c : options.cutoffs) {
    names.push_back("p_above_" + util::message_number(c));
    names.push_back("mean_above_" + util::message_number(c));
  }
  for (double q : options.quantiles) names.push_back("q" + util::message_number(q));
  for (std::size_t k : options.keep.kept(n)) names.push_back("realization_" + std::to_string(k));
  return names;
}

SimResult<std::vector<double>> float_column(const arrow::RecordBatch& table,
                                            const std::string& name) {
  const std::shared_ptr<arrow::Array> column = table.GetColumnByName(name);
  if (!column) return std::unexpected(invalid("no trend column " + util::quoted(name)));
  const auto type = column->type_id();
  // The casts below are unchecked, so any other type has to be turned away here, integers
  // included.
  if (type != arrow::Type::DOUBLE && type != arrow::Type::FLOAT)
    return std::unexpected(invalid("trend column " + util::quoted(name) + " must be float"));
  // The result is a plain vector with no way to mark a null, and Value() does not look at
  // validity, so a null would pass as an arbitrary number.
  if (column->null_count() > 0)
    return std::unexpected(invalid("trend column " + util::quoted(name) +
                                   " has nulls; fill them first (a kernel trend is null beyond "
                                   "four bandwidths of its data)"));
  std::vector<double> out(static_cast<std::size_t>(column->length()));
  if (type == arrow::Type::DOUBLE) {
    const auto& a = static_cast<const arrow::DoubleArray&>(*column);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a.Value(static_cast<std::int64_t>(i));
  } else {
    const auto& a = static_cast<const arrow::FloatArray&>(*column);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a.Value(static_cast<std::int64_t>(i));
  }
  return out;
}

// Gives the simulation nodes of a chunk and, for each node, the row of its block within the chunk,
// not within the file. The support, which averages nodes to blocks, is set only when blocks are
// split.
SimResult<ChunkNodes> block_nodes(const core::BlockModel& chunk,
                                  const std::array<std::uint64_t, 3>& discretization) {
  ChunkNodes out;
  // With a single node per block the centroids are the nodes and the mapping is the identity;
  // leaving the support empty makes the caller skip averaging.
  if (discretization == std::array<std::uint64_t, 3>{1, 1, 1}) {
    out.nodes = points(chunk);
    out.node_blocks.resize(out.nodes.size());
    for (std::size_t i = 0; i < out.nodes.size(); ++i) out.node_blocks[i] = i;
    return out;
  }
  GRALVEN_ASSIGN_OR_RETURN(core::BlockModel nodes, chunk.discretize(discretization));
  out.nodes = points(nodes);
  // The discretized model names each node's parent in its "block" column; the cast relies on that
  // column being unsigned 64-bit.
  const auto column = nodes.attributes()->GetColumnByName("block");
  const auto& blocks = static_cast<const arrow::UInt64Array&>(*column);
  out.node_blocks.resize(out.nodes.size());
  for (std::size_t i = 0; i < out.nodes.size(); ++i)
    out.node_blocks[i] = static_cast<std::size_t>(blocks.Value(static_cast<std::int64_t>(i)));
  const std::vector<double> volumes = nodes.volumes();
  GRALVEN_ASSIGN_OR_RETURN(BlockSupport support, BlockSupport::make(out.nodes, volumes, chunk));
  out.support.emplace(std::move(support));
  return out;
}

SimResult<GlobalSummary> turning_bands_to_parquet(
    const std::filesystem::path& input, const std::filesystem::path& output,
    const StreamData& data, const std::optional<StreamDomains>& domains,
    const std::optional<StreamTrend>& trend, const Variogram& variogram,
    const TurningBandsParams& params, std::size_t n, const ContinuousOptions& options,
    const StreamOptions& stream) {
  // The input is still being read while the output is written, so the two cannot share a file.
  if (io::same_file(input, output))
    return std::unexpected(SimError(io::Error::metadata("the output must differ from the input")));
  // Refused now rather than after the long preparation: a FIFO, a socket or a
  // device where the output goes.
  if (auto usable = io::check_output(output); !usable) return std::unexpected(SimError(std::move(usable).error()));
  // Preparation.
  GRALVEN_ASSIGN_OR_RETURN(pq::BlockModelReader reader, pq::BlockModelReader::open(input));
  // This check keeps the later lookups by file row, which test no bounds, inside the array. It
  // runs before the costly passes.
  if (domains && domains->blocks.size() != reader.rows())
    return std::unexpected(invalid("one domain per block"));
  const auto& file_columns = reader.column_names();
  if (trend && std::ranges::find(file_columns, trend->column) == file_columns.end())
    return std::unexpected(invalid("no trend column " + util::quoted(trend->column)));
  GRALVEN_TRY(options.keep.validate(n));

  // First pass: the box of every node of the file, from the geometry alone.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Starts inverted so that the first coordinate replaces both ends. A piece without usable
  // coordinates yields the same infinities from bounds() and leaves the box as it was.
  Box box{{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}};
  {
    GRALVEN_ASSIGN_OR_RETURN(pq::BlockChunks chunks,
                             reader.chunks(stream.rows, std::vector<std::string>{}));
    while (auto piece = chunks.next()) {
      if (!*piece) return std::unexpected(SimError(std::move(*piece).error()));
      if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
      // Uses the same discretization as the second pass, so the box covers the very nodes that are
      // simulated later, not just block centroids.
      GRALVEN_ASSIGN_OR_RETURN(core::BlockModel nodes, (*piece)->discretize(stream.discretization));
      const Box b = bounds(points(nodes));
      for (int d = 0; d < 3; ++d) {
        box.low[d] = std::min(box.low[d], b.low[d]);
        box.high[d] = std::max(box.high[d], b.high[d]);
      }
    }
  }
  std::optional<DataTrend> data_trend;
  if (trend) data_trend = DataTrend{trend->data, trend->classes};
  std::optional<std::span<const std::uint32_t>> data_domains;
  if (domains) data_domains = domains->data;
  // Built once for the whole file: every chunk evaluates the same bands, so neighbouring chunks
  // belong to the same realizations.
  GRALVEN_ASSIGN_OR_RETURN(
      TurningBandsEnsemble ensemble,
      TurningBandsEnsemble::make(data.coords, data.values, data.weights, data.holes, data_domains,
                                 data_trend, box.low, box.high, variogram, params, n));
  GRALVEN_ASSIGN_OR_RETURN(pq::BlockModelWriter writer,
                           pq::BlockModelWriter::create(output, reader.geometry(), reader.layout(),
                                                        reader.crs()));
  writer.with_length_unit(reader.length_unit());
  writer.with_units(stream.units);

  GlobalSummary global;
  // Until the final division these hold sums weighted by block count, one entry per realization.
  global.realization_mean.assign(n, 0.0);
  global.realization_above.assign(options.cutoffs.size(), std::vector<double>(n, 0.0));
  const std::uint64_t rows = quantile_rows(stream.rows, n, options.quantiles.size());
  const std::vector<std::string> names = summary_column_names(options, n);

  // Streaming: this thread simulates, the writer thread writes. Without a
  // writer thread (none to be had under a thread or address-space limit)
  // this thread writes each chunk itself.
  Channel channel;
  // Neither this nor writer_failure has a lock: with a writer thread running, only that thread
  // sets them, and this thread reads them after the join.
  std::optional<SimError> writer_error;
  std::exception_ptr writer_failure;  // an exception of the writer thread, rethrown here
  // Writes one chunk; false once the writer has failed, its error kept.
  auto put = [&writer, &writer_error](const core::BlockModel& chunk) {
    auto written = writer.write(chunk);
    if (!written) writer_error.emplace(std::move(written).error());
    return written.has_value();
  };
  // Consumes the writer, so it may run only once: on the writer thread after the last chunk, or on
  // this thread when there is no other.
  auto finish = [&writer, &writer_error] {
    auto finished = std::move(writer).finish();
    if (!finished) writer_error.emplace(std::move(finished).error());
  };
  std::thread writing;
  try {
    writing = util::start_thread([&] {
      try {
        while (std::optional<core::BlockModel> chunk = channel.receive()) {
          if (!put(*chunk)) {
            // Without this a simulating thread blocked on a full slot would never learn that the
            // writer has gone.
            channel.close_receiver();
            return;  // the unfinished file is discarded with the writer
          }
        }
        if (!channel.sender_failed()) finish();
      } catch (...) {
        // An exception leaving a thread function ends the process, so it is kept for the other
        // side. Closing the channel first is fine, because the pointer is read only after the
        // join.
        channel.close_receiver();
        writer_failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
  }
  const bool threaded = writing.joinable();
  // False once the writer has stopped; its error is reported.
  auto send = [&](core::BlockModel chunk) {
    return threaded ? channel.send(std::move(chunk)) : put(chunk);
  };

  auto simulate = [&]() -> SimResult<void> {
    // Reads attributes too, unlike the first pass: the trend comes from them. The chunk size is
    // the possibly reduced one.
    GRALVEN_ASSIGN_OR_RETURN(pq::BlockChunks chunks, reader.chunks(rows, std::nullopt));
    // File row of the chunk's first block. After 1000 earlier blocks, a node of chunk row 7 takes
    // its domain from entry 1007.
    std::uint64_t offset = 0;
    double total = 0.0;
    while (auto piece = chunks.next()) {
      if (!*piece) return std::unexpected(SimError(std::move(*piece).error()));
      if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
      const core::BlockModel& chunk = **piece;
      const std::size_t blocks = chunk.rows();
      GRALVEN_ASSIGN_OR_RETURN(ChunkNodes nodes, block_nodes(chunk, stream.discretization));
      std::optional<std::vector<std::uint32_t>> node_domains;
      if (domains) {
        node_domains.emplace(nodes.nodes.size());
        for (std::size_t i = 0; i < nodes.nodes.size(); ++i)
          (*node_domains)[i] = domains->blocks[offset + nodes.node_blocks[i]];
      }
      std::optional<std::vector<double>> node_trend;
      if (trend) {
        GRALVEN_ASSIGN_OR_RETURN(std::vector<double> at_blocks,
                                 float_column(*chunk.attributes(), trend->column));
        node_trend.emplace(nodes.nodes.size());
        for (std::size_t i = 0; i < nodes.nodes.size(); ++i)
          (*node_trend)[i] = at_blocks[nodes.node_blocks[i]];
      }
      // Sized by nodes rather than blocks, since values are held per node until they are averaged.
      const std::size_t batch = ensemble.batch(nodes.nodes.size());
      auto domains_of = [&](std::size_t) -> std::optional<std::span<const std::uint32_t>> {
        if (!node_domains) return std::nullopt;
        return std::span<const std::uint32_t>(*node_domains);
      };
      std::optional<std::span<const double>> trend_span;
      if (node_trend) trend_span = *node_trend;
      // Supplies members start to end - 1 to the summary. Averaging to blocks happens within each
      // realization before any statistic is taken, so cutoffs and quantiles refer to block values,
      // not node values.
      auto produce = [&](std::size_t start,
                         std::size_t end) -> SimResult<std::vector<std::vector<double>>> {
        GRALVEN_ASSIGN_OR_RETURN(auto values,
                                 ensemble.realizations(start, end, nodes.nodes, domains_of,
                                                       trend_span));
        if (nodes.support)
          for (auto& v : values) {
            GRALVEN_ASSIGN_OR_RETURN(v, nodes.support->mean(v));
          }
        return values;
      };
      GRALVEN_ASSIGN_OR_RETURN(ContinuousSummary summary,
                               continuous_batched(n, options, batch, produce));
      const double b = static_cast<double>(blocks);
      // Weighting by blocks makes the result independent of how the file was split: means of 2
      // over 1000 blocks and 5 over 500 give (2000 + 2500) / 1500 = 3.
      total += b;
      for (std::size_t k = 0; k < n; ++k) {
        global.realization_mean[k] += b * summary.realization_mean[k];
        for (std::size_t j = 0; j < options.cutoffs.size(); ++j)
          global.realization_above[j][k] += b * summary.realization_above[j][k];
      }
      std::vector<std::vector<double>> columns;
      // Pushed in exactly the order of summary_column_names; a change to one needs the same change
      // in the other.
      columns.push_back(std::move(summary.mean));
      columns.push_back(std::move(summary.variance));
      for (std::size_t j = 0; j < options.cutoffs.size(); ++j) {
        columns.push_back(std::move(summary.probability_above[j]));
        columns.push_back(std::move(summary.mean_above[j]));
      }
      for (auto& q : summary.quantile_values) columns.push_back(std::move(q));
      for (auto& r : summary.realizations) columns.push_back(std::move(r));
      // Starts from the input chunk, so its own columns are carried along beside the results.
      core::BlockModel out = chunk;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        GRALVEN_ASSIGN_OR_RETURN(
            out, out.with_column(names[c], util::make_float64(std::move(columns[c]), true)));
      }
      offset += blocks;
      if (!send(std::move(out))) return {};  // the writer stopped; its error is reported
    }
    for (auto& m : global.realization_mean) m /= total;
    for (auto& row : global.realization_above)
      for (auto& v : row) v /= total;
    return {};
  };
  SimResult<void> simulated;
  try {
    // From here the writer thread may be running, so every way out has to close the channel and
    // join first; destroying a joinable thread terminates the process.
    simulated = simulate();
  } catch (...) {
    // Out of memory, as a rule: the writer stops and discards the file first.
    channel.close_sender(true);
    if (writing.joinable()) writing.join();
    throw;
  }
  // Must precede the join, or the writer would wait in receive() forever. After an early stop by
  // the writer, simulated still holds success and the cause is in writer_error or writer_failure.
  channel.close_sender(!simulated);
  if (threaded) writing.join();
  if (writer_failure) std::rethrow_exception(writer_failure);
  // Can itself set writer_error, hence its place before the error checks.
  if (!threaded && simulated && !writer_error) finish();
  if (!simulated) return std::unexpected(std::move(simulated).error());
  if (writer_error) return std::unexpected(std::move(*writer_error));
  return global;
}

}  // namespace gralven::simulation::turning_bands
