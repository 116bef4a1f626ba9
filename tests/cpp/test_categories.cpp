/*
 * Checks a list of category names with its colours, label mapping and optional catch-all name, and
 * the vertical proportion curves built from category codes. A scheme is made directly, derived
 * from labels, lumped from another scheme or read from JSON, and the same rules are tested on
 * these routes. Encoding then turns labels into positions in the name list, and decoding turns
 * them back. The curve tests fit category proportions to height slices and combine them with areal
 * proportions at target heights. Most failures are compared by their full message, which also
 * fixes the order of the checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/core/categories.h"
#include "gralven/core/envelope.h"
#include "gralven/transforms/proportions.h"

namespace gralven::core {
namespace {

using Names = std::vector<std::string>;
using Labels = std::vector<Label>;
using Codes = std::vector<Code>;

// For schemes that must be valid: the result is dereferenced even after a recorded failure. The
// parameter order differs from create, with other second and colours last, because the tests set
// those least often.
Categories make(Names names, std::optional<std::string> other = std::nullopt,
                LabelMap mapping = {}, std::optional<Names> colors = std::nullopt) {
  auto c = Categories::create(std::move(names), std::move(colors), std::move(mapping),
                              std::move(other));
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

// The counterpart of make for input that must be refused. If it is accepted, the empty text
// returned makes the caller's message comparison fail as well.
std::string failure(const Result<Categories>& r) {
  EXPECT_FALSE(r);
  return r ? std::string() : r.error().message();
}

TEST(Categories, CreateAppendsOther) {
  const Categories c = make({"a", "b"}, "c");
  EXPECT_EQ(c.names(), (Names{"a", "b", "c"}));
  EXPECT_EQ(c.other(), "c");
  // The catch-all is appended before the check for at least one name, so an empty list is valid
  // here.
  EXPECT_EQ(make({}, "x").names(), (Names{"x"}));
}

TEST(Categories, CreateChecksInOrder) {
  struct Case {
    Names names;
    std::optional<Names> colors;
    LabelMap mapping;
    std::optional<std::string> other;
    std::string message;
  };
  // The first case of each kind is minimal; others break two rules to show which wins. In the
  // second, a appears twice and c isn't last, yet distinctness is what gets reported.
  const std::vector<Case> cases{
      {{}, {}, {}, {}, "invalid categories: need at least one name"},
      // Distinctness is checked before the place of other.
      {{"a", "c", "a"}, {}, {}, "c", "invalid categories: names must be distinct"},
      {{"a", "c", "b"}, {}, {}, "c", "invalid categories: other must be the last name"},
      // Colours count the appended other.
      {{"a", "b"}, Names{"red", "blue"}, {}, "c", "invalid categories: need 3 colors, one per name"},
      {{"a", "b"}, {}, {{"a", "b"}}, {}, "invalid categories: mapping key a is a name"},
      {{"a", "b"}, {}, {{"x", "a"}, {"y", "z"}}, {},
       "invalid categories: mapping sends y to z, not a name"},
      // Keys are walked in byte order: "B" < "a".
      {{"a"}, {}, {{"a", "q"}, {"B", "r"}}, {}, "invalid categories: mapping sends B to r, not a name"},
  };
  for (const Case& c : cases) {
    const auto r = Categories::create(c.names, c.colors, c.mapping, c.other);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // The kind of error is checked apart from its text, since callers can branch on the kind.
    EXPECT_TRUE(r.error().is<Error::InvalidCategories>());
  }
}

TEST(Categories, FromLabelsOrdersNames) {
  const Labels numeric{"2", "10", "1", std::nullopt, "10"};
  // All labels are integers, so they sort by value, with 2 before 10. The missing label and the
  // repeated 10 add no name.
  auto c = Categories::from_labels(numeric, std::nullopt, {}, 0.0, "other");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->names(), (Names{"1", "2", "10"}));
  // A minimum share of 0 lumps nothing, so the catch-all passed in isn't added to the scheme.
  EXPECT_FALSE(c->other());
  EXPECT_TRUE(c->mapping().empty());

  Labels mixed = numeric;
  mixed.push_back("x");
  // One non-integer label switches the whole list to byte order, where "10" comes before "2".
  c = Categories::from_labels(mixed, std::nullopt, {}, 0.0, "other");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->names(), (Names{"1", "10", "2", "x"}));

  // Signs and leading zeros: by value, then by text.
  c = Categories::from_labels(Labels{"10", "+3", "-2", "7", "007"}, std::nullopt, {}, 0.0, "o");
  ASSERT_TRUE(c);
  // 007 and 7 have the same value but remain two names, ordered by their text.
  EXPECT_EQ(c->names(), (Names{"-2", "+3", "007", "7", "10"}));
  // Beyond the signed 64-bit range is not an integer: byte order.
  c = Categories::from_labels(Labels{"9", "99999999999999999999"}, std::nullopt, {}, 0.0, "o");
  // The signed 64-bit maximum is about 9.2e18, below this 20-digit label.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->names(), (Names{"9", "99999999999999999999"}));
}

TEST(Categories, FromLabelsLumpsRareClasses) {
  const Labels labels{"y", "x", "z"};
  const std::vector<double> w{3, 6, 1};
  // The weights total 10, so the shares are y 0.3, x 0.6 and z 0.1.
  auto c = Categories::from_labels(labels, w, {}, 0.1, "other");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->names(), (Names{"x", "y", "z"}));  // a share equal to min_share is kept

  c = Categories::from_labels(labels, w, {}, 0.2, "other");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->names(), (Names{"x", "y", "other"}));
  // The lumped label stays in the mapping, so encoding the original labels still works after the
  // name is gone.
  EXPECT_EQ(c->mapping(), (LabelMap{{"z", "other"}}));
  EXPECT_EQ(c->other(), "other");

  // Everything rare.
  c = Categories::from_labels(Labels{"a", "b"}, std::nullopt, {}, 1.0, "rest");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->names(), (Names{"rest"}));
  EXPECT_EQ(c->mapping(), (LabelMap{{"a", "rest"}, {"b", "rest"}}));
}

TEST(Categories, FromLabelsMapping) {
  // Labels go through the mapping one level; entries pointing at a rare name
  // are redirected; entries to a name no row used are dropped.
  const Labels labels{"ox", "ox", "ox", "fr", "tr", "ox", "ox", "ox", "ox", "ox"};
  const LabelMap mapping{{"fr", "fresh"}, {"tr", "transition"}, {"unused", "nowhere"}};
  // Of ten rows, eight are ox and one each becomes fresh and transition, with shares 0.8, 0.1 and
  // 0.1. Both rare names fall below 0.15. The raw labels and the intermediate names all end up
  // pointing at other, so either form can be encoded.
  auto c = Categories::from_labels(labels, std::nullopt, mapping, 0.15, "other");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->names(), (Names{"ox", "other"}));
  EXPECT_EQ(c->mapping(), (LabelMap{{"fr", "other"},
                                    {"fresh", "other"},
                                    {"tr", "other"},
                                    {"transition", "other"}}));
  // A rare class named like `other` maps to nothing.
  c = Categories::from_labels(Labels{"a", "a", "a", "a", "other"}, std::nullopt, {}, 0.5,
                              "other");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->names(), (Names{"a", "other"}));
  EXPECT_TRUE(c->mapping().empty());
  // The final check of the scheme still applies: the label a becomes the
  // name b, which is also a key.
  EXPECT_EQ(failure(Categories::from_labels(Labels{"a", "c"}, std::nullopt,
                                            {{"a", "b"}, {"b", "c"}}, 0.0, "o")),
            "invalid categories: mapping key b is a name");
}

TEST(Categories, FromLabelsIndependentOfRowOrder) {
  // Sorted summation: the totals do not depend on the order of the rows.
  const std::vector<double> w{1e16, 1.0, 1.0, 3.0, 1e16};
  const Labels a{"p", "p", "p", "q", "q"};
  const std::vector<double> w2{1.0, 1e16, 1.0, 1e16, 3.0};
  const Labels b{"p", "p", "p", "q", "q"};
  const auto x = Categories::from_labels(a, w, {}, 0.5, "o");
  const auto y = Categories::from_labels(b, w2, {}, 0.5, "o");
  ASSERT_TRUE(x && y);
  EXPECT_EQ(*x, *y);
}

TEST(Categories, FromLabelsFailures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Labels ab{"a", "b"};
  struct Case {
    Labels labels;
    std::optional<std::vector<double>> weights;
    double min_share;
    std::string message;
  };
  // Zero weights, missing labels and no rows all end in the same message, because each leaves
  // nothing to take a share of. NaN fails the range check for min_share, as it compares false with
  // both bounds.
  const std::vector<Case> cases{
      {ab, {}, -0.1, "invalid categories: min_share must be in [0, 1]"},
      {ab, {}, 1.5, "invalid categories: min_share must be in [0, 1]"},
      {ab, {}, nan, "invalid categories: min_share must be in [0, 1]"},
      {ab, std::vector<double>{1}, 0, "expected 2 rows, found 1"},
      {ab, std::vector<double>{1, -1}, 0, "invalid categories: weights must be finite and >= 0"},
      {ab, std::vector<double>{nan, 1}, 0, "invalid categories: weights must be finite and >= 0"},
      {ab, std::vector<double>{0, 0}, 0, "invalid categories: no labels with positive weight"},
      {{std::nullopt}, {}, 0, "invalid categories: no labels with positive weight"},
      {{}, {}, 0, "invalid categories: no labels with positive weight"},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const double>> w;
    // The optional span views the case's own vector, which stays alive through the loop body.
    if (c.weights) w = *c.weights;
    EXPECT_EQ(failure(Categories::from_labels(c.labels, w, {}, c.min_share, "o")), c.message);
  }
  // -0 is a valid weight.
  const std::vector<double> w{-0.0, 1.0};
  EXPECT_TRUE(Categories::from_labels(ab, w, {}, 0.0, "o"));
}

TEST(Categories, EncodeDecode) {
  const Categories c = make({"ore", "waste"}, "other", {{"OX", "ore"}});
  // Codes are positions in the name list: ore 0, waste 1, other 2. OX goes through the mapping,
  // zzz is unknown and falls to other, and a missing label stays missing.
  const auto codes = c.encode(Labels{"waste", std::nullopt, "OX", "ore", "zzz"});
  ASSERT_TRUE(codes);
  EXPECT_EQ(*codes, (Codes{1u, std::nullopt, 0u, 0u, 2u}));

  const auto names = c.decode(Codes{2u, std::nullopt, 0u});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (Labels{"other", std::nullopt, "ore"}));
  // Three names allow codes 0 to 2, and one bad code fails the whole call.
  const auto past = c.decode(Codes{0u, 3u});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "invalid categories: code 3 is not below 3");
}

TEST(Categories, EncodeReportsUnlistedLabels) {
  const Categories one = make({"a"}, std::nullopt, {{"A", "a"}});
  // Without a catch-all an unknown label is an error. Rows are counted per distinct label, and the
  // missing label isn't reported.
  auto r = one.encode(Labels{"a", "q", "q", std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::UnlistedLabels>());
  // Known labels are the names followed by the mapping keys.
  EXPECT_EQ(r.error().message(), "1 label is not a category: q (2 rows); known labels are a, A");

  const Categories many = make({"n1", "n2", "n3", "n4", "n5", "n6"}, std::nullopt,
                               {{"k1", "n1"}, {"k2", "n2"}});
  // Both lists stop after five entries and count the rest. Seven unlisted labels leave 2 more, and
  // six names plus two keys leave 3. The unlisted ones are sorted, not in row order.
  r = many.encode(Labels{"u7", "u2", "u1", "u3", "u2", "u4", "u5", "u6", "n1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "7 labels are not categories: u1 (1 row), u2 (2 rows), u3 (1 row), u4 (1 row), "
            "u5 (1 row) and 2 more; known labels are n1, n2, n3, n4, n5 and 3 more");
}

TEST(Categories, Lump) {
  const Categories c = make({"a", "b"}, "other", {{"A", "a"}}, Names{"r", "g", "k"});
  // x goes before other because the catch-all must stay last. Its colour is a default since it had
  // none, while b and other keep theirs. The old entry from A to a is redirected, and a itself
  // becomes a key.
  auto l = c.lump(Names{"a"}, "x");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->names(), (Names{"b", "x", "other"}));
  EXPECT_EQ(l->colors(), (Names{"g", "0.6", "k"}));
  EXPECT_EQ(l->mapping(), (LabelMap{{"A", "x"}, {"a", "x"}}));
  EXPECT_EQ(l->other(), "other");

  // Without other the new name becomes other.
  l = make({"a", "b"}).lump(Names{"a"}, "x");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->names(), (Names{"b", "x"}));
  EXPECT_EQ(l->other(), "x");

  // Into an existing name, the other name included.
  l = c.lump(Names{"a", "b"}, "other");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->names(), (Names{"other"}));
  EXPECT_EQ(l->colors(), (Names{"k"}));
  EXPECT_EQ(l->mapping(), (LabelMap{{"A", "other"}, {"a", "other"}, {"b", "other"}}));

  // An empty list only adds the target.
  l = make({"a"}).lump(Names{}, "z");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->names(), (Names{"a", "z"}));
  EXPECT_EQ(l->other(), "z");
  // Lumping nothing into a name already present returns an equal scheme.
  EXPECT_EQ(*c.lump(Names{}, "a"), c);

  // Each source must be a name and differ from the target, and the catch-all can't be lumped away.
  EXPECT_EQ(failure(c.lump(Names{"q"}, "x")), "invalid categories: q is not a name");
  EXPECT_EQ(failure(c.lump(Names{"a"}, "a")), "invalid categories: cannot lump a into a");
  EXPECT_EQ(failure(c.lump(Names{"other"}, "other")),
            "invalid categories: cannot lump other into other");
  EXPECT_EQ(failure(c.lump(Names{"other"}, "b")), "invalid categories: cannot lump other into b");
}

TEST(Categories, Shares) {
  const Categories c = make({"a", "b", "c"});
  // Missing codes are left out of the total, so the shares are 2 and 1 out of 3, not out of 4. A
  // category without rows still gets an entry of 0.
  auto s = c.shares(Codes{0u, 0u, 1u, std::nullopt}, std::nullopt);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 3u);
  EXPECT_DOUBLE_EQ((*s)[0], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ((*s)[1], 1.0 / 3.0);
  EXPECT_EQ((*s)[2], 0.0);

  const std::vector<double> w{1, 3, 100};
  // The weight of 100 belongs to a missing code and is ignored: the total is 4, giving 3/4 and
  // 1/4.
  s = c.shares(Codes{2u, 0u, std::nullopt}, w);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<double>{0.75, 0.0, 0.25}));

  const std::vector<double> zero{0, 0}, neg{1, -1}, one{1};
  EXPECT_EQ(c.shares(Codes{0u, 1u}, zero).error().message(),
            "invalid categories: no codes with positive weight");
  EXPECT_EQ(c.shares(Codes{std::nullopt}, std::nullopt).error().message(),
            "invalid categories: no codes with positive weight");
  EXPECT_EQ(c.shares(Codes{0u, 1u}, neg).error().message(),
            "invalid categories: weights must be finite and >= 0");
  EXPECT_EQ(c.shares(Codes{0u, 1u}, one).error().message(), "expected 2 rows, found 1");
  // The code check uses the number of names, with the same message as decode.
  EXPECT_EQ(c.shares(Codes{3u}, std::nullopt).error().message(),
            "invalid categories: code 3 is not below 3");
}

// ---- JSON ------------------------------------------------------------------

util::json::Expected<Categories> from_text(std::string_view text) {
  // Syntax errors and scheme errors come back through the same result type, so the reader tests
  // can compare both as text.
  auto v = util::json::parse(text);
  if (!v) return std::unexpected(std::move(v).error());
  return Categories::read(*v);
}

TEST(CategoriesJson, WritesAndReadsBack) {
  // A name with a quote tests escaping, and the keys z and Z test the order of the mapping, which
  // is written in byte order with Z first.
  const Categories c = make({"b", "a\"q"}, "o", {{"z", "b"}, {"Z", "a\"q"}}, Names{"r", "g", "k"});
  const std::string text = util::json::to_text(c);
  EXPECT_EQ(text,
            R"({"names":["b","a\"q","o"],"colors":["r","g","k"],"mapping":{"Z":"a\"q","z":"b"},"other":"o"})");
  const auto back = from_text(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);

  const Categories plain = make({"x"});
  // Absent colours and catch-all are written as null and an empty mapping as {}, so the four
  // fields are present in both texts checked here.
  EXPECT_EQ(util::json::to_text(plain), R"({"names":["x"],"colors":null,"mapping":{},"other":null})");
  EXPECT_EQ(*from_text(util::json::to_text(plain)), plain);
}

TEST(CategoriesJson, ReaderForms) {
  struct Case {
    std::string text;
    std::string outcome;  // the error text, or the names joined by "|" and then "/other"
  };
  // Flattens a result into one string so that a single column can expect either outcome. Names a
  // and b with catch-all b and one mapping entry become "a|b|/b/1".
  const auto show = [](const util::json::Expected<Categories>& r) {
    if (!r) return "error: " + r.error().message();
    std::string s;
    for (const auto& n : r->names()) s += n + "|";
    return s + "/" + r->other().value_or("-") + "/" + std::to_string(r->mapping().size());
  };
  // In the object form all fields but names may be absent and unknown keys are skipped, yet a
  // repeated field is refused. Null stands for absent colours and catch-all, but not for a
  // mapping. The array form is positional, so ["a"] fails because its first element must be the
  // list of names. The scheme's own rules are applied after the fields are read.
  const std::vector<Case> cases{
      {R"({"names":["a"]})", "a|/-/0"},
      {R"({"names":["a"],"colors":null,"other":null,"extra":5})", "a|/-/0"},
      {R"({"names":["a"],"other":"b","mapping":{"x":"b"}})", "a|b|/b/1"},
      {R"(["a"])", "error: invalid type: string \"a\", expected a sequence"},
      {R"([["a"]])", "a|/-/0"},
      {R"([["a"],null,{"k":"a"},"o"])", "a|o|/o/1"},
      {R"([])", "error: invalid length 0, expected struct Categories with 4 elements"},
      {R"([["a"],null,{},null,1])", "error: invalid length 5, expected fewer elements in array"},
      {R"({"colors":null})", "error: missing field `names`"},
      {R"({"names":["a"],"mapping":null})", "error: invalid type: null, expected a map"},
      {R"({"names":["a"],"mapping":{"x":null}})", "error: invalid type: null, expected a string"},
      {R"({"names":["a","a"]})", "error: invalid categories: names must be distinct"},
      {R"({"names":["a"],"names":["b"]})", "error: duplicate field `names`"},
      {R"("x")", "error: invalid type: string \"x\", expected struct Categories"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(from_text(c.text)), c.outcome) << c.text;
}

TEST(CategoriesJson, ThroughTheEnvelope) {
  const Categories c = make({"a", "b"}, "other");
  // The envelope puts the type name and format number ahead of the scheme's own fields in the same
  // object.
  const auto text = persist::save("Categories", c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"type":"Categories","format":1,"names":["a","b","other"],"colors":null,"mapping":{},"other":"other"})");
  auto members = persist::open("Categories", *text);
  ASSERT_TRUE(members);
  // What open returns can be passed straight to the ordinary reader.
  const auto back = Categories::read(*members);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}


// ---- vertical proportion curves ----------------------------------------------

using transforms::ProportionRow;
using transforms::VerticalCurve;

TEST(CategoriesCurve, FitSlices) {
  // Heights -0.5 and 0.5 fall in slices -1 and 0; 1.0 starts the slice at 1.5.
  const std::vector<double> h{-0.5, 0.5, 1.0, 1.2, 7.0};
  const std::vector<std::uint32_t> codes{0, 1, 0, 1, 1};
  const std::vector<double> w{1, 1, 3, 1, 0};
  // The slice index is height divided by size, rounded down, and each elevation is a slice's
  // middle. Heights 1.0 and 1.2 share slice 1 with weights 3 and 1, giving proportions 0.75 and
  // 0.25. Without rounding down, -0.5 and 0.5 would share slice 0.
  const auto c = VerticalCurve::fit(h, codes, 2, 1.0, w);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->elevations, (std::vector<double>{-0.5, 0.5, 1.5}));  // the zero-weight slice is gone
  EXPECT_EQ(c->weights, (std::vector<double>{1, 1, 4}));
  EXPECT_EQ(c->rows, (std::vector<ProportionRow>{{1, 0}, {0, 1}, {0.75, 0.25}}));
}

TEST(CategoriesCurve, FitFailures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> h{0.5, 1.5}, one{0.5}, bad_h{0.5, nan}, zero{0, 0}, neg{1, -1};
  const std::vector<std::uint32_t> codes{0, 1}, big{0, 2};
  const auto msg = [](const transforms::CurveResult<VerticalCurve>& r) {
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(msg(VerticalCurve::fit(one, codes, 2, 1, std::nullopt)),
            "invalid parameters: one height, category and weight per sample");
  // NaN and infinity are refused along with zero and negative sizes, since none of them gives
  // usable slices.
  for (double size : {0.0, -1.0, nan, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(msg(VerticalCurve::fit(h, codes, 2, size, std::nullopt)),
              "invalid parameters: size must be positive");
  EXPECT_EQ(msg(VerticalCurve::fit(bad_h, codes, 2, 1, std::nullopt)),
            "invalid parameters: heights must be finite");
  // Two categories allow codes 0 and 1.
  EXPECT_EQ(msg(VerticalCurve::fit(h, big, 2, 1, std::nullopt)),
            "invalid parameters: category 2 is not below 2");
  EXPECT_EQ(msg(VerticalCurve::fit(h, codes, 2, 1, neg)),
            "invalid parameters: weights must be finite and non-negative");
  // Each weight of 0 is valid by itself; it is their total that leaves nothing to fit. Empty input
  // gets the same answer.
  EXPECT_EQ(msg(VerticalCurve::fit(h, codes, 2, 1, zero)),
            "insufficient data: no sample with a positive weight");
  EXPECT_EQ(msg(VerticalCurve::fit({}, {}, 2, 1, std::nullopt)),
            "insufficient data: no sample with a positive weight");
  // A slice index beyond 64 bits is refused, not wrapped.
  const std::vector<double> far{1e300, 0.5};
  // 1e300 / 1e-300 overflows to infinity, which no integer index can hold.
  EXPECT_EQ(msg(VerticalCurve::fit(far, codes, 2, 1e-300, std::nullopt)),
            "invalid parameters: heights are too far from 0 for the slice size");
}

TEST(CategoriesCurve, CreateChecks) {
  const auto msg = [](std::vector<double> e, std::vector<double> w, std::vector<ProportionRow> r) {
    auto c = VerticalCurve::create(std::move(e), std::move(w), std::move(r));
    return c ? std::string("ok") : c.error().message();
  };
  // An empty curve is refused with the same message as mismatched lengths.
  EXPECT_EQ(msg({}, {}, {}), "invalid parameters: one weight and one row of proportions per slice");
  EXPECT_EQ(msg({0, 1}, {1}, {{1}, {1}}),
            "invalid parameters: one weight and one row of proportions per slice");
  // Equal heights are refused as well as falling ones, because interpolation divides by the gap
  // between neighbouring slices.
  EXPECT_EQ(msg({1, 1}, {1, 1}, {{1}, {1}}),
            "invalid parameters: slice heights must be finite and increasing");
  EXPECT_EQ(msg({0, 1}, {0, 0}, {{1}, {1}}),
            "invalid parameters: slice weights must be non-negative, not all zero");
  EXPECT_EQ(msg({0, 1}, {1, 1}, {{1}, {1, 0}}),
            "invalid parameters: every slice needs the same categories");
  EXPECT_EQ(msg({0, 1}, {1, 1}, {{1}, {0}}),
            "invalid parameters: proportions must be finite and non-negative, not all zero");
  // A row without categories is treated like a row that sums to 0.
  EXPECT_EQ(msg({0}, {1}, {{}}),
            "invalid parameters: proportions must be finite and non-negative, not all zero");
  const auto c = VerticalCurve::create({0}, {1}, {{2, 6}});
  ASSERT_TRUE(c);
  // Rows are rescaled to sum to 1 on creation: 2 and 6 become 2/8 and 6/8.
  EXPECT_EQ(c->rows[0], (ProportionRow{0.25, 0.75}));
}

TEST(CategoriesCurve, Combine) {
  const auto c = VerticalCurve::create({0, 10}, {1, 3}, {{1, 0}, {0.5, 0.5}});
  ASSERT_TRUE(c);
  // Global proportions: (1*1 + 3*0.5) / 4 = 0.625 and 0.375.
  EXPECT_EQ(c->global(), (ProportionRow{0.625, 0.375}));
  const std::vector<double> h{-5, 0, 5, 10, 20};
  const std::vector<std::optional<ProportionRow>> none(h.size());
  // Without areal rows the result is the curve alone. Height 5 is halfway between the slices and
  // gives the average of their rows, while -5 and 20 lie outside and take the nearest end row.
  const auto plain = c->combine(h, none);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (std::vector<ProportionRow>{
                        {1, 0}, {1, 0}, {0.75, 0.25}, {0.5, 0.5}, {0.5, 0.5}}));

  // Areal rows equal to the global proportions give back the curve; others
  // scale it; all-zero products keep it.
  const std::vector<double> at{5, 5, 0};
  const std::vector<std::optional<ProportionRow>> areal{
      ProportionRow{0.625, 0.375}, ProportionRow{0.25, 0.75}, ProportionRow{0, 1}};
  // Each curve value is multiplied by areal over global and the row is rescaled. For the second
  // target that is 0.75 * 0.25 / 0.625 = 0.3 and 0.25 * 0.75 / 0.375 = 0.5, so 0.375 and 0.625.
  // For the third, the curve (1, 0) and areal (0, 1) have no category in common, so both products
  // are 0.
  const auto out = c->combine(at, areal);
  ASSERT_TRUE(out);
  EXPECT_NEAR((*out)[0][0], 0.75, 1e-15);
  const double p0 = 0.75 * 0.25 / 0.625, p1 = 0.25 * 0.75 / 0.375;
  EXPECT_NEAR((*out)[1][0], p0 / (p0 + p1), 1e-15);
  EXPECT_NEAR((*out)[1][1], p1 / (p0 + p1), 1e-15);
  EXPECT_EQ((*out)[2], (ProportionRow{1, 0}));

  const auto msg = [&](std::vector<double> hs, std::vector<std::optional<ProportionRow>> a) {
    auto r = c->combine(hs, a);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(msg({0, 1}, {std::nullopt}),
            "invalid parameters: one height and one areal row per target");
  EXPECT_EQ(msg({NAN}, {std::nullopt}), "invalid parameters: heights must be finite");
  // The curve has two categories, and an areal row must match that number.
  EXPECT_EQ(msg({0}, {ProportionRow{1, 0, 0}}),
            "invalid parameters: areal proportions need 2 categories");
  EXPECT_EQ(msg({0}, {ProportionRow{1, -1}}),
            "invalid parameters: areal proportions must be finite and non-negative");
}

}  // namespace
}  // namespace gralven::core
