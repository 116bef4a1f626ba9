/*
 * Reads GSLIB text tables into Arrow record batches of doubles and writes numeric batches back in
 * that layout. The header is read line by line; the rows behind it are cut into blocks at line
 * starts and parsed in parallel. Line and row totals are then summed in file order, which gives
 * line numbers for errors and the place of each block's rows in the final columns. Columns are
 * filled one at a time, with validity held as bytes until it is packed into Arrow's bitmap.
 */
#include "gralven/io/gslib.h"

#include <arrow/api.h>
#include <arrow/util/key_value_metadata.h>
#include <fast_float/fast_float.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gralven/core/units_internal.h"
#include "gralven/io/output_file.h"
#include "gralven/io/text_file.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

namespace gralven::io::gslib {

namespace {

// Row lines are parsed in parallel in blocks of about this many bytes, each
// starting at a line.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// The byte length of the white-space character at `pos`, or 0.
std::size_t wide_space_at(std::string_view s, std::size_t pos) {
  const auto d = core::unicode::decode(s, pos);
  return core::unicode::is_white_space(d.cp) ? d.size : 0;
}

// Gives the byte width of the blank at pos, or 0, so that callers can add it to their position.
// ASCII is settled without decoding a code point; pos must be below the size.
inline std::size_t space_at(std::string_view s, std::size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  return wide_space_at(s, pos);
}

// A line with plain, non-blank ASCII at both ends skips the Unicode scan. A non-ASCII byte at
// either end takes the slow path, since it may belong to a wide space.
std::string_view trim(std::string_view s) {
  if (s.empty()) return s;
  const auto first = static_cast<unsigned char>(s.front());
  const auto last = static_cast<unsigned char>(s.back());
  if ((first < 0x80 && !ascii_space(first)) && (last < 0x80 && !ascii_space(last))) return s;
  return core::unicode::trim(s);
}

// Walks the lines of a text: split at LF, numbered from `first_number`.
class Lines {
 public:
  Lines(std::string_view text, std::uint64_t first_number)
      : text_(text), number_(first_number - 1) {}

