/*
 * Converts, builds, selects and compares Arrow columns and record batches. A conversion enters at
 * cast_lenient, which picks a route from the source and target types: hand-written loops where one
 * of them covers the pair, otherwise Arrow's cast kernel, in both cases turning a value that does
 * not fit into null. Row selection runs through take and filter_rows, which detour view-layout
 * columns around kernels that lack them. Equality and ordering read stored values directly, so NaN
 * and signed zeros have a definite outcome. Arrow's kernels must be registered before use, so the
 * entry points that reach one call ensure_compute_initialized first.
 */
#include "gralven/util/arrow.h"

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/checked_cast.h>
#include <arrow/util/decimal.h>
#include <arrow/util/float16.h>
#include <arrow/util/key_value_metadata.h>
#include <arrow/util/logging.h>
#include <arrow/util/value_parsing.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "gralven/util/result.h"

namespace gralven::util {

namespace {

using arrow::Array;
using arrow::ArrayVector;
using arrow::DataType;
using arrow::internal::checked_cast;
using Type = arrow::Type;

bool is_integer_id(Type::type id) {
  switch (id) {
    case Type::INT8: case Type::INT16: case Type::INT32: case Type::INT64:
    case Type::UINT8: case Type::UINT16: case Type::UINT32: case Type::UINT64:
      return true;
    default:
      return false;
  }
}

bool is_float_id(Type::type id) {
  return id == Type::HALF_FLOAT || id == Type::FLOAT || id == Type::DOUBLE;
}

// Covers the four decimal widths. The cast code uses it to treat decimals apart from integers and
// floats, because their range depends on precision and scale and not on the type id alone.
bool is_decimal_id(Type::type id) {
  return id == Type::DECIMAL32 || id == Type::DECIMAL64 || id == Type::DECIMAL128 ||
         id == Type::DECIMAL256;
}

// Accepts the three text layouts that visit_text can dispatch on. The two lists must stay in step,
// since visit_text takes whatever it does not name to be a string view.
bool is_text_id(Type::type id) {
  return id == Type::STRING || id == Type::LARGE_STRING || id == Type::STRING_VIEW;
}

// Calls f(ArrowType{}) for an integer type id.
template <class F>
decltype(auto) visit_integer(Type::type id, F&& f) {
  switch (id) {
    case Type::INT8: return f(arrow::Int8Type{});
    case Type::INT16: return f(arrow::Int16Type{});
    case Type::INT32: return f(arrow::Int32Type{});
    case Type::INT64: return f(arrow::Int64Type{});
    case Type::UINT8: return f(arrow::UInt8Type{});
    case Type::UINT16: return f(arrow::UInt16Type{});
    case Type::UINT32: return f(arrow::UInt32Type{});
    // The default stands for UINT64, so the caller must have checked the id with is_integer_id or
    // an equal test. An id of another kind would be handled as UInt64 without any error.
    default: return f(arrow::UInt64Type{});
  }
}

// Calls f(ArrowType{}) for an integer or float type id.
template <class F>
decltype(auto) visit_number(Type::type id, F&& f) {
  switch (id) {
    case Type::HALF_FLOAT: return f(arrow::HalfFloatType{});
    case Type::FLOAT: return f(arrow::FloatType{});
    case Type::DOUBLE: return f(arrow::DoubleType{});
    // Whatever is not a float goes on to visit_integer, so the same precondition holds here: the
    // id must already be known to be an integer or a float.
    default: return visit_integer(id, std::forward<F>(f));
  }
}

// Calls f(ArrayClass const&) for a text array.
template <class F>
decltype(auto) visit_text(const Array& a, F&& f) {
  switch (a.type_id()) {
    case Type::STRING: return f(checked_cast<const arrow::StringArray&>(a));
    case Type::LARGE_STRING: return f(checked_cast<const arrow::LargeStringArray&>(a));
    default: return f(checked_cast<const arrow::StringViewArray&>(a));
  }
}

// The value of slot i of a numeric array as its own C type, halves widened.
template <class T>
auto number_at(const arrow::NumericArray<T>& a, std::int64_t i) {
  // Value(i) of a half-float array is the raw 16-bit pattern and not a number. Read as it stands,
  // 1.0 (bits 0x3C00) would come out as 15360, so the bits are decoded and widened to double.
  if constexpr (std::is_same_v<T, arrow::HalfFloatType>) {
    return arrow::util::Float16::FromBits(a.Value(i)).ToDouble();
  } else {
    return a.Value(i);
  }
}

// Integer conversion that refuses what does not fit; floats truncate toward
// zero first, NaN never fits.
template <class Out, class In>
bool fit_integer(In v, Out* out) {
  if constexpr (std::is_floating_point_v<In>) {
    // Float input is judged as a double, which holds every float exactly. For an 8-bit signed
    // target 127.9 truncates to 127 and fits, while 128.0 is refused.
    const double d = static_cast<double>(v);
    if (std::isnan(d)) return false;
    const double t = std::trunc(d);
    // The upper bound is the power of two just past the largest value, and the test below excludes
    // it. The largest 64-bit integers are not exact as doubles: 2^63 − 1 would round up to 2^63,
    // and comparing with <= would let a value through that overflows the cast.
    const double hi = std::ldexp(1.0, std::numeric_limits<Out>::digits);
    const double lo = std::is_signed_v<Out> ? -hi : 0.0;
    // Infinities fail this test too, as trunc leaves them infinite. For an unsigned target −0.5
    // passes: it truncates to −0.0, which is not below 0, and becomes 0. −1.0 is refused.
    if (!(t >= lo && t < hi)) return false;
    *out = static_cast<Out>(t);
    return true;
  } else {
    // in_range compares the mathematical values whatever the signedness of the two types, so −1
    // into an unsigned target is refused and does not wrap round to a large number.
    if (!std::in_range<Out>(v)) return false;
    *out = static_cast<Out>(v);
    return true;
  }
}

// Closes a builder and turns its Arrow status into this library's Result, the common last step of
// the hand-written conversions.
template <class Builder>
Result<std::shared_ptr<Array>> finish(Builder& builder) {
  std::shared_ptr<Array> out;
  auto st = builder.Finish(&out);
  if (!st.ok()) return std::unexpected(Error(st));
  return out;
}

// Two nested visits fix the source and the target type at compile time, so the loop inside is
// instantiated once for each pair. A null slot and a value that fit_integer refuses both end as
// null, so the output keeps the length and row order of the input.
Result<std::shared_ptr<Array>> numbers_to_integer(const Array& a,
                                                  const std::shared_ptr<DataType>& to) {
  return visit_number(a.type_id(), [&](auto in_type) -> Result<std::shared_ptr<Array>> {
    using In = decltype(in_type);
    const auto& in = checked_cast<const arrow::NumericArray<In>&>(a);
    return visit_integer(to->id(), [&](auto out_type) -> Result<std::shared_ptr<Array>> {
      using Out = decltype(out_type);
      using C = typename Out::c_type;
      arrow::NumericBuilder<Out> builder;
      // Reserving one slot per input row is what permits the UnsafeAppend calls below, which do
      // not check capacity. Each pass of the loop must append exactly once.
      if (auto st = builder.Reserve(in.length()); !st.ok()) return std::unexpected(Error(st));
      for (std::int64_t i = 0; i < in.length(); ++i) {
        C v{};
        if (in.IsValid(i) && fit_integer<C>(number_at(in, i), &v)) {
          builder.UnsafeAppend(v);
        } else {
          builder.UnsafeAppendNull();
        }
      }
      return finish(builder);
    });
  });
}

// Reads texts as numbers or booleans the way Arrow's cast parses them; a text
// that does not parse becomes null.
template <class Out>
Result<std::shared_ptr<Array>> parse_texts_as(const Array& a) {
  using Builder = typename arrow::TypeTraits<Out>::BuilderType;
  using C = typename arrow::internal::StringConverter<Out>::value_type;
  return visit_text(a, [&](const auto& in) -> Result<std::shared_ptr<Array>> {
    Builder builder;
    // Room for every row is reserved up front because the loop appends without capacity checks,
    // one value or one null per row.
    if (auto st = builder.Reserve(in.length()); !st.ok()) return std::unexpected(Error(st));
    for (std::int64_t i = 0; i < in.length(); ++i) {
      C v{};
      if (in.IsValid(i)) {
        const std::string_view s = in.GetView(i);
        if (arrow::internal::ParseValue<Out>(s.data(), s.size(), &v)) {
          builder.UnsafeAppend(v);
          // Skips the null append below, which serves both null slots and texts that did not
          // parse. Without it a parsed row would produce two slots.
          continue;
        }
      }
      builder.UnsafeAppendNull();
    }
    return finish(builder);
  });
}

// Names the targets that parse_texts can produce. Text bound for another type, such as a decimal,
// a half float or a date, goes to kernel_cast instead.
bool parse_target(Type::type id) {
  return id == Type::BOOL || id == Type::FLOAT || id == Type::DOUBLE || is_integer_id(id);
}

Result<std::shared_ptr<Array>> parse_texts(const Array& a, const std::shared_ptr<DataType>& to) {
  switch (to->id()) {
    case Type::BOOL: return parse_texts_as<arrow::BooleanType>(a);
    case Type::FLOAT: return parse_texts_as<arrow::FloatType>(a);
    case Type::DOUBLE: return parse_texts_as<arrow::DoubleType>(a);
    default:
      return visit_integer(to->id(), [&](auto out_type) {
        return parse_texts_as<decltype(out_type)>(a);
      });
  }
}

// Shortest text that reads back as the same value: positional with at least
// one decimal for 0 and 1e-4 <= |v| < 1e16, otherwise "1.5e-7", "1e16".
template <class F>
std::string float_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // The magnitude only chooses the notation. The digits come from v in its own type, because
  // to_chars finds the shortest text for the width it is given: 0.1 as a float prints "0.1", where
  // the same value widened to double would print "0.10000000149011612".
  const double mag = std::fabs(static_cast<double>(v));
  if (v == 0 || (mag >= 1e-4 && mag < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // to_chars writes whole numbers without a point, so 100 comes out as "100" and becomes
    // "100.0". Negative zero takes this branch as well and gives "-0.0", keeping its sign.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  // to_chars writes the exponent with a sign and at least two digits. The steps below drop a plus
  // sign and leading zeros but keep a minus: "1.5e-07" becomes "1.5e-7" and "1e+16" becomes
  // "1e16".
  const auto e = s.find('e');
  std::string out(s.substr(0, e));
  out += 'e';
  std::size_t k = e + 1;
  if (s[k] == '-') out += '-';
  if (s[k] == '-' || s[k] == '+') ++k;
  while (k + 1 < s.size() && s[k] == '0') ++k;
  out.append(s.substr(k));
  return out;
}

Result<std::shared_ptr<Array>> floats_to_text(const Array& a) {
  arrow::StringBuilder builder;
  if (auto st = builder.Reserve(a.length()); !st.ok()) return std::unexpected(Error(st));
  // The lambda returns an arrow::Status so that Arrow's early-return macro works inside it; the
  // enclosing function returns a Result, and converts the status once after the switch.
  auto append_all = [&](const auto& in) -> arrow::Status {
    for (std::int64_t i = 0; i < in.length(); ++i) {
      if (in.IsNull(i)) {
        ARROW_RETURN_NOT_OK(builder.AppendNull());
        continue;
      }
      using T = std::decay_t<decltype(in.Value(i))>;
      // Float and double need no conversion before printing. A half-float array yields 16-bit
      // patterns here, so it falls to the last branch, which decodes them first.
      if constexpr (std::is_same_v<T, double>) {
        ARROW_RETURN_NOT_OK(builder.Append(float_text(in.Value(i))));
      } else if constexpr (std::is_same_v<T, float>) {
        ARROW_RETURN_NOT_OK(builder.Append(float_text(in.Value(i))));
      } else {
        // Every half is exactly a float; its shortest float text reads back.
        ARROW_RETURN_NOT_OK(
            builder.Append(float_text(arrow::util::Float16::FromBits(in.Value(i)).ToFloat())));
      }
    }
    return arrow::Status::OK();
  };
  arrow::Status st;
  switch (a.type_id()) {
    case Type::HALF_FLOAT: st = append_all(checked_cast<const arrow::HalfFloatArray&>(a)); break;
    case Type::FLOAT: st = append_all(checked_cast<const arrow::FloatArray&>(a)); break;
    default: st = append_all(checked_cast<const arrow::DoubleArray&>(a)); break;
  }
  if (!st.ok()) return std::unexpected(Error(st));
  return finish(builder);
}

// Arrow's own cast; where a value makes it fail, the range is split until
// the failing values stand alone, and those become null.
arrow::Status cast_range(const Array& a, std::int64_t offset, std::int64_t length,
                         const std::shared_ptr<DataType>& to,
                         const arrow::compute::CastOptions& options, ArrayVector* out) {
  // The slice shares the buffers of a, so retrying a range copies no input. The length is at least
  // 1: kernel_cast turns away empty arrays, and halving a range of two or more leaves no empty
  // half.
  auto slice = a.Slice(offset, length);
  auto r = arrow::compute::Cast(*slice, to, options);
  if (r.ok()) {
    out->push_back(*std::move(r));
    return arrow::Status::OK();
  }
  // Splitting helps only against a bad value, which Arrow reports as Invalid. Other errors, such
  // as an unsupported pair of types, would come back for every subrange, so they end the cast at
  // once.
  if (!r.status().IsInvalid()) return r.status();
  if (length == 1) {
    ARROW_ASSIGN_OR_RAISE(auto null, arrow::MakeArrayOfNull(to, 1));
    out->push_back(std::move(null));
    return arrow::Status::OK();
  }
  // The left half is finished before the right so that the pieces land in row order. With 5 rows
  // and a bad value in row 3, the ranges 0–1, 2, 3 and 4 each yield a piece, the one for row 3
  // being a single null.
  const std::int64_t half = length / 2;
  ARROW_RETURN_NOT_OK(cast_range(a, offset, half, to, options, out));
  return cast_range(a, offset + half, length - half, to, options, out);
}

// Decimal wide enough for every value of an integer type at `scale`: the
// kernel refuses a narrower target for the whole array, not per value.
std::shared_ptr<DataType> decimal_for_integers(Type::type from, int scale) {
  // The digit counts are those of the longest value of each width: 255 has 3, 65535 has 5,
  // 4294967295 has 10, and the 64-bit types need 19 signed and 20 unsigned.
  int digits = 0;
  switch (from) {
    case Type::INT8: case Type::UINT8: digits = 3; break;
    case Type::INT16: case Type::UINT16: digits = 5; break;
    case Type::INT32: case Type::UINT32: digits = 10; break;
    case Type::INT64: digits = 19; break;
    default: digits = 20; break;
  }
  // A positive scale needs its fraction digits on top of the integer digits; a negative one adds
  // none. A 32-bit integer at scale 2 gives 10 + 2 = 12 digits and fits decimal128, while an
  // unsigned 64-bit one at scale 20 needs 40 and takes decimal256.
  const int precision = digits + std::max(scale, 0);
  if (precision <= arrow::Decimal128Type::kMaxPrecision) return arrow::decimal128(precision, scale);
  if (precision <= arrow::Decimal256Type::kMaxPrecision) return arrow::decimal256(precision, scale);
  // Null tells kernel_cast that no decimal is wide enough, and it then casts straight to the
  // target.
  return nullptr;
}

// Runs Arrow's cast on the whole array first and looks for single bad values only if that fails,
// so a clean column costs one kernel call. It expects the kernels to be registered already, which
// cast_lenient sees to.
Result<std::shared_ptr<Array>> kernel_cast(const std::shared_ptr<Array>& a,
                                           const std::shared_ptr<DataType>& to) {
  if (is_integer_id(a->type_id()) && is_decimal_id(to->id())) {
    const int scale = checked_cast<const arrow::DecimalType&>(*to).scale();
    // Integers bound for a decimal go through a type that holds all of them, and the narrowing to
    // the target is a second cast that can fail value by value. For 123456 to decimal(5, 2), the
    // wide decimal128(12, 2) holds 123456.00, and the second step makes just that slot null. The
    // recursion stops there, because its source is now a decimal.
    if (auto wide = decimal_for_integers(a->type_id(), scale); wide && !wide->Equals(*to)) {
      auto exact = arrow::compute::Cast(*a, wide);
      if (!exact.ok()) return std::unexpected(Error(exact.status()));
      return kernel_cast(*exact, to);
    }
  }
  // Safe options make the kernel report overflow and loss instead of wrapping silently. cast_range
  // depends on those reports to find the values that must become null.
  auto options = arrow::compute::CastOptions::Safe(to);
  // Integers and decimals beyond a float's precision round to the nearest.
  if (is_float_id(to->id())) options.allow_float_truncate = true;
  // Decimal fractions truncate toward zero, as float fractions do.
  if (is_decimal_id(a->type_id()) && is_integer_id(to->id())) options.allow_decimal_truncate = true;
  auto whole = arrow::compute::Cast(*a, to, options);
  if (whole.ok()) return *std::move(whole);
  // An empty array has no value to blame, so its failure concerns the types and is returned as it
  // is. This also keeps a zero length out of cast_range.
  if (!whole.status().IsInvalid() || a->length() == 0) {
    return std::unexpected(Error(whole.status()));
  }
  ArrayVector pieces;
  if (auto st = cast_range(*a, 0, a->length(), to, options, &pieces); !st.ok()) {
    return std::unexpected(Error(st));
  }
  if (pieces.size() == 1) return pieces.front();
  auto joined = arrow::Concatenate(pieces);
  if (!joined.ok()) return std::unexpected(Error(joined.status()));
  return *std::move(joined);
}

namespace {

// The builders below fail only when memory runs out; they report it as the
// standard containers whose values they take do, never by ending the process.
void or_bad_alloc(const arrow::Status& st) {
  if (!st.ok()) throw std::bad_alloc();
}

// The bits start at zero, so callers set bits for true or valid slots and leave the rest alone.
std::shared_ptr<arrow::Buffer> empty_bitmap(std::int64_t n) {
  auto bitmap = arrow::AllocateEmptyBitmap(n);
  or_bad_alloc(bitmap.status());
  return *std::move(bitmap);
}

}  // namespace

// Packs one byte per slot, nonzero meaning valid, into Arrow's bitmap, lowest bit first. {1, 0, 1}
// gives a null count of 1 and the bits 0 and 2 set. With no nulls it returns a null pointer, which
// Arrow reads as every slot being valid.
std::shared_ptr<arrow::Buffer> bitmap_from(const std::vector<std::uint8_t>& valid,
                                           std::int64_t* null_count) {
  const auto n = static_cast<std::int64_t>(valid.size());
  *null_count = 0;
  for (auto v : valid) *null_count += v ? 0 : 1;
  if (*null_count == 0) return nullptr;
  auto bitmap = empty_bitmap(n);
  for (std::int64_t i = 0; i < n; ++i) {
    if (valid[static_cast<std::size_t>(i)]) arrow::bit_util::SetBit(bitmap->mutable_data(), i);
  }
  return bitmap;
}

// Wraps the vector's own memory as the value buffer without copying and marks no slot null. T must
// be the storage type of the given Arrow type, as nothing here compares the two. The length is
// read before the vector is moved away.
template <class T>
std::shared_ptr<Array> make_primitive(std::shared_ptr<DataType> type, std::vector<T> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  return arrow::MakeArray(arrow::ArrayData::Make(
      std::move(type), n, {nullptr, arrow::Buffer::FromVector(std::move(values))}, 0));
}

std::string time_unit_name(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    default: return "Nanosecond";
  }
}

// Texts and bytes of one array, for comparison.
std::optional<std::string_view> bytes_view(const Array& a, std::int64_t i) {
  switch (a.type_id()) {
    case Type::STRING: return checked_cast<const arrow::StringArray&>(a).GetView(i);
    case Type::LARGE_STRING: return checked_cast<const arrow::LargeStringArray&>(a).GetView(i);
    case Type::STRING_VIEW: return checked_cast<const arrow::StringViewArray&>(a).GetView(i);
    case Type::BINARY: return checked_cast<const arrow::BinaryArray&>(a).GetView(i);
    case Type::LARGE_BINARY: return checked_cast<const arrow::LargeBinaryArray&>(a).GetView(i);
    case Type::BINARY_VIEW: return checked_cast<const arrow::BinaryViewArray&>(a).GetView(i);
    // Decimals are viewed as their raw bytes, which settles equality but not order, since the
    // stored integers are not laid out for comparison byte by byte. value_comparator therefore
    // reads decimals as numbers.
    case Type::FIXED_SIZE_BINARY:
    case Type::DECIMAL32: case Type::DECIMAL64: case Type::DECIMAL128: case Type::DECIMAL256:
      return checked_cast<const arrow::FixedSizeBinaryArray&>(a).GetView(i);
    // No value means the type has no byte view, and cells_equal uses that as its test before
    // trying other routes. A view that is returned points into the array's buffers and is valid
    // only while they live.
    default: return std::nullopt;
  }
}

// Byte width of types stored as one fixed-width value per slot.
int fixed_width(Type::type id) {
  switch (id) {
    case Type::INT8: case Type::UINT8: return 1;
    case Type::INT16: case Type::UINT16: case Type::HALF_FLOAT: return 2;
    case Type::INT32: case Type::UINT32: case Type::FLOAT: case Type::DATE32: case Type::TIME32:
    case Type::INTERVAL_MONTHS: return 4;
    case Type::INT64: case Type::UINT64: case Type::DOUBLE: case Type::DATE64: case Type::TIME64:
    case Type::TIMESTAMP: case Type::DURATION: case Type::INTERVAL_DAY_TIME: return 8;
    case Type::INTERVAL_MONTH_DAY_NANO: return 16;
    // Zero sends the caller to another route. Booleans belong here because they are packed eight
    // to a byte and cannot be compared by byte width.
    default: return 0;
  }
}

// Both arrays must have the same type, since the layout of a is used to read b; rows_equal checks
// this first. Two nulls are equal, and a null differs from any value.
bool cells_equal(const Array& a, std::int64_t i, const Array& b, std::int64_t j) {
  const bool null_a = a.IsNull(i), null_b = b.IsNull(j);
  if (null_a || null_b) return null_a && null_b;
  const auto id = a.type_id();
  if (const int w = fixed_width(id); w > 0) {
    // The raw buffer starts at the parent array's first slot, so a sliced array's offset has to be
    // added by hand. Comparing bytes makes a NaN equal to one with the same bits and keeps 0.0
    // apart from -0.0.
    const auto* pa = a.data()->buffers[1]->data() + (a.offset() + i) * w;
    const auto* pb = b.data()->buffers[1]->data() + (b.offset() + j) * w;
    return std::memcmp(pa, pb, static_cast<std::size_t>(w)) == 0;
  }
  if (id == Type::BOOL) {
    return checked_cast<const arrow::BooleanArray&>(a).Value(i) ==
           checked_cast<const arrow::BooleanArray&>(b).Value(j);
  }
  if (auto va = bytes_view(a, i)) return *va == *bytes_view(b, j);
  // Two batches can number the same value differently, so the dictionary entries are compared and
  // not the indices. The recursion also handles entries that are themselves null.
  if (id == Type::DICTIONARY) {
    const auto& da = checked_cast<const arrow::DictionaryArray&>(a);
    const auto& db = checked_cast<const arrow::DictionaryArray&>(b);
    return cells_equal(*da.dictionary(), da.GetValueIndex(i), *db.dictionary(),
                       db.GetValueIndex(j));
  }
  // Types with no direct route, such as lists and structs, use Arrow's comparison. The options let
  // NaN equal NaN and keep the two zeros apart, which Arrow's defaults would not do.
  return a.RangeEquals(i, i + 1, j, b,
                       arrow::EqualOptions::Defaults().nans_equal(true).signed_zeros_equal(false));
}

// Unsigned keys whose order is the IEEE total order of the floats.
std::uint64_t total_order_key(double v) {
  // A negative float grows in bit pattern as its value falls, so all its bits are flipped; a
  // non-negative one gets the top bit set and lands above every negative. NaNs sort outside the
  // infinities, on the side of their sign bit.
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}
std::uint32_t total_order_key(float v) {
  // For example −2.0 (0xC0000000) maps to 0x3FFFFFFF, −1.0 (0xBF800000) to 0x407FFFFF and 1.0
  // (0x3F800000) to 0xBF800000, which puts them in order. −0.0 maps to 0x7FFFFFFF, one below the
  // key of 0.0.
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return (bits >> 31) ? ~bits : bits | (std::uint32_t{1} << 31);
}
std::uint16_t half_order_key(std::uint16_t bits) {
  // The 16-bit operand is promoted to int before the complement, so the cast back is needed to
  // drop the upper bits. Half −1.0 (0xBC00) gives 0x43FF, below the 0xBC00 of 1.0 (0x3C00).
  return static_cast<std::uint16_t>((bits >> 15) ? ~bits : bits | 0x8000u);
}

template <class T>
int three_way(const T& x, const T& y) {
  return x < y ? -1 : (y < x ? 1 : 0);
}

using Comparator = std::function<int(std::int64_t, std::int64_t)>;

// Compares the stored values of slots i and j; nulls are handled by the caller.
Result<Comparator> value_comparator(const std::shared_ptr<Array>& col) {
  // The comparators capture this raw pointer or pointers into the array's buffers, and so do not
  // keep the column alive. cell_comparator holds the shared pointer next to them for that purpose.
  const Array* a = col.get();
  switch (col->type_id()) {
    case Type::NA:
      return Comparator([](std::int64_t, std::int64_t) { return 0; });
    case Type::BOOL:
      return Comparator([a](std::int64_t i, std::int64_t j) {
        const auto& b = checked_cast<const arrow::BooleanArray&>(*a);
        return three_way(b.Value(i), b.Value(j));
      });
    case Type::HALF_FLOAT:
      return Comparator([a](std::int64_t i, std::int64_t j) {
        const auto& h = checked_cast<const arrow::HalfFloatArray&>(*a);
        return three_way(half_order_key(h.Value(i)), half_order_key(h.Value(j)));
      });
    case Type::FLOAT:
      return Comparator([a](std::int64_t i, std::int64_t j) {
        const auto& f = checked_cast<const arrow::FloatArray&>(*a);
        return three_way(total_order_key(f.Value(i)), total_order_key(f.Value(j)));
      });
    case Type::DOUBLE:
      return Comparator([a](std::int64_t i, std::int64_t j) {
        const auto& f = checked_cast<const arrow::DoubleArray&>(*a);
        return three_way(total_order_key(f.Value(i)), total_order_key(f.Value(j)));
      });
    case Type::INT8: case Type::INT16: case Type::INT32: case Type::INT64:
    case Type::UINT8: case Type::UINT16: case Type::UINT32: case Type::UINT64:
      return visit_integer(col->type_id(), [a](auto t) {
        using C = typename decltype(t)::c_type;
        // GetValues already adds the array's offset, so slot i is v[i] even for a slice, unlike
        // the raw buffer access in cells_equal.
        const C* v = a->data()->GetValues<C>(1);
        return Comparator([v](std::int64_t i, std::int64_t j) { return three_way(v[i], v[j]); });
      });
    // Types are grouped by the integer that stores them. Unit and scale are the same throughout
    // one column, so the stored integers sort as the dates, times or decimals they represent.
    case Type::DATE32: case Type::TIME32: case Type::DECIMAL32: {
      const std::int32_t* v = a->data()->GetValues<std::int32_t>(1);
      return Comparator([v](std::int64_t i, std::int64_t j) { return three_way(v[i], v[j]); });
    }
    case Type::DATE64: case Type::TIME64: case Type::TIMESTAMP: case Type::DURATION:
    case Type::DECIMAL64: {
      const std::int64_t* v = a->data()->GetValues<std::int64_t>(1);
      return Comparator([v](std::int64_t i, std::int64_t j) { return three_way(v[i], v[j]); });
    }
    case Type::DECIMAL128:
      return Comparator([a](std::int64_t i, std::int64_t j) {
        const auto& d = checked_cast<const arrow::Decimal128Array&>(*a);
        return three_way(arrow::Decimal128(d.GetValue(i)), arrow::Decimal128(d.GetValue(j)));
      });
    case Type::DECIMAL256:
      return Comparator([a](std::int64_t i, std::int64_t j) {
        const auto& d = checked_cast<const arrow::Decimal256Array&>(*a);
        return three_way(arrow::Decimal256(d.GetValue(i)), arrow::Decimal256(d.GetValue(j)));
      });
    case Type::STRING: case Type::LARGE_STRING: case Type::STRING_VIEW:
    case Type::BINARY: case Type::LARGE_BINARY: case Type::BINARY_VIEW:
    case Type::FIXED_SIZE_BINARY:
      // string_view compares bytes as unsigned, so UTF-8 text sorts by code point without regard
      // to language: "Zn" comes before "au", and a text comes before a longer one that starts with
      // it.
      return Comparator([a](std::int64_t i, std::int64_t j) {
        return three_way(*bytes_view(*a, i), *bytes_view(*a, j));
      });
    case Type::DICTIONARY: {
      const auto& d = checked_cast<const arrow::DictionaryArray&>(*a);
      auto dict = d.dictionary();
      // The dictionary gets a comparator of its own, so rows sort by the value an index stands for
      // and not by the index, whose order need not follow the values. A dictionary of values that
      // cannot be ordered fails here.
      GRALVEN_ASSIGN_OR_RETURN(auto inner, value_comparator(dict));
      return Comparator([a, dict, inner](std::int64_t i, std::int64_t j) {
        const auto& da = checked_cast<const arrow::DictionaryArray&>(*a);
        const auto x = da.GetValueIndex(i), y = da.GetValueIndex(j);
        // An index can be valid and still point at a null entry, which the caller's null test on
        // the column does not see. Such entries sort first and tie with each other, the same rule
        // cell_comparator applies.
        const bool nx = dict->IsNull(x), ny = dict->IsNull(y);
        if (nx || ny) return nx == ny ? 0 : (nx ? -1 : 1);
        return inner(x, y);
      });
    }
    // Intervals, lists, structs and other types without a case above are refused when the
    // comparator is built, so a sort never starts on them.
    default:
      return std::unexpected(
          Error(Error::Arrow{"cannot order values of type " + type_name(*col->type())}));
  }
}

// Arrow's take and filter kernels have no view layout (string and binary
// views, as polars hands over text); the large counterpart holds the same
// values. Null for the other types.
std::shared_ptr<arrow::DataType> selectable(const arrow::DataType& type) {
  if (type.id() == Type::STRING_VIEW) return arrow::large_utf8();
  if (type.id() == Type::BINARY_VIEW) return arrow::large_binary();
  return nullptr;
}

// select(column) by Arrow's kernels, a view-layout column going through its
// large counterpart and coming back in its own type.
template <class Select>
arrow::Result<std::shared_ptr<arrow::Array>> select_column(
    const std::shared_ptr<arrow::Array>& column, Select&& select) {
  const auto wide = selectable(*column->type());
  // Columns with an ordinary layout go straight to the kernel. A view column costs two more casts,
  // the second one restoring its type so that the result still matches the batch's schema.
  if (!wide) return select(column);
  ARROW_ASSIGN_OR_RAISE(auto cast, arrow::compute::Cast(*column, wide));
  ARROW_ASSIGN_OR_RAISE(auto picked, select(cast));
  ARROW_ASSIGN_OR_RAISE(auto back, arrow::compute::Cast(*picked, column->type()));
  return back;
}

}  // namespace

void ensure_compute_initialized() {
  // The initialiser of a function-local static runs once per process, and other threads arriving
  // meanwhile wait for it. Later calls cost hardly more than a check, so entry points can call
  // this freely.
  static const bool initialized = [] {
    const arrow::Status st = arrow::compute::Initialize();
    return st.ok();
  }();
  (void)initialized;
}

Result<std::shared_ptr<arrow::RecordBatch>> set_column(const arrow::RecordBatch& batch,
                                                       const std::string& name,
                                                       std::shared_ptr<arrow::Array> column) {
  GRALVEN_DCHECK(column != nullptr);
  // The length is checked first so that a mismatch is reported as a row count error with both
  // numbers, ahead of Arrow's own validation.
  if (column->length() != batch.num_rows()) {
    return std::unexpected(Error::row_count(static_cast<std::uint64_t>(column->length()),
                                            static_cast<std::uint64_t>(batch.num_rows())));
  }
  const auto& schema = *batch.schema();
  // The field is built afresh as nullable, without metadata. Replacing a column therefore also
  // drops what the old field carried, such as its unit, while the schema's own metadata is copied
  // across below.
  auto field = arrow::field(name, column->type(), /*nullable=*/true);
  auto fields = schema.fields();
  auto columns = batch.columns();
  // An existing column is replaced where it stands, which keeps the column order, and a new name
  // goes to the end. The input batch is untouched, as the field and column lists are copies.
  if (auto k = field_index(schema, name)) {
    fields[static_cast<std::size_t>(*k)] = std::move(field);
    columns[static_cast<std::size_t>(*k)] = std::move(column);
  } else {
    fields.push_back(std::move(field));
    columns.push_back(std::move(column));
  }
  const auto& metadata = schema.metadata();
  auto out = arrow::RecordBatch::Make(
      arrow::schema(std::move(fields), metadata ? metadata->Copy() : nullptr), batch.num_rows(),
      std::move(columns));
  if (auto st = out->Validate(); !st.ok()) return std::unexpected(Error(st));
  return out;
}

// A batch without columns still carries a row count. Selections on such a batch return one of
// these, as there is no column to read the new length from.
std::shared_ptr<arrow::RecordBatch> empty(std::int64_t rows) {
  return arrow::RecordBatch::Make(arrow::schema(arrow::FieldVector{}), rows, ArrayVector{});
}

// An index that is null gives a null slot in the result. decode_dictionary depends on this to
// carry null rows through.
arrow::Result<std::shared_ptr<arrow::Array>> take(const std::shared_ptr<arrow::Array>& values,
                                                  const arrow::Array& indices) {
  ensure_compute_initialized();
  return select_column(values, [&](const std::shared_ptr<arrow::Array>& a) {
    return arrow::compute::Take(*a, indices);
  });
}

Result<std::shared_ptr<arrow::RecordBatch>> take_rows(const arrow::RecordBatch& batch,
                                                      std::vector<std::uint32_t> indices) {
  // The count is read before the vector is moved into the index array; afterwards its size could
  // not be relied on.
  const auto n = static_cast<std::int64_t>(indices.size());
  if (batch.num_columns() == 0) return empty(n);
  return take_rows_at(batch, arrow::UInt32Array(n, arrow::Buffer::FromVector(std::move(indices))));
}

Result<std::shared_ptr<arrow::RecordBatch>> take_rows_at(const arrow::RecordBatch& batch,
                                                         const arrow::Array& indices) {
  // With no columns nothing is looked up, so only the number of indices matters.
  if (batch.num_columns() == 0) return empty(indices.length());
  ArrayVector columns;
  columns.reserve(static_cast<std::size_t>(batch.num_columns()));
  for (int c = 0; c < batch.num_columns(); ++c) {
    auto taken = take(batch.column(c), indices);
    // Arrow's take checks bounds by default, so an index past the last row fails here and comes
    // back as an error instead of reading outside the column.
    if (!taken.ok()) return std::unexpected(Error::geometry(taken.status().ToString()));
    columns.push_back(*std::move(taken));
  }
  return arrow::RecordBatch::Make(batch.schema(), indices.length(), std::move(columns));
}

Result<std::shared_ptr<arrow::RecordBatch>> filter_rows(const arrow::RecordBatch& batch,
                                                        const std::vector<std::uint8_t>& keep) {
  if (static_cast<std::int64_t>(keep.size()) != batch.num_rows()) {
    return std::unexpected(
        Error::row_count(keep.size(), static_cast<std::uint64_t>(batch.num_rows())));
  }
  std::vector<std::uint32_t> indices;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    // These indices serve to count the kept rows, which gives the result its length even when
    // there are no columns. The selection itself uses the mask below. A keep of {1, 0, 1} gives 2
    // rows.
    if (keep[i]) indices.push_back(static_cast<std::uint32_t>(i));
  }
  if (batch.num_columns() == 0) return empty(static_cast<std::int64_t>(indices.size()));
  ensure_compute_initialized();
  // One mask is built and shared by all the columns. Any nonzero byte counts as keep, which agrees
  // with the count above.
  auto mask = make_bool(std::vector<bool>(keep.begin(), keep.end()));
  ArrayVector columns;
  for (int c = 0; c < batch.num_columns(); ++c) {
    using Picked = arrow::Result<std::shared_ptr<arrow::Array>>;
    auto filter = [&](const std::shared_ptr<arrow::Array>& a) -> Picked {
      ARROW_ASSIGN_OR_RAISE(auto datum, arrow::compute::Filter(a, mask));
      return datum.make_array();
    };
    auto kept = select_column(batch.column(c), filter);
    if (!kept.ok()) return std::unexpected(Error(kept.status()));
    columns.push_back(*std::move(kept));
  }
  return arrow::RecordBatch::Make(batch.schema(), static_cast<std::int64_t>(indices.size()),
                                  std::move(columns));
}

