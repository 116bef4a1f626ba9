// Reading .vtp and .vtu files: attribute sections as tables, the cell
// record, the container the cells describe, and the read dispatch.
#include <arrow/api.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <memory>
#include <new>
#include <cstring>
#include <cmath>
#include <limits>
#include <type_traits>

#include "gralven/io/text_file.h"
#include "gralven/io/vtk_internal.h"
#include "gralven/util/missing.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::io::vtk {

namespace {

// Truncation toward zero; negative and NaN give 0, too large the maximum.
std::size_t to_index(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

std::uint8_t to_type(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v);
}

// One column being assembled in its own type (Float32 arrays as float,
// every other as double): the values, and a validity bitmap only once some
// value is missing, before the masks apply.
struct Column {
  std::string name;
  bool f32 = false;
  std::shared_ptr<arrow::Buffer> data;
  std::shared_ptr<arrow::Buffer> bitmap;  // none while every value is valid
  std::int64_t nulls = 0;
  // The values of an ASCII Float32 column that may mask another, as written:
  // the mask test sees them before they are narrowed.
  std::vector<double> written;
  bool removed = false;

  double value(std::size_t i) const {
    if (!written.empty()) return written[i];
    if (f32) return static_cast<double>(reinterpret_cast<const float*>(data->data())[i]);
    return reinterpret_cast<const double*>(data->data())[i];
  }
  bool valid(std::size_t i) const { return !bitmap || arrow::bit_util::GetBit(bitmap->data(), i); }
};

constexpr std::size_t kGrain = 1 << 16;

// What one attribute column costs beyond its values, counted generously:
// its Arrow field, array and buffers and its name in the table, and again
// the C structs that hand it to another Arrow library, and that library's
// own copy of them.
constexpr std::uint64_t kColumnCost = 4096;
// Values are decoded and tested in pieces of this many, while in cache.
constexpr std::size_t kPiece = 1 << 12;

// Storage left unset: every byte is written right after.
std::shared_ptr<arrow::Buffer> allocate(std::size_t bytes) {
  auto buffer = arrow::AllocateBuffer(static_cast<std::int64_t>(bytes));
  if (!buffer.ok()) throw std::bad_alloc();
  return std::shared_ptr<arrow::Buffer>(std::move(buffer).ValueUnsafe());
}

// The missing-value test in a column's own type: NaN, or equal to one of
// the markers (narrowed to float for a Float32 column, where a value equal
// to a marker is also equal to its narrowed form).
template <class T>
struct Missing {
  std::vector<T> markers;

