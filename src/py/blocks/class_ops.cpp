// smooth_classes, remove_small_units, contact_distance, buffer_domains and
// block_shell: labels become codes here, the engine works on codes without the
// interpreter lock, and the codes go back to the caller's labels.
#include "py/blocks/class_ops.h"

#include "py/bind/nb.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/bind/memory_budget.h"
#include "gralven/blocks/contact.h"
#include "gralven/blocks/shell.h"
#include "gralven/blocks/smooth.h"
#include "gralven/blocks/units.h"
#include "gralven/core/mesh.h"
#include "gralven/util/arrow.h"
#include "py/core/labels.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"

namespace gralven::py {

namespace {

using Codes = std::vector<std::uint32_t>;

// True only for an argument that was passed and is not None. Arguments tested with b.given instead
// send an explicit None on to their conversion.
bool given(nb::handle h) { return h.ptr() != nullptr && !h.is_none(); }

// The reference points into the Python object, so it is good only while the caller's argument is
// alive, which covers the whole call of a body.
const core::BlockModel& model_arg(nb::handle value) {
  const core::BlockModel* model = block_model_of(value);
  if (!model) not_instance(value, "BlockModel", "model");
  return *model;
}

// The sorted distinct labels as NumPy's unique gives them, and the index of
// every value (flattened) among them.
struct Encoded {
  // The position of a label is its code, and as the labels are sorted, a lower code means an
  // earlier label.
  nb::object labels;
  // One per value, each below the number of labels, which is what lets decode index with them.
  Codes codes;
};

// For example, ["waste", "ore", "waste"] gives the labels ["ore", "waste"] and the codes [1, 0,
// 1]. decode turns codes back by the same labels.
Encoded encode(nb::handle values) {
  nb::module_ np = nb::module_::import_("numpy");
  nb::object result = np.attr("unique")(values, nb::arg("return_inverse") = true);
  Encoded out{result[nb::int_(0)], {}};
  // NumPy's inverse has its own index type and may keep the shape of the input; the cast below
  // needs a flat, contiguous uint32 array.
  nb::object inverse = np.attr("ascontiguousarray")(
      result[nb::int_(1)].attr("astype")("uint32").attr("ravel")());
  auto view = nb::cast<nb::ndarray<const std::uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(
      inverse);
  // Copied out of the NumPy array, so that the engine can read the codes without the lock and
  // without keeping a Python object alive.
  out.codes.assign(view.data(), view.data() + view.shape(0));
  return out;
}

// The labels of `codes`: the distinct-label array indexed by a uint32 array
// that takes over the codes.
nb::object decode(const nb::object& labels, Codes&& codes) {
  // Read before the move on the next line, which leaves codes without its elements.
  const std::size_t shape[1] = {codes.size()};
  auto owned = std::make_unique<Codes>(std::move(codes));
  std::uint32_t* data = owned->data();
  // The capsule frees the vector when the last array using it goes. unique_ptr lets go only after
  // the capsule exists, so the codes are not leaked if creating it throws.
  nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<Codes*>(p); });
  owned.release();
  nb::object index = nb::ndarray<nb::numpy, std::uint32_t>(data, 1, shape, owner).cast();
  // Indexing with an array makes a new array with one label per code: with the labels ["ore",
  // "waste"], the codes [1, 1, 0] become ["waste", "waste", "ore"]. A code beyond the labels makes
  // NumPy raise IndexError.
  return labels[index];
}

// The span borrows the codes, so the optional passed in has to outlive the engine call. No domains
// stays distinct from an empty list of them.
std::optional<std::span<const std::uint32_t>> view(const std::optional<Codes>& codes) {
  if (!codes) return std::nullopt;
  return std::span<const std::uint32_t>(*codes);
}

// Runs the engine without the interpreter lock, stopped by Ctrl-C, and
// raises its error.
template <class F>
auto released(F&& f) {
  // f runs while other Python threads may run, so it must not touch Python objects. unwrap comes
  // after the run, when the error can be raised as a Python exception.
  return unwrap(run_interruptible(std::forward<F>(f)));
}

// A sequence of the wrong length is reported the same way as a value of the wrong type. The counts
// themselves are passed on as converted.
std::array<std::uint64_t, 3> window_arg(nb::handle value) {
  const std::vector<nb::object> items = sequence_arg(value, "window", "tuple[int, int, int]");
  if (items.size() != 3) not_instance(value, "tuple[int, int, int]", "window");
  std::array<std::uint64_t, 3> out{};
  for (std::size_t a = 0; a < 3; ++a) out[a] = to_unsigned(items[a], "window");
  return out;
}

