/*
 * Checks helpers that edit, join, convert, build and compare Arrow columns and record batches.
 * Inputs and expected arrays are mostly written as JSON text and parsed by A; batch_abc supplies a
 * small batch with nulls and metadata, and expect_same compares type and values. The groups run
 * from column and row edits through joins, lookup and units to casts, builders, row equality and
 * cell ordering. One test also arms the interrupt flag that the join polls, and must disarm it
 * before its own checks can return early.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/json/from_string.h>
#include <arrow/util/key_value_metadata.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"

namespace gralven::util {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ValueOrDie ends the process when the text does not parse as the type, so this is meant for
// literals that are known to be valid.
std::shared_ptr<arrow::Array> A(const std::shared_ptr<arrow::DataType>& type, const char* json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

// Metadata sits on the schema and on two of the fields, and the fields differ in nullability, so
// an operation that loses or mixes up any of it is noticed. Column c has its null in row 1.
std::shared_ptr<arrow::RecordBatch> batch_abc() {
  auto unit = arrow::key_value_metadata({"unit"}, {"m"});
  auto schema = arrow::schema(
      {arrow::field("a", arrow::int64(), false), arrow::field("b", arrow::float64(), false, unit),
       arrow::field("c", arrow::utf8(), true, arrow::key_value_metadata({"note"}, {"kept"}))},
      arrow::key_value_metadata({"source"}, {"survey"}));
  return arrow::RecordBatch::Make(
      schema, 3,
      {A(arrow::int64(), "[1, 2, 3]"), A(arrow::float64(), "[0.5, 1.5, 2.5]"),
       A(arrow::utf8(), R"(["x", null, "z"])")});
}

// NaN equals NaN here, and Arrow's default options also treat 0.0 and −0.0 as equal; tests that
// care about the sign of zero compare bits instead. The ASSERT on the type leaves only this
// helper, and the calling test goes on.
void expect_same(const std::shared_ptr<arrow::Array>& actual,
                 const std::shared_ptr<arrow::Array>& expected) {
  ASSERT_TRUE(actual->type()->Equals(*expected->type()))
      << actual->type()->ToString() << " vs " << expected->type()->ToString();
  EXPECT_TRUE(actual->Equals(*expected, arrow::EqualOptions::Defaults().nans_equal(true)))
      << actual->ToString() << "\nexpected\n"
      << expected->ToString();
}

TEST(ArrowSetColumn, WrongLengthIsRowCountColumnFirst) {
  auto batch = batch_abc();
  // The new column has 2 rows and the batch 3. The message puts the column's length in the place
  // of the expected count and the batch's row count second.
  auto r = set_column(*batch, "b", A(arrow::float64(), "[1, 2]"));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<Error::RowCount>());
  EXPECT_EQ(r.error().message(), "expected 2 rows, found 3");
  // A refused column leaves the input batch as it was: b still holds doubles.
  EXPECT_EQ(batch->schema()->field(1)->type()->id(), arrow::Type::DOUBLE);
}

TEST(ArrowSetColumn, ReplaceKeepsPlaceAndDropsFieldMetadata) {
  auto batch = batch_abc();
  auto column = A(arrow::utf8(), R"(["p", "q", "r"])");
  auto r = set_column(*batch, "b", column);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& out = **r;
  ASSERT_EQ(out.num_columns(), 3);
  EXPECT_EQ(out.schema()->field_names(), (std::vector<std::string>{"a", "b", "c"}));
  const auto& b = out.schema()->field(1);
  // The old field b was not nullable and carried the unit m. The replacement gets a fresh nullable
  // field, so neither property survives, although the name and the position do.
  EXPECT_TRUE(b->nullable());
  EXPECT_TRUE(b->type()->Equals(arrow::utf8()));
  EXPECT_FALSE(field_unit(*b).has_value());
  // A field without metadata may hold a null pointer or an empty map, and both are accepted.
  EXPECT_TRUE(b->metadata() == nullptr || b->metadata()->size() == 0);
  // Comparing pointers shows that the given array itself is put into the batch, not a copy of it.
  EXPECT_EQ(out.column(1), column);
  // Untouched columns are shared, their fields unchanged.
  EXPECT_EQ(out.column(0)->data(), batch->column(0)->data());
  // The second argument makes the comparison include metadata, which Arrow otherwise leaves out
  // for fields.
  EXPECT_TRUE(out.schema()->field(0)->Equals(*batch->schema()->field(0), true));
  EXPECT_TRUE(out.schema()->field(2)->Equals(*batch->schema()->field(2), true));
  EXPECT_TRUE(out.schema()->metadata()->Equals(*batch->schema()->metadata()));
  // The input keeps its unit.
  EXPECT_EQ(field_unit(*batch->schema()->field(1)), "m");
}

TEST(ArrowSetColumn, NewNameIsAppended) {
  auto r = set_column(*batch_abc(), "d", A(arrow::boolean(), "[true, false, null]"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->schema()->field_names(), (std::vector<std::string>{"a", "b", "c", "d"}));
  // Adding a column rebuilds the schema, so its own metadata has to be carried over explicitly.
  EXPECT_EQ((*r)->schema()->metadata()->Get("source").ValueOrDie(), "survey");
  // Names match exactly: "A" is a new column, not "a".
  auto upper = set_column(*batch_abc(), "A", A(arrow::int64(), "[0, 0, 0]"));
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ((*upper)->num_columns(), 4);
}

TEST(ArrowSetColumn, RepeatedNameReplacesTheFirst) {
  auto schema = arrow::schema({arrow::field("x", arrow::int64()), arrow::field("x", arrow::int64())});
  auto batch = arrow::RecordBatch::Make(schema, 2, {A(arrow::int64(), "[1, 2]"), A(arrow::int64(), "[3, 4]")});
  auto r = set_column(*batch, "x", A(arrow::int64(), "[9, 9]"));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ((*r)->num_columns(), 2);
  expect_same((*r)->column(0), A(arrow::int64(), "[9, 9]"));
  // The second x keeps its values: a repeated name neither replaces both columns nor adds a third.
  expect_same((*r)->column(1), A(arrow::int64(), "[3, 4]"));
}

TEST(ArrowSetColumn, BatchWithoutColumnsKeepsRowCount) {
  // Without columns the row count cannot be read from an array and has to come from the batch. It
  // still binds: five values fit, while the empty column below is refused.
  auto r = set_column(*empty(5), "v", A(arrow::float64(), "[1, 2, 3, 4, 5]"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->num_rows(), 5);
  EXPECT_EQ((*r)->num_columns(), 1);
  auto wrong = set_column(*empty(5), "v", A(arrow::float64(), "[]"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "expected 0 rows, found 5");
}

TEST(ArrowEmpty, RowsWithoutColumnsOrMetadata) {
  for (std::int64_t rows : {0, 7}) {
    auto e = empty(rows);
    EXPECT_EQ(e->num_rows(), rows);
    EXPECT_EQ(e->num_columns(), 0);
    // The schema has a null metadata pointer, not an empty map.
    EXPECT_EQ(e->schema()->metadata(), nullptr);
  }
}

TEST(ArrowTakeRows, WithoutColumnsCountsIndices) {
  // Repeated indices count each time, so {4, 4, 0} gives 3 rows. With no column to gather, the
  // result's row count has to come from the index list.
  auto r = take_rows(*empty(5), {4, 4, 0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->num_rows(), 3);
  EXPECT_EQ((*r)->num_columns(), 0);
}

TEST(ArrowTakeRows, GathersRowsKeepingSchemaAndNulls) {
  auto batch = batch_abc();
  // Indices may come in any order and repeat. Row 1 is taken twice, so its null in c appears twice
  // in the result.
  auto r = take_rows(*batch, {2, 0, 1, 1});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->schema()->Equals(*batch->schema(), /*check_metadata=*/true));
  EXPECT_EQ((*r)->num_rows(), 4);
  expect_same((*r)->column(0), A(arrow::int64(), "[3, 1, 2, 2]"));
  expect_same((*r)->column(1), A(arrow::float64(), "[2.5, 0.5, 1.5, 1.5]"));
  expect_same((*r)->column(2), A(arrow::utf8(), R"(["z", "x", null, null])"));
  // An empty index list is valid and gives a batch with no rows, not an error.
  auto none = take_rows(*batch, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->num_rows(), 0);
}