  bool operator()(T v) const { return util::is_missing(v, std::span<const T>(markers)); }
  // How many of x[0, n) are missing.
  std::size_t count(const T* x, std::size_t n) const {
    return static_cast<std::size_t>(util::count_missing(x, n, std::span<const T>(markers)));
  }
};

// The validity bitmap of `rows` rows into `bits`, row i valid when keep(i)
// is true (keep sets the value of a row it drops), built by whole bytes in
// parallel; returns the number of rows dropped.
template <class Keep>
std::int64_t fill_bitmap(std::uint8_t* bits, std::size_t rows, Keep keep) {
  return parallel::fold(
      (rows + 7) / 8, std::int64_t{0},
      [&](std::size_t lo, std::size_t hi) {
        std::int64_t dropped = 0;
        for (std::size_t b = lo; b < hi; ++b) {
          unsigned byte = 0;
          for (std::size_t k = 0; k < 8 && 8 * b + k < rows; ++k) {
            const bool kept = keep(8 * b + k);
            byte |= static_cast<unsigned>(kept) << k;
            dropped += kept ? 0 : 1;
          }
          bits[b] = static_cast<std::uint8_t>(byte);
        }
        return dropped;
      },
      [](std::int64_t a, std::int64_t b) { return a + b; }, kGrain / 8);
}

// Fills `col` with `rows` values of type T, fill(out, lo, hi) writing
// values [lo, hi). Each piece is tested for missing values right after it is
// written; only when some are does a second pass build the bitmap and set
// them to 0.
template <class T, class Fill>
void fill_column(Column& col, std::size_t rows, const Missing<T>& missing, Fill fill) {
  col.data = allocate(rows * sizeof(T));
  T* out = reinterpret_cast<T*>(col.data->mutable_data());
  const std::size_t gone = parallel::fold(
      rows, std::size_t{0},
      [&](std::size_t lo, std::size_t hi) {
        if (util::interrupt_requested()) return std::size_t{0};
        std::size_t m = 0;
        for (std::size_t s = lo; s < hi; s += kPiece) {
          const std::size_t e = std::min(s + kPiece, hi);
          fill(out, s, e);
          m += missing.count(out + s, e - s);
        }
        return m;
      },
      [](std::size_t a, std::size_t b) { return a + b; }, kGrain);
  if (gone == 0 || util::interrupt_requested()) return;
  col.bitmap = allocate((rows + 7) / 8);
  col.nulls = fill_bitmap(col.bitmap->mutable_data(), rows, [&](std::size_t i) {
    T& v = out[i];
    const bool gone = missing(v);
    v = gone ? T(0) : v;
    return !gone;
  });
}

// Rows of `target` where `mask` is not exactly 1 become null (value 0).
void apply_mask(Column& target, const Column& mask, std::size_t rows) {
  std::shared_ptr<arrow::Buffer> bitmap = allocate((rows + 7) / 8);
  auto* data = target.data->mutable_data();
  const std::int64_t nulls = fill_bitmap(bitmap->mutable_data(), rows, [&](std::size_t i) {
    const bool keep = target.valid(i) && mask.valid(i) && mask.value(i) == 1.0;
    if (!keep) {
      if (target.f32) reinterpret_cast<float*>(data)[i] = 0.0f;
      else reinterpret_cast<double*>(data)[i] = 0.0;
    }
    return keep;
  });
  target.nulls = nulls;
  target.bitmap = nulls ? std::move(bitmap) : nullptr;
}

std::shared_ptr<arrow::Array> to_arrow(Column& c, std::size_t rows) {
  return arrow::MakeArray(arrow::ArrayData::Make(c.f32 ? arrow::float32() : arrow::float64(),
                                                 static_cast<std::int64_t>(rows),
                                                 {std::move(c.bitmap), std::move(c.data)}, c.nulls));
}

std::string product_text(std::size_t a, std::size_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  if (p <= std::numeric_limits<std::uint64_t>::max()) return std::to_string(static_cast<std::uint64_t>(p));
  // Beyond 64 bits: decimal digits by hand.
  unsigned __int128 x = p;
  std::string s;
  while (x) {
    s.push_back(static_cast<char>('0' + static_cast<int>(x % 10)));
    x /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace

std::optional<Error> not_finite(const Point3& p) {
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(p[a])) return bad(std::string("point coordinates along ") + "xyz"[a] + " must be finite");
  return std::nullopt;
}

IoResult<core::PointSet> point_set(std::vector<Point3> points, Batch attributes) {
  for (const Point3& p : points)
    if (std::optional<Error> refused = not_finite(p)) return std::unexpected(*std::move(refused));
  GRALVEN_ASSIGN_OR_RETURN(core::PointSet out, core::PointSet::create(std::move(points), std::move(attributes)));
  return out;
}

IoResult<std::string> extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (invalid_utf8(ext) != std::string::npos) ext.clear();
  std::string lower = ext;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* kind : {"vtp", "vtu", "vti", "vtr", "vts"})
    if (lower == kind) return lower;
  return std::unexpected(bad(path.string() + ": files must be .vtp, .vtu, .vti, .vtr or .vts"));
}

Batch empty(std::int64_t rows) { return util::empty(rows); }

IoResult<Batch> take_rows(const arrow::RecordBatch& batch, std::vector<std::uint32_t> indices) {
  auto taken = util::take_rows(batch, std::move(indices));
  if (!taken) return std::unexpected(Error::arrow(taken.error().message()));
  return *std::move(taken);
}

