// TurningBands: Gaussian simulation by turning bands conditioned by simple
// kriging of the residuals at the data, with the data conventions of SGS.
#include "py/bind/nb.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/bind/error.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "gralven/core/envelope.h"
#include "gralven/io/parquet.h"
#include "gralven/simulation/turning_bands.h"
#include "gralven/simulation/turning_bands_stream.h"
#include "gralven/util/json.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/bind/memory_budget.h"
#include "py/simulation/turning_bands.h"
#include "py/io/files.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/simulation/simulators.h"
#include "py/simulation/common.h"
#include "py/bind/simulator.h"
#include "py/simulation/rows.h"
#include "py/core/units.h"
#include "py/variogram/model.h"

namespace gralven::py {
namespace {

namespace sim = simulation;
namespace tb = simulation::turning_bands;
namespace json = util::json;

// tb_state writes this name and tb_from_state hands it to open_saved, so both directions of
// persistence depend on the same text.
constexpr std::string_view kType = "TurningBands";

// The view points into the characters of `s` and is valid only while that string lives unchanged;
// pass a member such as self.unit, not a temporary.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The order in which parameters are added is the index by which the functions below read them from
// Bound. Inserting one in the middle shifts the later indices, so the b[...] and b.get(...) calls
// have to move with it.
struct Sigs {
  Signature init = Signature("TurningBands.__init__")
                       .positional("variogram")
                       .keyword_only("bands", "300")
                       .keyword_only("step", "None")
                       .keyword_only("search", "None")
                       .keyword_only("classes", "10")
                       .returns("None");
  Signature fit = fit_domain_parameters(continuous_fit("TurningBands.fit").keyword_only("trend", "None"),
                                        false)
                      .returns("TurningBands");
  Signature simulate = reporting_parameters(
      placing_parameters(continuous_simulate("TurningBands.simulate"), true));
  // Positions as read by tb_simulate_to_parquet: path 0, out 1, n 2, seed 3, cutoffs 4, quantiles
  // 5, keep 6, rows 7, domains 8, domain_column 9, trend 10, discretization 11.
  Signature to_parquet_file = Signature("TurningBands.simulate_to_parquet")
                                  .positional("path")
                                  .positional("out")
                                  .keyword_only("n", "100")
                                  .keyword_only("seed", "0")
                                  .keyword_only("cutoffs", "None")
                                  .keyword_only("quantiles", "...")
                                  .keyword_only("keep", "None")
                                  .keyword_only("rows", "1000000")
                                  .keyword_only("domains", "None")
                                  .keyword_only("domain_column", "None")
                                  .keyword_only("trend", "None")
                                  .keyword_only("discretization", "None")
                                  .returns("dict");
  PersistenceSigs saved{"TurningBands"};
};

const Sigs& sigs() { return signatures<Sigs>(); }

// The object behind a Python TurningBands.
struct PyTurningBands : ContinuousState {
  // Holds the model alone. The length unit of the variogram argument goes through
  // search_length_unit into the inherited length_unit.
  variogram::Variogram variogram;
  // The default of 300 also stands in the signature and in tb_init; the three have to agree. The
  // same goes for the 10 of `classes`.
  std::uint64_t bands = 300;
  // Left empty when the user gives none and handed to the engine that way, so the default spacing
  // is worked out there from the variogram's structures.
  std::optional<double> step;
  std::optional<PySearch> search;  // as given: soft-domain labels unresolved
  // Read at fit to score the data and again with the trend in both ways of simulating, so it must
  // not change once data are stored.
  std::uint64_t classes = 10;