TEST(ArrowTakeRows, IndexOutOfRangeIsInvalidGeometry) {
  // Index 3 is one past the last row of a batch with 3 rows, the smallest index that must fail.
  auto r = take_rows(*batch_abc(), {0, 3});
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<Error::InvalidGeometry>());
  const std::string text = r.error().message();
  // rfind with position 0 can match only at the start, so this is a prefix test. The next check
  // asks for some detail after the prefix without fixing its wording.
  EXPECT_EQ(text.rfind("invalid geometry: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("invalid geometry: ").size());
}

TEST(ArrowFilterRows, KeepsMarkedRowsInOrder) {
  auto batch = batch_abc();
  // The mask has one entry per row, and a nonzero entry keeps the row. Here rows 0 and 2 stay.
  auto r = filter_rows(*batch, {1, 0, 1});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->schema()->Equals(*batch->schema(), true));
  expect_same((*r)->column(2), A(arrow::utf8(), R"(["x", "z"])"));
  auto bare = filter_rows(*empty(4), {1, 1, 0, 1});
  ASSERT_TRUE(bare.has_value());
  // For a batch without columns the result counts the marked entries, three of the four.
  EXPECT_EQ((*bare)->num_rows(), 3);
  auto wrong = filter_rows(*batch, {1});
  ASSERT_FALSE(wrong.has_value());
  // As in set_column, the length of the argument comes first in the message and the batch's row
  // count second.
  EXPECT_EQ(wrong.error().message(), "expected 1 rows, found 3");
}

TEST(ArrowConcatBatches, RowsFollowEachOther) {
  auto batch = batch_abc();
  auto r = concat_batches({batch, batch});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->num_rows(), 6);
  expect_same((*r)->column(0), A(arrow::int64(), "[1, 2, 3, 1, 2, 3]"));
  // The extra column d makes the two schemas differ; the join then fails as a whole instead of
  // filling the gap with nulls.
  auto other = set_column(*batch, "d", A(arrow::int64(), "[0, 0, 0]"));
  auto mixed = concat_batches({batch, *other});
  ASSERT_FALSE(mixed.has_value());
  EXPECT_TRUE(mixed.error().is<Error::Arrow>());
}

