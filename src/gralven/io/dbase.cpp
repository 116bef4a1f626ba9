#include "gralven/io/dbase.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "gralven/core/units_internal.h"
#include "gralven/io/text_file.h"
#include "gralven/util/arrow.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::io::shapefile {

namespace {

Error bad(std::string message) { return Error::shapefile(std::move(message)); }

std::uint32_t u32_at(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
  return v;
}

std::uint16_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view raw) {
  if (invalid_utf8(raw) == std::string_view::npos) return std::string(raw);
  std::string out;
  for (std::size_t pos = 0; pos < raw.size();) {
    const auto d = core::unicode::decode(raw, pos);
    core::unicode::append_utf8(out, d.cp);
    pos += d.size;
  }
  return out;
}

struct Field {
  std::string name;
  char type;
  std::size_t width;
  std::size_t position;
};

bool refused_type(char t) {
  return t == '+' || t == '@' || t == 'B' || t == 'I' || t == 'O' || t == 'T' || t == 'Y';
}

}  // namespace

IoResult<std::shared_ptr<arrow::RecordBatch>> read_dbf(std::string_view b,
                                                       std::span<const Nodata> nodata) {
  if (b.size() < 12) return std::unexpected(bad("file is truncated"));
  const std::uint64_t records = u32_at(b, 4);
  const std::size_t header = u16_at(b, 8);
  const std::uint64_t record_length = u16_at(b, 10);
  if (b.size() < header) return std::unexpected(bad("attribute file is truncated"));
  std::vector<Field> fields;
  std::size_t position = 1;
  for (std::size_t at = 32; at + 32 <= header; at += 32) {
    if (static_cast<unsigned char>(b[at]) == 0x0D) break;
    std::string_view raw_name = b.substr(at, 11);
    raw_name = raw_name.substr(0, std::min(raw_name.find('\0'), raw_name.size()));
    const char type = b[at + 11];
    if (refused_type(type)) return std::unexpected(bad(std::string("binary field type `") + type + "`"));
    const std::size_t width = static_cast<unsigned char>(b[at + 16]);
    fields.push_back({std::string(core::unicode::trim(lossy(raw_name))), type, width, position});
    position += width;
  }
  // position = 1 + the sum of the widths; records * record_length cannot
  // overflow (32 bits times 16 bits).
  if (b.size() - header < records * record_length || record_length < position)
    return std::unexpected(bad("attribute file is truncated"));
  arrow::FieldVector schema_fields;
  arrow::ArrayVector columns;
  // A field of no width holds only blanks, which are null, in records of no
  // bytes: its columns share one all-null array per type, so that thousands
  // of such fields over a million one-byte records stay small.
  std::shared_ptr<arrow::Array> blank_numbers, blank_bools, blank_texts;
  const auto blank = [&](std::shared_ptr<arrow::Array>& slot,
                         const std::shared_ptr<arrow::DataType>& type) -> IoResult<std::shared_ptr<arrow::Array>> {
    if (!slot) {
      auto made = arrow::MakeArrayOfNull(type, static_cast<std::int64_t>(records));
      if (!made.ok()) return std::unexpected(Error::arrow(made.status()));
      slot = *std::move(made);
    }
    return slot;
  };
  for (const Field& f : fields) {
    if (f.width == 0) {
      const bool number = f.type == 'N' || f.type == 'F';
      GRALVEN_ASSIGN_OR_RETURN(auto array,
                               number        ? blank(blank_numbers, arrow::float64())
                               : f.type == 'L' ? blank(blank_bools, arrow::boolean())
                                               : blank(blank_texts, arrow::utf8()));
      schema_fields.push_back(arrow::field(f.name, array->type()));
      columns.push_back(std::move(array));
      continue;
    }
    auto cell = [&](std::uint64_t r) -> std::optional<std::string> {
      const std::string text = lossy(b.substr(header + r * record_length + f.position, f.width));
      std::string_view t = core::unicode::trim(text);
      if (is_nodata(t, nodata)) return std::nullopt;
      return std::string(t);
    };
    std::shared_ptr<arrow::Array> array;
    if (f.type == 'N' || f.type == 'F') {
      std::vector<std::optional<double>> v(records);
      for (std::uint64_t r = 0; r < records; ++r)
        if (auto c = cell(r)) v[r] = parse_number(*c);
      array = util::make_float64_nullable(v);
    } else if (f.type == 'L') {
      std::vector<std::optional<bool>> v(records);
      for (std::uint64_t r = 0; r < records; ++r) {
        auto c = cell(r);
        if (!c || c->empty()) continue;
        const char ch = (*c)[0];
        if (ch == 'T' || ch == 't' || ch == 'Y' || ch == 'y') v[r] = true;
        else if (ch == 'F' || ch == 'f' || ch == 'N' || ch == 'n') v[r] = false;
      }
      array = util::make_bool_nullable(v);
    } else {
      std::vector<std::optional<std::string>> v(records);
      for (std::uint64_t r = 0; r < records; ++r) v[r] = cell(r);
      array = util::make_utf8_nullable(v);
    }
    schema_fields.push_back(arrow::field(f.name, array->type()));
    columns.push_back(std::move(array));
  }
  return arrow::RecordBatch::Make(arrow::schema(schema_fields), static_cast<int64_t>(records),
                                  columns);
}