IoResult<Element> named(const Element& section, std::string_view name) {
  GRALVEN_ASSIGN_OR_RETURN(auto arrays, section.all("DataArray"));
  for (Element& a : arrays)
    if (a.attr("Name") == std::optional<std::string_view>(name)) return std::move(a);
  return std::unexpected(bad("no `" + std::string(name) + "` array"));
}

IoResult<Batch> File::columns(const Element* section, std::size_t rows) const {
  std::vector<Element> arrays;
  if (section) {
    GRALVEN_ASSIGN_OR_RETURN(arrays, section->all("DataArray"));
  }
  Missing<double> missing64{nodata};
  Missing<float> missing32;
  for (double m : nodata) missing32.markers.push_back(static_cast<float>(m));
  std::vector<Column> cols;
  for (const Element& a : arrays) {
    const auto type = a.attr("type");
    if (!type || !width(*type)) continue;
    const std::string name(a.attr("Name").value_or("array"));
    GRALVEN_ASSIGN_OR_RETURN(std::size_t k, a.count("NumberOfComponents"));
    if (k == 0) k = 1;
    // The columns must fit the file's budget before any is made: a count of
    // components is only a number in the text, and with few rows each of
    // them costs far more than the bytes that hold its values.
    {
      const unsigned __int128 each =
          kColumnCost + static_cast<unsigned __int128>(rows) * (*type == "Float32" ? 4 : 8);
      const unsigned __int128 need = static_cast<unsigned __int128>(k) * each;
      const std::uint64_t room = inflate_budget - std::min(column_bytes, inflate_budget);
      if (need > room)
        return std::unexpected(bad("array `" + name + "` has " + std::to_string(k) +
                                   " components: the file's columns would take more than " +
                                   std::to_string(inflate_budget) + " bytes"));
      column_bytes += static_cast<std::uint64_t>(need);
    }
    // Decoding stops at what the rows leave room for: an array that inflates
    // past it is refused before it is held in memory.
    const unsigned __int128 wanted = static_cast<unsigned __int128>(k) * rows;
    const std::size_t at_most = wanted > std::numeric_limits<std::size_t>::max()
                                    ? std::numeric_limits<std::size_t>::max()
                                    : static_cast<std::size_t>(wanted);
    bool more = false;
    // One binary component is decoded from the file (or the inflated block)
    // straight into its column; other arrays are read as numbers first.
    const bool direct = k == 1 && a.attr("format").value_or("ascii") != "ascii";
    std::string decoded, storage;
    std::string_view bytes;
    std::vector<double> values;
    std::size_t got = 0;
    if (direct) {
      GRALVEN_ASSIGN_OR_RETURN(bytes, data_bytes(a, at_most, &more, decoded, storage));
      got = std::min(bytes.size() / *width(*type), at_most);
    } else {
      GRALVEN_ASSIGN_OR_RETURN(values, this->values(a, at_most, &more));
      got = values.size();
    }
    if (more)
      return std::unexpected(bad("array `" + name + "` has more than " + product_text(k, rows) +
                                 " values, expected " + product_text(k, rows)));
    const bool fits = got % k == 0 && got / k == rows;
    if (!fits)
      return std::unexpected(bad("array `" + name + "` has " + std::to_string(got) +
                                 " values, expected " + product_text(k, rows)));
    const bool f32 = *type == "Float32";
    for (std::size_t c = 0; c < k; ++c) {
      Column col;
      col.name = k == 1 ? name : name + "_" + std::to_string(c);
      col.f32 = f32;
      if (direct && f32) {
        fill_column<float>(col, rows, missing32, [&](float* out, std::size_t lo, std::size_t hi) {
          decode_float32(bytes, big_endian, out + lo, lo, hi);
        });
      } else if (direct) {
        fill_column<double>(col, rows, missing64, [&](double* out, std::size_t lo, std::size_t hi) {
          decode(*type, bytes, big_endian, out + lo, lo, hi);
        });
      } else if (f32) {
        fill_column<float>(col, rows, missing32, [&](float* out, std::size_t lo, std::size_t hi) {
          for (std::size_t i = lo; i < hi; ++i) out[i] = static_cast<float>(values[i * k + c]);
        });
        if (k == 1 && col.name.ends_with("_valid")) col.written = std::move(values);
      } else {
        fill_column<double>(col, rows, missing64, [&](double* out, std::size_t lo, std::size_t hi) {
          for (std::size_t i = lo; i < hi; ++i) out[i] = values[i * k + c];
        });
      }
      cols.push_back(std::move(col));
    }
    if (util::interrupt_requested()) return std::unexpected(interrupted());
  }
  // A column `x_valid` masks the first column named `x`: values are kept
  // only where the mask is exactly 1.
  for (std::size_t m = 0; m < cols.size(); ++m) {
    const std::string& name = cols[m].name;
    if (cols[m].removed || name.size() < 6 || !name.ends_with("_valid")) continue;
    const std::string_view base(name.data(), name.size() - 6);
    Column* target = nullptr;
    for (Column& c : cols)
      if (!c.removed && c.name == base) {
        target = &c;
        break;
      }
    if (!target) continue;
    apply_mask(*target, cols[m], rows);
    cols[m].removed = true;
  }
  arrow::FieldVector fields;
  arrow::ArrayVector data;
  for (Column& c : cols) {
    if (c.removed) continue;
    auto array = to_arrow(c, rows);
    if (!array) return std::unexpected(Error::arrow("could not build column `" + c.name + "`"));
    fields.push_back(arrow::field(c.name, c.f32 ? arrow::float32() : arrow::float64(), true));
    data.push_back(std::move(array));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<std::int64_t>(rows),
                                  std::move(data));
}