// Chunks as streams bring them: slices at odd offsets (bits that do not
// start on a byte), nulls in some chunks and not others, empty chunks.
std::vector<std::shared_ptr<arrow::Array>> chunks_of(const std::shared_ptr<arrow::DataType>& type,
                                                      const char* a, const char* b) {
  // With ten values in a and three in b, the pieces hold 7, 0, 3, 2 and 4 values, 16 together. The
  // slices of the first array start at bits 3 and 5, so validity bits and booleans have to be
  // shifted when they are copied. Shorter input would cut off the last slice, which ends at value
  // 9.
  auto first = A(type, a), second = A(type, b);
  return {first->Slice(3), first->Slice(0, 0), second, second->Slice(1, 2), first->Slice(5, 4)};
}

TEST(ArrowConcatArrays, EveryLayoutJoinsAsArrowJoinsIt) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    const char* a;
    const char* b;
  };
  // Each entry gives ten values for the first array and three for the second. Nulls fall now in
  // one of them, now in both or in neither, so a validity bitmap has to appear even where some
  // chunks have none.
  const std::vector<Case> cases = {
      {arrow::float64(), "[1.5, null, 3, 4, -0.0, 6, 7, null, 9, 10]", "[11, 12, 13]"},
      {arrow::int8(), "[1, 2, 3, 4, 5, 6, 7, 8, 9, -10]", "[null, 12, 13]"},
      {arrow::int64(), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]", "[11, 12, 13]"},
      {arrow::float32(), "[1, 2, null, 4, 5, 6, 7, 8, 9, 10]", "[11, null, 13]"},
      {arrow::date32(), "[1, 2, 3, 4, 5, 6, null, 8, 9, 10]", "[11, 12, 13]"},
      {arrow::decimal128(10, 2),
       R"(["1.25", "2.00", null, "4.00", "5.00", "6.00", "7.00", "8.00", "9.00", "10.00"])",
       R"(["11.00", "12.00", "-13.50"])"},
      {arrow::fixed_size_binary(2), R"(["aa", "bb", "cc", "dd", null, "ff", "gg", "hh", "ii", "jj"])",
       R"(["kk", "ll", "mm"])"},
      {arrow::boolean(), "[true, false, true, true, null, false, false, true, true, false]",
       "[false, true, true]"},
      {arrow::utf8(), R"(["a", "", "ccc", null, "eeeee", "f", "", "hh", "i", "jjjj"])",
       R"(["k", null, "mmm"])"},
      {arrow::binary(), R"(["a", "bb", "ccc", "d", "", "f", "g", "hh", "i", "j"])", R"(["", "", ""])"},
      {arrow::large_utf8(), R"(["a", "bb", null, "d", "e", "f", "g", "hh", "i", "j"])",
       R"(["k", "l", "m"])"},
      // Left to Arrow's own join.
      {arrow::dictionary(arrow::int8(), arrow::utf8()), R"(["a", "b", "a", null, "c", "a", "b", "a", "b", "c"])",
       R"(["c", "c", "a"])"},
      {arrow::list(arrow::int32()), "[[1], [], null, [4, 5], [6], [7], [8], [9], [10], [11]]",
       "[[12], [13, 14], null]"},
      {arrow::null(), "[null, null, null, null, null, null, null, null, null, null]", "[null, null, null]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->ToString());
    const auto chunks = chunks_of(c.type, c.a, c.b);
    auto joined = concat_arrays(chunks);
    ASSERT_TRUE(joined.has_value()) << joined.error().message();
    // Full validation checks offsets and buffer sizes, which a comparison of values alone could
    // miss.
    ASSERT_TRUE((*joined)->ValidateFull().ok());
    // Arrow's own Concatenate serves as the reference for values and type.
    expect_same(*joined, arrow::Concatenate(chunks).ValueOrDie());
    // The null count is stored with the array, so a wrong one could go unnoticed when only the
    // values are compared.
    EXPECT_EQ((*joined)->null_count(), arrow::Concatenate(chunks).ValueOrDie()->null_count());
  }
  // A chunk of another type is refused in Arrow's words.
  auto mixed = concat_arrays({A(arrow::int64(), "[1]"), A(arrow::float64(), "[2]")});
  ASSERT_FALSE(mixed.has_value());
  EXPECT_TRUE(mixed.error().is<Error::Arrow>());
  // With no chunks there is no type to give the result, so an empty list is an error and not an
  // empty array.
  EXPECT_FALSE(concat_arrays({}).has_value());
}

TEST(ArrowConcatBatches, AnInterruptStopsTheJoinPartWay) {
  // Two columns of five chunks: a look before every chunk of every column
  // at least, and nothing returned once one sees the flag.
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  auto batch = batch_abc();
  for (int k = 0; k < 5; ++k) batches.push_back(batch);
  // Look 1 is the earliest possible stop. At one look per chunk, look 7 would fall after the five
  // chunks of the first column, when part of the work is already done.
  for (std::size_t look : {1, 7}) {
    SCOPED_TRACE(look);
    // The scope is created anew in each round, so a flag raised in one round does not stop the
    // next.
    InterruptScope scope;
    request_interrupt_at_look_for_testing(look);
    auto stopped = concat_batches(batches);
    // Passing 0 disarms the trigger. It has to happen before the ASSERT below, which may leave the
    // test and would otherwise let the trigger fire in later code.
    request_interrupt_at_look_for_testing(0);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "Cancelled: interrupted");
  }
  // The scopes have ended: the flag is down and the join goes through.
  auto joined = concat_batches(batches);
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  EXPECT_EQ((*joined)->num_rows(), 15);
  EXPECT_TRUE((*joined)->schema()->Equals(*batch->schema(), true));
}