std::optional<int> field_index(const arrow::Schema& schema, std::string_view name) {
  // Scans in schema order and returns the first match, so with duplicate names the earliest column
  // wins. Arrow's own GetFieldIndex reports a duplicated name as not found.
  for (int k = 0; k < schema.num_fields(); ++k) {
    if (schema.field(k)->name() == name) return k;
  }
  return std::nullopt;
}

// A missing name gives a null pointer and no error, so the caller must test the result before
// using it.
std::shared_ptr<arrow::Array> find_column(const arrow::RecordBatch& batch, std::string_view name) {
  if (auto k = field_index(*batch.schema(), name)) return batch.column(*k);
  return nullptr;
}

std::string type_name(const arrow::DataType& type) {
  // Nested types are spelled by recursion, so a list of structs reads "List(Struct(a: Int32, b:
  // Utf8))". The index must be one the type has.
  auto child = [&](int k) { return type_name(*type.field(k)->type()); };
  auto decimal = [&](const char* base) {
    // Precision comes first, then scale, as in "Decimal128(10, 2)".
    const auto& d = checked_cast<const arrow::DecimalType&>(type);
    return std::string(base) + "(" + std::to_string(d.precision()) + ", " +
           std::to_string(d.scale()) + ")";
  };
  switch (type.id()) {
    case Type::NA: return "Null";
    case Type::BOOL: return "Boolean";
    case Type::INT8: return "Int8";
    case Type::INT16: return "Int16";
    case Type::INT32: return "Int32";
    case Type::INT64: return "Int64";
    case Type::UINT8: return "UInt8";
    case Type::UINT16: return "UInt16";
    case Type::UINT32: return "UInt32";
    case Type::UINT64: return "UInt64";
    case Type::HALF_FLOAT: return "Float16";
    case Type::FLOAT: return "Float32";
    case Type::DOUBLE: return "Float64";
    case Type::STRING: return "Utf8";
    case Type::LARGE_STRING: return "LargeUtf8";
    case Type::STRING_VIEW: return "Utf8View";
    case Type::BINARY: return "Binary";
    case Type::LARGE_BINARY: return "LargeBinary";
    case Type::BINARY_VIEW: return "BinaryView";
    case Type::FIXED_SIZE_BINARY:
      return "FixedSizeBinary(" +
             std::to_string(checked_cast<const arrow::FixedSizeBinaryType&>(type).byte_width()) +
             ")";
    case Type::DATE32: return "Date32";
    case Type::DATE64: return "Date64";
    case Type::TIMESTAMP: {
      const auto& t = checked_cast<const arrow::TimestampType&>(type);
      if (t.timezone().empty()) return "Timestamp(" + time_unit_name(t.unit()) + ")";
      return "Timestamp(" + time_unit_name(t.unit()) + ", \"" + t.timezone() + "\")";
    }
    case Type::TIME32:
      return "Time32(" + time_unit_name(checked_cast<const arrow::Time32Type&>(type).unit()) + ")";
    case Type::TIME64:
      return "Time64(" + time_unit_name(checked_cast<const arrow::Time64Type&>(type).unit()) + ")";
    case Type::DURATION:
      return "Duration(" + time_unit_name(checked_cast<const arrow::DurationType&>(type).unit()) +
             ")";
    case Type::INTERVAL_MONTHS: return "Interval(YearMonth)";
    case Type::INTERVAL_DAY_TIME: return "Interval(DayTime)";
    case Type::INTERVAL_MONTH_DAY_NANO: return "Interval(MonthDayNano)";
    case Type::DECIMAL32: return decimal("Decimal32");
    case Type::DECIMAL64: return decimal("Decimal64");
    case Type::DECIMAL128: return decimal("Decimal128");
    case Type::DECIMAL256: return decimal("Decimal256");
    case Type::LIST: return "List(" + child(0) + ")";
    case Type::LARGE_LIST: return "LargeList(" + child(0) + ")";
    case Type::LIST_VIEW: return "ListView(" + child(0) + ")";
    case Type::LARGE_LIST_VIEW: return "LargeListView(" + child(0) + ")";
    case Type::FIXED_SIZE_LIST:
      return "FixedSizeList(" +
             std::to_string(checked_cast<const arrow::FixedSizeListType&>(type).list_size()) +
             " x " + child(0) + ")";
    case Type::MAP: {
      const auto& m = checked_cast<const arrow::MapType&>(type);
      return "Map(" + type_name(*m.key_type()) + ", " + type_name(*m.item_type()) + ")";
    }
    case Type::STRUCT:
    case Type::SPARSE_UNION:
    case Type::DENSE_UNION: {
      std::string out = type.id() == Type::STRUCT ? "Struct(" : "Union(";
      for (int k = 0; k < type.num_fields(); ++k) {
        if (k > 0) out += ", ";
        out += type.field(k)->name() + ": " + child(k);
      }
      return out + ")";
    }
    case Type::DICTIONARY: {
      const auto& d = checked_cast<const arrow::DictionaryType&>(type);
      return "Dictionary(" + type_name(*d.index_type()) + ", " + type_name(*d.value_type()) + ")";
    }
    case Type::RUN_END_ENCODED: {
      const auto& r = checked_cast<const arrow::RunEndEncodedType&>(type);
      return "RunEndEncoded(" + type_name(*r.run_end_type()) + ", " + type_name(*r.value_type()) +
             ")";
    }
    case Type::EXTENSION:
      return "Extension(" + checked_cast<const arrow::ExtensionType&>(type).extension_name() + ")";
    default:
      return type.ToString();
  }
}