IoResult<std::vector<Point3>> File::coordinates(const Element& points, std::size_t n) const {
  GRALVEN_ASSIGN_OR_RETURN(auto array, points.first("DataArray"));
  if (!array) return std::unexpected(bad("no Points array"));
  if (n > std::numeric_limits<std::size_t>::max() / 3 / sizeof(double))
    return std::unexpected(bad("too many points"));
  // Decoded straight into the points: three values each, in order.
  static_assert(sizeof(Point3) == 3 * sizeof(double));
  std::vector<Point3> out;
  bool more = false;
  GRALVEN_ASSIGN_OR_RETURN(const std::size_t got, this->values_into(*array, 3 * n, &more, [&](std::size_t got) {
    out.resize((got + 2) / 3);
    // No points: no storage, and nothing to call data() on.
    return out.empty() ? nullptr : out.data()->data();
  }));
  if (more)
    return std::unexpected(bad("more than " + product_text(3, n) + " point coordinates, expected " +
                               product_text(3, n)));
  if (got != 3 * n)
    return std::unexpected(bad(std::to_string(got) + " point coordinates, expected " + product_text(3, n)));
  return out;
}

namespace {

// Decoded values in storage that is not zeroed first: the decoder writes
// every value it reports.
struct Values {
  std::unique_ptr<double[]> data;
  std::size_t size = 0;
  double operator[](std::size_t i) const { return data[i]; }
};

IoResult<Values> raw_values(const File& file, const Element& array,
                            std::size_t at_most = std::numeric_limits<std::size_t>::max()) {
  Values v;
  bool more = false;
  GRALVEN_ASSIGN_OR_RETURN(v.size, file.values_into(array, at_most, &more, [&](std::size_t n) {
    v.data.reset(new double[std::max<std::size_t>(n, 1)]);
    return v.data.get();
  }));
  return v;
}

}  // namespace