TEST(ArrowLookup, FirstFieldOfExactName) {
  auto schema = arrow::schema({arrow::field("x", arrow::int64()), arrow::field("X", arrow::int64()),
                               arrow::field("x", arrow::utf8())});
  // Two fields are named x; the lower index wins, whatever their types. Case matters, so X is a
  // different name.
  EXPECT_EQ(field_index(*schema, "x"), 0);
  EXPECT_EQ(field_index(*schema, "X"), 1);
  EXPECT_EQ(field_index(*schema, "y"), std::nullopt);
  auto batch = batch_abc();
  // The underlying data is compared, not the array pointer, so a new wrapper around the same
  // column passes.
  EXPECT_EQ(find_column(*batch, "c")->data(), batch->column(2)->data());
  // A missing column gives a null pointer rather than an error, so callers have to test the result
  // before using it.
  EXPECT_EQ(find_column(*batch, "C"), nullptr);
}

TEST(ArrowTypeName, SystemNames) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    const char* name;
  };
  // Parameters are part of the name: precision and scale, time unit and quoted time zone, list
  // size. Nested types name their children in the same way, as in List(Int64).
  const Case cases[] = {
      {arrow::null(), "Null"},
      {arrow::boolean(), "Boolean"},
      {arrow::int8(), "Int8"},
      {arrow::int16(), "Int16"},
      {arrow::int32(), "Int32"},
      {arrow::int64(), "Int64"},
      {arrow::uint8(), "UInt8"},
      {arrow::uint16(), "UInt16"},
      {arrow::uint32(), "UInt32"},
      {arrow::uint64(), "UInt64"},
      {arrow::float16(), "Float16"},
      {arrow::float32(), "Float32"},
      {arrow::float64(), "Float64"},
      {arrow::utf8(), "Utf8"},
      {arrow::large_utf8(), "LargeUtf8"},
      {arrow::utf8_view(), "Utf8View"},
      {arrow::binary(), "Binary"},
      {arrow::date32(), "Date32"},
      {arrow::date64(), "Date64"},
      {arrow::decimal128(10, 2), "Decimal128(10, 2)"},
      {arrow::decimal256(40, 3), "Decimal256(40, 3)"},
      {arrow::timestamp(arrow::TimeUnit::MILLI), "Timestamp(Millisecond)"},
      {arrow::timestamp(arrow::TimeUnit::SECOND, "UTC"), "Timestamp(Second, \"UTC\")"},
      {arrow::list(arrow::int64()), "List(Int64)"},
      {arrow::fixed_size_list(arrow::float64(), 3), "FixedSizeList(3 x Float64)"},
      {arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())}),
       "Struct(a: Int64, b: Utf8)"},
      {arrow::dictionary(arrow::int32(), arrow::utf8()), "Dictionary(Int32, Utf8)"},
  };
  for (const auto& c : cases) EXPECT_EQ(type_name(*c.type), c.name) << c.type->ToString();
}

TEST(ArrowTypes, NumericMeansIntegersFloatsDecimals) {
  for (const auto& t : {arrow::int8(), arrow::uint64(), arrow::float16(), arrow::float64(),
                        arrow::decimal128(10, 2), arrow::decimal256(50, 0)}) {
    // The call is qualified because Arrow has an is_numeric of its own, which argument-dependent
    // lookup on arrow::DataType would also find.
    EXPECT_TRUE(util::is_numeric(*t)) << t->ToString();
  }
  // The type itself decides, not its storage or its content: a date kept as an integer and a
  // dictionary of doubles both count as not numeric.
  for (const auto& t : {arrow::boolean(), arrow::utf8(), arrow::date32(), arrow::null(),
                        arrow::dictionary(arrow::int32(), arrow::float64())}) {
    EXPECT_FALSE(util::is_numeric(*t)) << t->ToString();
  }
}

TEST(ArrowUnits, SetReplaceRemoveKeepsOtherKeys) {
  auto f = arrow::field("grade", arrow::float64(), false,
                        arrow::key_value_metadata({"note", "unit"}, {"assay", "ppm"}));
  EXPECT_EQ(field_unit(*f), "ppm");
  // A field without any metadata has no unit, and asking for it must cope with the null metadata
  // pointer.
  EXPECT_EQ(field_unit(*arrow::field("x", arrow::int64())), std::nullopt);

  auto g = with_unit(f, "g/t");
  EXPECT_EQ(field_unit(*g), "g/t");
  EXPECT_EQ(g->metadata()->Get("note").ValueOrDie(), "assay");
  EXPECT_EQ(g->name(), "grade");
  EXPECT_FALSE(g->nullable());
  // Still two keys: the old unit is replaced, not followed by a second entry of the same name.
  EXPECT_EQ(g->metadata()->size(), 2);

  // An empty optional removes the unit key and leaves the other keys in place.
  auto none = with_unit(f, std::nullopt);
  EXPECT_EQ(field_unit(*none), std::nullopt);
  EXPECT_EQ(none->metadata()->Get("note").ValueOrDie(), "assay");

  // The field starts without metadata, so the map has to be created for the unit.
  auto fresh = with_unit(arrow::field("x", arrow::int64()), "m");
  EXPECT_EQ(field_unit(*fresh), "m");
  EXPECT_EQ(field_unit(*f), "ppm");  // the input is untouched
}

