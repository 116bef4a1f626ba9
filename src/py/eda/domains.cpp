// domains and the Domains class: domaining of samples by ensemble spatial
// clustering. The arguments are read and the result object is built under the
// interpreter lock; the clustering runs without it.
#include "py/bind/nb.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/containers.h"
#include "py/eda/common.h"
#include "py/bind/error.h"
#include "gralven/core/categories.h"
#include "gralven/eda/domains.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"

namespace gralven::py {

namespace {

// The object behind a Python Domains: never changed after it is made.
struct PyDomains {
  // Codes in `result.labels` index the names in `scheme`, so the two are only meaningful together.
  eda::Domains result;
  // Holds one name for each of the k domains asked for; `__repr__` reads k back from its size, as
  // k is not stored elsewhere.
  core::Categories scheme;
};

// A float64 NumPy array has no null, so an absent value is written as NaN: {0, none, 2} becomes
// [0.0, NaN, 2.0]. Both `labels` and `agreement` go through here, which keeps their missing values
// alike.
nb::object per_sample(const std::vector<std::optional<double>>& values) {
  std::vector<double> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] ? *values[i] : std::nan("");
  return array1(std::move(out));
}

// Text is refused before the sequence test because str and bytes pass PySequence_Check: "Au" would
// otherwise be read as the two columns "A" and "u". The validity test has to come first, since the
// checks after it dereference the pointer.
std::vector<std::string> column_list(nb::handle v) {
  if (!v.is_valid() || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) ||
      !PySequence_Check(v.ptr()))
    not_instance(v, "Sequence[str]", "columns");
  std::vector<std::string> out;
  for (const nb::object& item : sequence_list(v)) out.push_back(to_str(item, "columns"));
  return out;
}

// Reads every argument into C++ values, clusters, then names the codes. The indices into `b`
// follow the order of the Signature in bind_domains, and the defaults here repeat the texts shown
// there, so a change to one needs the same change in the other.
nb::object domains(const Bound& b) {
  nb::handle data = b[0];
  const std::vector<std::string> names = column_list(b[1]);
  const std::uint64_t k = to_unsigned(b[2], "k");
  const std::string method_text = b.given(3) ? to_str(b[3], "method") : std::string("consensus");
  const std::uint64_t neighbors = b.given(4) ? to_unsigned(b[4], "neighbors") : 16;
  const std::uint64_t realizations = b.given(5) ? to_unsigned(b[5], "realizations") : 100;
  const std::uint64_t seed = b.given(6) ? to_unsigned(b[6], "seed") : 0;

  // The name is resolved before any coordinate or column is read, so a misspelt method fails at
  // once. `method` has no initial value: each accepted name sets it and the last branch raises.
  eda::DomainMethod method;
  if (method_text == "consensus") method = eda::DomainMethod::Consensus;
  else if (method_text == "autocorrelation") method = eda::DomainMethod::Autocorrelation;
  else if (method_text == "dual") method = eda::DomainMethod::Dual;
  else invalid("method must be 'consensus', 'autocorrelation' or 'dual'");

  std::vector<core::Point3> coords;
  // A PointSet is read directly; anything else has to offer a `coords` attribute, which is how
  // Drillholes get in.
  if (point_set_of(data)) {
    coords = coords_arg(data);
  } else {
    PyObject* attr = PyObject_GetAttrString(data.ptr(), "coords");
    if (!attr) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
      // unchanged. An ordinary failure such as AttributeError is cleared and replaced by a message
      // that names the accepted types.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
      invalid("data must be a PointSet or Drillholes");
    }
    // PyObject_GetAttrString returned a new reference; the stolen temporary owns it until the end
    // of this statement, so the object lives while its coordinates are read and is released
    // afterwards.
    coords = coords_arg(nb::steal(attr));
  }
  std::vector<std::vector<double>> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) columns.push_back(floats(named(data, name, "columns"), name));

  // Keeps the order of `names`, which matters for the result: domain codes are numbered by the
  // mean of the first column.
  std::vector<eda::Column> views(columns.begin(), columns.end());
  // The lambda captures by reference and runs without the interpreter lock, so it may use only C++
  // values such as `coords` and `views`, never `data` or another Python handle. Everything it
  // refers to is a local that outlives the call. `unwrap` runs after it, back under the lock,
  // where a failure can be raised as a Python exception.
  eda::Domains result = unwrap(run_interruptible([&] {
    return eda::domains(coords, views, static_cast<std::size_t>(k), method,
                        static_cast<std::size_t>(neighbors), static_cast<std::size_t>(realizations),
                        seed);
  }));
  // Names count from 1 while codes count from 0: with k = 3, codes 0, 1 and 2 are D1, D2 and D3.
  // This comes after the clustering so that a k it rejects never sizes this vector.
  std::vector<std::string> scheme_names;
  scheme_names.reserve(static_cast<std::size_t>(k));
  for (std::uint64_t c = 0; c < k; ++c) scheme_names.push_back("D" + std::to_string(c + 1));
  core::Categories scheme =
      unwrap(core::Categories::create(std::move(scheme_names), std::nullopt, {}, std::nullopt));
  return nb::cast(PyDomains{std::move(result), std::move(scheme)}, nb::rv_policy::move);
}