IoResult<void> Cells::extend(const File& file, const Element& section,
                             const std::vector<double>* cell_types, std::uint8_t default_type) {
  GRALVEN_ASSIGN_OR_RETURN(Element conn_el, named(section, "connectivity"));
  GRALVEN_ASSIGN_OR_RETURN(Element off_el, named(section, "offsets"));
  GRALVEN_ASSIGN_OR_RETURN(const Values offs, raw_values(file, off_el));
  const std::size_t cells = offs.size;
  // Connectivity past the largest offset belongs to no cell: it is neither
  // inflated nor held.
  const std::size_t used = parallel::fold(
      cells, std::size_t{0},
      [&](std::size_t lo, std::size_t hi) {
        std::size_t m = 0;
        for (std::size_t k = lo; k < hi; ++k) m = std::max(m, to_index(offs[k]));
        return m;
      },
      [](std::size_t a, std::size_t b) { return std::max(a, b); }, kGrain);
  GRALVEN_ASSIGN_OR_RETURN(const Values conn, raw_values(file, conn_el, used));
  if (cell_types && cell_types->size() != cells)
    return std::unexpected(bad("one cell type per cell expected"));
  if (cells == 0) return {};
  // The offsets in order, up to the first that runs backwards or past the
  // connectivity; the cells before it are read, then its error is reported.
  const std::size_t valid = parallel::fold(
      cells, cells,
      [&](std::size_t lo, std::size_t hi) {
        std::size_t previous = lo == 0 ? 0 : to_index(offs[lo - 1]);
        for (std::size_t k = lo; k < hi; ++k) {
          const std::size_t next = to_index(offs[k]);
          if (next < previous || next > conn.size) return k;
          previous = next;
        }
        return cells;
      },
      [](std::size_t a, std::size_t b) { return std::min(a, b); }, kGrain);
  const std::size_t end = valid == 0 ? 0 : to_index(offs[valid - 1]);
  // Indices of those cells, converted in parallel; the first in order that is
  // not a whole non-negative number is reported.
  const std::size_t base = connectivity.size();
  connectivity.resize(base + end);
  const std::size_t bad_at = parallel::fold(
      end, end,
      [&](std::size_t lo, std::size_t hi) {
        if (util::interrupt_requested()) return lo;
        for (std::size_t i = lo; i < hi; ++i) {
          // Truncating or clamping an index would join the cell to the wrong point.
          const double v = conn[i];
          if (!(v >= 0 && v < 18446744073709551616.0 && v == std::trunc(v))) return i;
          connectivity[base + i] = static_cast<std::size_t>(v);
        }
        return end;
      },
      [](std::size_t a, std::size_t b) { return std::min(a, b); }, kGrain);
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  if (bad_at < end)
    return std::unexpected(bad("cell point index must be a non-negative whole number, got " +
                               util::message_number(conn[bad_at])));
  if (valid < cells) return std::unexpected(bad("cell offsets outside the connectivity"));
  const std::size_t first_type = types.size();
  types.resize(first_type + cells);
  if (offsets.empty()) offsets.push_back(0);
  const std::size_t first_offset = offsets.size();
  offsets.resize(first_offset + cells);
  parallel::for_range(cells, kGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      types[first_type + k] = cell_types ? to_type((*cell_types)[k]) : default_type;
      offsets[first_offset + k] = base + to_index(offs[k]);
    }
  });
  return {};
}

// --- From cells to a container -------------------------------------------------------

