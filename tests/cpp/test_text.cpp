/*
 * Checks the helpers that turn numbers, strings and lists into text for messages, a repr style and
 * JSON. Tables pair an input with its expected spelling, which pins the exact layout, and a seeded
 * random run then checks that the text parses back to the same bits. The later tests cover
 * rounding to a given number of decimals, the escaping of control, format and invalid bytes, and
 * the cut-off of long lists. The tests are independent and share just the infinity and NaN
 * constants.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gralven/util/text.h"

namespace gu = gralven::util;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// One input with its three expected spellings. A null message skips the message_number check for
// that row; the two extreme magnitudes use it because their plain decimal form runs to more than
// three hundred digits.
struct NumberCase {
  double x;
  const char* message;
  const char* repr;
  const char* json;
};

TEST(TextNumbers, FormsOfOneValue) {
  // The rows sit on both sides of the points where the layout changes. Repr writes 1e15 in full
  // but 1e16 with an exponent, and it turns to an exponent at 5e-5, where JSON still writes
  // 0.00005. At 9.9e-6 both use an exponent, while the message form stays in plain decimals.
  const NumberCase cases[] = {
      {91.0, "91", "91.0", "91.0"},
      {0.5, "0.5", "0.5", "0.5"},
      {0.0, "0", "0.0", "0.0"},
      {-0.0, "-0", "-0.0", "-0.0"},
      {-999.0, "-999", "-999.0", "-999.0"},
      {1e16, "10000000000000000", "1e16", "1e16"},
      {2.5e16, "25000000000000000", "2.5e16", "2.5e16"},
      {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0"},
      {1.5e-7, "0.00000015", "1.5e-7", "1.5e-7"},
      {1e-7, "0.0000001", "1e-7", "1e-7"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {5e-5, "0.00005", "5e-5", "0.00005"},
      {1e-5, "0.00001", "1e-5", "0.00001"},
      {9.9e-6, "0.0000099", "9.9e-6", "9.9e-6"},
      {1e21, "1000000000000000000000", "1e21", "1e21"},
      {-2.5e20, "-250000000000000000000", "-2.5e20", "-2.5e20"},
      {123.456, "123.456", "123.456", "123.456"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {5e-324, nullptr, "5e-324", "5e-324"},
      {1.7976931348623157e308, nullptr, "1.7976931348623157e308", "1.7976931348623157e308"},
      {kNaN, "NaN", "NaN", "NaN"},
      {-kNaN, "NaN", "NaN", "NaN"},
      {kInf, "inf", "inf", "inf"},
      {-kInf, "-inf", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repr);
    if (c.message) {
      EXPECT_EQ(gu::message_number(c.x), c.message);
    }
    EXPECT_EQ(gu::repr_number(c.x), c.repr);
    EXPECT_EQ(gu::json_number(c.x), c.json);
  }
  // 5e-324 has its digit in the 324th decimal place, so 323 zeros come between the point and the
  // 5.
  EXPECT_EQ(gu::message_number(5e-324), "0." + std::string(323, '0') + "5");
}

// A float argument must get the shortest digits that identify the float. Widened to double first,
// 0.1f would print as 0.10000000149011612.
TEST(TextNumbers, SinglePrecisionUsesItsOwnShortestDigits) {
  EXPECT_EQ(gu::message_number(0.1f), "0.1");
  EXPECT_EQ(gu::repr_number(0.1f), "0.1");
  EXPECT_EQ(gu::message_number(16777216.0f), "16777216");
  EXPECT_EQ(gu::repr_number(1e-5f), "1e-5");
}

// Every form reads back to the same double, whatever its layout.
TEST(TextNumbers, RandomDoublesRoundTrip) {
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<std::uint64_t> bits;
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> scale(-30, 30);
  for (int i = 0; i < 20000; ++i) {
    double x;
    // Even rounds reinterpret random bits as a double, which reaches extreme exponents and
    // subnormals but can also give NaN or infinity, hence the skip. Odd rounds draw values of
    // ordinary size, below 1e30.
    if (i % 2 == 0) {
      const std::uint64_t b = bits(rng);
      std::memcpy(&x, &b, sizeof x);
      if (!std::isfinite(x)) continue;
    } else {
      x = unit(rng) * std::pow(10.0, scale(rng));
    }
    for (const std::string& text :
         {gu::message_number(x), gu::repr_number(x), gu::json_number(x)}) {
      double back = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_EQ(r.ec, std::errc()) << text;
      // The parser must consume the whole text; a number followed by leftovers would otherwise
      // pass.
      ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
      // Comparing bytes instead of values tells -0.0 from 0.0, which == treats as equal.
      ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << text;
      ASSERT_EQ(text.find('+'), std::string::npos) << text;
    }
    const std::string m = gu::message_number(x);
    ASSERT_EQ(m.find('e'), std::string::npos) << m;
  }
}

TEST(TextNumbers, FixedAndScientificPrecision) {
  EXPECT_EQ(gu::fixed_number(8.0, 1), "8.0");
  EXPECT_EQ(gu::fixed_number(12.345, 1), "12.3");
  EXPECT_EQ(gu::fixed_number(0.25, 1), "0.2");  // the exact tie goes to even
  EXPECT_EQ(gu::fixed_number(-0.0, 1), "-0.0");
  EXPECT_EQ(gu::fixed_number(kNaN, 1), "NaN");
  EXPECT_EQ(gu::scientific_number(-1.0, 3), "-1.000e0");
  EXPECT_EQ(gu::scientific_number(-2.5e-12, 3), "-2.500e-12");
  // 123456 is 1.23456e5, and three decimals round that up to 1.235e5.
  EXPECT_EQ(gu::scientific_number(123456.0, 3), "1.235e5");
  EXPECT_EQ(gu::scientific_number(0.0, 3), "0.000e0");
  EXPECT_EQ(gu::scientific_number(-kInf, 3), "-inf");
}

TEST(TextQuoted, EscapesAsLiterals) {
  // The explicit length 5 keeps the zero byte inside the nul string; built from the bare literal,
  // the string would end after "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"Inf", "\"Inf\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"it's", "\"it's\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},               // printable non-ASCII stays
      {"nb\xC2\xA0sp", "\"nb\\u{a0}sp\""},              // no-break space
      {"zw\xE2\x80\x8Bsp", "\"zw\\u{200b}sp\""},         // format character
      {"e\xCC\x81", "\"e\xCC\x81\""},                    // combining marks are printable
      {"\xE2\x80\xA8", "\"\\u{2028}\""},                 // line separator
      {"\xEE\x80\x80", "\"\\u{e000}\""},                 // private use
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},                // invalid UTF-8
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(gu::quoted(in), out);
}

TEST(TextLists, FirstFiveAndMore) {
  std::vector<std::string> items;
  EXPECT_EQ(gu::list_first_five(items), "");
  for (int i = 1; i <= 5; ++i) items.push_back(std::to_string(i));
  EXPECT_EQ(gu::list_first_five(items), "1, 2, 3, 4, 5");
  items.push_back("6");
  items.push_back("7");
  // Seven items: five are shown and 7 - 5 = 2 are counted. With exactly five, as above, no count
  // is added.
  EXPECT_EQ(gu::list_first_five(items), "1, 2, 3, 4, 5 and 2 more");
  EXPECT_EQ(gu::list_head(items, 2, "; "), "1; 2 and 5 more");
}

}  // namespace