  // The next line (trimmed) and its number; false at the end.
  bool next(std::string_view& line) {
    // A line feed at the very end of the text does not open another, empty line. At the end, line
    // is left as it was.
    if (pos_ >= text_.size()) return false;
    const char* p = text_.data() + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', text_.size() - pos_));
    const std::size_t len = nl ? static_cast<std::size_t>(nl - p) : text_.size() - pos_;
    line = trim(text_.substr(pos_, len));
    pos_ += len + (nl ? 1 : 0);
    ++number_;
    return true;
  }
  // The next line that is not blank.
  bool next_filled(std::string_view& line) {
    while (next(line)) {
      if (!line.empty()) return true;
    }
    return false;
  }
  // The number of the line last returned, since the counter starts one below first_number.
  std::uint64_t number() const { return number_; }
  std::size_t position() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t number_;
};

// "+" or nothing, then decimal digits, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view token) {
  if (!token.empty() && token[0] == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : token) {
    // A minus sign, a point or an exponent is refused here, so -1, 3.0 and 1e2 are not counts.
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10u, &n) ||
        __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

// An optional sign, then a decimal number or inf, infinity, nan in any case.
std::optional<double> parse_number(std::string_view token) {
  bool negative = false;
  // The token must not be empty. The sign is taken off because fast_float refuses a leading plus;
  // a second sign is refused below, so +-5 is not a number.
  if (token[0] == '+' || token[0] == '-') {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  if (token.empty() || token[0] == '+' || token[0] == '-') return std::nullopt;
  if (token.back() == ')') return std::nullopt;  // no nan(...) payloads
  double v = 0.0;
  const auto res = fast_float::from_chars(token.data(), token.data() + token.size(), v);
  // The whole token has to be consumed; otherwise 12abc would pass as 12.
  if (res.ec != std::errc() || res.ptr != token.data() + token.size()) return std::nullopt;
  return negative ? -v : v;
}

// Nodata markers split once by kind, so that numbers are compared by value and texts by spelling.
// The parallel blocks share one instance, which they only read.
struct Markers {
  std::vector<double> numbers;
  std::vector<std::string> texts;  // ASCII letters lower-cased

  explicit Markers(std::span<const Nodata> markers) {
    for (const Nodata& m : markers) {
      if (m.is_number()) {
        numbers.push_back(m.value());
      } else {
        std::string t = m.text();
        for (char& c : t) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        texts.push_back(std::move(t));
      }
    }
  }

  // The test of is_nodata, with the token parsed once for both uses.
  bool matches_text(std::string_view token) const {
    // Folding the token one character at a time avoids a lower-cased copy of it for each cell.
    // Only A to Z are folded, as in the constructor.
    for (const std::string& t : texts) {
      if (t.size() != token.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < t.size() && same; ++i) {
        char c = token[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        same = c == t[i];
      }
      if (same) return true;
    }
    return false;
  }
};

// The result of one block. Cell (r, c) is at r * columns + c in both values and valid. After an
// error they may hold cells of a row that rows does not count.
struct RowBlock {
  std::uint64_t lines = 0;
  std::uint64_t rows = 0;
  std::vector<double> values;  // row-major
  std::vector<std::uint8_t> valid;
  std::optional<std::pair<std::uint64_t, std::string>> error;  // line within the part
};

// Lines are numbered from 1 within the block and the caller adds the offset. Parsing stops at the
// first faulty line; n must be at least 1 for a row to mean anything.
RowBlock parse_part(std::string_view text, std::size_t n, const Markers& markers) {
  RowBlock part;
  Lines lines(text, 1);
  std::string_view line;
  while (lines.next(line)) {
    if (line.empty()) continue;
    // The first n tokens are read as they are found; the rest of the line is
    // ignored. A short line is reported before a token that is not a number.
    std::size_t pos = 0;
    std::size_t found = 0;
    std::optional<std::string_view> bad;
    while (found < n) {
      std::size_t w;
      while (pos < line.size() && (w = space_at(line, pos)) != 0) pos += w;
      if (pos == line.size()) break;
      const std::size_t start = pos;
      std::optional<double> v;
      // The common token, a plain number ending at an ASCII blank or at the
      // end of the line, is parsed without finding its end first.
      const char c = line[pos];
      if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
        double x = 0.0;
        const auto res = fast_float::from_chars(line.data() + pos, line.data() + line.size(), x);
        const auto stop = static_cast<std::size_t>(res.ptr - line.data());
        // A number that stops short of an ASCII blank, as in 12abc or before a wide space, is left
        // to the slow path, which finds the whole token first; it may still match a text marker.
        if (res.ec == std::errc() && stop > pos && line[stop - 1] != ')' &&
            (stop == line.size() || ascii_space(static_cast<unsigned char>(line[stop])))) {
          pos = stop;
          v = x;
        }
      }
      if (!v) {
        while (pos < line.size() && space_at(line, pos) == 0) ++pos;
        v = parse_number(line.substr(start, pos - start));
      }
      const std::string_view token = line.substr(start, pos - start);
      ++found;
      // Either test makes a null: the marker -999 matches the token -999.0 by value, and a text
      // marker needs no number at all.
      const bool null = (v && std::find(markers.numbers.begin(), markers.numbers.end(), *v) !=
                                  markers.numbers.end()) ||
                        markers.matches_text(token);
      if (!null && !v && !bad) bad = token;
      // Nulls take 0.0 as a placeholder, which keeps one entry per cell.
      part.values.push_back(null || !v ? 0.0 : *v);
      part.valid.push_back(null ? 0 : 1);
    }
    if (found < n) {
      part.error.emplace(lines.number() - 1, "expected " + std::to_string(n) + " values, found " +
                                                 std::to_string(found));
      break;
    }
    if (bad) {
      part.error.emplace(lines.number() - 1, "`" + std::string(*bad) + "` is not a number");
      break;
    }
    ++part.rows;
  }
  part.lines = lines.number();
  return part;
}

// Cut points of [0, size) at line starts about `block_bytes` apart.
std::vector<std::size_t> line_blocks(std::string_view text, std::size_t block_bytes) {
  // The result begins with 0 and ends with the text size, so it has at least two entries. With
  // five lines of 6 bytes and block_bytes 10, the bounds are 0, 12, 24 and 30.
  std::vector<std::size_t> bounds{0};
  while (text.size() - bounds.back() > block_bytes) {
    const std::size_t from = bounds.back() + block_bytes;
    const std::size_t nl = text.find('\n', from);
    // Without the second test a final line feed could leave an empty last block. A line longer
    // than block_bytes stays whole.
    if (nl == std::string_view::npos || nl + 1 >= text.size()) break;
    bounds.push_back(nl + 1);
  }
  bounds.push_back(text.size());
  return bounds;
}

// Arrow does not clear this memory, so callers must fill all of it.
IoResult<std::shared_ptr<arrow::Buffer>> allocate(std::size_t bytes) {
  auto buffer = arrow::AllocateBuffer(static_cast<std::int64_t>(bytes));
  if (!buffer.ok()) return std::unexpected(Error::arrow(buffer.status()));
  return std::shared_ptr<arrow::Buffer>(std::move(*buffer));
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

IoResult<std::shared_ptr<arrow::RecordBatch>> read_gslib(const std::filesystem::path& path,
                                                         std::span<const Nodata> markers) {
  GRALVEN_ASSIGN_OR_RETURN(std::string text, read_file(path));
  return read_gslib_text(text, markers);
}

IoResult<std::shared_ptr<arrow::RecordBatch>> read_gslib_text(std::string_view text,
                                                              std::span<const Nodata> markers) {
  // Checked in pieces cut after line feeds, which no UTF-8 sequence holds.
  const std::vector<std::size_t> pieces = line_blocks(text, kBlockBytes);
  // Chars rather than a vector of bool, whose packed bits would make different threads write to
  // the same byte.
  std::vector<char> bad(pieces.size() - 1, 0);
  parallel::for_each(bad.size(), [&](std::size_t i) {
    bad[i] = invalid_utf8(text.substr(pieces[i], pieces[i + 1] - pieces[i])) != std::string_view::npos;
  });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) {
    return std::unexpected(Error::io("stream did not contain valid UTF-8"));
  }
  Lines lines(text, 1);
  std::string_view title, count_line;
  if (!lines.next_filled(title)) return std::unexpected(Error::line(1, "missing title"));
  if (!lines.next_filled(count_line))
    return std::unexpected(Error::line(2, "missing column count"));
  // Kept because lines moves on while the names are read, and a shortage of names is reported at
  // the count line.
  const std::uint64_t count_number = lines.number();
  std::size_t token_end = 0;
  while (token_end < count_line.size() && space_at(count_line, token_end) == 0) ++token_end;
  const auto n = parse_count(count_line.substr(0, token_end));
  if (!n) return std::unexpected(Error::line(count_number, "column count is not an integer"));

  // Names are read one line at a time, so a huge count fails at the end of
  // the file instead of allocating.
  std::vector<std::string> names;
  // Views into text rather than into names, whose strings move when the vector grows.
  std::unordered_set<std::string_view> seen;
  for (std::uint64_t i = 0; i < *n; ++i) {
    std::string_view name;
    if (!lines.next_filled(name)) {
      return std::unexpected(Error::line(count_number, "fewer column names than declared"));
    }
    // A table cannot hold two columns of one name; keeping either would lose the other.
    if (!seen.insert(name).second)
      return std::unexpected(Error::line(lines.number(), "duplicate column name " + util::quoted(name)));
    names.emplace_back(name);
  }
  // write_gslib looks up the same key, so the title is carried through to a written file.
  auto metadata = arrow::key_value_metadata({"title"}, {std::string(title)});
  if (names.empty()) {
    std::string_view rest;
    if (lines.next_filled(rest))
      return std::unexpected(Error::line(lines.number(), "data line after a header of 0 columns"));
    return arrow::RecordBatch::Make(arrow::schema({}, metadata), 0,
                                    std::vector<std::shared_ptr<arrow::Array>>{});
  }

  const std::size_t columns = names.size();
  const std::string_view body = text.substr(lines.position());
  // Wide tables get larger blocks, so that the per-block, per-column work
  // stays bounded by the file size.
  const std::vector<std::size_t> bounds = line_blocks(body, std::max(kBlockBytes, columns * 64));
  const std::size_t blocks = bounds.size() - 1;
  const Markers marks(markers);
  std::vector<RowBlock> parts(blocks);
  parallel::for_each(blocks, [&](std::size_t b) {
    if (util::interrupt_requested()) return;
    parts[b] = parse_part(body.substr(bounds[b], bounds[b + 1] - bounds[b]), columns, marks);
  });
  // A Ctrl-C leaves blocks unparsed; the interface discards this error.
  if (util::interrupt_requested()) return std::unexpected(Error::io("interrupted"));
  // Running totals place the blocks: with 100, 80 and 120 rows they start at rows 0, 100 and 180,
  // and the last entry, 300, is the row count.
  std::vector<std::uint64_t> first_row(blocks + 1, 0);
  std::uint64_t line = lines.number();
  for (std::size_t b = 0; b < blocks; ++b) {
    if (parts[b].error) {
      return std::unexpected(Error::line(line + parts[b].error->first + 1, parts[b].error->second));
    }
    line += parts[b].lines;
    first_row[b + 1] = first_row[b] + parts[b].rows;
  }
  const std::uint64_t rows = first_row[blocks];

  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  for (std::size_t c = 0; c < columns; ++c) {
    if (util::interrupt_requested()) return std::unexpected(Error::io("interrupted"));
    GRALVEN_ASSIGN_OR_RETURN(auto values, allocate(rows * sizeof(double)));
    // Bytes at first, because rows on both sides of a block border may share a byte of the bitmap
    // while the blocks are copied in parallel.
    std::vector<std::uint8_t> valid(rows);
    std::vector<std::uint64_t> block_nulls(blocks, 0);
    auto* out = values->mutable_data_as<double>();
    parallel::for_each(blocks, [&](std::size_t b) {
      const RowBlock& p = parts[b];
      std::uint64_t missing = 0;
      for (std::uint64_t r = 0; r < p.rows; ++r) {
        // Picks one column out of the row-major cells; each block writes its own row range, so the
        // threads do not overlap.
        out[first_row[b] + r] = p.values[r * columns + c];
        const std::uint8_t v = p.valid[r * columns + c];
        valid[first_row[b] + r] = v;
        missing += v ^ 1u;
      }
      block_nulls[b] = missing;
    });
    std::uint64_t null_count = 0;
    for (const std::uint64_t m : block_nulls) null_count += m;
    const auto nulls = static_cast<std::int64_t>(null_count);
    std::shared_ptr<arrow::Buffer> bitmap;
    // Without nulls bitmap stays a null pointer, which Arrow reads as all valid.
    if (nulls > 0) {
      const std::uint64_t bytes = (rows + 7) / 8;
      GRALVEN_ASSIGN_OR_RETURN(bitmap, allocate(bytes));
      auto* bits = bitmap->mutable_data();
      // Split by whole bytes, so no two threads write the same one. Row 9 is bit 1 of byte 1, and
      // with 10 rows the other six bits above it stay 0.
      parallel::for_range(bytes, 1 << 14, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
          std::uint8_t byte = 0;
          for (std::uint64_t r = k * 8; r < std::min<std::uint64_t>(rows, k * 8 + 8); ++r) {
            if (valid[r]) byte |= static_cast<std::uint8_t>(1u << (r % 8));
          }
          bits[k] = byte;
        }
      });
    }
    arrays.push_back(arrow::MakeArray(arrow::ArrayData::Make(
        arrow::float64(), static_cast<std::int64_t>(rows), {bitmap, values}, nulls)));
    fields.push_back(arrow::field(names[c], arrow::float64(), true));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), metadata),
                                  static_cast<std::int64_t>(rows), std::move(arrays));
}