namespace {

bool surface(std::uint8_t t) { return t >= 5 && t <= 9; }
bool line(std::uint8_t t) { return t == 3 || t == 4; }

IoResult<Vtk> build_mesh(std::vector<Point3> points, const Batch& point_table, const Cells& cells,
                         const Batch& cell_table) {
  if (points.size() > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1 ||
      cells.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(bad("too many points"));
  std::vector<core::Triangle> tris;
  std::vector<std::uint32_t> face_cell;
  // At least one triangle per cell as a rule.
  tris.reserve(cells.size());
  face_cell.reserve(cells.size());
  util::InterruptPoll poll(1 << 14);
  std::vector<std::uint32_t> p;
  // Only surface cells of three points (triangles, and the polygons of a
  // .vtp file's Polys), as written by this library and most others: each
  // is the one triangle of its points in order, laid out in parallel.
  const bool all_triangles = parallel::fold(
      cells.size(), true,
      [&](std::size_t lo, std::size_t hi) {
        for (std::size_t c = lo; c < hi; ++c)
          if (!surface(cells.types[c]) || cells.offsets[c + 1] - cells.offsets[c] != 3) return false;
        return true;
      },
      [](bool a, bool b) { return a && b; }, kGrain);
  // (Their faces are the cells in order: no face list is kept.)
  if (all_triangles && cells.size() > 0) {
    tris.resize(cells.size());
    parallel::for_range(cells.size(), kGrain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t c = lo; c < hi; ++c) {
        const std::size_t* q = cells.connectivity.data() + cells.offsets[c];
        tris[c] = {static_cast<std::uint32_t>(q[0]), static_cast<std::uint32_t>(q[1]),
                   static_cast<std::uint32_t>(q[2])};
      }
    });
    if (util::interrupt_requested()) return std::unexpected(interrupted());
  }
  for (std::size_t c = all_triangles ? cells.size() : 0; c < cells.size(); ++c) {
    if (poll()) return std::unexpected(interrupted());
    const std::uint8_t t = cells.types[c];
    if (!surface(t)) continue;
    const std::size_t lo = cells.offsets[c], n = cells.offsets[c + 1] - lo;
    if (n < 3) continue;
    p.resize(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint32_t>(cells.connectivity[lo + i]);
    if (t == 8 && n == 4) std::swap(p[2], p[3]);
    const auto cell = static_cast<std::uint32_t>(c);
    if (t == 6) {
      for (std::size_t i = 0; i + 2 < n; ++i) {
        if (i % 2 == 0) tris.push_back({p[i], p[i + 1], p[i + 2]});
        else tris.push_back({p[i + 1], p[i], p[i + 2]});
        face_cell.push_back(cell);
      }
    } else {
      for (std::size_t a = 1; a + 1 < n; ++a) {
        tris.push_back({p[0], p[a], p[a + 1]});
        face_cell.push_back(cell);
      }
    }
  }
  const std::size_t vertices = points.size();
  GRALVEN_ASSIGN_OR_RETURN(core::Mesh mesh, core::Mesh::create(std::move(points), std::move(tris)));
  // Columns go on one by one, so a repeated name replaces the earlier one.
  Batch vertex = empty(static_cast<std::int64_t>(vertices));
  for (int i = 0; i < point_table->num_columns(); ++i) {
    GRALVEN_ASSIGN_OR_RETURN(vertex, util::set_column(*vertex, point_table->schema()->field(i)->name(),
                                                      point_table->column(i)));
  }
  const std::size_t faces = all_triangles ? cells.size() : face_cell.size();
  // One face per cell in cell order takes the cell table as it is.
  Batch taken = cell_table;
  if (!all_triangles) {
    GRALVEN_ASSIGN_OR_RETURN(taken, take_rows(*cell_table, std::move(face_cell)));
  }
  Batch face = empty(static_cast<std::int64_t>(faces));
  for (int i = 0; i < taken->num_columns(); ++i) {
    GRALVEN_ASSIGN_OR_RETURN(face, util::set_column(*face, taken->schema()->field(i)->name(),
                                                    taken->column(i)));
  }
  GRALVEN_ASSIGN_OR_RETURN(core::Mesh out, mesh.with_attributes(std::move(vertex), std::move(face)));
  return out;
}

IoResult<Vtk> build_polylines(const std::vector<Point3>& points, const Cells& cells,
                              const Batch& cell_table) {
  std::vector<Point3> vertices;
  std::vector<std::uint32_t> part_offsets{0};
  std::vector<std::uint32_t> feature_offsets{0};
  std::vector<std::uint8_t> closed;
  std::vector<std::uint32_t> feature_rows;
  std::vector<double> feature_values;
  std::vector<std::uint8_t> feature_valid;
  const auto feature_column = util::find_column(*cell_table, "feature");
  if (feature_column) {
    auto cast = util::cast_lenient(feature_column, arrow::float64());
    if (!cast) return std::unexpected(Error::arrow(cast.error().message()));
    const auto& f = static_cast<const arrow::DoubleArray&>(**cast);
    feature_values.resize(static_cast<std::size_t>(f.length()));
    feature_valid.resize(feature_values.size());
    for (std::int64_t i = 0; i < f.length(); ++i) {
      feature_valid[static_cast<std::size_t>(i)] = f.IsValid(i);
      feature_values[static_cast<std::size_t>(i)] = f.Value(i);
    }
  }
  std::uint64_t total = 0;
  std::optional<std::size_t> previous;
  util::InterruptPoll poll(1 << 14);
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (poll()) return std::unexpected(interrupted());
    if (!line(cells.types[c])) continue;
    const std::size_t lo = cells.offsets[c];
    std::size_t n = cells.offsets[c + 1] - lo;
    const bool is_closed = n >= 3 && cells.connectivity[lo] == cells.connectivity[lo + n - 1];
    if (is_closed) --n;
    total += n;
    if (total > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(bad("too many points"));
    for (std::size_t i = 0; i < n; ++i) vertices.push_back(points[cells.connectivity[lo + i]]);
    // A part joins the feature of the line cell before it when both carry
    // the same non-null feature value.
    bool joins = false;
    if (previous && feature_column) {
      joins = feature_valid[*previous] && feature_valid[c] &&
              feature_values[*previous] == feature_values[c];
    }
    if (previous && !joins) feature_offsets.push_back(static_cast<std::uint32_t>(closed.size()));
    if (!previous || !joins) feature_rows.push_back(static_cast<std::uint32_t>(c));
    closed.push_back(is_closed ? 1 : 0);
    part_offsets.push_back(static_cast<std::uint32_t>(total));
    previous = c;
  }
  feature_offsets.push_back(static_cast<std::uint32_t>(closed.size()));
  GRALVEN_ASSIGN_OR_RETURN(Batch attributes, take_rows(*cell_table, std::move(feature_rows)));
  if (feature_column) {
    const std::optional<std::string> names[] = {std::string("feature")};
    GRALVEN_ASSIGN_OR_RETURN(attributes, core::without(*attributes, names));
  }
  GRALVEN_ASSIGN_OR_RETURN(core::Polylines out,
                           core::Polylines::create(std::move(vertices), std::move(part_offsets),
                                                   std::move(feature_offsets), std::move(closed),
                                                   std::move(attributes)));
  return out;
}

}  // namespace