// Booleans, dates, times and dictionaries do not count as numeric, even where they are stored as
// integers. to_doubles refuses a column on this test.
bool is_numeric(const arrow::DataType& type) {
  const auto id = type.id();
  return is_integer_id(id) || is_float_id(id) || is_decimal_id(id);
}

std::optional<std::string> field_unit(const arrow::Field& field) {
  const auto& md = field.metadata();
  if (!md) return std::nullopt;
  const int k = md->FindKey("unit");
  if (k < 0) return std::nullopt;
  return md->value(k);
}

std::shared_ptr<arrow::Field> with_unit(const std::shared_ptr<arrow::Field>& field,
                                        std::optional<std::string> unit) {
  // The metadata is copied before the edit because fields can share one metadata object, and
  // changing it in place would alter the others.
  auto md = field->metadata() ? field->metadata()->Copy()
                              : std::make_shared<arrow::KeyValueMetadata>();
  if (unit) {
    ARROW_UNUSED(md->Set("unit", std::move(*unit)));
  } else {
    // The key can occur more than once, and each deletion shifts the entries after it, so the
    // search starts anew until none is left. The unit is then truly gone for field_unit.
    for (int k = md->FindKey("unit"); k >= 0; k = md->FindKey("unit")) ARROW_UNUSED(md->Delete(k));
  }
  return field->WithMetadata(std::move(md));
}