IoResult<void> write_gslib(const std::filesystem::path& path, const arrow::RecordBatch& batch,
                           double nodata) {
  const auto& schema = *batch.schema();
  // Checks and casts come before the file is created, so a refused batch never reaches
  // OutputFile::create.
  for (const auto& field : schema.fields()) {
    if (!util::is_numeric(*field->type()))
      return std::unexpected(Error::not_numeric(field->name()));
  }
  std::string title = "gralven";
  if (const auto& meta = schema.metadata()) {
    if (const int i = meta->FindKey("title"); i >= 0) title = meta->value(i);
  }
  // The layout gives the title one line: with a line feed in it, the second half would be read as
  // the column count.
  if (has_line_break(title)) {
    return std::unexpected(
        Error::arrow("title " + util::quoted(title) + " holds a line break; remove it"));
  }
  for (const auto& field : schema.fields()) {
    if (has_line_break(field->name())) {
      return std::unexpected(Error::arrow("column name " + util::quoted(field->name()) +
                                          " holds a line break; rename the column"));
    }
  }
  std::vector<std::shared_ptr<arrow::DoubleArray>> columns;
  for (const auto& column : batch.columns()) {
    auto cast = util::cast_lenient(column, arrow::float64());
    if (!cast) return std::unexpected(Error::arrow(cast.error().message()));
    columns.push_back(std::static_pointer_cast<arrow::DoubleArray>(*cast));
  }

  GRALVEN_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(path));
  std::string head = title + "\n" + std::to_string(columns.size()) + "\n";
  for (const auto& field : schema.fields()) head += field->name() + "\n";
  GRALVEN_TRY(file.write(head));

  // The callback appends rows lo up to but not including hi. Nulls become nodata, so reading back
  // needs that number as a marker to restore them.
  GRALVEN_TRY(
      write_rows(file, batch.num_rows(), [&](std::string& out, std::int64_t lo, std::int64_t hi) {
        for (std::int64_t r = lo; r < hi; ++r) {
          for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c) out.push_back(' ');
            const auto& col = *columns[c];
            util::append_message_number(out, col.IsValid(r) ? col.Value(r) : nodata);
          }
          out.push_back('\n');
        }
      }));
  // Earlier failures return before this, so commit runs only after the header and rows were
  // written without error.
  return file.commit();
}

}  // namespace gralven::io::gslib
