/*
 * Checks a JSON form for doubles in which NaN and the infinities are written as text and finite
 * values as numbers. Small helpers write a value to text, read it back as a chosen shape, or
 * reduce the outcome to an error message. The tests go from a single float to pairs, lists and
 * nested shapes, then to a field inside a record. Reading is expected to settle the structure of
 * the whole value before it judges the text of any float, and the error cases pin that order.
 * Comparison after a round trip is by bits, except that all NaNs count as one value.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "gralven/core/nonfinite.h"

namespace nf = gralven::core::nonfinite;
namespace json = gralven::util::json;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
std::string written(const T& value) {
  json::Writer w;
  nf::serialize(value, w);
  return w.take();
}

// The target type must be named by the caller, as it cannot be deduced from the text. A parse
// failure and a conversion failure come back through the same result.
template <class T>
json::Expected<T> read(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v).error());
  return nf::deserialize<T>(*v);
}

// Success becomes the word "ok", so input that is wrongly accepted shows up as a text mismatch
// instead of dereferencing a missing error.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read<T>(text);
  return r ? std::string("ok") : r.error().message();
}

// NaN sign and payload are lost in the text, so any two NaNs match. Other values compare by bit
// pattern, which tells -0.0 from 0.0 where == would not.
bool same(double a, double b) {
  return std::isnan(a) ? std::isnan(b)
                       : std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(NonFinite, OneFloatWritesNumberOrText) {
  EXPECT_EQ(written(1.5), "1.5");
  EXPECT_EQ(written(std::nan("")), "\"NaN\"");
  EXPECT_EQ(written(-std::nan("7")), "\"NaN\"");  // any sign or payload
  EXPECT_EQ(written(kInf), "\"inf\"");
  EXPECT_EQ(written(-kInf), "\"-inf\"");
  // The sign of zero survives, and whole numbers keep a fractional part, so a reader can still see
  // that a float was written.
  EXPECT_EQ(written(-0.0), "-0.0");
  EXPECT_EQ(written(3.0), "3.0");
}

TEST(NonFinite, OneFloatReads) {
  auto nan = read<double>("\"NaN\"");
  ASSERT_TRUE(nan);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*nan), 0x7FF8000000000000ULL);  // canonical quiet NaN
  EXPECT_EQ(*read<double>("\"inf\""), kInf);
  EXPECT_EQ(*read<double>("\"-inf\""), -kInf);
  // Integers in the JSON are accepted as floats, although the writer would produce 3.0.
  EXPECT_EQ(*read<double>("3"), 3.0);
  EXPECT_EQ(*read<double>("-2"), -2.0);
  // The input is 2^53 + 1, halfway between two doubles; the tie goes to the even one, 2^53.
  EXPECT_EQ(*read<double>("9007199254740993"), 9007199254740992.0);  // rounds beyond 2^53
}

TEST(NonFinite, ErrorTexts) {
  // Just the three exact spellings are accepted, so other cases, a plus sign and quoted numbers
  // all fail. A refused text is quoted back with its escapes restored. Values that are neither
  // number nor string get a different message, because they fail on structure.
  const std::pair<const char*, const char*> one[] = {
      {"\"Inf\"", "\"Inf\" is not a number"},
      {"\"nan\"", "\"nan\" is not a number"},
      {"\"infinity\"", "\"infinity\" is not a number"},
      {"\"+inf\"", "\"+inf\" is not a number"},
      {"\"1.5\"", "\"1.5\" is not a number"},
      {R"("say \"hi\"\t")", R"("say \"hi\"\t" is not a number)"},
      {"null", "data did not match any variant of untagged enum Float"},
      {"true", "data did not match any variant of untagged enum Float"},
      {"[1]", "data did not match any variant of untagged enum Float"},
      {"{}", "data did not match any variant of untagged enum Float"},
  };
  for (const auto& [text, message] : one) EXPECT_EQ(error_of<double>(text), message) << text;

  EXPECT_EQ(error_of<nf::Pair>("[1]"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(error_of<nf::Pair>("[1,2,3]"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error_of<nf::Pair>("5"), "invalid type: integer `5`, expected a tuple of size 2");
  EXPECT_EQ(error_of<nf::Pair>(R"(["a","b"])"), "\"a\" is not a number");  // first one reported
  EXPECT_EQ(error_of<nf::Pair>(R"(["a",null])"),
            "data did not match any variant of untagged enum Float");  // structure first
  // The length is judged before the elements: three items are refused although the first is a bad
  // text and the last is null.
  EXPECT_EQ(error_of<nf::Pair>(R"(["x",1,null])"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error_of<nf::List>(R"(["x",null])"),
            "data did not match any variant of untagged enum Float");
  EXPECT_EQ(error_of<nf::List>(R"(["x",1])"), "\"x\" is not a number");
  EXPECT_EQ(error_of<nf::List>("{}"), "invalid type: map, expected a sequence");
  // The order holds across nesting. The bad text in the first pair is passed over because the
  // second pair has the wrong length.
  EXPECT_EQ(error_of<nf::Pairs>(R"([[1,"x"],[1]])"),
            "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(error_of<nf::Lists>(R"([["x"],[null]])"),
            "data did not match any variant of untagged enum Float");
  EXPECT_EQ(error_of<nf::Lists>(R"([[1],2])"), "invalid type: integer `2`, expected a sequence");
  // For an optional pair null means absent; the text "NaN" is a float form and does not stand for
  // a missing pair.
  EXPECT_EQ(error_of<nf::OptionalPair>("\"NaN\""),
            "invalid type: string \"NaN\", expected a tuple of size 2");
}

TEST(NonFinite, ErrorsReadFromTextCarryPositions) {
  // Positions are kept by the tracked parse, and locate needs the same source text to turn them
  // into a line and column.
  auto r = json::parse_tracked(R"({"tails": [1, "Inf"]})");
  ASSERT_TRUE(r);
  auto e = nf::deserialize<nf::Pair>(*r->find("tails"));
  ASSERT_FALSE(e);
  const json::JsonError& located = e.error().locate(R"({"tails": [1, "Inf"]})");
  EXPECT_EQ(located.message(), "\"Inf\" is not a number");
  EXPECT_EQ(located.line(), 1u);
  // Counted from one, column 20 is the bracket that closes the array; the refused text itself
  // spans columns 15 to 19.
  EXPECT_EQ(located.column(), 20u);
}

TEST(NonFinite, ShapesRoundTrip) {
  const nf::Pair pair{1.0, kInf};
  EXPECT_EQ(written(pair), "[1.0,\"inf\"]");
  EXPECT_EQ(*read<nf::Pair>(R"([1,"inf"])"), pair);

  EXPECT_EQ(written(nf::OptionalPair{}), "null");
  // The dereference opens the read result, so the check is on the optional inside: reading
  // succeeded and found no pair.
  EXPECT_FALSE(*read<nf::OptionalPair>("null"));

  const nf::List list{std::nan(""), 2.0};
  EXPECT_EQ(written(std::span<const double>(list)), "[\"NaN\",2.0]");
  // NaN is unequal to itself, so the list is compared element by element instead of as a whole.
  auto list_back = read<nf::List>(written(std::span<const double>(list)));
  ASSERT_TRUE(list_back);
  ASSERT_EQ(list_back->size(), 2u);
  EXPECT_TRUE(std::isnan((*list_back)[0]));
  EXPECT_EQ((*list_back)[1], 2.0);

  const nf::Lists lists{{}, {1.0}};
  EXPECT_EQ(written(lists), "[[],[1.0]]");
  EXPECT_EQ(*read<nf::Lists>(written(lists)), lists);

  const nf::Pairs pairs{{-kInf, 0.5}, {-0.0, 1e300}};
  EXPECT_EQ(written(pairs), "[[\"-inf\",0.5],[-0.0,1e300]]");
  auto pairs_back = read<nf::Pairs>(written(pairs));
  ASSERT_TRUE(pairs_back);
  // Pair equality treats -0.0 and 0.0 as equal, so the sign needs its own bitwise check.
  EXPECT_TRUE(same((*pairs_back)[1].first, -0.0));
  EXPECT_EQ(*pairs_back, pairs);
}

TEST(NonFinite, EveryWrittenFloatReadsBack) {
  // The fixed seed makes a failure repeatable. Random bit patterns reach subnormals, extreme
  // exponents and NaNs with odd payloads; the listed values guarantee the special cases, including
  // the smallest subnormal.
  std::mt19937_64 rng(99);
  nf::List xs = {std::nan(""), kInf, -kInf, -0.0, 0.0, 5e-324};
  for (int i = 0; i < 5000; ++i) xs.push_back(std::bit_cast<double>(rng()));
  auto back = read<nf::List>(written(std::span<const double>(xs)));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) ASSERT_TRUE(same((*back)[i], xs[i])) << i;
}

// A record field with the non-finite form, as domain records attach it.
TEST(NonFinite, AsARecordField) {
  struct Tails {
    nf::OptionalPair tails;
    double mean = 0;
  } t;
  auto v = json::parse(R"({"mean":1,"tails":["-inf",3]})");
  ASSERT_TRUE(v);
  // The wrapper gives the optional pair the non-finite form while mean uses the plain reader.
  // Fields are matched by key, so the JSON may list mean first.
  auto r = json::record(*v, "Tails")
               .optional("tails", nf::field(t.tails))
               .required("mean", t.mean)
               .read();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(t.tails);
  EXPECT_EQ(t.tails->first, -kInf);
  EXPECT_EQ(t.tails->second, 3.0);
}

}  // namespace