// Tries the routes in a fixed order, and the first that applies wins. Unparsable text and numbers
// out of range become null, so "12", "abc" to an integer gives 12, null. An error is left for
// pairs of types that cannot be cast at all and for failures of Arrow itself.
Result<std::shared_ptr<arrow::Array>> cast_lenient(const std::shared_ptr<arrow::Array>& array,
                                                   const std::shared_ptr<arrow::DataType>& to) {
  // A column already of the target type is returned as the same object, without a copy.
  if (array->type()->Equals(*to)) return array;
  ensure_compute_initialized();
  const auto from = array->type_id();
  if (from == Type::DICTIONARY && to->id() != Type::DICTIONARY) {
    // Decoding first lets the routes below see the plain value type, so a dictionary of texts
    // parses like ordinary text. A dictionary bound for another dictionary type skips this and
    // goes to the kernel.
    GRALVEN_ASSIGN_OR_RETURN(auto dense, decode_dictionary(array));
    return cast_lenient(dense, to);
  }
  if (is_float_id(from) && is_text_id(to->id())) {
    GRALVEN_ASSIGN_OR_RETURN(auto text, floats_to_text(*array));
    // floats_to_text produces Utf8. The second call returns at once if that is the target, and
    // otherwise changes only the text layout.
    return cast_lenient(text, to);
  }
  // Parsing here settles each text in one pass. Arrow's cast would fail the whole array at the
  // first bad text and leave kernel_cast to split it again and again.
  if (is_text_id(from) && parse_target(to->id())) return parse_texts(*array, to);
  if ((is_integer_id(from) || is_float_id(from)) && is_integer_id(to->id())) {
    return numbers_to_integer(*array, to);
  }
  return kernel_cast(array, to);
}