// One conversion: input is cast to the type to and must equal expected in type and value. The
// label names the case in the failure output.
struct CastCase {
  const char* label;
  std::shared_ptr<arrow::Array> input;
  std::shared_ptr<arrow::DataType> to;
  std::shared_ptr<arrow::Array> expected;
};

// Builds a dictionary column from its distinct texts and the index of each row. A null index is a
// null cell. The dictionary may hold the same text twice, which lets tests tell comparison by
// value from comparison by index.
std::shared_ptr<arrow::Array> dictionary_of(const char* dict_json, const char* indices_json) {
  auto type = arrow::dictionary(arrow::int8(), arrow::utf8());
  return arrow::DictionaryArray::FromArrays(type, A(arrow::int8(), indices_json),
                                            A(arrow::utf8(), dict_json))
      .ValueOrDie();
}

// A value that has no counterpart in the target type turns into null and the cast still succeeds,
// so one bad cell does not cost the column.
TEST(ArrowCastLenient, UnconvertibleValuesBecomeNull) {
  using arrow::float64;
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one, 2^53.
  // Fractions are cut before the range is tested: 127.9 becomes 127 and −128.5 becomes −128, both
  // of which fit int8. Text is stricter than numbers: "12.0" does not read as an integer, and " 7"
  // fails for its leading blank. A decimal with 4 digits, 1 of them after the point, ends at
  // 999.9, so 123456 becomes null.
  const CastCase cases[] = {
      {"integers beyond 2^53 round to the nearest double",
       A(arrow::int64(), "[1, null, 9007199254740993, -9223372036854775807]"), float64(),
       A(float64(), "[1, null, 9007199254740992, -9223372036854775808]")},
      {"largest uint64 rounds up", A(arrow::uint64(), "[18446744073709551615]"), float64(),
       A(float64(), "[18446744073709551616]")},
      {"int64 to float32 rounds", A(arrow::int64(), "[16777217]"), arrow::float32(),
       A(arrow::float32(), "[16777216]")},
      {"text that reads as a number", A(arrow::utf8(), R"(["12.5", "", "NS", "<0.01", null, "1e3", " 7"])"),
       float64(), A(float64(), "[12.5, null, null, null, null, 1000, null]")},
      {"large text", A(arrow::large_utf8(), R"(["-2", "x"])"), float64(), A(float64(), "[-2, null]")},
      {"booleans are 0 and 1", A(arrow::boolean(), "[true, false, null]"), float64(),
       A(float64(), "[1, 0, null]")},
      {"decimals", A(arrow::decimal128(10, 2), R"(["12.50", "-0.25", null])"), float64(),
       A(float64(), "[12.5, -0.25, null]")},
      {"dictionary text to numbers", dictionary_of(R"(["1.5", "n/a"])", "[0, 1, null, 0]"), float64(),
       A(float64(), "[1.5, null, null, 1.5]")},
      {"all-null type", A(arrow::null(), "[null, null]"), float64(), A(float64(), "[null, null]")},
      {"floats truncate toward zero; out of range is null",
       A(float64(), "[2.7, -2.7, 1e300, null, 127.9, -128.5, -0.5]"), arrow::int8(),
       A(arrow::int8(), "[2, -2, null, null, 127, -128, 0]")},
      {"NaN and infinities to integers", make_float64({kNaN, INFINITY, -INFINITY, 3.0}, false),
       arrow::int32(), A(arrow::int32(), "[null, null, null, 3]")},
      {"int64 edges", A(float64(), "[9.3e18, -9.3e18, 9.2e18, -9223372036854775808]"), arrow::int64(),
       A(arrow::int64(), "[null, null, 9200000000000000000, -9223372036854775808]")},
      {"uint64 edges", A(float64(), "[1.9e19, 1.8e19, -1]"), arrow::uint64(),
       A(arrow::uint64(), "[null, 18000000000000000000, null]")},
      {"narrowing integers", A(arrow::int64(), "[300, -1, 255, null]"), arrow::uint8(),
       A(arrow::uint8(), "[null, null, 255, null]")},
      {"uint64 beyond int64", A(arrow::uint64(), "[18446744073709551615, 5]"), arrow::int64(),
       A(arrow::int64(), "[null, 5]")},
      {"float32 to integers", A(arrow::float32(), "[1.5, 70000]"), arrow::int16(),
       A(arrow::int16(), "[1, null]")},
      {"text to integers", A(arrow::utf8(), R"(["12", "12.0", "x", "-3", "99999999999"])"),
       arrow::int32(), A(arrow::int32(), "[12, null, null, -3, null]")},
      {"decimals to integers truncate", A(arrow::decimal128(12, 2), R"(["2.70", "-2.70", "9999999999.99"])"),
       arrow::int32(), A(arrow::int32(), "[2, -2, null]")},
      {"text to booleans", A(arrow::utf8(), R"(["true", "false", "maybe", null])"), arrow::boolean(),
       A(arrow::boolean(), "[true, false, null, null]")},
      {"text to timestamps", A(arrow::utf8(), R"(["2020-01-01", "nope", null])"),
       arrow::timestamp(arrow::TimeUnit::SECOND),
       A(arrow::timestamp(arrow::TimeUnit::SECOND), "[1577836800, null, null]")},
      {"numbers to decimals that cannot hold them", A(arrow::int64(), "[5, 123456]"),
       arrow::decimal128(4, 1), A(arrow::decimal128(4, 1), R"(["5.0", null])")},
      {"small integers to small decimals", A(arrow::uint8(), "[5, 200]"), arrow::decimal32(3, 1),
       A(arrow::decimal32(3, 1), R"(["5.0", null])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = cast_lenient(c.input, c.to);
    // An error here would mean that the pair of types is not supported at all; cells that do not
    // convert must not lead to it.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expect_same(*r, c.expected);
  }
}

TEST(ArrowCastLenient, ToText) {
  // Whole doubles keep one decimal, so 12 reads 12.0 and can be told from an integer. The exponent
  // form covers 1e16 and −2.5e20 at the large end and values under 0.0001 at the small end: 0.0001
  // is written out, 9.99e-5 is not. A float is printed at its own precision; widened to double
  // first, 0.1 would show as 0.10000000149011612.
  const CastCase cases[] = {
      {"integers as digits", A(arrow::int64(), "[12, -3, null]"), arrow::utf8(),
       A(arrow::utf8(), R"(["12", "-3", null])")},
      {"doubles, shortest with one decimal on whole values",
       A(arrow::float64(), "[12.0, 0.25, -0.0, 1e16, 1.5e-7, 0.0001, 123456789012345.6, 9.99e-5, -2.5e20, null]"),
       arrow::utf8(),
       A(arrow::utf8(),
         R"(["12.0", "0.25", "-0.0", "1e16", "1.5e-7", "0.0001", "123456789012345.6", "9.99e-5", "-2.5e20", null])")},
      {"non-finite doubles", make_float64({kNaN, INFINITY, -INFINITY}, false), arrow::utf8(),
       A(arrow::utf8(), R"(["NaN", "inf", "-inf"])")},
      {"floats at their own precision", A(arrow::float32(), "[0.1, 3]"), arrow::utf8(),
       A(arrow::utf8(), R"(["0.1", "3.0"])")},
      {"large text target", A(arrow::float64(), "[2]"), arrow::large_utf8(),
       A(arrow::large_utf8(), R"(["2.0"])")},
      {"booleans", A(arrow::boolean(), "[true, false]"), arrow::utf8(),
       A(arrow::utf8(), R"(["true", "false"])")},
      {"dictionary text passes through", dictionary_of(R"(["a", "b"])", "[1, null, 0]"), arrow::utf8(),
       A(arrow::utf8(), R"(["b", null, "a"])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = cast_lenient(c.input, c.to);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expect_same(*r, c.expected);
  }
}

TEST(ArrowCastLenient, InvalidUtf8BytesBecomeNull) {
  // The column is put together with a builder because it needs raw bytes that are not valid text.
  arrow::BinaryBuilder b;
  ASSERT_TRUE(b.Append("ok").ok());
  // The bytes 0xff and 0xfe occur in no valid UTF-8 sequence. The cell becomes null, since a
  // string array holding them would be malformed.
  ASSERT_TRUE(b.Append(std::string("\xff\xfe", 2)).ok());
  ASSERT_TRUE(b.AppendNull().ok());
  std::shared_ptr<arrow::Array> bytes;
  ASSERT_TRUE(b.Finish(&bytes).ok());
  auto r = cast_lenient(bytes, arrow::utf8());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  expect_same(*r, A(arrow::utf8(), R"(["ok", null, null])"));
}

TEST(ArrowCastLenient, SameTypeIsReturnedAsItIs) {
  auto a = A(arrow::float64(), "[1, 2]");
  auto r = cast_lenient(a, arrow::float64());
  ASSERT_TRUE(r.has_value());
  // The pointers are equal: a cast to the column's own type does no work and makes no copy.
  EXPECT_EQ(*r, a);
}

TEST(ArrowCastLenient, UnsupportedTypeFailsWithArrowText) {
  auto list = A(arrow::list(arrow::int64()), "[[1, 2], null]");
  // Here the types themselves have no conversion, so the whole cast fails, unlike a single
  // unreadable value, which would become null.
  auto r = cast_lenient(list, arrow::float64());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<Error::Arrow>());
  EXPECT_FALSE(r.error().message().empty());
}

TEST(ArrowToDoubles, NumbersWithNullsAsNaN) {
  struct Case {
    std::shared_ptr<arrow::Array> input;
    std::vector<double> expected;
  };
  // Nulls come back as NaN, so in the result a null and a stored NaN can no longer be told apart.
  const Case cases[] = {
      {A(arrow::int64(), "[1, null, -4]"), {1, kNaN, -4}},
      {A(arrow::uint8(), "[255]"), {255}},
      {A(arrow::float32(), "[0.5, null]"), {0.5, kNaN}},
      {A(arrow::float64(), "[-0.0, 1e300]"), {-0.0, 1e300}},
      {A(arrow::decimal128(6, 3), R"(["1.250", null])"), {1.25, kNaN}},
  };
  for (const auto& c : cases) {
    auto r = to_doubles(*c.input);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Comparing bit patterns lets NaN match NaN, which == never does, and keeps −0.0 apart from
      // 0.0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>((*r)[i]), std::bit_cast<std::uint64_t>(c.expected[i]))
          << c.input->ToString() << " at " << i;
    }
  }
  // A slice reads from its own offset.
  auto sliced = to_doubles(*A(arrow::int32(), "[1, 2, 3, 4]")->Slice(2));
  // The slice begins at the third value, so a reader that ignored the offset would return 1 and 2.
  ASSERT_TRUE(sliced.has_value());
  EXPECT_EQ(*sliced, (std::vector<double>{3, 4}));
  // Booleans and text are refused even though cast_lenient turns both into doubles: to_doubles
  // does not parse or reinterpret.
  for (const auto& bad : {A(arrow::boolean(), "[true]"), A(arrow::utf8(), R"(["1"])")}) {
    EXPECT_FALSE(to_doubles(*bad).has_value()) << bad->type()->ToString();
  }
}

TEST(ArrowBuilders, Float64NanAsNull) {
  const double values[] = {1.5, kNaN, -0.0, INFINITY};
  // The inner braces hold two pointers, so they build the vector from a range of four values and
  // not from a list of two.
  auto keep = make_float64({values, values + 4}, false);
  // With the flag off, NaN is stored as an ordinary value and nothing is null.
  EXPECT_EQ(keep->null_count(), 0);
  auto a = make_float64({values, values + 4}, true);
  // The cast relies on the array being float64, which is what make_float64 builds.
  const auto& d = static_cast<const arrow::DoubleArray&>(*a);
  EXPECT_EQ(d.null_count(), 1);
  EXPECT_TRUE(d.IsNull(1));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(d.Value(1)), 0u);  // the null's slot holds 0.0
  // Only NaN becomes null: −0.0 keeps its sign and infinity stays a value.
  EXPECT_TRUE(std::signbit(d.Value(2)));
  EXPECT_EQ(d.Value(3), INFINITY);
  EXPECT_TRUE(a->ValidateFull().ok());
}

TEST(ArrowBuilders, NullableAndPlainArrays) {
  expect_same(make_float64_nullable({1.0, std::nullopt}), A(arrow::float64(), "[1, null]"));
  expect_same(make_int64({-1, 2}), A(arrow::int64(), "[-1, 2]"));
  expect_same(make_uint32({7, 0}), A(arrow::uint32(), "[7, 0]"));
  // The largest uint64 does not fit int64, so a builder going through signed integers would not
  // reproduce it.
  expect_same(make_uint64({18446744073709551615ull}), A(arrow::uint64(), "[18446744073709551615]"));
  expect_same(make_bool({true, false, true}), A(arrow::boolean(), "[true, false, true]"));
  expect_same(make_bool_nullable({true, std::nullopt, false}), A(arrow::boolean(), "[true, null, false]"));
  expect_same(make_utf8({"a", "", "ü"}), A(arrow::utf8(), R"(["a", "", "ü"])"));
  expect_same(make_utf8_nullable({"a", std::nullopt}), A(arrow::utf8(), R"(["a", null])"));
  // Two of these arrays are empty; they must pass full validation like arrays that hold data.
  for (const auto& a : {make_bool_nullable({true, std::nullopt}), make_utf8({}), make_float64({}, true)}) {
    EXPECT_TRUE(a->ValidateFull().ok());
  }
}

// Wraps an array in a batch with the single column v, so that single cells can be compared through
// rows_equal.
std::shared_ptr<arrow::RecordBatch> one_column(const std::shared_ptr<arrow::Array>& a) {
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("v", a->type())}), a->length(), {a});
}