// Counts with a default convert None like any other value: only an argument
// left out takes the default.
unsigned connectivity_arg(nb::handle value) {
  // Invalid means left out. None is a valid handle and goes on to the conversion.
  if (!value.is_valid()) return 6;
  // A plain cast to a 32-bit count would wrap: 4294967302 would become 6 and pass for a valid
  // connectivity. Clamping turns it into 4294967295 instead.
  const std::uint64_t c = to_unsigned(value, "connectivity");
  // Anything too large for the engine's count is just as invalid.
  return c > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                  : static_cast<unsigned>(c);
}

// --- smooth_classes ------------------------------------------------------------

nb::object smooth_classes(const Bound& b) {
  const core::BlockModel& model = model_arg(b[0]);
  // The default covers 3 x 3 x 1 = 9 parent cells: neighbours in x and y vote, those above and
  // below do not.
  const std::array<std::uint64_t, 3> window = b.given(2) ? window_arg(b[2])
                                                         : std::array<std::uint64_t, 3>{3, 3, 1};
  const std::uint64_t iterations = b.given(3) ? to_unsigned(b[3], "iterations") : 1;
  const std::optional<std::string> domain_column =
      given(b[5]) ? std::optional(to_str(b[5], "domain_column")) : std::nullopt;

  nb::object classes = column(b[0], b[1], "classes");
  // Checked before either source is resolved, so that neither silently wins over the other.
  if (given(b[4]) && domain_column) invalid("give one of domains or domain_column");
  nb::object domain_values;
  if (given(b[4])) domain_values = nb::borrow(b[4]);
  if (domain_column) domain_values = named(b[0], *domain_column, "domain_column");

  Encoded encoded = encode(classes);
  std::optional<Codes> domains;
  // Only the codes are kept. Domains just tell blocks apart and are not part of the result, so
  // their labels are not needed again.
  if (domain_values.is_valid()) domains = encode(domain_values).codes;

  // The lambda reads encoded and domains by reference; both live until released returns.
  Codes result = released([&] {
    return blocks::classes::smooth_classes(model, encoded.codes, window, iterations, view(domains));
  });
  // The engine's codes are read against the labels of the input classes, so the result can hold no
  // label that the input lacked.
  return decode(encoded.labels, std::move(result));
}

// --- remove_small_units --------------------------------------------------------

nb::object remove_small_units(const Bound& b) {
  const core::BlockModel& model = model_arg(b[0]);
  const std::optional<double> min_volume =
      given(b[2]) ? std::optional(to_float(b[2], "min_volume")) : std::nullopt;
  const std::optional<std::uint64_t> min_blocks =
      given(b[3]) ? std::optional(to_unsigned(b[3], "min_blocks")) : std::nullopt;
  const unsigned connectivity = connectivity_arg(b[4]);
  // Called for its check alone, the text being dropped: a column name of the wrong type fails
  // here, before the size limits and the classes are looked at. domain_codes gets the original
  // handle later.
  if (given(b[6])) to_str(b[6], "domain_column");
  // Equal flags mean both or neither were given; exactly one has to be there.
  if (min_volume.has_value() == min_blocks.has_value())
    invalid("give one of min_volume or min_blocks");
  // The 0 is only a filler for the case where min_volume was given, and the next line then
  // replaces it.
  blocks::classes::MinimumSize minimum = blocks::classes::MinBlocks{min_blocks.value_or(0)};
  if (min_volume) minimum = blocks::classes::MinVolume{*min_volume};

  nb::object classes = column(b[0], b[1], "classes");
  std::optional<Codes> domains;
  // domain_codes gets both handles and the row count, and does the choice between them as well as
  // the encoding.
  if (given(b[5]) || given(b[6]))
    domains = domain_codes(b[0], b[5], b[6], static_cast<std::size_t>(model.rows())).codes;

  Encoded encoded = encode(classes);
  Codes result = released([&] {
    return blocks::classes::remove_small_units(model, encoded.codes, minimum, connectivity,
                                               view(domains));
  });
  return decode(encoded.labels, std::move(result));
}

// --- contact_distance and buffer_domains ----------------------------------------