Result<std::shared_ptr<arrow::Array>> decode_dictionary(
    const std::shared_ptr<arrow::Array>& array) {
  if (array->type_id() != Type::DICTIONARY) return array;
  const auto& d = checked_cast<const arrow::DictionaryArray&>(*array);
  // Looks each index up in the dictionary, so the result has the dictionary's value type and one
  // slot per row.
  auto dense = take(d.dictionary(), *d.indices());
  if (!dense.ok()) return std::unexpected(Error(dense.status()));
  return *std::move(dense);
}

// A null becomes NaN, so {1, null, 3} reads as {1, NaN, 3}, and a null can no longer be told from
// a stored NaN. Integers past 2^53 may round: 9007199254740993 becomes 9007199254740992.
Result<std::vector<double>> to_doubles(const arrow::Array& array) {
  if (!util::is_numeric(*array.type())) {
    return std::unexpected(Error(arrow::Status::TypeError("cannot read ", type_name(*array.type()),
                                                          " as numbers")));
  }
  std::vector<double> out(static_cast<std::size_t>(array.length()));
  // cast_lenient wants a shared pointer, so the array is wrapped anew around the same data without
  // copying its buffers.
  GRALVEN_ASSIGN_OR_RETURN(auto cast,
                           cast_lenient(arrow::MakeArray(array.data()), arrow::float64()));
  const auto& d = checked_cast<const arrow::DoubleArray&>(*cast);
  for (std::int64_t i = 0; i < d.length(); ++i) {
    out[static_cast<std::size_t>(i)] =
        d.IsNull(i) ? std::numeric_limits<double>::quiet_NaN() : d.Value(i);
  }
  return out;
}