TEST(ArrowRowsEqual, BitExactCells) {
  // Rows i and j of the same column are compared, and equal is the expected answer.
  struct Case {
    std::shared_ptr<arrow::Array> column;
    std::int64_t i, j;
    bool equal;
  };
  // This is also a quiet NaN, but its lowest payload bit is set, so its bits differ from those of
  // kNaN.
  const double nan_b = std::bit_cast<double>(std::uint64_t{0x7ff8000000000001});
  // Doubles are compared by their bits: 0.0 differs from −0.0, and NaN equals only a NaN with the
  // same bits. Two nulls are equal, while a null differs from 0. In the dictionary a, b, a the
  // indices 0 and 2 both stand for a, so those rows are equal although their indices differ.
  const Case cases[] = {
      {A(arrow::float64(), "[0.0, -0.0]"), 0, 1, false},
      {make_float64({kNaN, kNaN, nan_b}, false), 0, 1, true},
      {make_float64({kNaN, kNaN, nan_b}, false), 0, 2, false},
      {A(arrow::float64(), "[1.5, 1.5]"), 0, 1, true},
      {A(arrow::float64(), "[null, null, 0]"), 0, 1, true},
      {A(arrow::float64(), "[null, null, 0]"), 0, 2, false},
      {A(arrow::utf8(), R"(["ab", "ab", "aB"])"), 0, 1, true},
      {A(arrow::utf8(), R"(["ab", "ab", "aB"])"), 0, 2, false},
      {A(arrow::boolean(), "[true, true, false]"), 0, 2, false},
      {A(arrow::int64(), "[7, 7]"), 0, 1, true},
      {dictionary_of(R"(["a", "b", "a"])", "[0, 2, 1]"), 0, 1, true},
      {dictionary_of(R"(["a", "b", "a"])", "[0, 2, 1]"), 0, 2, false},
      {A(arrow::list(arrow::int64()), "[[1, 2], [1, 2], [1]]"), 0, 1, true},
      {A(arrow::list(arrow::int64()), "[[1, 2], [1, 2], [1]]"), 0, 2, false},
  };
  for (const auto& c : cases) {
    auto b = one_column(c.column);
    EXPECT_EQ(rows_equal(*b, c.i, *b, c.j), c.equal) << c.column->ToString() << " rows " << c.i << ", " << c.j;
  }
}