const char* const kDomainsDoc =
    "Domains of samples from ensemble spatial clustering, made by `domains`.\n\n"
    "labels: code of each sample's domain as float, NaN where it has none.\n"
    "scheme: a Categories object naming the codes D1 to Dk.\n"
    "agreement: per-sample agreement of the ensemble (None for autocorrelation).\n"
    "wcss, spatial_entropy: within-domain sum of squares and spatial entropy.";

}  // namespace

// Both statics must outlive this call: the captureless lambda uses `sig` on each call from Python,
// and nb::sig is handed a pointer into `text`.
void bind_domains(nb::module_& m) {
  static const Signature sig = Signature("domains")
                                   .positional("data")
                                   .positional("columns")
                                   .positional("k")
                                   .keyword_only("method", "'consensus'")
                                   .keyword_only("neighbors", "16")
                                   .keyword_only("realizations", "100")
                                   .keyword_only("seed", "0")
                                   .returns("Domains");
  static const std::string text = sig.text();
  add_function(
      m, "domains", [](nb::args a, nb::kwargs k) { return domains(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Domains of samples from ensemble spatial clustering of their values.\n\n"
      "The columns are standardized and every clustering is k-means; each\n"
      "sample's features come from its spatial neighbours, so the domains follow\n"
      "the values and stay contiguous in space.\n\n"
      "data: the samples holding `columns`: a PointSet or a Drillholes (any object\n"
      "with a `coords` attribute that answers subscription by column name).\n"
      "columns: the numeric columns clustered; a sample with NaN in any of them\n"
      "gets no domain.\n"
      "k: the number of domains.\n"
      "method: 'consensus', 'autocorrelation' (one clustering of each sample's\n"
      "values with its neighbours' means) or 'dual' (an ensemble over dual-space\n"
      "neighbourhoods); 'consensus' alternates the two kinds of features.\n"
      "neighbors: spatial neighbours of a sample; realizations draw between half\n"
      "and twice as many; also the neighbourhood of the spatial entropy.\n"
      "realizations: clusterings in the ensemble (ignored by 'autocorrelation').\n"
      "seed: the domains do not depend on the number of threads.");

  auto cls = add_class<PyDomains>(m, "Domains", kDomainsDoc);
  cls.def_prop_ro(
      "labels",
      [](const PyDomains& d) {
        // Codes are widened to double first so that per_sample can mark the unlabelled samples
        // with NaN. Each access builds a new array, so writing to it in Python leaves the Domains
        // unchanged.
        std::vector<std::optional<double>> v;
        v.reserve(d.result.labels.size());
        for (const auto& l : d.result.labels)
          v.push_back(l ? std::optional<double>(static_cast<double>(*l)) : std::nullopt);
        return per_sample(v);
      },
      "Code of each sample's domain, 0 to k - 1 by increasing mean of the first\n"
      "column; float so that samples without a domain are NaN, as\n"
      "`Categories.decode` and `domains=` take it.",
      nb::sig("def labels(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "scheme",
      [](const PyDomains& d) { return nb::cast(core::Categories(d.scheme), nb::rv_policy::move); },
      "Names D1 to Dk of the codes (a new Categories object on every access).",
      nb::sig("def scheme(self, /) -> Categories"));
  cls.def_prop_ro(
      "agreement",
      [](const PyDomains& d) -> nb::object {
        // An absent agreement means the method had no ensemble to compare, and is told apart from
        // an array in which single samples are NaN.
        if (!d.result.agreement) return nb::none();
        return per_sample(*d.result.agreement);
      },
      "Mean share of the realizations in which a sample shares a cluster with each\n"
      "other sample of its domain: low near contacts the ensemble disagrees on;\n"
      "None for the method 'autocorrelation'.",
      nb::sig("def agreement(self, /) -> numpy.typing.NDArray[numpy.float64] | None"));
  cls.def_prop_ro(
      "wcss", [](const PyDomains& d) { return d.result.wcss; },
      "Within-domain sum of squares of the standardized columns per sample: the\n"
      "number of columns for one domain, lower for more compact domains.");
  cls.def_prop_ro(
      "spatial_entropy", [](const PyDomains& d) { return d.result.spatial_entropy; },
      "Mean entropy of the domains among each sample and its neighbours, scaled to\n"
      "[0, 1]: 0 when no neighbourhood crosses a contact.");
  cls.def("__repr__", [](const PyDomains& d) {
    return "Domains(k=" + std::to_string(d.scheme.size()) + ", wcss=" +
           util::fixed_number(d.result.wcss, 3) +
           ", spatial_entropy=" + util::fixed_number(d.result.spatial_entropy, 3) + ")";
  });
}

}  // namespace gralven::py