// With nan_as_null false the values are handed over untouched and NaN stays a value. With it true,
// each NaN becomes a null slot.
std::shared_ptr<arrow::Array> make_float64(std::vector<double> values, bool nan_as_null) {
  if (!nan_as_null) return make_primitive(arrow::float64(), std::move(values));
  std::vector<std::uint8_t> valid(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    valid[i] = !std::isnan(values[i]);
    // The slot under a null is overwritten with 0.0, so the buffer holds no leftover NaN for code
    // that reads it without the bitmap.
    if (!valid[i]) values[i] = 0.0;
  }
  std::int64_t nulls = 0;
  auto bitmap = bitmap_from(valid, &nulls);
  const auto n = static_cast<std::int64_t>(values.size());
  return arrow::MakeArray(arrow::ArrayData::Make(
      arrow::float64(), n, {std::move(bitmap), arrow::Buffer::FromVector(std::move(values))},
      nulls));
}

// Only an empty optional becomes null here; a NaN that is present stays a NaN value. Null slots
// hold 0.0 in the buffer.
std::shared_ptr<arrow::Array> make_float64_nullable(
    const std::vector<std::optional<double>>& values) {
  std::vector<double> v(values.size());
  std::vector<std::uint8_t> valid(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    valid[i] = values[i].has_value();
    v[i] = values[i].value_or(0.0);
  }
  std::int64_t nulls = 0;
  auto bitmap = bitmap_from(valid, &nulls);
  const auto n = static_cast<std::int64_t>(v.size());
  return arrow::MakeArray(arrow::ArrayData::Make(
      arrow::float64(), n, {std::move(bitmap), arrow::Buffer::FromVector(std::move(v))}, nulls));
}

