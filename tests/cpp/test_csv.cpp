/*
 * Exercises the CSV reader and writer: null markers, type inference, quoting, header units, error
 * texts and the exact bytes written. A text or a file goes in with its options and comes out as
 * one Arrow record batch, and the large inputs are read from memory, from a file or on one thread
 * and must give equal batches. Big cases generate their text by a rule and repeat that rule when
 * checking, so generator and check must change together. Tests that touch the disk work in a
 * folder that the fixture creates and removes.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gralven/io/csv.h"
#include "gralven/util/arrow.h"
#include "gralven/util/parallel.h"

namespace gralven::io::csv {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder named after the process and the test, so tests running in parallel
// processes do not share files.
class CsvDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("gralven_csv_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process numbers are reused, so a folder left by an interrupted run could bear the same name;
    // it is cleared before use.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name, const std::string& text) const {
    const fs::path p = dir_ / name;
    // Binary mode keeps CR LF and lone LF as written on every platform. The temporary stream is
    // destroyed at the end of the statement, so the text is flushed before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

CsvOptions defaults() { return CsvOptions{default_nodata(), ','}; }

// Returns null on failure, because a fatal gtest assertion cannot be used in a function that
// returns a value. Callers check the pointer before using it.
std::shared_ptr<arrow::RecordBatch> read(const std::string& text, CsvOptions options = defaults()) {
  auto r = read_csv_text(text, options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

// Returns an empty string when the read unexpectedly succeeds, so the caller's comparison of
// messages fails as well.
std::string read_error(const std::string& text, CsvOptions options = defaults()) {
  auto r = read_csv_text(text, options);
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().message();
}

// Cells of a column as texts: "null", numbers in their repr form, else the value.
std::vector<std::string> cells(const arrow::RecordBatch& b, int c) {
  std::vector<std::string> out;
  const auto& a = *b.column(c);
  for (std::int64_t i = 0; i < a.length(); ++i) {
    if (a.IsNull(i)) {
      out.push_back("null");
      continue;
    }
    auto s = a.GetScalar(i);
    out.push_back((*s)->ToString());
  }
  return out;
}

std::string type_of(const arrow::RecordBatch& b, int c) {
  return util::type_name(*b.column(c)->type());
}

TEST(CsvNullPattern, MatchesWholeCellsIgnoringCase) {
  auto p = nodata_regex(default_nodata());
  ASSERT_TRUE(p.has_value());
  // Case is ignored, but the whole cell has to match, and the empty cell counts as null.
  for (const char* cell :
       {"", "NA", "na", "n/a", "N.a.", "null", "None", "nan", "NaN", "#n/a", "-", "--"}) {
    EXPECT_TRUE(p->matches(cell)) << cell;
  }
  // Not trimmed, no partial matches, number markers play no part here.
  for (const char* cell : {" NA", "N A", "---", "n.a", "-999", "-99", "x", "\xE2\x80\x94"}) {
    EXPECT_FALSE(p->matches(cell)) << cell;
  }
  auto empty = nodata_regex({});
  ASSERT_TRUE(empty.has_value());
  // The empty cell is null even with no markers configured at all.
  EXPECT_TRUE(empty->matches(""));
  EXPECT_FALSE(empty->matches("NA"));
  // Unicode case folding: the Kelvin sign folds to k, the long s to s.
  const std::vector<Nodata> km = {Nodata::text("km"), Nodata::text("\xC3\x89T\xC3\x89")};
  auto u = nodata_regex(km);
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->matches("\xE2\x84\xAAM"));
  EXPECT_TRUE(u->matches("\xC3\xA9t\xC3\xA9"));  // été
  // Folding ignores case but not accents.
  EXPECT_FALSE(u->matches("ete"));
}

TEST(CsvRead, InfersColumnTypes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<Nodata>> nodata;  // default markers when absent
    const char* type;
    std::vector<std::string> cells;
  };
  // A column gets a narrower type when its non-null cells all fit it; one misfit, such as "+1",
  // turns the whole column into text with the original spellings. Number markers compare by value,
  // so -999 also hides -999.0, even in a text column. The finest fraction sets the timestamp unit:
  // one digit gives milliseconds, nine give nanoseconds, ten give text. An offset is subtracted,
  // so 10:00 at +02:00 is stored as 08:00. A 19-digit integer is accepted as Float64 although it
  // gets rounded.
  const std::vector<Case> cases = {
      {"integers and NA", "a\n1\nNA\n3\n", {}, "Float64", {"1", "null", "3"}},
      {"trailing blank makes text", "a\n1\nn/a \n", {}, "Utf8", {"1", "n/a "}},
      {"number markers", "a\n-999\n1.5\n-999.0\n", {}, "Float64", {"null", "1.5", "null"}},
      {"markers in a text column",
       "a\n-999\n1.5\n-999.0\nabc\n",
       {},
       "Utf8",
       {"null", "1.5", "null", "abc"}},
      {"booleans", "a\nTRUE\nfalse\n", {}, "Boolean", {"true", "false"}},
      {"boolean with number", "a\ntrue\n1\n", {}, "Utf8", {"true", "1"}},
      {"NaN under defaults", "a\nNaN\n2\n", {}, "Float64", {"null", "2"}},
      {"NaN kept",
       "a\nNaN\n-inf\ninf\n",
       std::vector<Nodata>{Nodata::number(-999)},
       "Float64",
       {"nan", "-inf", "inf"}},
      {"plus sign is text", "a\n+1\n2\n", {}, "Utf8", {"+1", "2"}},
      {"1e21 is a null decimal",
       "a\n1e21\n.5\n-2.\n3E-2\n",
       {},
       "Float64",
       {"null", "0.5", "-2", "0.03"}},
      {"20 digits", "a\n12345678901234567890\n", {}, "Utf8", {"12345678901234567890"}},
      {"19 digits that fit", "a\n1234567890123456789\n", {}, "Float64", {"1.2345678901234568e+18"}},
      {"all null", "a\nNA\n\"\"\n", {}, "Float64", {"null", "null"}},
      {"dates", "a\n2020-02-29\n1969-12-31\n", {}, "Date32", {"2020-02-29", "1969-12-31"}},
      {"dates and times",
       "a\n2020-01-01\n2020-01-01T10:00:00.5\n",
       {},
       "Timestamp(Millisecond)",
       {"2020-01-01 00:00:00.000", "2020-01-01 10:00:00.500"}},
      {"zone suffix to UTC",
       "a\n2020-01-01 10:00:00+02:00\n2020-01-01T10:00:00Z\n",
       {},
       "Timestamp(Second)",
       {"2020-01-01 08:00:00", "2020-01-01 10:00:00"}},
      {"nanoseconds",
       "a\n2020-01-01T00:00:00.123456789\n",
       {},
       "Timestamp(Nanosecond)",
       {"2020-01-01 00:00:00.123456789"}},
      {"too many fraction digits",
       "a\n2020-01-01T00:00:00.1234567891\n",
       {},
       "Utf8",
       {"2020-01-01T00:00:00.1234567891"}},
      {"number and date", "a\n1\n2020-01-01\n", {}, "Utf8", {"1", "2020-01-01"}},
      {"leading quote in content", "a\n\"\"\"1\"\n", {}, "Utf8", {"\"1"}},
      {"quoted number is a number", "a\n\"12\"\n", {}, "Float64", {"12"}},
  };
  for (const Case& c : cases) {
    CsvOptions o = defaults();
    // Replaces the default markers rather than adding to them, which is why NaN stays a value in
    // the "NaN kept" case.
    if (c.nodata) o.nodata = *c.nodata;
    auto b = read(c.text, o);
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(type_of(*b, 0), c.type) << c.name;
    EXPECT_EQ(cells(*b, 0), c.cells) << c.name;
    // Fields are declared nullable even when the column holds no null.
    EXPECT_TRUE(b->schema()->field(0)->nullable());
  }
}

TEST(CsvRead, HeaderOnlyAndEmpty) {
  auto b = read("x,y,z\n");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->num_rows(), 0);
  // With no cells to judge by, a column falls back to Float64, as an all-null one does.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(type_of(*b, c), "Float64");
  // None of these holds a header: nothing, line breaks alone, and a byte-order mark alone.
  for (const char* text : {"", "\n\r\n\n", "\xEF\xBB\xBF"}) {
    EXPECT_EQ(read_error(text),
              "Invalid argument error: must either specify a row count or at least one column");
  }
}

TEST(CsvRead, Dialect) {
  // Quotes hold delimiters, line breaks and doubled quotes; CRLF, CR and
  // empty lines; the byte-order mark is dropped; blanks belong to fields.
  auto b = read(
      "\xEF\xBB\xBFid,note\r\n\r\n1,\"a,b\"\r\n2,\"two\nlines\"\r3,\"say \"\"hi\"\"\"\n\n4, x \n");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->schema()->field(0)->name(), "id");
  // The lone CR after the second record ends it just as LF or CR LF would, and the blanks around x
  // survive.
  EXPECT_EQ(cells(*b, 1), (std::vector<std::string>{"a,b", "two\nlines", "say \"hi\"", " x "}));
  CsvOptions semi = defaults();
  semi.delimiter = ';';
  auto s = read("a;b\n1,5;2\n", semi);
  ASSERT_TRUE(s);
  // With a semicolon as delimiter the comma is plain content; it is not taken as a decimal sign,
  // so the cell stays the text 1,5.
  EXPECT_EQ(cells(*s, 0), (std::vector<std::string>{"1,5"}));
  EXPECT_EQ(type_of(*s, 1), "Float64");
  semi.delimiter = '\t';
  EXPECT_EQ(read("a\tb\n1\t2\n", semi)->num_columns(), 2);
}

TEST(CsvRead, Failures) {
  // The line counts every line break, the one inside quotes too.
  EXPECT_EQ(
      read_error("a,b,c\n1,2,3\n\"x\ny\",2,3\n\n4,5\n"),
      "Csv error: Encountered unequal lengths between records on CSV file. Expected 3 records, "
      "found 2 records at line 6");
  EXPECT_EQ(
      read_error("a,b\n1,2,3\n"),
      "Csv error: Encountered unequal lengths between records on CSV file. Expected 2 records, "
      "found 3 records at line 2");
  // The index is the bad byte's place within the field: b is 0 and the byte FF is 1.
  EXPECT_EQ(
      read_error("a\nok\nb\xFFz\n"),
      "Csv error: Encountered UTF-8 error while reading CSV file: invalid utf-8 sequence from "
      "index 1 at line 3");
  EXPECT_EQ(read_error("a\n\"open\n"), "Csv error: Error reading CSV file");
  EXPECT_EQ(read_error("d,v\n2020-01-01,1\n2021-02-30,2\n"),
            "Parser error: Error while parsing value '2021-02-30' as type 'Date32' for column 0 at "
            "line 2. Row data: '2021-02-30,2'");
  EXPECT_EQ(read_error("t\n2020-01-01T25:00:00\n"),
            "Parser error: Error while parsing value '2020-01-01T25:00:00' as type "
            "'Timestamp(Second)' for column 0 at line 1. Row data: '2020-01-01T25:00:00'");
  CsvOptions quote = defaults();
  // A delimiter equal to the quote character is refused.
  quote.delimiter = '"';
  EXPECT_FALSE(read_csv_text("a\n1\n", quote).has_value());
}

TEST(CsvRead, HeaderUnits) {
  auto b = read("au [g/t],depth (m),cu [parsec-ish],depth (m) [ft],[g/t], sp ( m )\n1,2,3,4,5,6\n");
  ASSERT_TRUE(b);
  const auto& s = *b->schema();
  // Just the last bracket group is split off, and only when its content is a known unit: "depth
  // (m) [ft]" keeps "(m)" in its name and "[parsec-ish]" stays. A header that is nothing but a
  // unit keeps it as its name. Blanks before and inside the bracket go, while the leading blank of
  // " sp" stays.
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"au", "g/t"},       {"depth", "m"},          {"cu [parsec-ish]", std::nullopt},
      {"depth (m)", "ft"}, {"[g/t]", std::nullopt}, {" sp", "m"}};
  ASSERT_EQ(s.num_fields(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(s.field(i)->name(), expected[static_cast<std::size_t>(i)].first);
    EXPECT_EQ(util::field_unit(*s.field(i)), expected[static_cast<std::size_t>(i)].second) << i;
  }
  // Names are compared after the split, so "x (m)" and "x" collide although the headers differ.
  // Plain duplicates get the same message.
  EXPECT_EQ(read_error("x (m),x\n1,2\n"), "two columns read as `x` once their units are split off");
  EXPECT_EQ(read_error("b,a,b\n1,2,3\n"), "two columns read as `b` once their units are split off");
  auto dup = read_csv_text("x (m),x\n1,2\n", defaults());
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), Error::Kind::Core);
}

// A file of several parse blocks, quoted line breaks and CRLF throughout,
// reads the same values whatever the thread count.
TEST_F(CsvDir, ManyBlocksMatchTheirSource) {
  const int rows = 100000;
  std::string text = "i,x,s,d\r\n";
  for (int i = 0; i < rows; ++i) {
    // to_string prints six decimals, which is exact here, since multiples of 0.25 need two at
    // most.
    text += std::to_string(i) + "," + std::to_string(i * 0.25) + ",";
    // Quoted fields with line breaks, quotes inside unquoted fields (literal)
    // and text after a closing quote (kept), for the block cuts to respect.
    if (i % 7 == 0)
      text += "\"q,\r\n\"\"" + std::to_string(i) + "\"";
    else if (i % 13 == 0)
      text += "a\"b" + std::to_string(i);
    else if (i % 17 == 0)
      text += "\"x\"y" + std::to_string(i);
    else
      text += "t" + std::to_string(i);
    // The day runs from 10 to 29, so it always has two digits and exists in January.
    text += (i % 11 == 0) ? ",NA" : ",2020-01-" + std::to_string(10 + i % 20);
    text += "\r\n";
    // Puts an empty line after rows 0, 1000, 2000 and so on, 100 in all, which the reader must
    // skip yet count in line numbers.
    if (i % 1000 == 0) text += "\r\n";
  }
  // Guards the test's premise: a much smaller text might fit into too few blocks to show anything.
  ASSERT_GT(text.size(), std::size_t{3} << 20);
  const fs::path p = file("big.csv", text);
  auto many = read_csv(p, defaults());
  ASSERT_TRUE(many.has_value()) << many.error().message();
  const auto& b = **many;
  ASSERT_EQ(b.num_rows(), rows);
  EXPECT_EQ(type_of(b, 3), "Date32");
  const auto& x = static_cast<const arrow::DoubleArray&>(*b.column(1));
  const auto& s = static_cast<const arrow::StringArray&>(*b.column(2));
  const auto& d = *b.column(3);
  for (int i = 0; i < rows; ++i) {
    ASSERT_EQ(x.Value(i), i * 0.25) << i;
    const std::string n = std::to_string(i);
    // In an unquoted field the quote is literal, while text after a closing quote is joined to the
    // field, so "x"y reads as xy.
    const std::string want = i % 7 == 0    ? "q,\r\n\"" + n
                             : i % 13 == 0 ? "a\"b" + n
                             : i % 17 == 0 ? "xy" + n
                                           : "t" + n;
    ASSERT_EQ(s.GetString(i), want) << i;
    ASSERT_EQ(d.IsNull(i), i % 11 == 0) << i;
  }
  // A named object, so the limit is in place for the reads that follow in this test.
  parallel::ThreadLimit one(1);
  auto single = read_csv(p, defaults());
  ASSERT_TRUE(single.has_value());
  EXPECT_TRUE((*single)->Equals(b));

  // An error deep in the file names its line.
  text += "1,2\n";
  auto bad = read_csv(file("bad.csv", text), defaults());
  ASSERT_FALSE(bad.has_value());
  // The header, every row, the quoted line breaks, the empty lines, then it.
  const int line = 1 + rows + (rows + 6) / 7 + (rows + 999) / 1000 + 1;
  EXPECT_EQ(
      bad.error().message(),
      "Csv error: Encountered unequal lengths between records on CSV file. Expected 4 records, "
      "found 2 records at line " +
          std::to_string(line));
}

// Blocks are cut after line ends without looking at quotes; cuts that fall
// inside quoted fields are mended. Line breaks inside quotes are dense here,
// so most first cuts are wrong, and one field spans several blocks.
TEST_F(CsvDir, BlockCutsInsideQuotedFields) {
  struct Case {
    const char* name;
    int rows;
    int breaks;        // line breaks inside each row's quoted field
    int long_row;      // the row whose field is long, or -1
  };
  const std::vector<Case> cases = {
      {"dense quoted line breaks", 60000, 12, -1},
      {"a field over several blocks", 20000, 1, 7000},
  };
  for (const Case& c : cases) {
    std::string text = "n,s,v\n";
    std::vector<std::string> want;
    for (int i = 0; i < c.rows; ++i) {
      std::string field = "r" + std::to_string(i);
      // The long field takes about 2.6 MB of quoted text: each break with what follows it needs 6
      // or 7 bytes, and there are 400000 of them.
      const int breaks = i == c.long_row ? 400000 : c.breaks;
      // What follows each break looks like the start of a record, with a delimiter and a quote, so
      // a cut made there cannot be told from a real one by its neighbours.
      for (int k = 0; k < breaks; ++k) field += (k % 2 ? "\r\n" : "\n") + std::string("ab,\"");
      want.push_back(field);
      std::string quoted;
      // Doubles the quotes for the file, while want keeps the single ones the reader should
      // return.
      for (const char ch : field) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      text += std::to_string(i) + ",\"" + quoted + "\"," + std::to_string(i * 0.5) + "\n";
    }
    ASSERT_GT(text.size(), std::size_t{3} << 20) << c.name;
    auto b = read(text);
    ASSERT_TRUE(b) << c.name;
    // A file is read block by block, then the rest whole once a cut is wrong.
    auto from_file = read_csv(file("quoted.csv", text), defaults());
    ASSERT_TRUE(from_file.has_value()) << c.name;
    // The in-memory result serves as reference here and is itself checked against the generator
    // below.
    EXPECT_TRUE((*from_file)->Equals(*b)) << c.name;
    ASSERT_EQ(b->num_rows(), c.rows) << c.name;
    const auto& s = static_cast<const arrow::StringArray&>(*b->column(1));
    const auto& v = static_cast<const arrow::DoubleArray&>(*b->column(2));
    for (int i = 0; i < c.rows; ++i) {
      ASSERT_EQ(s.GetString(i), want[static_cast<std::size_t>(i)]) << c.name << " row " << i;
      ASSERT_EQ(v.Value(i), i * 0.5) << c.name << " row " << i;
    }
    // A quote left open deep in the file is still the error it was, and the
    // unequal record after a mended cut names its line.
    EXPECT_EQ(read_error(text + "1,\"open\n2,x,3\n"), "Csv error: Error reading CSV file") << c.name;
    // The count starts at 1 and adds one per LF, giving the line of the record appended next. This
    // works because each CR in this text is followed by LF.
    std::size_t lines = 1;
    for (const char ch : text) lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(read_error(text + "1,2\n"),
              "Csv error: Encountered unequal lengths between records on CSV file. Expected 3 "
              "records, found 2 records at line " +
                  std::to_string(lines))
        << c.name;
  }
}

// Blocks decode each column as the kind its first cells take; a column whose
// type turns out otherwise is decoded again from the block's text, in memory
// and from a file alike.
TEST_F(CsvDir, ColumnsThatChangeKindAcrossBlocks) {
  const int rows = 150000;
  std::string text = "n,mixed,d,b,t,late,lnum\n";
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    // Several columns look settled until the very last row, so blocks before it have already been
    // decoded as the wrong kind.
    const bool last = i == rows - 1;
    text += n + ",";
    text += last ? "<0.01" : n + ".50";
    text += ",";
    text += last ? "unknown" : "2020-01-" + std::to_string(10 + i % 20);
    text += ",";
    text += i % 3 ? "true" : "FALSE";
    // Whole seconds from 10 to 59 until the last row, whose half second forces the entire column
    // from seconds to milliseconds.
    text += ",2020-01-01T00:00:" + std::to_string(10 + i % 50) + (last ? ".5" : "");
    // This column and the next are null for the first 100000 rows and then turn into text and
    // numbers, so early blocks give no hint of the type.
    text += i < 100000 ? ",NA" : ",x" + n;
    text += i < 100000 ? ",\n" : "," + n + "\n";
  }
  ASSERT_GT(text.size(), std::size_t{5} << 20);
  auto b = read(text);
  ASSERT_TRUE(b);
  auto f = read_csv(file("kinds.csv", text), defaults());
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_TRUE((*f)->Equals(*b));
  {
    // A single-threaded read must reach the same types and values as the one above.
    parallel::ThreadLimit one(1);
    auto single = read_csv_text(text, defaults());
    ASSERT_TRUE(single.has_value());
    EXPECT_TRUE((*single)->Equals(*b));
  }
  const std::vector<std::string> types = {"Float64", "Utf8", "Utf8", "Boolean",
                                          "Timestamp(Millisecond)", "Utf8", "Float64"};
  for (int c = 0; c < 7; ++c) EXPECT_EQ(type_of(*b, c), types[static_cast<std::size_t>(c)]) << c;
  const auto& mixed = static_cast<const arrow::StringArray&>(*b->column(1));
  const auto& d = static_cast<const arrow::StringArray&>(*b->column(2));
  const auto& flags = static_cast<const arrow::BooleanArray&>(*b->column(3));
  const auto& t = static_cast<const arrow::TimestampArray&>(*b->column(4));
  const auto& late = static_cast<const arrow::StringArray&>(*b->column(5));
  const auto& lnum = static_cast<const arrow::DoubleArray&>(*b->column(6));
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    const bool last = i == rows - 1;
    // The text has to be the original "0.50", not a number printed back as "0.5", so a column
    // first decoded as numbers cannot simply be converted to text.
    ASSERT_EQ(mixed.GetString(i), last ? "<0.01" : n + ".50") << i;
    ASSERT_EQ(d.GetString(i), last ? "unknown" : "2020-01-" + std::to_string(10 + i % 20)) << i;
    ASSERT_EQ(flags.Value(i), i % 3 != 0) << i;
    // 1577836800000 is midnight UTC on 1 January 2020 in milliseconds. The last row has i % 50 =
    // 49, so 59000 + 500 is added.
    ASSERT_EQ(t.Value(i), 1577836800000 + (10 + i % 50) * 1000 + (last ? 500 : 0)) << i;
    ASSERT_EQ(late.IsNull(i), i < 100000) << i;
    ASSERT_EQ(lnum.IsNull(i), i < 100000) << i;
    if (i >= 100000) {
      ASSERT_EQ(late.GetString(i), "x" + n) << i;
      ASSERT_EQ(lnum.Value(i), i) << i;
    }
  }

  // A date that does not exist, deep in the file, names its row.
  std::string dates = "d,v\n";
  for (int i = 0; i < rows; ++i) dates += "2020-01-" + std::to_string(10 + i % 20) + ",1\n";
  dates += "2021-02-30,2\n";
  // The 150000 valid rows come first, so the bad one is data row 150001; the header is not
  // counted. Reading from memory and from a file must report the same row.
  const std::string want = "Parser error: Error while parsing value '2021-02-30' as type 'Date32' "
                           "for column 0 at line " + std::to_string(rows + 1) +
                           ". Row data: '2021-02-30,2'";
  EXPECT_EQ(read_error(dates), want);
  auto bad = read_csv(file("dates.csv", dates), defaults());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), want);
}

// A file's header is read in growing pieces; a CR LF across the first
// piece's end is one line break.
TEST_F(CsvDir, LongHeaderFromAFile) {
  std::string head;
  int columns = 0;
  while (head.size() < 65000) {
    head += (columns ? ",c" : "c") + std::to_string(columns);
    ++columns;
  }
  // Pads the last name until the header is exactly 65535 bytes long. The CR is then byte 65536 and
  // the LF falls just beyond a 64 KiB boundary.
  head += std::string(65535 - head.size(), 'x');
  std::string row;
  for (int c = 0; c < columns; ++c) row += c ? ",1" : "1";
  const std::string text = head + "\r\n" + row + "\r\n" + row + "\r\n1,2\r\n";
  auto r = read_csv(file("wide.csv", text), defaults());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Csv error: Encountered unequal lengths between records on CSV file. Expected " +
                std::to_string(columns) + " records, found 2 records at line 4");
  auto ok = read_csv(file("wide_ok.csv", head + "\r\n" + row + "\r\n"), defaults());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ((*ok)->num_columns(), columns);
  EXPECT_EQ((*ok)->num_rows(), 1);
  // The last column's name includes the padding and is whatever follows the header's final comma,
  // so its length shows that no byte was lost where the pieces join.
  EXPECT_EQ((*ok)->schema()->field(columns - 1)->name().size(),
            65535 - head.rfind(',') - 1);
}

// Lines longer than a block leave the blocks they span empty.
TEST_F(CsvDir, LinesLongerThanABlock) {
  // Four rows, 3, 13, 23 and 33, carry this 5 MiB value, with short rows between them.
  const std::string longest(5u << 20, 'a');
  std::string text = "n,s\n";
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    const std::string s = i % 10 == 3 ? longest + std::to_string(i) : "s" + std::to_string(i);
    // Line ends alternate between LF and CR LF. The long rows have odd numbers, so they end in CR
    // LF.
    text += std::to_string(i) + "," + s + (i % 2 ? "\r\n" : "\n");
    want.push_back(s);
  }
  auto b = read(text);
  ASSERT_TRUE(b);
  auto f = read_csv(file("long.csv", text), defaults());
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_TRUE((*f)->Equals(*b));
  ASSERT_EQ(b->num_rows(), 40);
  const auto& s = static_cast<const arrow::StringArray&>(*b->column(1));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(s.GetString(i), want[static_cast<std::size_t>(i)]) << i;
}

TEST_F(CsvDir, MissingFileIsAnOsError) {
  auto r = read_csv(dir_ / "none.csv", defaults());
  ASSERT_FALSE(r.has_value());
  // A missing file is reported as an I/O error, distinct from the Core kind that a clash of column
  // names gives.
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(r.error().python_class(), std::string("FileError"));
}

// Builds a batch whose row count is taken from the first column. RecordBatch::Make does not check
// lengths, so the caller must pass columns of equal length.
std::shared_ptr<arrow::RecordBatch> batch_of(
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  for (auto& [name, a] : cols) {
    fields.push_back(arrow::field(name, a->type()));
    arrays.push_back(a);
  }
  const std::int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

TEST_F(CsvDir, WritesValueForms) {
  arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::MILLI),
                             arrow::default_memory_pool());
  ASSERT_TRUE(ts.Append(1577872800500).ok());  // 2020-01-01T10:00:00.500
  ASSERT_TRUE(ts.AppendNull().ok());
  // One millisecond before the epoch: it must be written as 23:59:59.999 of the previous day,
  // which needs rounding down rather than towards zero.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ts.Append(-1).ok());
  std::shared_ptr<arrow::Array> tsa;
  ASSERT_TRUE(ts.Finish(&tsa).ok());
  arrow::Date32Builder dates;
  // Days since 1970-01-01: -1 is the day before, and 18321 is the leap day 2020-02-29.
  for (int v : {0, -1, 18321, 0, 0, 0, 0, 0}) ASSERT_TRUE(dates.Append(v).ok());
  std::shared_ptr<arrow::Array> da;
  ASSERT_TRUE(dates.Finish(&da).ok());
  auto b = batch_of({
      {"f", util::make_float64({1.0, 1e16, 0.00001, 0.000001, -0.0, NAN, -999.0, 1.5e-7}, false)},
      {"i", util::make_int64({1, -2, 3, 4, 5, 6, 7, 8})},
      {"s",
       util::make_utf8_nullable({"a,b", "q\"q", std::nullopt, "", "x", "line\nbreak", "y", "z"})},
      {"b", util::make_bool({true, false, true, true, true, true, true, true})},
      {"d", da},
      {"t", tsa},
  });
  const fs::path p = dir_ / "out.csv";
  auto w = write_csv(p, *b);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // Floats keep a decimal point or an exponent, with 0.00001 written plainly and 0.000001 as 1e-6.
  // Fields holding a comma, quote or line break are quoted. A null and an empty string both become
  // an empty field, so a later read cannot tell them apart.
  EXPECT_EQ(slurp(p),
            "f,i,s,b,d,t\n"
            "1.0,1,\"a,b\",true,1970-01-01,2020-01-01T10:00:00.500\n"
            "1e16,-2,\"q\"\"q\",false,1969-12-31,\n"
            "0.00001,3,,true,2020-02-29,1969-12-31T23:59:59.999\n"
            "1e-6,4,,true,1970-01-01,1969-12-31T23:59:59.999\n"
            "-0.0,5,x,true,1970-01-01,1969-12-31T23:59:59.999\n"
            "NaN,6,\"line\nbreak\",true,1970-01-01,1969-12-31T23:59:59.999\n"
            "-999.0,7,y,true,1970-01-01,1969-12-31T23:59:59.999\n"
            "1.5e-7,8,z,true,1970-01-01,1969-12-31T23:59:59.999\n");
  // Read back: integers become float64; the timestamps keep their unit.
  auto back = read_csv(p, CsvOptions{{}, ','});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(type_of(**back, 1), "Float64");
  EXPECT_EQ(type_of(**back, 4), "Date32");
  EXPECT_EQ(type_of(**back, 5), "Timestamp(Millisecond)");
  // The null timestamp survives because an empty cell reads as null whatever the markers are.
  EXPECT_TRUE((*back)->column(5)->Equals(*tsa));

  // A lone empty field is written as "" so it is not read as an empty line.
  auto one = batch_of({{"v", util::make_utf8_nullable({std::nullopt, ""})}});
  ASSERT_TRUE(write_csv(p, *one).has_value());
  EXPECT_EQ(slurp(p), "v\n\"\"\n\"\"\n");
}

TEST_F(CsvDir, RefusalsLeaveTheTargetAlone) {
  const fs::path p = file("keep.csv", "old\n");
  arrow::ListBuilder lb(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  // The list column holds nothing but a null, and it is still refused: the type decides, not the
  // values.
  ASSERT_TRUE(lb.AppendNull().ok());
  std::shared_ptr<arrow::Array> list;
  ASSERT_TRUE(lb.Finish(&list).ok());
  auto nested = batch_of({{"l", list}});
  auto r = write_csv(p, *nested);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Csv error: Nested type List(Int64) is not supported in CSV");
  auto broken = batch_of({{"a\nb", util::make_float64({1.0}, false)}});
  r = write_csv(p, *broken);
  ASSERT_FALSE(r.has_value());
  // The message shows the line break escaped, so it stays on one line itself.
  EXPECT_EQ(r.error().message(), "column name \"a\\nb\" holds a line break; rename the column");
  // Both refused writes left the earlier content in place.
  EXPECT_EQ(slurp(p), "old\n");
  // Only the target is left in the folder: no temporary file stays behind.
  auto ok = batch_of({{"a", util::make_float64({1.0}, false)}});
  ASSERT_TRUE(write_csv(p, *ok).has_value());
  // The successful write replaced keep.csv, so the folder still has a single entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // The parent folder is not created on demand; writing into a missing one is an I/O error.
  auto missing = write_csv(dir_ / "no" / "such.csv", *ok);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
}

TEST_F(CsvDir, UnitsAreNotWritten) {
  auto b = read("au [g/t],x\n1,2\n");
  ASSERT_TRUE(b);
  const fs::path p = dir_ / "u.csv";
  ASSERT_TRUE(write_csv(p, *b).has_value());
  // The unit was split from the name on reading and is not put back, so it does not survive a
  // round trip through CSV. The whole numbers come out as 1.0 and 2.0 because they were read as
  // Float64.
  EXPECT_EQ(slurp(p), "au,x\n1.0,2.0\n");
}

}  // namespace
}  // namespace gralven::io::csv
