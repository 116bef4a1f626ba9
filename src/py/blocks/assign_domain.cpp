// The module function assign_domain: a domain label and a confidence for every
// target point, from labelled samples or from a closed mesh.
#include <string>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/blocks/geometry.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/blocks/assign.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/core/labels.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/core/units.h"

namespace gralven::py {

namespace {

// Reads slot 4. Only an argument left out takes the default; an explicit None goes to to_str like
// any other value. The last line must not return, since no value follows it for an unknown name.
blocks::AssignMethod method_arg(const Bound& b) {
  if (!b.given(4)) return blocks::AssignMethod::Nearest;
  const std::string name = to_str(b[4], "method");
  if (name == "solid") return blocks::AssignMethod::Solid;
  if (name == "nearest") return blocks::AssignMethod::Nearest;
  if (name == "majority") return blocks::AssignMethod::Majority;
  invalid("unknown method " + util::quoted(name));
}

units::OptText view(const std::optional<std::string>& s) {
  return s ? units::OptText(*s) : std::nullopt;
}

// Stricter than Bound::given: an explicit None counts as left out too. It serves the arguments
// whose default is None, while method and n ask b.given directly.
bool given(const Bound& b, std::size_t i) { return b.given(i) && !b[i].is_none(); }

// The slot numbers follow the order in which bind_assign_domain declares the parameters: targets
// 0, coords 1, domains 2, domain_column 3, method 4, mesh 5, n 6. Adding or moving one there
// shifts the indices here.
nb::object assign_domain(const Bound& b) {
  nb::handle targets = b[0];
  // A null handle stands for "no samples"; the is_valid() tests below depend on it.
  nb::handle coords = given(b, 1) ? b[1] : nb::handle();
  const core::Mesh* mesh = nullptr;
  if (given(b, 5)) {
    mesh = mesh_of(b[5]);
    if (!mesh) not_instance(b[5], "Mesh", "mesh");
  }
  // None is not replaced by 5 here; it is converted like any other value.
  const std::size_t n = b.given(6) ? to_unsigned(b[6], "n") : 5;
  if (mesh)
    units::check_against(view(mesh->length_unit()), view(mesh->crs()), targets,
                         {"mesh vertices", "targets"});
  if (coords.is_valid())
    units::check_against(view(units::length_of(coords)), view(units::crs_of(coords)), targets,
                         {"samples", "targets"});
  const blocks::AssignMethod method = method_arg(b);

  std::optional<std::string> column;
  if (given(b, 3)) column = to_str(b[3], "domain_column");
  if (given(b, 2) && column) invalid("give one of domains or domain_column");
  nb::object values;
  if (column) {
    values = named(coords, *column, "domain_column");
  } else if (given(b, 2)) {
    values = nb::borrow(b[2]);
  }
  std::vector<std::string> labels;
  if (values.is_valid()) {
    for (auto& l : texts(values, "domains")) {
      if (!l) invalid("domains must not be null");
      labels.push_back(std::move(*l));
    }
  }
  // Passes when both are there or both are absent. With neither, samples stays empty and the
  // engine has only the mesh to go by.
  if (values.is_valid() != coords.is_valid()) invalid("give both coords and domains");
  std::vector<blocks::Sample> samples;
  if (coords.is_valid()) {
    std::vector<core::Point3> points = coords_arg(coords, "coords");
    // One label per sample: the points set the count the labels must have.
    same_length(points.size(), labels.size(), "domains");
    samples.reserve(points.size());
    // The labels are moved out one by one, so the vector holds nothing useful after this loop.
    for (std::size_t i = 0; i < points.size(); ++i)
      samples.emplace_back(points[i], std::move(labels[i]));
  }
  const std::vector<core::Point3> points = coords_arg(targets, "targets");

  // The engine runs without the interpreter lock, so the lambda may touch only C++ values. It
  // borrows points, samples and mesh by reference, and they stay alive until the call returns.
  auto result = run_interruptible(
      [&] { return blocks::assign_domain(points, samples, method, n, mesh); });
  // Has to come before the first use of *result, which holds assignments only on success.
  if (!result) raise_error(result.error());
  nb::list out;
  std::vector<double> confidence;
  confidence.reserve(result->size());
  // Both outputs grow in the same pass, so label i and confidence i belong to the same assignment.
  // The label is passed with its length and needs no terminating null.
  for (const blocks::DomainAssignment& a : *result) {
    out.append(nb::str(a.label.data(), a.label.size()));
    confidence.push_back(a.confidence);
  }
  return nb::make_tuple(out, array1(std::move(confidence)));
}

const char* const kDoc =
    "Domain of each target from labelled samples, or inside/outside a\nclosed mesh.\n\n"
    "Parameters\n----------\n"
    "targets : array_like, PointSet or BlockModel\n"
    "    ``(n, 2)`` or ``(n, 3)`` points, a point set or block centroids.\n"
    "coords : array_like, PointSet or BlockModel, optional\n    Sample locations.\n"
    "domains : sequence, optional\n    One label per sample.\n"
    "domain_column : str, optional\n    Column of `coords` holding the labels instead.\n"
    "method : {'nearest', 'majority', 'solid'}, default 'nearest'\n"
    "    ``nearest``: the label of the nearest sample. ``majority``: the\n"
    "    most frequent label among the `n` nearest samples, a tie going to\n"
    "    the label of the nearest sample. Samples at equal distance rank\n"
    "    by label. ``solid``: ``inside`` or ``outside`` of `mesh`.\n"
    "mesh : Mesh, optional\n    A closed mesh, for ``solid``.\n"
    "n : int, default 5\n"
    "    Neighbours that vote and that the confidence is measured on.\n\n"
    "Returns\n-------\n"
    "labels : list of str\n    One per target.\n"
    "confidence : ndarray of float\n"
    "    Share of the `n` nearest samples (all of them when fewer) that\n"
    "    carry the chosen label; 1 for ``solid``.";

}  // namespace

void bind_assign_domain(nb::module_& m) {
  // Static because the lambda below uses it without a capture on every later call, long after this
  // function has returned. The defaults given here are text for the signature; the values really
  // applied are in method_arg and assign_domain, so a changed default has to be changed in both,
  // and in kDoc.
  static const Signature sig = Signature("assign_domain")
                                   .returns("tuple[list[str], numpy.typing.NDArray[numpy.float64]]")
                                   .positional("targets")
                                   .keyword_only("coords", "None")
                                   .keyword_only("domains", "None")
                                   .keyword_only("domain_column", "None")
                                   .keyword_only("method", "'nearest'")
                                   .keyword_only("mesh", "None")
                                   .keyword_only("n", "5");
  static const std::string text = sig.text();
  add_function(
      m, "assign_domain", [](nb::args a, nb::kwargs k) { return assign_domain(sig.bind(a, k)); },
      nb::sig(text.c_str()), kDoc);
}

}  // namespace gralven::py