// The first distinct label equal to `target` (a comparison that raises is
// not equal); the largest code, which no block carries, when none is.
std::uint32_t target_code(const nb::object& labels, nb::handle target) {
  // Compares once per distinct label rather than once per block, so a plain scan with Python's own
  // == is affordable.
  const std::size_t n = nb::len(labels);
  for (std::size_t i = 0; i < n; ++i) {
    nb::object label = labels[nb::int_(i)];
    PyObject* eq = PyObject_RichCompare(label.ptr(), target.ptr(), Py_EQ);
    // Starts as a failure, so that a comparison that raised and a result without a truth value
    // take the same path below.
    int truth = -1;
    if (eq) {
      truth = PyObject_IsTrue(eq);
      Py_DECREF(eq);
    }
    if (truth < 0) {
      // The pending exception has to be cleared before the next Python call, or it would surface
      // there as an unrelated error. An array target can cause one, since its comparison may give
      // several truth values.
      PyErr_Clear();
      continue;
    }
    if (truth) return static_cast<std::uint32_t>(i);
  }
  // Not the same as passing no target: the engine is still asked for one class, but one that has
  // no blocks.
  return std::numeric_limits<std::uint32_t>::max();
}

struct Contact {
  // Kept because buffer_domains puts these original labels in its result wherever a block is not
  // relabelled.
  nb::object classes;  // as resolved, before encoding
  // One per block, in the order of the codes; may hold NaN.
  std::vector<double> distances;
};

Contact contact(nb::handle model_obj, const core::BlockModel& model, nb::handle classes_arg,
                nb::handle target, bool signed_distance) {
  Contact out{column(model_obj, classes_arg, "classes"), {}};
  Encoded encoded = encode(out.classes);
  std::optional<std::uint32_t> code;
  // None asks for the contacts between any classes, so code stays empty. A class whose label is
  // None can therefore not be chosen as target.
  if (given(target)) code = target_code(encoded.labels, target);
  out.distances = released([&] {
    return blocks::classes::contact_distance(model, encoded.codes, code, signed_distance);
  });
  return out;
}

nb::object contact_distance(const Bound& b) {
  const core::BlockModel& model = model_arg(b[0]);
  // An explicit None means the default, true, as does leaving it out.
  const bool signed_distance = given(b[3]) ? to_bool(b[3], "signed") : true;
  Contact c = contact(b[0], model, b[1], b[2], signed_distance);
  return array1(std::move(c.distances));
}

nb::object buffer_domains(const Bound& b) {
  const core::BlockModel& model = model_arg(b[0]);
  // Read without a test for presence, since buffer_sig declares distance without a default.
  const double distance = to_float(b[2], "distance");
  nb::object label = given(b[3]) ? nb::borrow(b[3]) : nb::object(nb::str("contact"));
  // Written as a negation so that NaN is refused as well; distance < 0.0 would be false for it and
  // let it through.
  if (!(distance >= 0.0)) invalid("distance must not be negative");
  // Unsigned on purpose. With signed distances a block 50 deep inside the target would have -50,
  // which is below every allowed distance, and the whole target would be relabelled instead of a
  // band along its contact.
  Contact c = contact(b[0], model, b[1], b[4], false);
  std::vector<std::uint8_t> mask(c.distances.size());
  // The limit is inclusive and NaN compares false. With distance 10, the distances 10, 10.5 and
  // NaN give 1, 0 and 0, so blocks without a contact keep their class.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = c.distances[i] <= distance;
  nb::module_ np = nb::module_::import_("numpy");
  // where builds a new array and leaves the caller's classes unchanged. Its type is one that fits
  // both label and classes, so short text classes are widened rather than the label cut.
  return np.attr("where")(bool_array(std::move(mask)), label, np.attr("asarray")(c.classes));
}

// --- block_shell ----------------------------------------------------------------

constexpr blocks::shell::ShellLimits kShellLimits{400'000'000, 4'000'000};

