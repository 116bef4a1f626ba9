/*
 * Checks two small parts of the io code without touching files: the text and Python class that an
 * error shows to the user, and the rule that decides whether a table cell means "no data". The
 * second compares a cell with a list of text and number markers, so most cases sit on the border
 * between a match and a near miss.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/io/error.h"
#include "gralven/io/nodata.h"

namespace gralven::io {
namespace {

// A system error maps to FileError and the other cases to InvalidInput. Parquet texts and errors
// from the core library pass through without a prefix.
TEST(IoError, DisplayTextsAndPythonClass) {
  struct Case {
    Error error;
    const char* text;
    const char* cls;
  };
  const Case cases[] = {
      {Error::metadata("no column z"), "invalid gralven metadata: no column z", "InvalidInput"},
      {Error::not_numeric("au"), "column `au` is not numeric", "InvalidInput"},
      {Error::mesh("bad code"), "invalid mesh file: bad code", "InvalidInput"},
      {Error::geopackage("x"), "GeoPackage: x", "InvalidInput"},
      {Error::geojson("x"), "GeoJSON: x", "InvalidInput"},
      {Error::geotiff("x"), "GeoTIFF: x", "InvalidInput"},
      {Error::jpeg("x"), "JPEG: x", "InvalidInput"},
      {Error::segy("x"), "SEG-Y: x", "InvalidInput"},
      {Error::vtk("x"), "VTK: x", "InvalidInput"},
      {Error::shapefile("x"), "shapefile: x", "InvalidInput"},
      {Error::line(12, "bad value"), "line 12: bad value", "InvalidInput"},
      {Error::parquet("Invalid: boom"), "Invalid: boom", "InvalidInput"},
      {gralven::Error::row_count(3, 2), "expected 3 rows, found 2", "InvalidInput"},
      {Error::os(ENOENT), "No such file or directory (os error 2)", "FileError"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_STREQ(c.error.python_class(), c.cls);
  }
  EXPECT_EQ(Error::os(ENOENT).os_errno(), ENOENT);
  EXPECT_EQ(Error::line(7, "t").line_number(), 7u);
}

TEST(Nodata, DefaultMarkers) {
  const auto markers = default_nodata();
  ASSERT_EQ(markers.size(), 14u);
  // Numbers are matched by value, so -99.0 and -9.9E1 both hit the marker -99. Text ignores ASCII
  // case.
  for (const char* cell : {"-99", "-99.0", "-9.9E1", "-999", "1e21", "1E+21",
                           "1000000000000000000000", "na", "n/a", "N.a.", "null", "None", "nan",
                           "NaN", "#n/a", "-", "--", ""}) {
    EXPECT_TRUE(is_nodata(cell, markers)) << cell;
  }
  // Cells are not trimmed, and the whole cell must be a plain number, so "-99 " and "+-99" miss.
  for (const char* cell : {"-99.5", "99", "0", "---", " NA", "N A", "n.a", "\xE2\x80\x94", "x",
                           "-99 ", "+-99", "nan(1)"}) {
    EXPECT_FALSE(is_nodata(cell, markers)) << cell;
  }
}

TEST(Nodata, EmptyListAndNumberOnlyLists) {
  // An empty cell counts as no data even when the list has no markers.
  EXPECT_TRUE(is_nodata("", {}));
  EXPECT_FALSE(is_nodata("x", {}));
  const std::vector<Nodata> numbers = {Nodata::number(0.0), Nodata::number(std::nan(""))};
  EXPECT_FALSE(is_nodata("nan", numbers));  // a NaN never equals a number marker
  EXPECT_TRUE(is_nodata("-0", numbers));
  EXPECT_TRUE(is_nodata("+0.000", numbers));
  const std::vector<Nodata> infinite = {Nodata::number(-std::numeric_limits<double>::infinity())};
  EXPECT_TRUE(is_nodata("-Infinity", infinite));
  // -1e999 is too large for a double and becomes negative infinity, which equals the marker.
  EXPECT_TRUE(is_nodata("-1e999", infinite));
  // Non-ASCII letters match only the same bytes.
  const std::vector<Nodata> accented = {Nodata::text("\xC3\x89")};  // É
  EXPECT_TRUE(is_nodata("\xC3\x89", accented));
  EXPECT_FALSE(is_nodata("\xC3\xA9", accented));  // é
}

}  // namespace
}  // namespace gralven::io
