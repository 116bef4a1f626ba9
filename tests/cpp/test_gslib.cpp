/*
 * Checks the reading and writing of GSLIB text tables. Literal texts go through read_gslib_text
 * and come back as Arrow record batches or as errors with a kind and an exact message. Batches
 * built in memory go the other way, through write_gslib into a scratch directory, where the bytes
 * of the file are compared and one file is read back. The reading tests share two helpers, one
 * that parses and reports a failure and one that turns a column into strings. The writing tests
 * share a fixture that owns the directory.
 */
#include <arrow/api.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gralven/io/gslib.h"
#include "gralven/util/arrow.h"

namespace gralven::io::gslib {
namespace {

namespace fs = std::filesystem;

// A failed parse is recorded with EXPECT, which does not stop the test, and then yields a null
// pointer. Callers therefore need ASSERT_TRUE on the result before they dereference it.
std::shared_ptr<arrow::RecordBatch> read(const std::string& text,
                                         const std::vector<Nodata>& markers = default_nodata()) {
  auto r = read_gslib_text(text, markers);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

// Column c as numbers, nulls as the text "null".
std::vector<std::string> cells(const arrow::RecordBatch& b, int c) {
  std::vector<std::string> out;
  // The cast is unchecked, so column c must hold Float64 values.
  const auto& a = static_cast<const arrow::DoubleArray&>(*b.column(c));
  for (std::int64_t i = 0; i < a.length(); ++i) {
    if (a.IsNull(i)) {
      out.push_back("null");
    } else {
      std::ostringstream s;
      // A default stream keeps six significant digits, so 1e21 becomes "1e+21". Values that need
      // more digits have to be compared as doubles instead.
      s << a.Value(i);
      out.push_back(s.str());
    }
  }
  return out;
}

TEST(GslibRead, TitleNamesAndRows) {
  auto b = read(
      "\n  Drill data  \n\n3 columns follow\nx\n\n grade au \ngrade cu\n1 2 3\n\n4\t5 6 7 8\r\n");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->num_columns(), 3);
  // Comparing the whole metadata as text also proves that title is the only key, and that the
  // title was trimmed.
  EXPECT_EQ(b->schema()->metadata()->ToString(),
            arrow::key_value_metadata({"title"}, {"Drill data"})->ToString());
  EXPECT_EQ(b->schema()->field(1)->name(), "grade au");
  EXPECT_EQ(b->schema()->field(2)->name(), "grade cu");
  EXPECT_EQ(util::type_name(*b->column(0)->type()), "Float64");
  EXPECT_EQ(cells(*b, 0), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(cells(*b, 2), (std::vector<std::string>{"3", "6"}));  // extra values dropped
  // Unicode white space separates and trims as well.
  auto u = read(
      "t\n2\na\nb\n\xC2\xA0"
      "1\xE3\x80\x80"
      "2\xC2\xA0\n");
  // The literal above is cut into pieces because a hex escape takes in as many hex digits as
  // follow it: written in one piece, \xA0 would swallow the digit 1.
  ASSERT_TRUE(u);
  EXPECT_EQ(cells(*u, 1), (std::vector<std::string>{"2"}));
  // No columns and no data; data lines under a header of no columns are an error.
  auto none = read("t\n0\n\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->num_columns(), 0);
  EXPECT_EQ(none->num_rows(), 0);
}

TEST(GslibRead, Failures) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "line 1: missing title"},
      {"\n  \n", "line 1: missing title"},
      {"\n\ntitle\n\n", "line 2: missing column count"},
      {"t\n\n3.0\n", "line 3: column count is not an integer"},
      {"t\n-3\n", "line 2: column count is not an integer"},
      {"t\n+\n", "line 2: column count is not an integer"},
      {"t\n99999999999999999999\n", "line 2: column count is not an integer"},
      {"t\n3\na\n\nb\n", "line 2: fewer column names than declared"},
      {"t\n1000000000000000000\na\n", "line 2: fewer column names than declared"},
      {"t\n2\na\nb\n1 2\n\n3\n", "line 7: expected 2 values, found 1"},
      {"t\n1\na\n1D5\n", "line 4: `1D5` is not a number"},
      {"t\n1\na\n1,5\n", "line 4: `1,5` is not a number"},
      {"t\n1\na\nnan(1)\n", "line 4: `nan(1)` is not a number"},
      {"t\n1\na\n-nan(1)\n", "line 4: `-nan(1)` is not a number"},
      {"t\n2\na\nb\n1 2x\n", "line 5: `2x` is not a number"},
      {"t\n1\na\n1.5e\n", "line 4: `1.5e` is not a number"},
      // A short line is reported before a token that is not a number.
      {"t\n3\na\nb\nc\nabc 1\n", "line 6: expected 3 values, found 2"},
  };
  for (const Case& c : cases) {
    auto r = read_gslib_text(c.text, default_nodata());
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(r.error().kind(), Error::Kind::Line);
  }
  // The byte 0xFF cannot occur in UTF-8, and the failure is of kind Io, not Line.
  auto bad = read_gslib_text("t\n1\na\n\xFF\n", default_nodata());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Io);
}

TEST(GslibRead, Nodata) {
  // The first six data lines match default markers, whether spelled as numbers or as words. -999.0
  // becomes null just like -999.
  const std::string text = "t\n1\nv\n-999\n-999.0\n-99\n1e21\nNA\nnan\n+2.5\n-inf\n.5\n";
  auto d = read(text);
  ASSERT_TRUE(d);
  EXPECT_EQ(cells(*d, 0), (std::vector<std::string>{"null", "null", "null", "null", "null", "null",
                                                    "2.5", "-inf", "0.5"}));
  auto e = read_gslib_text(text, {});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "line 8: `NA` is not a number");
  // Without markers nan is a value: the cell holds NaN and is not null.
  auto numbers = read("t\n1\nv\n-999\n1e21\nnan\n", {});
  ASSERT_TRUE(numbers);
  EXPECT_EQ(cells(*numbers, 0), (std::vector<std::string>{"-999", "1e+21", "nan"}));
}