IoResult<Vtk> build(std::vector<Point3> points, Batch point_table, Cells cells, Batch cell_table) {
  const auto has = [&](auto pred) { return std::any_of(cells.types.begin(), cells.types.end(), pred); };
  if (has(surface)) return build_mesh(std::move(points), point_table, cells, cell_table);
  if (has(line)) return build_polylines(points, cells, cell_table);
  bool hexahedra = cells.size() > 0;
  for (std::size_t c = 0; hexahedra && c < cells.size(); ++c) {
    hexahedra = (cells.types[c] == 11 || cells.types[c] == 12) &&
                cells.offsets[c + 1] - cells.offsets[c] == 8;
  }
  if (hexahedra) return blocks(points, cells, std::move(cell_table));
  GRALVEN_ASSIGN_OR_RETURN(core::PointSet out, point_set(std::move(points), std::move(point_table)));
  return out;
}

// --- Read dispatch -----------------------------------------------------------------------

IoResult<Vtk> read_vtk(const std::filesystem::path& path, bool point_data,
                       std::span<const Nodata> nodata) {
  GRALVEN_ASSIGN_OR_RETURN(const std::string kind, extension(path));
  GRALVEN_ASSIGN_OR_RETURN(const std::string bytes, read_file(path));
  try {
    return read_document(bytes, kind, path.string(), point_data, nodata);
  } catch (const std::bad_alloc&) {
    // Counts the checks let through can still exceed what the machine holds.
    return std::unexpected(Error::os(ENOMEM));
  }
}