  // The engine record of a run: the object's bands and step, `search` (none:
  // the 32 nearest data at any distance) and the run seed.
  tb::TurningBandsParams params(std::optional<estimation::Search> search, std::uint64_t seed) const;
  // The engine search, soft-domain labels turned into the fitted codes.
  std::optional<estimation::Search> resolved() const;
};

// Called by the constructor and by tb_from_state, so a restored object meets the same rule as a
// new one.
void refuse_calibration(const PySearch& s) {
  if (s.engine.calibration)
    invalid("TurningBands does not take target_slope or target_efficiency; they calibrate the "
            "ordinary, simple, indicator, universal, external-drift and block kriging estimators");
}

// ---- the object --------------------------------------------------------------------------

tb::TurningBandsParams PyTurningBands::params(std::optional<estimation::Search> search,
                                              std::uint64_t seed) const {
  // Bands and step come from the object; search and seed come from the caller, because they differ
  // by use: a run passes resolved() and its own seed, turning_bands_factor a plain search and seed
  // 0.
  tb::TurningBandsParams p;
  p.n_bands = bands;
  p.step = step;
  p.search = search ? std::move(*search) : tb::default_search();
  p.seed = seed;
  return p;
}

// `labels` is the label list kept with the fitted data, so the result belongs to the current fit.
// Both runs call this afresh instead of storing the resolved search, which keeps it in step with a
// later fit.
std::optional<estimation::Search> PyTurningBands::resolved() const {
  if (!search) return std::nullopt;
  return search::resolve(*search, labels);
}

// `self` is raw storage until the placement new below. Every argument is converted and checked
// before that, so a refused argument leaves no half-built object behind.
void tb_init(PyTurningBands* self, nb::args args, nb::kwargs kwargs) {
  Bound b = sigs().init.bind(args, kwargs);
  PyVariogram v = variogram_arg(b[0], "variogram");
  const std::uint64_t bands = b.given(1) ? to_unsigned(b[1], "bands") : 300;
  std::optional<double> step;
  // An omitted step and an explicit None take the same path and leave the optional empty; the
  // search below is read in the same way.
  if (!absent(b.get(2, nb::none()))) step = to_float(b[2], "step");
  std::optional<PySearch> pass;
  if (!absent(b.get(3, nb::none()))) pass = instance<PySearch>(b[3], "Search", "search");
  const std::uint64_t classes = b.given(4) ? to_unsigned(b[4], "classes") : 10;
  if (pass) refuse_calibration(*pass);
  std::span<const PySearch> passes;
  // The span points at the contents of `pass`. It has to be used before `pass` is moved into the
  // object further down, hence the length unit is worked out first.
  if (pass) passes = std::span<const PySearch>(&*pass, 1);
  units::OptUnit length = search_length_unit(v.units.length_unit, passes);
  PyTurningBands* made = new (self) PyTurningBands();
  made->variogram = std::move(v.model);
  made->bands = bands;
  made->step = step;
  made->search = std::move(pass);
  made->classes = classes;
  made->length_unit = std::move(length);
}

// Reads and checks the new data completely before commit stores them, so a call that raises while
// reading leaves an earlier fit in place.
void tb_fit(PyTurningBands& self, const Bound& b) {
  nb::handle coords = b[0];
  SampleUnits units = sample_units(coords, b[1], self.length_unit);
  // A list of no or one search, since read_data takes the passes as a sequence; the copy leaves
  // the object's own search as given.
  std::vector<PySearch> passes;
  if (self.search) passes.push_back(*self.search);
  Fitted fitted = read_data(coords, b[1], b.get(2, nb::none()), b.get(3, nb::none()),
                            b.get(4, nb::none()), b.get(5, nb::none()), b.get(6, nb::none()),
                            nb::handle(), self.classes, passes);
  self.commit(std::move(units), std::move(fitted), std::nullopt);
}

// Refuses a run whose line processes (every structure's band factor and the
// bands of all n realizations) do not fit in the available memory, before
// any is built. A layout the engine refuses is left to the run to report.
void charge_bands(const variogram::Variogram& variogram, const tb::TurningBandsParams& params,
                  std::span<const core::Point3> data, const tb::Box& targets, std::size_t n) {
  // The bands must reach the data as well as the targets, because the residuals at the data need
  // the unconditional values there. The box is therefore the union of both.
  const tb::Box held = tb::bounds(data);
  tb::Box box = targets;
  for (int d = 0; d < 3; ++d) {
    // On an axis where the targets span 0 to 100 and the data -20 to 80, the box becomes -20 to
    // 100. fmin and fmax return the other operand when one is NaN, so a NaN bound on one side does
    // not spoil the result.
    box.low[d] = std::fmin(box.low[d], held.low[d]);
    box.high[d] = std::fmax(box.high[d], held.high[d]);
  }
  // The storage is computed from the layout, without building the bands, and grows with the box,
  // the structures and the `n` realizations.
  const auto bytes = tb::Layout::storage(box.low, box.high, variogram, params, n);
  if (!bytes) return;
  check_memory(*bytes,
               "TurningBands bands of " + std::to_string(variogram.structures().size()) +
                   " structures",
               "give a larger step, fewer bands or fewer structures");
}

// Everything that needs Python is read first, in the numbered steps; the run itself is the lambda
// simulate_all, and finish_continuous turns its result into the Python object. The numbers mark
// the order of the checks, and so which error a call with several faults reports.
nb::object tb_simulate(const PyTurningBands& self, const Bound& b) {
  // 1-7.
  ContinuousRun run = open_continuous("TurningBands", self, b);
  nb::handle targets = run.args.targets;
  const std::size_t n = run.args.n;
  // Refers to the data held by `run`, which has to stay alive until the simulation has returned.
  const Data& data = *run.data;
  const std::vector<core::Point3>& nodes = run.rows.points;
  const std::size_t m = nodes.size();
  const auto& domain_rows = run.domain_rows;
  // 8.
  std::optional<std::vector<double>> node_trend =
      trend_at(data.trend.has_value(), targets, run.rows.rows, b.get(10, nb::none()),
               run.rows.left_out());
  if (node_trend) node_trend = run.at_nodes(std::move(*node_trend));
  // 9-10.
  const tb::TurningBandsParams params = self.params(self.resolved(), run.args.seed);
  // 11-12.
  Reporting reporting = run.reporting(b);
  // 13-15.
  const sim::ContinuousOptions options = run.options(reporting);
  const tb::Box box = tb::bounds(nodes);
  // Checked here because the ensemble is built inside the run, after which it would be too late to
  // refuse with a clear message. The same params and `n` go to both, so the figure matches what is
  // built.
  charge_bands(self.variogram, params, data.points, box, n);

  // 16. Without the interpreter lock.
  std::optional<tb::DataTrend> data_trend;
  // The trend of the data goes with the same class count that was used at fit, so the engine
  // classes it as the fit did.
  if (data.trend) data_trend = tb::DataTrend{*data.trend, self.classes};
  // Errors travel as a returned SimResult, with the macros leaving the lambda at the first
  // failure, since Python exceptions cannot be raised without the interpreter lock. The captures
  // by reference hold because run_interruptible is finished before this function returns.
  auto simulate_all = [&]() -> sim::SimResult<sim::ContinuousSummary> {
    GRALVEN_ASSIGN_OR_RETURN(
        tb::TurningBandsEnsemble ensemble,
        tb::TurningBandsEnsemble::make(data.points, data.values, span_of(data.weights),
                                       span_of(data.holes), span_of(data.domains), data_trend,
                                       box.low, box.high, self.variogram, params, n));
    // The engine chooses how many realizations to make at once from the number of nodes, so the
    // batch size is not a user setting.
    const std::size_t batch = ensemble.batch(m);
    // Gives the domain codes of the nodes for realization k. The rows are used cyclically: with
    // one row every realization shares it, and with three rows realization 4 takes row 4 % 3 = 1.
    // The span points into run.domain_rows, so nothing is copied.
    auto domains_of = [&](std::size_t k) -> std::optional<std::span<const std::uint32_t>> {
      if (!domain_rows) return std::nullopt;
      return std::span<const std::uint32_t>((*domain_rows)[k % domain_rows->size()]);
    };
    // Makes the realizations of one batch, one vector of node values for each. The indices count
    // from the start of the run, so domains_of sees the realization's own number, not its place in
    // the batch.
    auto produce = [&](std::size_t start,
                       std::size_t end) -> sim::SimResult<std::vector<std::vector<double>>> {
      GRALVEN_ASSIGN_OR_RETURN(auto values,
                               ensemble.realizations(start, end, nodes, domains_of,
                                                     span_of(node_trend)));
      for (auto& v : values) {
        // Takes the node values of a realization to those of the reported rows. The vector is
        // moved out and replaced by the result, so the node values are freed as the loop goes on.
        GRALVEN_ASSIGN_OR_RETURN(v, reporting.rows.of(std::move(v)));
      }
      return values;
    };
    // The batches are summarized as they come, so the full set of realizations need not be held at
    // the same time.
    return sim::continuous_batched(n, options, batch, produce);
  };
  // 17.
  return finish_continuous(run_interruptible(simulate_all), reporting, self.unit);
}

// ---- streaming to block-model files -----------------------------------------------------------

std::array<std::uint64_t, 3> discretization_arg(nb::handle value) {
  // One node per block, the centroid, when the argument is omitted or None.
  if (absent(value)) return {1, 1, 1};
  // A Python string is a sequence too, so it is excluded by name; "222" would otherwise get as far
  // as its three characters.
  if (!nb::isinstance<nb::sequence>(value) || nb::isinstance<nb::str>(value))
    not_instance(value, "tuple", "discretization");
  std::vector<nb::object> items = sequence_list(value);
  if (items.size() != 3) invalid("discretization must be three counts, one per axis");
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) out[i] = to_unsigned(items[i], "discretization");
  // A zero on one axis would leave a block without nodes to average. For comparison, (2, 2, 1)
  // gives 4 nodes per block.
  if (out[0] == 0 || out[1] == 0 || out[2] == 0) invalid("discretization must be positive");
  return out;
}

// Turns the reader's error value into a Python exception, so callers can use the result without a
// check of their own.
io::parquet::BlockModelReader open_model(const std::filesystem::path& path) {
  auto reader = io::parquet::BlockModelReader::open(path);
  if (!reader) raise_io_error(reader.error());
  return std::move(*reader);
}

// The labels of the column `name` of the file, read `rows` blocks at a time.
nb::object domain_column_of(const std::filesystem::path& path, const std::string& name,
                            std::uint64_t rows) {
  const io::parquet::BlockModelReader reader = open_model(path);
  const auto& names = reader.column_names();
  // Looked up before reading, so that a wrong name raises with the list of the columns there are.
  if (std::ranges::find(names, name) == names.end()) throw missing(name, names);
  auto chunks = reader.chunks(rows, std::vector<std::string>{name});
  if (!chunks) raise_io_error(chunks.error());
  nb::list pieces;
  // next() has two layers: an empty optional ends the loop, while a filled one holds either a
  // chunk or an error. That is why the chunk itself is reached with two dereferences.
  while (auto piece = chunks->next()) {
    if (!*piece) raise_io_error(piece->error());
    // Indexing the wrapped model gives the column as Python sees it, so labels read from the file
    // take the same form as labels a user reads from the model and passes as `domains`.
    pieces.append(wrap_block_model(std::move(**piece))[name.c_str()]);
  }
  nb::module_ np = nb::module_::import_("numpy");
  // numpy.concatenate refuses an empty list, so a file without blocks gets an empty array instead.
  if (pieces.size() == 0) return np.attr("array")(nb::list());
  return np.attr("concatenate")(pieces);
}

// Takes the same steps as tb_simulate, but the blocks stay in the file: what is read here are the
// options, the file's units and row count, and the domain codes. The engine then opens `path`
// itself and writes `out` chunk by chunk.
nb::object tb_simulate_to_parquet(const PyTurningBands& self, const Bound& b) {
  const std::filesystem::path path = path_arg(b[0], "path");
  const std::filesystem::path out = path_arg(b[1], "out");
  const std::size_t n = b.given(2) ? to_unsigned(b[2], "n") : 100;
  const std::uint64_t seed = b.given(3) ? to_unsigned(b[3], "seed") : 0;
  std::vector<double> quantiles = float_list(b.get(5, nb::none()), "quantiles");
  const std::uint64_t rows = b.given(7) ? to_unsigned(b[7], "rows") : 1000000;
  nb::handle domain_column = b.get(9, nb::none());
  std::optional<std::string> column;
  if (!absent(domain_column)) column = to_str(domain_column, "domain_column");
  nb::handle trend = b.get(10, nb::none());
  // 1.
  std::vector<double> cutoffs;
  // Cutoffs may be texts with a unit, so they are converted to the unit of the fitted values
  // first; what follows works with plain numbers.
  if (!absent(b.get(4, nb::none()))) cutoffs = units::values(b[4], view(self.unit), "cutoffs");
  // 2-3.
  nb::object domains = nb::borrow(b.get(8, nb::none()));
  if (!absent(domains) && column) invalid("give one of domains or domain_column");
  // The column's labels take the place of `domains`, so both ways of giving them go through the
  // same check in node_domains below.
  if (column) domains = domain_column_of(path, *column, rows);
  // 4.
  if (!self.data) invalid(kSimulatorNotFitted);
  const Data& data = *self.data;
  // The blocks of the file as simulate takes targets: in the samples' units.
  const io::parquet::BlockModelReader model = open_model(path);
  check_targets(SampleFrame{model.length_unit(), model.crs()}, self.frame, {self.length_unit, {}});
  // 5.
  if (data.trend && absent(trend)) invalid("fitted with a trend: give trend, its column");
  if (!data.trend && !absent(trend)) invalid("trend needs trend at fit");
  std::optional<std::string> trend_column;
  if (!absent(trend)) trend_column = to_str(trend, "trend");
  // 6.
  tb::StreamOptions stream;
  stream.rows = rows;
  stream.discretization = discretization_arg(b.get(11, nb::none()));
  // 7-8.
  const std::uint64_t blocks = model.rows();
  // One code per block in file order, numbered by the labels of the fit. Unlike the blocks, they
  // are held in memory for the whole file.
  const std::optional<std::vector<std::uint32_t>> codes =
      node_domains(self.labels, domains, blocks, "simulate_to_parquet");
  // 9-10.
  const tb::TurningBandsParams params = self.params(self.resolved(), seed);
  // 11.
  if (self.unit) {
    const std::string& u = *self.unit;
    stream.units = {{"mean", u}, {"variance", "(" + u + ")^2"}};
    for (double c : cutoffs) {
      stream.units.emplace_back("p_above_" + util::message_number(c), "ratio");
      stream.units.emplace_back("mean_above_" + util::message_number(c), u);
    }
    for (double q : quantiles) stream.units.emplace_back("q" + util::message_number(q), u);
    // Covers all `n` realizations without looking at `keep`, which is read afterwards.
    for (std::size_t k = 0; k < n; ++k)
      stream.units.emplace_back("realization_" + std::to_string(k), u);
  }
  // 12.
  sim::ContinuousOptions options;
  options.keep = keep_arg(b.get(6, nb::none()));
  // Moves the lists away, so the units above, which loop over cutoffs and quantiles, have to be
  // built first.
  options.cutoffs = std::move(cutoffs);
  options.quantiles = std::move(quantiles);
  // 13.
  tb::StreamData stream_data{data.points, data.values, span_of(data.weights), span_of(data.holes)};
  std::optional<tb::StreamDomains> stream_domains;
  // Dereferences data.domains, relying on node_domains to return codes only for a fit that had
  // domains.
  if (codes) stream_domains = tb::StreamDomains{*data.domains, *codes};
  std::optional<tb::StreamTrend> stream_trend;
  if (trend_column) stream_trend = tb::StreamTrend{*data.trend, self.classes, *trend_column};
  // The lambda calls the engine with C++ values alone; its error comes back as a value and is
  // raised afterwards, once Python may be used again.
  auto result = run_interruptible([&] {
    return tb::turning_bands_to_parquet(path, out, stream_data, stream_domains, stream_trend,
                                        self.variogram, params, n, options, stream);
  });
  if (!result) raise_error(result.error());
  // 14.
  const std::size_t c = result->realization_above.size();
  // The engine gives one vector per cutoff, while the result has one row per realization, so the
  // table is transposed. With n = 3 and c = 2, cutoff 1 of realization 2 lands at 2 * 2 + 1 = 5,
  // the last cell of the (3, 2) array. Without cutoffs the shape is (n, 0).
  std::vector<double> above(n * c);
  for (std::size_t j = 0; j < c; ++j)
    for (std::size_t k = 0; k < n; ++k) above[k * c + j] = result->realization_above[j][k];
  nb::dict d;
  d["realization_mean"] = array1(std::move(result->realization_mean));
  d["realization_above"] = array1(std::move(above)).attr("reshape")(n, c);
  return d;
}

// ---- persistence ------------------------------------------------------------------------------

std::string tb_fields(const PyTurningBands& self) {
  // Writes the fields that belong to this type; the keys have to match those read in
  // tb_from_state. The JSON object is left open for close_fields, which completes it and returns
  // the text.
  json::Writer w;
  w.begin_object().key("variogram");
  variogram::write_json(w, self.variogram);
  w.key("bands").unsigned_integer(self.bands);
  // An unset step is written as null rather than left out, and so is an unset search below.
  w.key("step");
  if (self.step)
    w.number(*self.step);
  else
    w.null();
  w.key("search");
  if (self.search)
    search::write_fields(w, *self.search);
  else
    w.null();
  w.key("classes").unsigned_integer(self.classes);
  return self.close_fields(w, false);
}

State tb_state(const PyTurningBands& self) { return self.state(kType, tb_fields(self)); }

// The inverse of tb_state. It fills a separate object and returns it only when the checks have
// passed, so bad input raises without leaving a partly restored simulator.
PyTurningBands tb_from_state(std::string_view meta, std::optional<Columns> columns) {
  const SavedMembers saved = open_saved(kType, meta, columns);
  PyTurningBands made;
  // Kept outside `made` until the end, because the checks below still have to read and replace it.
  std::optional<PySearch> pass;
  std::optional<std::vector<json::Value>> labels;
  using Absent = json::RecordReader::Absent;
  unwrap(json::record(saved.members, "TurningBands")
             .field("variogram", Absent::Required,
                    [&](const json::Value& v) { return variogram::read_json(v, made.variogram); })
             .required("bands", json::usize(made.bands))
             .optional("step", made.step)
             .field("search", Absent::Optional,
                    [&](const json::Value& v) -> json::Expected<void> {
                      // The null that tb_fields writes for a missing search; `pass` stays empty.
                      if (v.is_null()) return {};
                      auto read = search::read_fields(v);
                      if (!read) return std::unexpected(std::move(read).error());
                      pass = std::move(*read);
                      return {};
                    })
             .optional("classes", json::usize(made.classes))
             .optional("domains", labels)
             .optional("unit", made.unit)
             .optional("length_unit", made.length_unit)
             .optional("coords_crs", made.frame.crs)
             .optional("coords_length_unit", made.frame.length_unit)
             .read());
  // What the constructor and fit refuse is refused here too.
  if (pass) {
    // Reading the fields checks their form; this applies the rules on their values, as the saved
    // text may not come from a search built in Python.
    pass = search::checked(std::move(*pass));
    refuse_calibration(*pass);
  }
  check_saved_length(made.length_unit,
                     pass ? std::span<const PySearch>(&*pass, 1) : std::span<const PySearch>());
  check_saved_frame(made.frame, made.length_unit);
  if (labels) {
    std::unordered_set<std::string> seen;
    for (const json::Value& l : *labels) {
      search::py_label(l);
      // insert reports false for a key already seen, so a label list with a repeat is refused; a
      // repeated label would make the code of a domain ambiguous.
      if (!seen.insert(search::label_key(l)).second) invalid("domains must be distinct labels");
    }
  }
  // An object saved before fit has no data to restore and comes back unfitted.
  if (columns && saved.fitted) {
    Data data = data_from(*columns, made.classes, labels);
    // An empty label list with data that have no domains means a fit without domains, and is
    // turned back into no labels at all.
    if (labels && labels->empty() && !data.domains) labels.reset();
    // The result is dropped; the call is there for its errors. It is the same resolution that
    // resolved() does at simulation, so soft-domain labels that do not fit the data are reported
    // on loading.
    if (pass) search::resolve(*pass, labels);
    made.data = std::move(data);
  }
  // Last, since the data and the resolution above still read `pass` and `labels`.
  made.search = std::move(pass);
  made.labels = std::move(labels);
  return made;
}

}  // namespace

