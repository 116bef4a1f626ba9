// The saved form every fitted model shares: the state pair (metadata text and
// Float64 columns), its Python and Parquet forms, the loader's opening steps,
// and the four persistence methods `_state`, `_from_state`, `to_parquet` and
// `from_parquet`. A class supplies only its record's JSON, its columns and
// the restore of its own data.
#pragma once

#include "py/bind/nb.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/util/json.h"
#include "py/bind/args.h"
#include "py/bind/signature_cache.h"
#include "py/io/files.h"

namespace gralven::py {

namespace nb = nanobind;

// ---- columns ---------------------------------------------------------------------------

using Column = std::pair<std::string, std::vector<std::optional<double>>>;
using Columns = std::vector<Column>;

// A column's values without nulls.
std::vector<std::optional<double>> float_column(std::span<const double> values);

// The loaded column map: the later of two columns of one name wins.
class Found {
 public:
  explicit Found(Columns columns);
  const std::vector<std::optional<double>>& optional(std::string_view name) const;
  std::vector<double> values(std::string_view name) const;
  std::vector<std::array<double, 3>> points() const;

 private:
  Columns columns_;
};

// ---- the state pair ----------------------------------------------------------------------

// The state pair of a model: metadata text and columns (absent: not fitted).
using State = std::pair<std::string, std::optional<Columns>>;

// The state pair of `cls`: the envelope of `fields` with its "fitted" member
// (true exactly when there are columns) and the columns.
State fitted_state(std::string_view cls, const std::string& fields, std::optional<Columns> columns);

// Python (str, list of (str, list of float|None)) or (str, None).
nb::object state_object(State state);
// The columns argument of _from_state: None or a list of (str, list) tuples.
std::optional<Columns> columns_arg(nb::handle obj);
// Writes the state as one Float64 record batch with the metadata.
void write_state(const State& state, nb::handle path);
// Reads a file written by write_state.
State read_state(nb::handle path);
// "columns differ in length" when the columns are not all of one length.
void check_lengths(const std::optional<Columns>& columns);
// Metadata "fitted" member: present and literally true.
bool fitted_member(const util::json::Value& members);

// One member of a record's metadata: its key and the value json::write writes.
template <class T>
struct Member {
  std::string_view key;
  const T& value;
};
template <class T>
Member(std::string_view, const T&) -> Member<T>;

// The length unit and CRS of the fitted samples' coordinates, which targets
// must share.
struct SampleFrame {
  std::optional<std::string> length_unit;
  std::optional<std::string> crs;
};
// The frame of `coords` (an array has neither).
SampleFrame frame_of(nb::handle coords);
// Saved as "coords_length_unit" and "coords_crs", each only when known, so
// that a state without them reads as it did before.
void write_frame(util::json::Writer& w, const SampleFrame& frame);
util::json::RecordReader& read_frame(util::json::RecordReader& r, SampleFrame& frame);
// A loaded frame, checked as fit checks the samples' coordinates: a length
// unit as PointSet takes one, matching `lengths` (the variogram and search
// lengths) where both are known.
void check_saved_frame(const SampleFrame& frame, const std::optional<std::string>& lengths);

// The metadata object of a record: its members in order, then "unit" when
// the fitted data had one, "length_unit" when the record's lengths had one,
// then the samples' frame.
template <class... T>
std::string record_fields(const SampleFrame& frame, const std::optional<std::string>& unit,
                          const std::optional<std::string>& length_unit,
                          const Member<T>&... members) {
  util::json::Writer w;
  w.begin_object();
  (w.field(members.key, members.value), ...);
  if (unit) w.field("unit", *unit);
  if (length_unit) w.field("length_unit", *length_unit);
  write_frame(w, frame);
  w.end_object();
  return w.take();
}
template <class... T>
std::string record_fields(const std::optional<std::string>& unit,
                          const std::optional<std::string>& length_unit,
                          const Member<T>&... members) {
  return record_fields(SampleFrame{}, unit, length_unit, members...);
}

// A saved state opened by its loader, in the order every loader tests it:
// the column lengths, the envelope of the class, the "fitted" member.
struct Opened {
  // The record's members, "fitted" taken out.
  util::json::Value members;
  bool fitted = false;
  // The columns as given, whatever "fitted" says.
  std::optional<Columns> columns;

  // The columns to restore from: present only for a fitted state.
  std::optional<Columns> restored() && {
    if (!fitted) return std::nullopt;
    return std::move(columns);
  }
};
Opened open_state(std::string_view cls, std::string_view meta, std::optional<Columns> columns);

// ---- the persistence methods -------------------------------------------------------------

inline constexpr const char* kSamplesToParquetDoc =
    "Writes samples and weights as Parquet columns and parameters as JSON in\n"
    "the file metadata; `from_parquet` reads it back.";
inline constexpr const char* kArraysToParquetDoc =
    "Writes the object to a Parquet file: arrays as columns and parameters as\n"
    "JSON in the file metadata; `from_parquet` reads it back.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or path-like\n"
    "    The file to write.";
inline constexpr const char* kFromParquetDoc =
    "Reads a file that `to_parquet` wrote.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or path-like\n"
    "    The file to read.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "A new object of this class.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidInput\n"
    "    On another class's file or a newer format.\n"
    "FileError\n"
    "    When the file cannot be read.";

// A method's signature and its text, which must outlive the module:
// nanobind keeps signature texts by pointer.
struct SavedMethod {
  const Signature& sig;
  const std::string& text;
};

// The signatures of `_state()`, `_from_state(meta, columns)`,
// `to_parquet(path)` and `from_parquet(path)` of the class `cls`.
struct PersistenceSigs {
  explicit PersistenceSigs(const std::string& cls)
      : state(Signature(cls + "._state").returns("tuple")),
        from_state(Signature(cls + "._from_state")
                       .without_self()
                       .positional("meta")
                       .positional("columns")
                       .returns(cls)),
        to_parquet(Signature(cls + ".to_parquet").positional("path").returns("None")),
        from_parquet(
            Signature(cls + ".from_parquet").without_self().positional("path").returns(cls)) {}

