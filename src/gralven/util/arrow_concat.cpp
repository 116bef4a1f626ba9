// Chunks and batches joined one after another. Arrow's own concatenation is
// one call that nothing stops; a join of the gigabytes a long stream brings
// is copied here in pieces, with a look at the interrupt flag before each.
#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>
#include <arrow/util/checked_cast.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/memory.h"
#include "gralven/util/result.h"

namespace gralven::util {

namespace {

using arrow::Array;
using arrow::ArrayData;
using arrow::Buffer;
using ArrayPtr = std::shared_ptr<Array>;
using Type = arrow::Type;

// Bytes copied between two looks at the flag: a few milliseconds on a busy
// machine.
constexpr std::int64_t kPieceBytes = std::int64_t{4} << 20;

arrow::Status interrupted() { return arrow::Status::Cancelled("interrupted"); }

// Calls copy(begin, end) over [0, n) in pieces of at most `per_piece`,
// looking at the flag before each; looks once also when n is 0, so that a
// join of many small chunks looks once a chunk.
template <class F>
arrow::Status in_pieces(std::int64_t n, std::int64_t per_piece, F&& copy) {
  std::int64_t at = 0;
  do {
    if (interrupt_requested()) return interrupted();
    const std::int64_t end = std::min(n, at + per_piece);
    if (end > at) copy(at, end);
    at = end;
  } while (at < n);
  return arrow::Status::OK();
}

// How a type's values are laid out, as far as the copy here goes.
enum class Layout { bits, fixed, text32, text64, other };

Layout layout_of(const arrow::DataType& type) {
  switch (type.id()) {
    case Type::BOOL:
      return Layout::bits;
    case Type::STRING:
    case Type::BINARY:
      return Layout::text32;
    case Type::LARGE_STRING:
    case Type::LARGE_BINARY:
      return Layout::text64;
    case Type::DICTIONARY:
    case Type::EXTENSION:
      return Layout::other;
    default:
      break;
  }
  // Numbers, dates, times, decimals and fixed-size binary: a validity
  // bitmap and one buffer of whole bytes per value.
  const arrow::DataTypeLayout l = type.layout();
  if (type.num_fields() == 0 && l.buffers.size() == 2 &&
      l.buffers[0].kind == arrow::DataTypeLayout::BITMAP &&
      l.buffers[1].kind == arrow::DataTypeLayout::FIXED_WIDTH && l.buffers[1].byte_width > 0)
    return Layout::fixed;
  return Layout::other;
}

// The validity bitmap of the joined chunks, none when no chunk has a null.
arrow::Result<std::shared_ptr<Buffer>> join_validity(const std::vector<ArrayPtr>& chunks,
                                                     std::int64_t length, std::int64_t nulls) {
  if (nulls == 0) return nullptr;
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> out, arrow::AllocateEmptyBitmap(length));
  std::uint8_t* bits = out->mutable_data();
  std::int64_t at = 0;
  for (const ArrayPtr& c : chunks) {
    const std::uint8_t* valid = c->null_bitmap_data();
    const std::int64_t offset = c->offset();
    ARROW_RETURN_NOT_OK(in_pieces(c->length(), kPieceBytes * 8, [&](std::int64_t b, std::int64_t e) {
      if (valid) {
        arrow::internal::CopyBitmap(valid, offset + b, e - b, bits, at + b);
      } else {
        arrow::bit_util::SetBitsTo(bits, at + b, e - b, true);
      }
    }));
    at += c->length();
  }
  return out;
}

// The values of chunks whose values are bits (booleans) or `width` bytes
// each.
arrow::Result<std::shared_ptr<Buffer>> join_values(const std::vector<ArrayPtr>& chunks,
                                                   std::int64_t length, int width) {
  if (width == 0) {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> out, arrow::AllocateEmptyBitmap(length));
    std::int64_t at = 0;
    for (const ArrayPtr& c : chunks) {
      const std::uint8_t* values = c->length() ? c->data()->buffers[1]->data() : nullptr;
      const std::int64_t offset = c->offset();
      ARROW_RETURN_NOT_OK(in_pieces(c->length(), kPieceBytes * 8, [&](std::int64_t b, std::int64_t e) {
        arrow::internal::CopyBitmap(values, offset + b, e - b, out->mutable_data(), at + b);
      }));
      at += c->length();
    }
    return out;
  }
  ARROW_ASSIGN_OR_RAISE(std::unique_ptr<Buffer> out, arrow::AllocateBuffer(length * width));
  std::uint8_t* dest = out->mutable_data();
  prefer_huge_pages(dest, static_cast<std::size_t>(out->size()));
  for (const ArrayPtr& c : chunks) {
    const std::int64_t bytes = c->length() * width;
    // An empty chunk may come without buffers.
    const std::uint8_t* values = bytes ? c->data()->buffers[1]->data() + c->offset() * width : nullptr;
    ARROW_RETURN_NOT_OK(in_pieces(bytes, kPieceBytes, [&](std::int64_t b, std::int64_t e) {
      std::memcpy(dest + b, values + b, static_cast<std::size_t>(e - b));
    }));
    dest += bytes;
  }
  return std::shared_ptr<Buffer>(std::move(out));
}