// Gives other code the parts of a TurningBands object it can use as a factor, without its data.
// For an object of another type it returns nothing rather than raising, so the caller can go on to
// try other types.
std::optional<BandsFactor> turning_bands_factor(nb::handle obj, std::string_view owner) {
  if (!nb::isinstance<PyTurningBands>(obj)) return std::nullopt;
  const PyTurningBands& t = nb::cast<const PyTurningBands&>(obj);
  std::optional<estimation::Search> search;
  // Does not use resolved(), which depends on the labels of this object's fit; `owner` is handed
  // on to search::plain instead.
  if (t.search) search = search::plain(*t.search, owner);
  // The seed of 0 is a filler for the parameter record, since a TurningBands object stores no seed
  // of its own.
  return BandsFactor{t.variogram, t.params(std::move(search), 0), t.length_unit};
}

void bind_turning_bands(nb::module_& m) {
  auto cls = add_class<PyTurningBands>(
      m, "TurningBands",
      "Gaussian simulation by turning bands, conditioned by simple kriging of the\n"
      "residuals at the data.\n"
      "\n"
      "The data are normal-scored with their declustering weights; with `domains`\n"
      "at fit, each domain is transformed on its own, as in SGS, and every domain\n"
      "shares the bands of a realization. A node is conditioned by kriging the\n"
      "residuals of the data of its domain, and of other domains within\n"
      "Search.soft, each of those as its grade transformed through the node's\n"
      "domain; the node is back-transformed through its domain's transform.\n"
      "Without a search, each node is conditioned on its 32 nearest data.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "variogram : Variogram\n"
      "    The normal-score variogram. Only its shape counts: ranges, anisotropy\n"
      "    and the shares of the nugget and of each structure in the total sill.\n"
      "    The bands have variance 1 and the conditioning weights do not change\n"
      "    with the sill, so, unlike in SGS, a sill other than 1 gives the same\n"
      "    realizations as the model rescaled to sill 1.\n"
      "bands : int, default 300\n"
      "    Number of bands (random lines) summed in every realization.\n"
      "step : float, default None\n"
      "    Spacing of the cells along each band, in length units; default a\n"
      "    fiftieth of each structure's range.\n"
      "search : Search, default None\n"
      "    The neighbourhood of the conditioning kriging, in the variogram's\n"
      "    length unit; default the 32 nearest data at any distance. A search\n"
      "    with `target_slope` or `target_efficiency` is refused.\n"
      "classes : int, default 10\n"
      "    Number of equal-probability classes of the trend within which the\n"
      "    values are normal-scored, when `fit` has a trend.");
  const Sigs& s = sigs();
  // The docstring is put together from pieces shared with other simulators. The order of the
  // pieces is the order of the text, so a new parameter's piece belongs at its place in the
  // signature.
  const char* const fit_doc = kept_doc(
      {"Stores the conditioning data; returns the simulator itself.\n", simdoc::kParameters,
       simdoc::kFitCoords, simdoc::kFitValues,
       simdoc::kFitScoreWeights, simdoc::kFitHoles, simdoc::kFitTrend, simdoc::kFitDomains, simdoc::kFitDomainColumn,
       simdoc::kFitReturnsHead, "TurningBands", simdoc::kFitReturnsTail});
  const char* const simulate_doc = kept_doc(
      {"Simulates `n` realizations at the targets and summarizes them.\n",
       simdoc::kParameters, simdoc::kTargets, simdoc::kN, simdoc::kSeed, simdoc::kCutoffs,
       simdoc::kQuantiles, simdoc::kTolerances, simdoc::kKeep, simdoc::kBlocks, simdoc::kWindow,
       simdoc::kGroups, simdoc::kTrendAt, simdoc::kDomainsAt, simdoc::kDomainColumnAt,
       simdoc::kReporting, simdoc::kSummaryReturns});
  // Binds the raw args and kwargs; the signature text is given separately, because tb_init does
  // its own parsing through sigs().init.
  cls.def("__init__", &tb_init, nb::sig(sig_text(s.init)));
  // fit changes the object and takes it by plain reference, so it is registered with def_fitting;
  // the two simulate methods take it as const and go through def_reader.
  def_fitting(cls, "fit", s.fit, fit_doc, tb_fit);
  def_reader(cls, "simulate", s.simulate, simulate_doc, tb_simulate);
  def_reader(cls, "simulate_to_parquet", s.to_parquet_file,
             "Simulates every block of a block-model file, chunk by chunk, and\n"
             "writes the input columns with the summary columns to another file;\n"
             "memory is bounded by the chunk and the bands, not the model. The values\n"
             "are those of `simulate(model.discretize(discretization), blocks=model)`\n"
             "with the same seed.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "path : str or path-like\n"
             "    The input block-model Parquet file (regular, masked or sub-blocked).\n"
             "out : str or path-like\n"
             "    The file written, with the input's geometry, CRS, length unit and\n"
             "    rows: every input column, then `mean`, `variance`, `p_above_{c}` and\n"
             "    `mean_above_{c}` per cutoff, `q{p}` per quantile and\n"
             "    `realization_{k}` per kept realization, carrying the values' unit\n"
             "    (squared for the variance, \"ratio\" for `p_above_`). An existing\n"
             "    file is replaced only once the new one is complete.\n"
             "n : int, default 100\n"
             "    Number of realizations, at least 1.\n"
             "seed : int, default 0\n"
             "    Seed of the run; realization k is seeded from `seed` and k alone.\n"
             "cutoffs : sequence of float or str, default None\n"
             "    Grade cutoffs, in the unit of the values or as texts such as\n"
             "    \"0.5 g/t\".\n"
             "quantiles : sequence of float, default none\n"
             "    Probabilities in [0, 1] of the `q{p}` columns.\n"
             "keep : bool or sequence of int, default None\n"
             "    Realizations written whole: None or False none, True all, else these\n"
             "    0-based indices.\n"
             "rows : int, default 1000000\n"
             "    Blocks read, simulated and written per chunk (fewer with quantiles,\n"
             "    to hold every realization of a chunk in 2^30 bytes).\n"
             "domains : labels, default None\n"
             "    Domain label of each block in file order, or one label for all;\n"
             "    needed exactly when `fit` had domains.\n"
             "domain_column : str, default None\n"
             "    The column of `path` holding the domains; instead of `domains`.\n"
             "trend : str, default None\n"
             "    The float column of `path` holding the trend at the blocks, without\n"
             "    nulls; needed exactly when `fit` had a trend.\n"
             "discretization : (int, int, int), default None\n"
             "    Nodes per block along x, y and z, simulated and averaged by volume;\n"
             "    default (1, 1, 1), the centroid. A node takes its block's domain and\n"
             "    trend.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "dict\n"
             "    \"realization_mean\": (n,) float64, each realization's mean over all\n"
             "    blocks; \"realization_above\": (n, cutoffs) float64, each\n"
             "    realization's fraction of blocks at or above each cutoff.\n"
             "\n"
             "Raises\n"
             "------\n"
             "InvalidInput\n"
             "    Before `fit`, or for the argument errors named above.\n"
             "FileError\n"
             "    When `path` cannot be read or `out` written.",
             tb_simulate_to_parquet);
  // Registers saving and loading as a pair: what tb_state writes, tb_from_state has to read.
  def_persistence<true>(cls, s.saved, simdoc::kToParquet, tb_state, tb_from_state);
}

}  // namespace gralven::py
