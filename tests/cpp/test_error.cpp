#include <gtest/gtest.h>

#include <arrow/status.h>

#include "gralven/util/error.h"

namespace gralven {
namespace {

TEST(CoreError, DisplayTexts) {
  struct Case {
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {Error::row_count(2, 3), "expected 2 rows, found 3"},
      {Error::ColumnNotFound{"x"}, "column `x` not found"},
      {Error::CoordinateColumn{"z"}, "coordinate column `z` must be numeric without nulls"},
      {Error::geometry("bad"), "invalid geometry: bad"},
      {Error::InvalidCategories{"dup"}, "invalid categories: dup"},
      {Error::UnlistedLabels{"labels a"}, "labels a"},
      {Error::units("unknown unit"), "unknown unit"},
      {Error::crs("unsupported"), "unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(CoreError, ArrowStatusConvertsToArrowVariant) {
  Error e = arrow::Status::Invalid("boom");
  EXPECT_TRUE(e.is<Error::Arrow>());
  EXPECT_EQ(e.message(), arrow::Status::Invalid("boom").ToString());
}

}  // namespace
}  // namespace gralven