TEST(ArrowRowsEqual, AcrossBatches) {
  auto a = batch_abc();
  auto sliced = a->Slice(1);
  // The slice starts at row 1, so its row 1 is row 2 of the original batch. The next check sets
  // the original row 1 against it, which must differ.
  EXPECT_TRUE(rows_equal(*a, 2, *sliced, 1));
  EXPECT_FALSE(rows_equal(*a, 1, *sliced, 1));
  // Equal values under another type, or another column count, differ.
  EXPECT_FALSE(rows_equal(*one_column(A(arrow::int64(), "[1]")), 0, *one_column(A(arrow::int32(), "[1]")), 0));
  // A batch without columns has no cell that could differ, so the column count has to be compared
  // as well. Between two such batches any rows are equal, as the last check shows.
  EXPECT_FALSE(rows_equal(*a, 0, *empty(3), 0));
  EXPECT_TRUE(rows_equal(*empty(3), 0, *empty(2), 1));
}

// Returns the row numbers in the order the comparator gives. The sort is stable, so rows that
// compare equal stay in their original order and the expected lists are unambiguous.
std::vector<std::int64_t> sorted_rows(const std::shared_ptr<arrow::Array>& column) {
  auto cmp = cell_comparator(column);
  EXPECT_TRUE(cmp.has_value());
  std::vector<std::int64_t> rows(static_cast<std::size_t>(column->length()));
  std::iota(rows.begin(), rows.end(), 0);
  // The comparator returns a signed number, as strcmp does; the sort needs a yes or no, hence the
  // test for less than zero.
  std::stable_sort(rows.begin(), rows.end(), [&](auto x, auto y) { return (*cmp)(x, y) < 0; });
  return rows;
}