std::shared_ptr<arrow::Array> make_int64(std::vector<std::int64_t> values) {
  return make_primitive(arrow::int64(), std::move(values));
}

std::shared_ptr<arrow::Array> make_uint32(std::vector<std::uint32_t> values) {
  return make_primitive(arrow::uint32(), std::move(values));
}

std::shared_ptr<arrow::Array> make_uint64(std::vector<std::uint64_t> values) {
  return make_primitive(arrow::uint64(), std::move(values));
}

// Arrow stores booleans as bits and vector<bool> gives no access to its storage, so the bits are
// copied one by one and the vector cannot be handed over as in make_primitive.
std::shared_ptr<arrow::Array> make_bool(const std::vector<bool>& values) {
  const auto n = static_cast<std::int64_t>(values.size());
  auto bits = empty_bitmap(n);
  for (std::int64_t i = 0; i < n; ++i) {
    if (values[static_cast<std::size_t>(i)]) arrow::bit_util::SetBit(bits->mutable_data(), i);
  }
  return arrow::MakeArray(
      arrow::ArrayData::Make(arrow::boolean(), n, {nullptr, std::move(bits)}, 0));
}

std::shared_ptr<arrow::Array> make_bool_nullable(const std::vector<std::optional<bool>>& values) {
  const auto n = static_cast<std::int64_t>(values.size());
  auto bits = empty_bitmap(n);
  std::vector<std::uint8_t> valid(values.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const auto& v = values[static_cast<std::size_t>(i)];
    valid[static_cast<std::size_t>(i)] = v.has_value();
    // Null slots leave their value bit at zero; the separate validity bitmap is what tells them
    // from false.
    if (v.value_or(false)) arrow::bit_util::SetBit(bits->mutable_data(), i);
  }
  std::int64_t nulls = 0;
  auto bitmap = bitmap_from(valid, &nulls);
  return arrow::MakeArray(
      arrow::ArrayData::Make(arrow::boolean(), n, {std::move(bitmap), std::move(bits)}, nulls));
}