nb::object block_shell(const Bound& b) {
  const core::BlockModel& model = model_arg(b[0]);
  const std::optional<std::string> column_name =
      given(b[1]) ? std::optional(to_str(b[1], "column")) : std::nullopt;
  std::optional<std::vector<double>> values;
  // Resolved and converted while the lock is still held; the engine below sees only the resulting
  // doubles.
  if (column_name) values = finite(named(b[0], *column_name, "column"), "column");

  // The centroids and a block record for every row come before the shell's
  // own limits apply.
  check_memory((sizeof(core::Point3) + sizeof(blocks::shell::ShellBlock)) * static_cast<double>(model.rows()),
               "block_shell of " + std::to_string(model.rows()) + " blocks",
               "filter the model to the blocks of interest first");
  const core::Geometry& g = model.geometry();
  const Eigen::Matrix3d frame = g.frame();
  // Axis c is column c of the frame, not row c; swapping the indices would hand over the
  // transposed matrix.
  const auto axis = [&](int c) { return core::Point3{frame(0, c), frame(1, c), frame(2, c)}; };
  const blocks::shell::Orientation orientation =
      unwrap(blocks::shell::Orientation::from_axes(axis(0), axis(1), axis(2)));

  // The centroids and block records are built inside the lambda too, so that this work, which
  // grows with the model, also runs without the lock.
  blocks::shell::ShellMesh shell = released([&] {
    const std::vector<core::Point3> centroids = model.centroids();
    std::vector<blocks::shell::ShellBlock> rows;
    rows.reserve(centroids.size());
    for (const core::Point3& c : centroids) rows.push_back({c, g.size});
    std::optional<std::span<const double>> given_values;
    // An unset optional tells the engine that there are no values, which an empty span would not
    // make clear. The span borrows values, declared outside the lambda.
    if (values) given_values = std::span<const double>(*values);
    return blocks::shell::extract_shell(rows, given_values, orientation, kShellLimits);
  });

  // The shell's coordinates come flat, three numbers per vertex: 12 numbers make 4 vertices, and
  // vertex 2 takes the numbers 6, 7 and 8.
  std::vector<core::Point3> vertices(shell.vertices.size() / 3);
  for (std::size_t v = 0; v < vertices.size(); ++v)
    vertices[v] = {shell.vertices[3 * v], shell.vertices[3 * v + 1], shell.vertices[3 * v + 2]};
  // Corner indices are flat in the same way, three per triangle. They need no shift, as the
  // vertices keep their order.
  std::vector<core::Triangle> triangles(shell.triangles.size() / 3);
  for (std::size_t t = 0; t < triangles.size(); ++t)
    triangles[t] = {shell.triangles[3 * t], shell.triangles[3 * t + 1], shell.triangles[3 * t + 2]};
  std::vector<double> face_values;
  if (!shell.values.empty()) {
    face_values.reserve(triangles.size());
    // The shell's values are per vertex, and a face takes that of its first corner. This stands
    // for the face only as long as its three corners carry the same value. It has to happen before
    // triangles is moved into the mesh below.
    for (const core::Triangle& t : triangles) face_values.push_back(shell.values[t[0]]);
  }
  core::Mesh mesh = unwrap(core::Mesh::create(std::move(vertices), std::move(triangles)));
  // Without a column the mesh goes back with no "value" column at all, rather than an empty one.
  if (!face_values.empty())
    mesh = unwrap(mesh.with_face_column("value", util::make_float64(std::move(face_values), false)));
  return wrap_mesh(std::move(mesh));
}

// --- registration -----------------------------------------------------------------

const char* const kSmoothDoc =
    "Majority filter of block classes over a window of parent cells, repeated\n"
    "`iterations` times.\n\n"
    "Ties keep a block's class and absent cells do not vote. Blocks vote with\n"
    "their volume, so a sub-block counts by the fraction of its parent it\n"
    "fills. `classes` may be any labels or the column of the model holding\n"
    "them; the result has the same labels. With `domains` (one label per\n"
    "block) or the `domain_column` of the model, only blocks of the same\n"
    "domain vote. `window` counts parent cells along x, y and z, by default\n"
    "(3, 3, 1).";

const char* const kUnitsDoc =
    "Reclassify connected units of block classes smaller than `min_volume`\n"
    "(or `min_blocks` blocks) into the class of their neighbours.\n\n"
    "A unit joins blocks of one class whose parent cells share a face\n"
    "(connectivity 6) or a face, edge or corner (connectivity 26); sub-blocks\n"
    "of one parent cell touch. Units go smallest first; each takes the class\n"
    "with the most volume among the blocks touching it, ties to the first\n"
    "class in sorted order, merging with the units of that class it touches.\n"
    "A unit left below the minimum has no neighbour to join (absent cells or\n"
    "other domains surround it). With `domains` or `domain_column`, units and\n"
    "neighbours stay within a domain. The result has the same labels as\n"
    "`classes`.";