// A table of many blocks reads every row and counts lines across blocks.
TEST(GslibRead, ManyBlocks) {
  const int rows = 200000;
  std::string text = "big\n2\nx\ny\n";
  for (int i = 0; i < rows; ++i) {
    // Halves are exact in binary and fit the six decimals that std::to_string prints, so the
    // values can be compared for equality below.
    text += std::to_string(i) + " " + (i % 5 == 0 ? std::string("-999") : std::to_string(i * 0.5)) +
            "\n";
    if (i % 100 == 0) text += "\n";
  }
  // Guards the premise of the test: a shorter text might not span several blocks.
  ASSERT_GT(text.size(), std::size_t{2} << 20);
  auto b = read(text);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->num_rows(), rows);
  const auto& x = static_cast<const arrow::DoubleArray&>(*b->column(0));
  const auto& y = static_cast<const arrow::DoubleArray&>(*b->column(1));
  for (int i = 0; i < rows; ++i) {
    ASSERT_EQ(x.Value(i), i);
    ASSERT_EQ(y.IsNull(i), i % 5 == 0);
    if (i % 5) {
      ASSERT_EQ(y.Value(i), i * 0.5);
    }
  }
  text += "1\n";
  auto r = read_gslib_text(text, default_nodata());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "line " + std::to_string(4 + rows + rows / 100 + 1) + ": expected 2 values, found 1");
}

// Gives each test an empty directory of its own. The process id and the test name in the path keep
// test processes that run at the same time apart, and SetUp clears what an aborted run may have
// left.
class GslibDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("gralven_gslib_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads in binary mode, so that line ends are compared as they were written. A file that cannot
  // be opened gives an empty string.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

std::shared_ptr<arrow::RecordBatch> batch_of(
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols,
    std::shared_ptr<const arrow::KeyValueMetadata> meta = nullptr, std::int64_t rows = -1) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  for (auto& [name, a] : cols) {
    fields.push_back(arrow::field(name, a->type()));
    arrays.push_back(a);
  }
  // A batch without columns has no array to take its length from, so such a caller passes rows;
  // otherwise it counts as 0. The arrays must be equally long, since RecordBatch::Make does not
  // check them.
  if (rows < 0) rows = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields, meta), rows, arrays);
}

TEST_F(GslibDir, WritesNumbersPositionally) {
  const fs::path p = dir_ / "out.dat";
  auto b =
      batch_of({{"v", util::make_float64_nullable({1.0, -999.0, 0.25, 0.1 + 0.2, 1e21, 1e-7, -0.0,
                                                   NAN, INFINITY, -INFINITY, std::nullopt})},
                {"n", util::make_int64({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 9007199254740993})}});
  // Doubles are expected with enough digits to read back the same and without an exponent.
  // Integers pass through double as well: 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, and is written as 9007199254740992.
  ASSERT_TRUE(write_gslib(p, *b, -999.0).has_value());
  EXPECT_EQ(
      slurp(p),
      "gralven\n2\nv\nn\n1 1\n-999 2\n0.25 3\n0.30000000000000004 4\n1000000000000000000000 5\n"
      "0.0000001 6\n-0 7\nNaN 8\ninf 9\n-inf 10\n-999 9007199254740992\n");
  // Read back: the title, names and values; the written nodata is null again.
  auto back = read_gslib(p, default_nodata());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->schema()->metadata()->Get("title").ValueOrDie(), "gralven");
  EXPECT_TRUE((*back)->column(0)->IsNull(10));
  // This cell held a real -999.0. In the file it looks the same as a null, so it comes back as
  // null.
  EXPECT_TRUE((*back)->column(0)->IsNull(1));
  EXPECT_EQ(static_cast<const arrow::DoubleArray&>(*(*back)->column(0)).Value(3), 0.1 + 0.2);

  auto titled = batch_of({{"a", util::make_float64_nullable({std::nullopt})}},
                         arrow::key_value_metadata({"title"}, {"My data"}));
  ASSERT_TRUE(write_gslib(p, *titled, -99).has_value());
  EXPECT_EQ(slurp(p), "My data\n1\na\n-99\n");
  // Two rows without columns still give two empty lines after the count.
  auto empty = batch_of({}, nullptr, 2);
  ASSERT_TRUE(write_gslib(p, *empty, -999).has_value());
  EXPECT_EQ(slurp(p), "gralven\n0\n\n\n");
}

TEST_F(GslibDir, RefusalsLeaveNoFile) {
  const fs::path p = dir_ / "x.dat";
  auto b = batch_of({{"ok", util::make_float64({1.0}, false)},
                     {"flag", util::make_bool({true})},
                     {"name", util::make_utf8({"a"})}});
  // The first column is valid, so the refusal of the second must come without leaving a partial
  // file.
  auto r = write_gslib(p, *b, -999);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "column `flag` is not numeric");
  EXPECT_FALSE(fs::exists(p));
  auto t = batch_of({{"a", util::make_float64({1.0}, false)}},
                    arrow::key_value_metadata({"title"}, {"two\nlines"}));
  r = write_gslib(p, *t, -999);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "title \"two\\nlines\" holds a line break; remove it");
  auto n = batch_of({{"a\r", util::make_float64({1.0}, false)}});
  EXPECT_FALSE(write_gslib(p, *n, -999).has_value());
  EXPECT_FALSE(fs::exists(p));
  // An empty directory also rules out a leftover temporary file under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace gralven::io::gslib