  Signature state;
  Signature from_state;
  Signature to_parquet;
  Signature from_parquet;
};

// How the saved type name is chosen: the class's own, or (`Named`) the
// `name` argument that follows `path` in `to_parquet` and `from_parquet`,
// while `_state` and `_from_state` keep the class's own.
enum class TypeName { Fixed, Named };

// The four methods, in the order `_state`, `_from_state`, `to_parquet`,
// `from_parquet`. state_of(self, type) gives the State; from_state(type,
// meta, columns) the new object. With `Guarded`, the state is taken under a
// shared hold of self.busy, which `to_parquet` releases before writing.
template <bool Guarded, TypeName Naming, class Py, class... Extra, class StateOf, class FromState>
void def_typed_persistence(nb::class_<Py, Extra...>& cls, std::string_view type,
                           SavedMethod state, SavedMethod from_state, SavedMethod to_parquet,
                           SavedMethod from_parquet, const char* to_parquet_doc,
                           StateOf state_of, FromState from_state_of,
                           const char* from_parquet_doc) {
  auto take_state = [state_of](Py& self, std::string_view name) {
    if constexpr (Guarded) {
      SharedGuard guard(self.busy);
      return state_of(self, name);
    } else {
      return state_of(self, name);
    }
  };
  // The type name of a file method: the class's own or its `name` argument.
  auto name_of = [type](const Bound& b) {
    if constexpr (Naming == TypeName::Named) {
      return to_str(b[1], "name");
    } else {
      return std::string(type);
    }
  };
  cls.def(
      "_state",
      [state, take_state, type](Py& self, nb::args args, nb::kwargs kwargs) {
        state.sig.bind(args, kwargs);
        return state_object(take_state(self, type));
      },
      nb::sig(state.text.c_str()));
  cls.def_static(
      "_from_state",
      [from_state, from_state_of, type](nb::args args, nb::kwargs kwargs) {
        Bound b = from_state.sig.bind(args, kwargs);
        const std::string meta = to_str(b[0], "meta");
        std::optional<Columns> cols = columns_arg(b[1]);
        return nb::cast(from_state_of(type, meta, std::move(cols)), nb::rv_policy::move);
      },
      nb::sig(from_state.text.c_str()));
  cls.def(
      "to_parquet",
      [to_parquet, take_state, name_of](Py& self, nb::args args, nb::kwargs kwargs) {
        Bound b = to_parquet.sig.bind(args, kwargs);
        path_arg(b[0], "path");
        const std::string name = name_of(b);
        write_state(take_state(self, name), b[0]);
      },
      nb::sig(to_parquet.text.c_str()), to_parquet_doc);
  cls.def_static(
      "from_parquet",
      [from_parquet, from_state_of, name_of](nb::args args, nb::kwargs kwargs) {
        Bound b = from_parquet.sig.bind(args, kwargs);
        path_arg(b[0], "path");
        const std::string name = name_of(b);
        State s = read_state(b[0]);
        return nb::cast(from_state_of(name, s.first, std::move(s.second)), nb::rv_policy::move);
      },
      nb::sig(from_parquet.text.c_str()), from_parquet_doc);
}

// The four methods of a class saved under one type name: state_of(self)
// gives the State, from_state(meta, columns) the new object.
template <bool Guarded, class Py, class... Extra, class StateOf, class FromState>
void def_persistence(nb::class_<Py, Extra...>& cls, SavedMethod state, SavedMethod from_state,
                     SavedMethod to_parquet, SavedMethod from_parquet, const char* to_parquet_doc,
                     StateOf state_of, FromState from_state_of,
                     const char* from_parquet_doc = kFromParquetDoc) {
  def_typed_persistence<Guarded, TypeName::Fixed>(
      cls, {}, state, from_state, to_parquet, from_parquet, to_parquet_doc,
      [state_of](Py& self, std::string_view) { return state_of(self); },
      [from_state_of](std::string_view, std::string_view meta, std::optional<Columns> cols) {
        return from_state_of(meta, std::move(cols));
      },
      from_parquet_doc);
}

// def_persistence with the methods of `sigs`, which must outlive the module.
template <bool Guarded, class Py, class... Extra, class StateOf, class FromState>
void def_persistence(nb::class_<Py, Extra...>& cls, const PersistenceSigs& sigs,
                     const char* to_parquet_doc, StateOf state_of, FromState from_state_of,
                     const char* from_parquet_doc = kFromParquetDoc) {
  def_persistence<Guarded>(cls, SavedMethod{sigs.state, kept_text(sigs.state)},
                           SavedMethod{sigs.from_state, kept_text(sigs.from_state)},
                           SavedMethod{sigs.to_parquet, kept_text(sigs.to_parquet)},
                           SavedMethod{sigs.from_parquet, kept_text(sigs.from_parquet)},
                           to_parquet_doc, state_of, from_state_of, from_parquet_doc);
}

}  // namespace gralven::py