IoResult<std::string> dbf_bytes(const arrow::RecordBatch& table) {
  struct Out {
    char letter;
    std::size_t width = 1;
    int decimals = 0;
    std::vector<std::optional<std::string>> cells;
  };
  const auto rows = static_cast<std::uint64_t>(table.num_rows());
  std::vector<Out> outs;
  std::string descriptors;
  for (int c = 0; c < table.num_columns(); ++c) {
    const std::string& name = table.schema()->field(c)->name();
    bool ascii = name.size() <= 10;
    for (char ch : name) ascii &= static_cast<unsigned char>(ch) <= 0x7F;
    if (!ascii)
      return std::unexpected(bad("column name `" + name + "` must be ASCII of at most 10 bytes"));
    const auto& column = table.column(c);
    const auto id = column->type()->id();
    Out out;
    out.cells.resize(rows);
    if (util::is_numeric(*column->type())) {
      out.letter = 'N';
      auto cast = util::cast_lenient(column, arrow::float64());
      if (!cast) return std::unexpected(Error::arrow(cast.error().message()));
      const auto& d = static_cast<const arrow::DoubleArray&>(**cast);
      for (std::uint64_t r = 0; r < rows; ++r) {
        const auto i = static_cast<int64_t>(r);
        if (d.IsNull(i) || !std::isfinite(d.Value(i))) continue;
        std::string text = util::repr_number(d.Value(i));
        const std::size_t e = text.find('e');
        const std::size_t dot = text.find('.');
        if (dot != std::string::npos && dot < std::min(e, text.size()))
          out.decimals = std::max(out.decimals,
                                  static_cast<int>(std::min(e, text.size()) - dot - 1));
        out.cells[r] = std::move(text);
      }
      out.decimals = std::min(out.decimals, 15);
    } else if (id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING ||
               id == arrow::Type::STRING_VIEW) {
      out.letter = 'C';
      auto cast = util::cast_lenient(column, arrow::utf8());
      if (!cast) return std::unexpected(Error::arrow(cast.error().message()));
      const auto& s = static_cast<const arrow::StringArray&>(**cast);
      for (std::uint64_t r = 0; r < rows; ++r) {
        const auto i = static_cast<int64_t>(r);
        if (!s.IsNull(i)) out.cells[r] = std::string(s.GetView(i));
      }
    } else if (id == arrow::Type::BOOL) {
      out.letter = 'L';
      const auto& bl = static_cast<const arrow::BooleanArray&>(*column);
      for (std::uint64_t r = 0; r < rows; ++r) {
        const auto i = static_cast<int64_t>(r);
        if (!bl.IsNull(i)) out.cells[r] = bl.Value(i) ? "T" : "F";
      }
    } else {
      return std::unexpected(bad("column `" + name + "` has unsupported type " +
                                 util::type_name(*column->type())));
    }
    std::size_t width = 0;
    for (const auto& cell : out.cells)
      if (cell) width = std::max(width, cell->size());
    if (width > 254) return std::unexpected(bad("column `" + name + "` has values over 254 bytes"));
    out.width = std::max<std::size_t>(width, 1);
    std::string d(32, '\0');
    std::memcpy(d.data(), name.data(), name.size());
    d[11] = out.letter;
    d[16] = static_cast<char>(out.width);
    d[17] = static_cast<char>(out.letter == 'N' ? out.decimals : 0);
    descriptors += d;
    outs.push_back(std::move(out));
  }
  std::uint64_t record = 1;
  for (const Out& o : outs) record += o.width;
  if (outs.size() > 2046 || record > 65535 || rows >= (std::uint64_t{1} << 32))
    return std::unexpected(bad("attribute table is too large for dBASE"));
  const std::uint64_t header = 32 + 32 * outs.size() + 1;
  std::string file;
  file.reserve(header + rows * record + 1);
  std::string head(32, '\0');
  head[0] = 0x03;
  head[1] = 0x46;
  head[2] = 0x01;
  head[3] = 0x01;
  for (int k = 0; k < 4; ++k) head[4 + k] = static_cast<char>((rows >> (8 * k)) & 0xFF);
  head[8] = static_cast<char>(header & 0xFF);
  head[9] = static_cast<char>(header >> 8);
  head[10] = static_cast<char>(record & 0xFF);
  head[11] = static_cast<char>(record >> 8);
  file += head;
  file += descriptors;
  file += '\x0D';
  for (std::uint64_t r = 0; r < rows; ++r) {
    file += ' ';
    for (const Out& o : outs) {
      const auto& cell = o.cells[r];
      const std::size_t len = cell ? cell->size() : 0;
      if (o.letter == 'N') file.append(o.width - len, ' ');
      if (cell) file += *cell;
      if (o.letter != 'N') file.append(o.width - len, ' ');
    }
  }
  file += '\x1A';
  return file;
}

}  // namespace gralven::io::shapefile