TEST(ArrowCellComparator, NaturalAscendingOrder) {
  using V = std::vector<std::int64_t>;
  // The order is −∞, −0.0, 0.0, 1, 2, NaN. Row 3 comes before row 2, which a stable sort would not
  // do for a tie, so −0.0 really sorts below 0.0.
  EXPECT_EQ(sorted_rows(make_float64({kNaN, 1.0, 0.0, -0.0, -INFINITY, 2.0}, false)), (V{4, 3, 2, 1, 5, 0}));
  // Nulls come first, at the opposite end from NaN.
  EXPECT_EQ(sorted_rows(A(arrow::float64(), "[1, null, -1]")), (V{1, 2, 0}));
  EXPECT_EQ(sorted_rows(A(arrow::float32(), "[-0.0, -1, 0.0]")), (V{1, 0, 2}));
  EXPECT_EQ(sorted_rows(A(arrow::float16(), "[2, -3, 0.5]")), (V{1, 2, 0}));
  // Text sorts by its bytes, so the capital B comes before a, and ab follows a as the longer of
  // the two.
  EXPECT_EQ(sorted_rows(A(arrow::utf8(), R"(["b", "a", "B", "ab"])")), (V{2, 1, 3, 0}));
  EXPECT_EQ(sorted_rows(A(arrow::boolean(), "[true, false, null]")), (V{2, 1, 0}));
  // Read as a signed number the first value would be −1 and sort first, so the comparison has to
  // be unsigned.
  EXPECT_EQ(sorted_rows(A(arrow::uint64(), "[18446744073709551615, 1]")), (V{1, 0}));
  EXPECT_EQ(sorted_rows(A(arrow::int8(), "[5, -5, 0]")), (V{1, 2, 0}));
  EXPECT_EQ(sorted_rows(A(arrow::decimal128(6, 2), R"(["1.00", "-2.50", "0.10"])")), (V{1, 2, 0}));
  EXPECT_EQ(sorted_rows(A(arrow::date32(), "[3, 1, 2]")), (V{1, 2, 0}));
  // Dictionary cells sort by their text, not by index: a has index 1 but comes before z. The two z
  // rows, 0 and 3, tie and keep their order.
  EXPECT_EQ(sorted_rows(dictionary_of(R"(["z", "a"])", "[0, 1, null, 0]")), (V{2, 1, 0, 3}));
  // Row numbers count from the start of the slice, which holds 1, 5, 3.
  EXPECT_EQ(sorted_rows(A(arrow::int32(), "[9, 1, 5, 3]")->Slice(1)), (V{0, 2, 1}));

  auto equal = cell_comparator(A(arrow::utf8(), R"(["x", "x", null, null])"));
  ASSERT_TRUE(equal.has_value());
  EXPECT_EQ((*equal)(0, 1), 0);
  // Two nulls compare as equal and a null is less than a value, which keeps the order consistent
  // for sorting.
  EXPECT_EQ((*equal)(2, 3), 0);
  EXPECT_LT((*equal)(2, 0), 0);

  // A type without an order is refused when the comparator is made, so comparing rows needs no
  // error path of its own.
  auto list = cell_comparator(A(arrow::list(arrow::int64()), "[[1]]"));
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().is<Error::Arrow>());
}

}  // namespace
}  // namespace gralven::util