const char* const kContactDoc =
    "Distance from each block to the nearest block of another class, or with\n"
    "`target`, to the nearest block of class `target`.\n\n"
    "Blocks of `target` get the distance to the nearest block outside it,\n"
    "negative when `signed`; without `target` distances are never negative.\n"
    "Distances are exact, between block centroids, in any layout, so blocks on\n"
    "either side of a contact get the same distance; NaN where there is no\n"
    "such block. `classes` may be any labels, or the column of `model`\n"
    "holding them.";

const char* const kBufferDoc =
    "Block classes with every block within `distance` of a contact relabelled\n"
    "`label` (\"contact\" by default).\n\n"
    "The contact is one between any two classes, or with `target`, the contact\n"
    "of class `target`, on both sides of it. Distances are those of\n"
    "`contact_distance`, so the buffer is as wide on either side.";

const char* const kShellDoc = "Visible skin of a block model; `column` becomes the face column `value`.";

using Body = nb::object (*)(const Bound&);

// What add needs to publish one function. The Entry itself may be a temporary, but what its
// pointers refer to has to last as long as the module.
struct Entry {
  const char* name;
  // The slot order of this signature has to match the indices that body reads.
  const Signature* sig;
  Body body;
  const char* doc;
};

// Fixes the slots smooth_classes reads: window 2, iterations 3, domains 4, domain_column 5. The
// static is built on the first call and keeps its address, which the registered function holds on
// to. The defaults are only text; the real ones are in the body.
const Signature& smooth_sig() {
  static const Signature s = Signature("smooth_classes")
                                 .returns("numpy.ndarray")
                                 .positional("model")
                                 .positional("classes")
                                 .keyword_only("window", "...")
                                 .keyword_only("iterations", "1")
                                 .keyword_only("domains", "None")
                                 .keyword_only("domain_column", "None");
  return s;
}
// Slots for remove_small_units: min_volume 2, min_blocks 3, connectivity 4, domains 5,
// domain_column 6.
const Signature& units_sig() {
  static const Signature s = Signature("remove_small_units")
                                 .returns("numpy.ndarray")
                                 .positional("model")
                                 .positional("classes")
                                 .keyword_only("min_volume", "None")
                                 .keyword_only("min_blocks", "None")
                                 .keyword_only("connectivity", "6")
                                 .keyword_only("domains", "None")
                                 .keyword_only("domain_column", "None");
  return s;
}
// Slots for contact_distance: target 2, signed 3.
const Signature& contact_sig() {
  static const Signature s = Signature("contact_distance")
                                 .returns("numpy.typing.NDArray[numpy.float64]")
                                 .positional("model")
                                 .positional("classes")
                                 .keyword_only("target", "None")
                                 .keyword_only("signed", "True");
  return s;
}
// Slots for buffer_domains: distance 2, label 3, target 4. Note that target sits in slot 2 for
// contact_distance, so the two bodies cannot share indices.
const Signature& buffer_sig() {
  static const Signature s = Signature("buffer_domains")
                                 .returns("numpy.ndarray")
                                 .positional("model")
                                 .positional("classes")
                                 .keyword_only("distance")
                                 .keyword_only("label", "None")
                                 .keyword_only("target", "None");
  return s;
}
const Signature& shell_sig() {
  static const Signature s =
      Signature("block_shell").returns("Mesh").positional("model").keyword_only("column", "None");
  return s;
}

// Adds one function to the module.
void add(nb::module_& m, const Entry& e) {
  const char* text = sig_text(*e.sig);
  // Copied out of e, which is gone once the registration ends; the lambda captures the two
  // pointers by value and not the Entry.
  const Signature* sig = e.sig;
  Body body = e.body;
  auto f = [sig, body](nb::args a, nb::kwargs k) { return body(sig->bind(a, k)); };
  add_function(m, e.name, f, nb::sig(text), e.doc);
}

}  // namespace

// Every body has the same type, so an entry that pairs one with another's signature would still
// compile and then read the wrong slots.
void bind_block_ops(nb::module_& m) {
  add(m, {"smooth_classes", &smooth_sig(), smooth_classes, kSmoothDoc});
  add(m, {"remove_small_units", &units_sig(), remove_small_units, kUnitsDoc});
  add(m, {"contact_distance", &contact_sig(), contact_distance, kContactDoc});
  add(m, {"buffer_domains", &buffer_sig(), buffer_domains, kBufferDoc});
}

void bind_block_shell(nb::module_& m) {
  add(m, {"block_shell", &shell_sig(), block_shell, kShellDoc});
}

}  // namespace gralven::py