namespace {

// Texts past the 2 GiB that 32-bit offsets address go to a LargeUtf8 array
// rather than failing.
template <class Get>
std::shared_ptr<arrow::Array> texts(std::size_t n, Get get) {
  // The byte total is needed before a builder is chosen. get runs twice for each slot, here and
  // while filling, and must return the same text both times; a null pointer marks a null slot.
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::string* s = get(i)) total += s->size();
  }
  auto fill = [&](auto& builder) {
    ARROW_RETURN_NOT_OK(builder.Reserve(static_cast<std::int64_t>(n)));
    // Reserving both the slots and the bytes is what allows the unchecked appends below, so total
    // must cover every text appended.
    ARROW_RETURN_NOT_OK(builder.ReserveData(static_cast<std::int64_t>(total)));
    for (std::size_t i = 0; i < n; ++i) {
      if (const std::string* s = get(i)) {
        builder.UnsafeAppend(*s);
      } else {
        builder.UnsafeAppendNull();
      }
    }
    return arrow::Status::OK();
  };
  std::shared_ptr<arrow::Array> out;
  // The array type depends on the amount of text: up to 2147483646 bytes gives Utf8, more gives
  // LargeUtf8. Callers of make_utf8 and make_utf8_nullable must be ready for both.
  if (total <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 1)) {
    arrow::StringBuilder builder;
    or_bad_alloc(fill(builder));
    or_bad_alloc(builder.Finish(&out));
  } else {
    arrow::LargeStringBuilder builder;
    or_bad_alloc(fill(builder));
    or_bad_alloc(builder.Finish(&out));
  }
  return out;
}

}  // namespace

std::shared_ptr<arrow::Array> make_utf8(const std::vector<std::string>& values) {
  return texts(values.size(), [&](std::size_t i) { return &values[i]; });
}

std::shared_ptr<arrow::Array> make_utf8_nullable(
    const std::vector<std::optional<std::string>>& values) {
  return texts(values.size(), [&](std::size_t i) -> const std::string* {
    // The pointer refers into the caller's vector, so no text is copied before the builder takes
    // it. An empty string is a value and stays distinct from a null.
    return values[i] ? &*values[i] : nullptr;
  });
}

// Columns are matched by position and their names are not compared. The type test has to come
// before cells_equal, which reads both sides with one layout.
bool rows_equal(const arrow::RecordBatch& a, std::int64_t i, const arrow::RecordBatch& b,
                std::int64_t j) {
  if (a.num_columns() != b.num_columns()) return false;
  for (int c = 0; c < a.num_columns(); ++c) {
    const auto x = a.column(c);
    const auto y = b.column(c);
    if (!x->type()->Equals(*y->type())) return false;
    if (!cells_equal(*x, i, *y, j)) return false;
  }
  return true;
}

Result<std::function<int(std::int64_t, std::int64_t)>> cell_comparator(
    const std::shared_ptr<arrow::Array>& column) {
  GRALVEN_ASSIGN_OR_RETURN(auto values, value_comparator(column));
  // Capturing column by value keeps the array alive for as long as the comparator, which the inner
  // one relies on for its raw pointers. Nulls sort before every value and tie with each other, and
  // the inner comparator runs only when both slots are valid.
  return Comparator([column, values](std::int64_t i, std::int64_t j) {
    const bool ni = column->IsNull(i), nj = column->IsNull(j);
    if (ni || nj) return ni == nj ? 0 : (ni ? -1 : 1);
    return values(i, j);
  });
}

}  // namespace gralven::util