IoResult<Vtk> read_document(std::string_view bytes, std::string_view kind, const std::string& shown,
                            bool point_data, std::span<const Nodata> nodata) {
  GRALVEN_ASSIGN_OR_RETURN(File file, File::parse(bytes, shown));
  for (const Nodata& m : nodata)
    if (m.is_number()) file.nodata.push_back(m.value());
  GRALVEN_ASSIGN_OR_RETURN(const Element root, file.root());
  const std::string_view expected = kind == "vtp"   ? "PolyData"
                                    : kind == "vtu" ? "UnstructuredGrid"
                                    : kind == "vti" ? "ImageData"
                                    : kind == "vtr" ? "RectilinearGrid"
                                                    : "StructuredGrid";
  if (root.attr("type") != std::optional<std::string_view>(expected))
    return std::unexpected(bad(shown + " is not a " + std::string(expected) + " file"));
  GRALVEN_ASSIGN_OR_RETURN(const auto dataset, root.first(expected));
  if (!dataset) return std::unexpected(bad("no " + std::string(expected)));
  GRALVEN_ASSIGN_OR_RETURN(const auto pieces, dataset->all("Piece"));
  if (pieces.size() != 1) return std::unexpected(bad("files must hold exactly one Piece"));
  const Element& piece = pieces.front();
  if (kind == "vti" || kind == "vtr" || kind == "vts")
    return grid(file, kind, *dataset, piece, point_data);

  GRALVEN_ASSIGN_OR_RETURN(const std::size_t n, piece.count("NumberOfPoints"));
  GRALVEN_ASSIGN_OR_RETURN(const auto points_el, piece.first("Points"));
  std::vector<Point3> points;
  if (!points_el) {
    if (n != 0) return std::unexpected(bad("no Points"));
  } else {
    GRALVEN_ASSIGN_OR_RETURN(points, file.coordinates(*points_el, n));
  }
  Cells cells;
  if (kind == "vtp") {
    constexpr std::pair<const char*, std::uint8_t> kSections[] = {
        {"Verts", 2}, {"Lines", 4}, {"Strips", 6}, {"Polys", 7}};
    for (const auto& [name, type] : kSections) {
      GRALVEN_ASSIGN_OR_RETURN(const auto section, piece.first(name));
      if (section) GRALVEN_TRY(cells.extend(file, *section, nullptr, type));
    }
  } else {
    GRALVEN_ASSIGN_OR_RETURN(const auto section, piece.first("Cells"));
    if (section) {
      GRALVEN_ASSIGN_OR_RETURN(const Element types_el, named(*section, "types"));
      GRALVEN_ASSIGN_OR_RETURN(const std::vector<double> types, file.values(types_el));
      GRALVEN_TRY(cells.extend(file, *section, &types, 0));
    }
  }
  const bool inside = parallel::fold(
      cells.connectivity.size(), true,
      [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
          if (cells.connectivity[i] >= points.size()) return false;
        return true;
      },
      [](bool a, bool b) { return a && b; }, kGrain);
  if (!inside) return std::unexpected(bad("cell point index outside the points"));
  GRALVEN_ASSIGN_OR_RETURN(const auto point_section, piece.first("PointData"));
  GRALVEN_ASSIGN_OR_RETURN(Batch point_table,
                           file.columns(point_section ? &*point_section : nullptr, n));
  if (point_data) {
    GRALVEN_ASSIGN_OR_RETURN(core::PointSet out, point_set(std::move(points), std::move(point_table)));
    return out;
  }
  GRALVEN_ASSIGN_OR_RETURN(const auto cell_section, piece.first("CellData"));
  GRALVEN_ASSIGN_OR_RETURN(Batch cell_table,
                           file.columns(cell_section ? &*cell_section : nullptr, cells.size()));
  return build(std::move(points), std::move(point_table), std::move(cells), std::move(cell_table));
}

}  // namespace gralven::io::vtk