// The offsets and bytes of text or binary chunks with offsets of type O;
// false in `fits` when the bytes overflow O, which Arrow's own join then
// reports.
template <class O>
arrow::Status join_texts(const std::vector<ArrayPtr>& chunks, std::int64_t length,
                         std::shared_ptr<Buffer>* offsets, std::shared_ptr<Buffer>* data,
                         bool* fits) {
  // An empty chunk may come without offsets.
  const auto span = [](const Array& c) -> std::pair<std::int64_t, std::int64_t> {
    if (c.length() == 0) return {0, 0};
    const O* in = c.data()->GetValues<O>(1);
    return {in[0], in[c.length()]};
  };
  std::int64_t bytes = 0;
  for (const ArrayPtr& c : chunks) bytes += span(*c).second - span(*c).first;
  *fits = bytes <= static_cast<std::int64_t>(std::numeric_limits<O>::max());
  if (!*fits) return arrow::Status::OK();
  ARROW_ASSIGN_OR_RAISE(std::unique_ptr<Buffer> off,
                        arrow::AllocateBuffer((length + 1) * static_cast<std::int64_t>(sizeof(O))));
  ARROW_ASSIGN_OR_RAISE(std::unique_ptr<Buffer> out, arrow::AllocateBuffer(bytes));
  O* to = reinterpret_cast<O*>(off->mutable_data());
  std::uint8_t* dest = out->mutable_data();
  prefer_huge_pages(to, static_cast<std::size_t>(off->size()));
  prefer_huge_pages(dest, static_cast<std::size_t>(out->size()));
  to[0] = 0;
  O written = 0;
  std::int64_t at = 0;
  for (const ArrayPtr& c : chunks) {
    const O* in = c->length() ? c->data()->GetValues<O>(1) : nullptr;
    const auto [first, last] = span(*c);
    const std::uint8_t* from = last > first ? c->data()->buffers[2]->data() : nullptr;
    constexpr std::int64_t kPerPiece = kPieceBytes / static_cast<std::int64_t>(sizeof(O));
    ARROW_RETURN_NOT_OK(in_pieces(c->length(), kPerPiece, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) to[at + i + 1] = static_cast<O>(in[i + 1] - first + written);
    }));
    const std::int64_t n = last - first;
    ARROW_RETURN_NOT_OK(in_pieces(n, kPieceBytes, [&](std::int64_t b, std::int64_t e) {
      std::memcpy(dest + written + b, from + first + b, static_cast<std::size_t>(e - b));
    }));
    written = static_cast<O>(written + n);
    at += c->length();
  }
  *offsets = std::move(off);
  *data = std::move(out);
  return arrow::Status::OK();
}

arrow::Result<ArrayPtr> join(const std::vector<ArrayPtr>& chunks) {
  if (chunks.size() == 1) return chunks.front();
  const std::shared_ptr<arrow::DataType> type = chunks.empty() ? nullptr : chunks.front()->type();
  bool one_type = type != nullptr;
  std::int64_t length = 0, nulls = 0;
  for (const ArrayPtr& c : chunks) {
    one_type = one_type && c->type()->Equals(*type);
    length += c->length();
    nulls += c->null_count();
  }
  const Layout layout = one_type ? layout_of(*type) : Layout::other;
  if (layout == Layout::other) {
    // A column at a time, with Arrow's own checks and messages.
    if (interrupt_requested()) return interrupted();
    return arrow::Concatenate(chunks);
  }
  std::vector<std::shared_ptr<Buffer>> buffers(layout == Layout::text32 || layout == Layout::text64 ? 3 : 2);
  ARROW_ASSIGN_OR_RAISE(buffers[0], join_validity(chunks, length, nulls));
  if (layout == Layout::text32 || layout == Layout::text64) {
    bool fits = true;
    ARROW_RETURN_NOT_OK(layout == Layout::text32
                            ? join_texts<std::int32_t>(chunks, length, &buffers[1], &buffers[2], &fits)
                            : join_texts<std::int64_t>(chunks, length, &buffers[1], &buffers[2], &fits));
    if (!fits) return arrow::Concatenate(chunks);
  } else {
    const int width = layout == Layout::bits ? 0 : type->layout().buffers[1].byte_width;
    ARROW_ASSIGN_OR_RAISE(buffers[1], join_values(chunks, length, width));
  }
  return arrow::MakeArray(ArrayData::Make(type, length, std::move(buffers), nulls));
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> concat_arrays(const std::vector<std::shared_ptr<arrow::Array>>& chunks) {
  auto out = join(chunks);
  if (!out.ok()) return std::unexpected(Error(out.status()));
  return *std::move(out);
}

Result<std::shared_ptr<arrow::RecordBatch>> concat_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  if (batches.size() == 1) return batches.front();
  bool one_schema = !batches.empty();
  for (const auto& b : batches) one_schema = one_schema && b->schema()->Equals(*batches.front()->schema());
  if (!one_schema) {
    // Refused with Arrow's own words.
    auto out = arrow::ConcatenateRecordBatches(batches);
    if (!out.ok()) return std::unexpected(Error(out.status()));
    return *std::move(out);
  }
  const std::shared_ptr<arrow::Schema>& schema = batches.front()->schema();
  std::int64_t rows = 0;
  for (const auto& b : batches) rows += b->num_rows();
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int c = 0; c < schema->num_fields(); ++c) {
    std::vector<std::shared_ptr<arrow::Array>> chunks;
    chunks.reserve(batches.size());
    for (const auto& b : batches) chunks.push_back(b->column(c));
    GRALVEN_ASSIGN_OR_RETURN(auto column, concat_arrays(chunks));
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

}  // namespace gralven::util
