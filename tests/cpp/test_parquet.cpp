/*
 * Writes Parquet files into a temporary directory, reads them back, and compares values, metadata,
 * footers and raw bytes with what went in. Two routes lead to a file: write() and write_points()
 * do it in one call, while OutputFile::create(), Encoder::create(), write() and finish() do it in
 * steps, and nothing appears under the target name before the last step. The read tests feed
 * chosen metadata texts, damaged bytes and another writer's files to the readers. The final tests
 * need no files: they pass JSON and batches straight to geometry(), file_layout() and decode().
 * Tests that stop a call open an InterruptScope before they request the interrupt.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "gralven/core/units.h"
#include "gralven/io/parquet.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"
#include "test_parquet_fixtures.h"

namespace gralven::io::parquet {
namespace {

using namespace testing;
namespace json = util::json;

using ParquetWrite = TempDir;
using ParquetRead = TempDir;

// Turns a result into one string, "ok" or the error text, so a case table can hold both outcomes
// in a single column. The success value is not touched, so any value type works.
std::string message(const auto& result) { return result ? "ok" : result.error().message(); }

// Gives nullopt both for a schema with no metadata and for one whose metadata lacks the key.
// FindKey returns -1 when nothing matches, and metadata() itself may be null, hence the two checks
// before value().
std::optional<std::string> key(const arrow::Schema& s, const std::string& k) {
  if (!s.metadata()) return std::nullopt;
  const int at = s.metadata()->FindKey(k);
  if (at < 0) return std::nullopt;
  return s.metadata()->value(at);
}

// Every write starts a new row group, and a write longer than kRowsPerGroup is cut at that size.
// For 3'000'000 rows two full groups take 2'097'152 and leave 902'848. Two writes of 10 stay two
// groups instead of being merged into one of 20, and a write of no rows adds no group.
TEST_F(ParquetWrite, RowGroupsFollowEachWriteAndTheGroupSize) {
  struct Case {
    std::vector<std::uint64_t> writes;
    std::vector<std::int64_t> groups;
  };
  const Case cases[] = {
      {{0}, {}},
      {{1'048'576}, {1'048'576}},
      {{1'048'577}, {1'048'576, 1}},
      {{3'000'000}, {1'048'576, 1'048'576, 902'848}},
      {{10, 10}, {10, 10}},
  };
  for (const auto& c : cases) {
    const auto p = path("groups.parquet");
    auto schema = arrow::schema({arrow::field("a", arrow::float64())});
    auto file = OutputFile::create(p);
    ASSERT_TRUE(file);
    auto encoder = Encoder::create(std::move(*file), schema, kRowsPerGroup);
    ASSERT_TRUE(encoder) << encoder.error().message();
    for (auto n : c.writes) ASSERT_TRUE(encoder->write(*batch_of({{"a", doubles(n)}})));
    // finish() takes the encoder as an rvalue, which uses it up. It has to run before the footer
    // is read, because an encoder that is dropped unfinished leaves no file at the target.
    ASSERT_TRUE(std::move(*encoder).finish());
    EXPECT_EQ(row_groups(p), c.groups);
    auto back = read_table(p);
    ASSERT_TRUE(back) << back.error().message();
    std::int64_t total = 0;
    for (auto n : c.writes) total += static_cast<std::int64_t>(n);
    // The row total is checked apart from the group sizes, so rows lost between footer and data
    // would show here even if the groups look right.
    EXPECT_EQ((*back)->num_rows(), total);
    EXPECT_EQ((*back)->num_columns(), 1);
  }
}

// Three columns over three row groups give nine column chunks that can be encoded in parallel. The
// file must still have the same bytes with one thread as with eight, so neither the order of
// chunks nor their contents may depend on which one is ready first.
TEST_F(ParquetWrite, BytesDoNotDependOnThreads) {
  const std::uint64_t n = 3'000'000;
  std::vector<std::int64_t> ints(n);
  for (std::uint64_t i = 0; i < n; ++i) ints[i] = static_cast<std::int64_t>(i % 97);
  auto batch = batch_of({{"a", doubles(n, 0.5)}, {"b", util::make_int64(ints)}, {"c", doubles(n, -3)}});
  {
    // The limit lasts until the end of its block, so it is gone before the limit of 8 is set.
    parallel::ThreadLimit one(1);
    ASSERT_TRUE(write(path("one.parquet"), *batch, "{}"));
  }
  {
    parallel::ThreadLimit eight(8);
    ASSERT_TRUE(write(path("eight.parquet"), *batch, "{}"));
  }
  EXPECT_EQ(row_groups(path("one.parquet")), (std::vector<std::int64_t>{1'048'576, 1'048'576, 902'848}));
  // Comparing inside EXPECT_TRUE keeps the contents of two large files out of the failure output.
  EXPECT_TRUE(slurp(path("one.parquet")) == slurp(path("eight.parquet")));
}

// The encoding follows from a column's type and, for the index column, also its name.
// Floating-point columns are byte-stream split without a dictionary, text and ordinary integers
// use a dictionary, and __gralven_index is delta packed. The column numbers used below follow the
// order of the batch: x, f, name, k, __gralven_index.
TEST_F(ParquetWrite, EncodingsPerColumn) {
  const std::uint64_t n = 1000;
  std::vector<std::string> texts(n);
  std::vector<std::int64_t> ints(n);
  std::vector<std::uint64_t> cells(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    texts[i] = "t" + std::to_string(i % 7);
    ints[i] = static_cast<std::int64_t>(i % 5);
    // The index values rise in equal steps of 3, from 0 to 2997, while name and k repeat 7 and 5
    // distinct values.
    cells[i] = i * 3;
  }
  std::vector<float> f32(n, 1.5f);
  arrow::FloatBuilder fb;
  ASSERT_TRUE(fb.AppendValues(f32).ok());
  auto floats = *fb.Finish();
  auto p = path("enc.parquet");
  ASSERT_TRUE(write(p, *batch_of({{"x", doubles(n)}, {"f", floats}, {"name", util::make_utf8(texts)},
                                  {"k", util::make_int64(ints)}, {"__gralven_index", util::make_uint64(cells)}}),
                    std::nullopt));
  auto meta = footer(p);
  auto group = meta->RowGroup(0);
  // A chunk lists the encodings of its levels as well as those of its values, so the checks look
  // for one member instead of comparing the whole list.
  auto encodings = [&](int c) {
    auto e = group->ColumnChunk(c)->encodings();
    std::sort(e.begin(), e.end());
    return e;
  };
  for (int c : {0, 1}) {
    EXPECT_FALSE(group->ColumnChunk(c)->has_dictionary_page()) << c;
    auto e = encodings(c);
    EXPECT_NE(std::find(e.begin(), e.end(), ::parquet::Encoding::BYTE_STREAM_SPLIT), e.end()) << c;
  }
  for (int c : {2, 3}) EXPECT_TRUE(group->ColumnChunk(c)->has_dictionary_page()) << c;
  // Being an integer column is not enough to get a dictionary: k has one, but the reserved index
  // name turns it off.
  EXPECT_FALSE(group->ColumnChunk(4)->has_dictionary_page());
  auto e = encodings(4);
  EXPECT_NE(std::find(e.begin(), e.end(), ::parquet::Encoding::DELTA_BINARY_PACKED), e.end());
  for (int c = 0; c < 5; ++c) EXPECT_EQ(group->ColumnChunk(c)->compression(), ::parquet::Compression::ZSTD);

  // A float column keeps its float encoding whatever its name.
  auto q = path("enc2.parquet");
  ASSERT_TRUE(write(q, *batch_of({{"__gralven_index", doubles(n)}}), std::nullopt));
  auto e2 = footer(q)->RowGroup(0)->ColumnChunk(0)->encodings();
  EXPECT_NE(std::find(e2.begin(), e2.end(), ::parquet::Encoding::BYTE_STREAM_SPLIT), e2.end());
}

// The batch arrives with title=assay and gralven=old. Passing no text leaves "old" in place,
// passing a text replaces it, and title survives both. The replacement must happen on a copy of
// the schema metadata, since the caller still holds the batch.
TEST_F(ParquetWrite, MetadataKeyIsAddedOrReplacedAndOtherKeysStay) {
  auto meta = arrow::key_value_metadata({"title", "gralven"}, {"assay", "old"});
  auto batch = batch_of({{"a", doubles(3)}}, meta);
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> expect;
  };
  for (const Case& c : {Case{std::nullopt, "old"}, Case{"{\"kind\":1}", "{\"kind\":1}"}}) {
    auto p = path("meta.parquet");
    ASSERT_TRUE(write(p, *batch, c.text));
    auto back = read_table(p);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(key(*(*back)->schema(), "title"), "assay");
    EXPECT_EQ(key(*(*back)->schema(), "gralven"), c.expect);
    // Arrow's own writer can store a serialized schema under this key. It must not turn up among
    // the metadata handed back to the caller.
    EXPECT_EQ(key(*(*back)->schema(), "ARROW:schema"), std::nullopt);
  }
  // Without any key the file has none.
  auto p = path("plain.parquet");
  ASSERT_TRUE(write(p, *batch_of({{"a", doubles(3)}}), std::nullopt));
  EXPECT_EQ(key(*(*read_table(p))->schema(), "gralven"), std::nullopt);
  EXPECT_EQ(batch->schema()->metadata()->value(1), "old");  // the caller's batch is untouched
}

TEST_F(ParquetWrite, FailuresLeaveNoFileAndKeepTheOldOne) {
  auto batch = batch_of({{"a", doubles(3)}});
  // The parent directory does not exist. The write must report the system's error and must not
  // create the directory on the way.
  auto missing = write(path("nowhere/x.parquet"), *batch, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(path("nowhere")));

  // An encoder dropped before finishing leaves the previous file as it was.
  auto p = path("keep.parquet");
  ASSERT_TRUE(write(p, *batch, std::nullopt));
  const std::string before = slurp(p);
  {
    // The block ends without finish(), so the encoder is destroyed with 100 rows already written.
    // The old bytes must be intact and the listing must hold one name, which shows that the
    // temporary was removed too.
    auto file = OutputFile::create(p);
    ASSERT_TRUE(file);
    auto encoder = Encoder::create(std::move(*file), batch->schema(), kRowsPerGroup);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->write(*batch_of({{"a", doubles(100)}})));
  }
  EXPECT_EQ(slurp(p), before);
  EXPECT_EQ(listing(), std::vector<std::string>{"keep.parquet"});

  // A directory cannot be replaced by a file.
  fs::create_directories(path("dir"));
  // The target exists but is a directory, so the failure comes from a path that cannot be
  // replaced, not from one that is missing as above.
  auto dir = write(path("dir"), *batch, std::nullopt);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), Error::Kind::Io);
}

// The target is free when create() runs and becomes a FIFO before commit(), so a check made at
// creation time cannot catch it. commit() has to look at the target again, because a plain
// rename() would replace the FIFO without an error.
TEST_F(ParquetWrite, AFifoPutAtTheTargetDuringAWriteIsKept) {
  const auto p = path("out.parquet");
  {
    auto file = OutputFile::create(p);
    ASSERT_TRUE(file) << message(file);
    ASSERT_TRUE(file->write("bytes"));
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    auto committed = file->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), "\"" + p.string() + "\" is a FIFO, not a regular file");
    EXPECT_EQ(committed.error().path(), p.string());
    // The refusal is the writer's own decision and not a failed system call, so there is no errno
    // to report.
    EXPECT_EQ(committed.error().os_errno(), 0);
  }
  // stat() reads the type without opening the path; opening a FIFO for reading would block until a
  // writer appears. The listing below then shows that the temporary went away with the uncommitted
  // file.
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(listing(), std::vector<std::string>{"out.parquet"});
}

// A file name may have at most 255 bytes on common file systems, so a temporary cannot be named by
// adding a suffix to such a target. Shortening the name alone would give both targets the same
// temporary, since they agree in their first 254 bytes.
TEST_F(ParquetWrite, TemporariesOfTheLongestNamesFitAndStayApart) {
  // Two names of 255 bytes that differ only in their last byte.
  const std::string a(255, 'a');
  const std::string b = a.substr(0, 254) + "b";
  auto fa = OutputFile::create(path(a));
  auto fb = OutputFile::create(path(b));
  ASSERT_TRUE(fa) << message(fa);
  ASSERT_TRUE(fb) << message(fb);
  // Neither target has been committed yet, so the two entries are the temporaries.
  const auto temps = listing();
  ASSERT_EQ(temps.size(), 2u);
  for (const auto& t : temps) EXPECT_LE(t.size(), 255u);
  // Both files are open and written in turn before either is committed, so a shared temporary
  // would mix or lose their contents.
  ASSERT_TRUE(fa->write("a"));
  ASSERT_TRUE(fb->write("b"));
  ASSERT_TRUE(fa->commit());
  ASSERT_TRUE(fb->commit());
  EXPECT_EQ(slurp(path(a)), "a");
  EXPECT_EQ(slurp(path(b)), "b");
  EXPECT_EQ(listing(), std::vector<std::string>({a, b}));

  // The temporary of a writer killed mid-write is found and removed by the
  // next writer of that name.
  const pid_t child = ::fork();
  // _exit() ends the child at once without running destructors, so the temporary stays behind as
  // it would after a kill. It also keeps the child out of the rest of the test and the fixture's
  // cleanup.
  if (child == 0) {
    auto f = OutputFile::create(path(a));
    ::_exit(f && f->write("partial") ? 0 : 1);
  }
  // A status of 0 means that the child exited normally with code 0, so the partial write did
  // happen and the leftover is really there.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  // The three names are the two finished files and the child's temporary.
  EXPECT_EQ(listing().size(), 3u);
  // create() has to tell a leftover from the temporary of a writer that is still running. Once
  // this file is committed, the two target names are all that remain.
  auto again = OutputFile::create(path(a));
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->commit());
  EXPECT_EQ(listing(), std::vector<std::string>({a, b}));
}

// The request is made before write() begins, so the call must notice it during its work and return
// an error instead of finishing. The earlier file and the directory listing must look as if the
// call had never been made.
TEST_F(ParquetWrite, InterruptStopsTheWriteAndKeepsTheOldFile) {
  auto p = path("keep.parquet");
  ASSERT_TRUE(write(p, *batch_of({{"a", doubles(3)}}), std::nullopt));
  const std::string before = slurp(p);
  // The scope has to be open before the request: a request lasts as long as some call is running,
  // and the scope counts as one until it closes.
  util::InterruptScope scope;
  util::request_interrupt();
  auto stopped = write(p, *batch_of({{"a", doubles(3'000'000)}}), std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "interrupted");
  EXPECT_EQ(slurp(p), before);
  EXPECT_EQ(listing(), std::vector<std::string>{"keep.parquet"});
}

// A point set is spread over the file: coordinates and attributes are columns, while the CRS and
// length unit sit in the JSON text under the gralven key. Reading must bring all of them together
// again.
TEST_F(ParquetWrite, PointsRoundTripWithUnitsCrsAndLengthUnit) {
  auto attrs = batch_of({{"au", doubles(4, 0.25)}, {"code", util::make_utf8({"a", "b", "a", "c"})}});
  auto united = core::units::with_unit(attrs, "au", "g/t");
  ASSERT_TRUE(united);
  auto points = core::PointSet::create({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {-1, -2, -3}}, *united);
  ASSERT_TRUE(points);
  points->set_crs("EPSG:4326");
  points->set_length_unit("m");
  // The text is compared exactly, so key order matters: crs, kind, length_unit. Unset values are
  // written as null and not left out, as the last check shows.
  EXPECT_EQ(points_metadata(*points), R"({"crs":"EPSG:4326","kind":"points","length_unit":"m"})");
  auto p = path("points.parquet");
  ASSERT_TRUE(write_points(p, *points));
  auto back = read_parquet(p);
  ASSERT_TRUE(back) << back.error().message();
  auto* got = std::get_if<core::PointSet>(&*back);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->coords(), points->coords());
  EXPECT_EQ(got->crs(), "EPSG:4326");
  EXPECT_EQ(got->length_unit(), "m");
  // With check_metadata the comparison covers schema and field metadata as well as values, so a
  // lost unit on au makes it fail.
  EXPECT_TRUE(got->attributes()->Equals(*points->attributes(), /*check_metadata=*/true));
  // The gralven text describes the file. Once it is read into the point set it must not stay on
  // the attributes, where a later write would carry it along.
  EXPECT_EQ(key(*got->attributes()->schema(), "gralven"), std::nullopt);

  points->set_crs(std::nullopt);
  points->set_length_unit(std::nullopt);
  EXPECT_EQ(points_metadata(*points), R"({"crs":null,"kind":"points","length_unit":null})");
}

// Metadata that is valid JSON but has no string under kind is treated as someone else's, and the
// file comes back as a plain table. A string there is a claim that must be understood, so "Points"
// and "mesh" are errors; the match is case-sensitive. Text that is not valid JSON is an error too.
TEST_F(ParquetRead, KindDecidesWhatComesBack) {
  auto batch = batch_of({{"x", doubles(2)}, {"y", doubles(2)}, {"z", doubles(2)}});
  struct Case {
    std::optional<std::string> metadata;
    std::string expect;  // "table", "points" or the error text
  };
  const Case cases[] = {
      {std::nullopt, "table"},
      {R"({"envelope":1})", "table"},
      {R"([1,2])", "table"},
      {R"({"kind":1})", "table"},
      {R"({"kind":"points","crs":null})", "points"},
      {R"({"kind":"points","crs":4326})", "invalid gralven metadata: `crs` must be a string"},
      {R"({"kind":"Points"})", "invalid gralven metadata: unknown kind \"Points\""},
      {R"({"kind":"mesh"})", "invalid gralven metadata: unknown kind \"mesh\""},
      {R"({"kind":)", "invalid gralven metadata: "},
  };
  for (const auto& c : cases) {
    auto p = path("kind.parquet");
    ASSERT_TRUE(write(p, *batch, c.metadata));
    auto got = read_parquet(p);
    if (c.expect == "table") {
      ASSERT_TRUE(got) << got.error().message();
      auto* table = std::get_if<BatchPtr>(&*got);
      ASSERT_NE(table, nullptr);
      // A plain table keeps its metadata text unchanged, even where the reader made no use of it.
      EXPECT_EQ(key(*(*table)->schema(), "gralven"), c.metadata);
    } else if (c.expect == "points") {
      ASSERT_TRUE(got) << got.error().message();
      auto* points = std::get_if<core::PointSet>(&*got);
      ASSERT_NE(points, nullptr);
      EXPECT_EQ(points->crs(), std::nullopt);
    } else {
      ASSERT_FALSE(got);
      // Comparing just the leading part lets the broken JSON case leave out the parser's own
      // wording after the prefix.
      EXPECT_EQ(got.error().message().substr(0, c.expect.size()), c.expect);
      EXPECT_EQ(got.error().kind(), Error::Kind::Metadata);
    }
  }
  auto p = path("plain.parquet");
  ASSERT_TRUE(write(p, *batch, std::nullopt));
  // read_model() insists on the gralven key, unlike read_parquet(), which returns a table without
  // it. It hands the text back unjudged: {"v":1} has no kind and still passes.
  EXPECT_EQ(message(read_model(p)), "invalid gralven metadata: no gralven metadata");
  ASSERT_TRUE(write(p, *batch, R"({"v":1})"));
  auto model = read_model(p);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->second, R"({"v":1})");
}

// A batch without rows gives a file without row groups, so the column types must come from the
// schema in the footer and not from any data.
TEST_F(ParquetRead, ZeroRowsAndNoColumns) {
  auto p = path("empty.parquet");
  ASSERT_TRUE(write(p, *batch_of({{"a", doubles(0)}, {"s", util::make_utf8({})}}), std::nullopt));
  auto back = read_table(p);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back)->num_rows(), 0);
  EXPECT_EQ((*back)->schema()->field(1)->type()->id(), arrow::Type::STRING);
  EXPECT_EQ(row_groups(p), std::vector<std::int64_t>{});
}

TEST_F(ParquetRead, InterruptStopsTheRead) {
  // Numbers are decoded by the container itself, text through the Arrow reader.
  const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cases = {
      {"a", doubles(2'500'000)},
      {"s", util::make_utf8(std::vector<std::string>(2'500'000, "v"))},
  };
  for (const auto& column : cases) {
    auto p = path("t.parquet");
    // The file is written before the interrupt is requested, otherwise the write would be the call
    // that stops.
    ASSERT_TRUE(write(p, *batch_of({column}), std::nullopt));
    util::InterruptScope scope;
    util::request_interrupt();
    EXPECT_EQ(message(read_table(p)), "interrupted") << column.first;
  }
  // The flag ends with the last running call: the next read works.
  auto back = read_table(path("t.parquet"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back)->num_rows(), 2'500'000);
}

// The error kind tells how far the reader got: Io when the file cannot be opened, Parquet when it
// is no readable container or uses an unsupported codec, and Arrow when the pages fail to decode.
TEST_F(ParquetRead, DamagedAndForeignFiles) {
  EXPECT_EQ(message(read_table(path("missing.parquet"))), "No such file or directory (os error 2)");
  spit(path("garbage.parquet"), "this is not parquet at all, not even close");
  auto garbage = read_table(path("garbage.parquet"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), Error::Kind::Parquet);
  EXPECT_STREQ(garbage.error().python_class(), "InvalidInput");

  // Every truncation of a valid file is refused with an error, never a crash.
  auto p = path("good.parquet");
  ASSERT_TRUE(write(p, *batch_of({{"a", doubles(5000)}}), R"({"kind":"points"})"));
  const std::string bytes = slurp(p);
  // A Parquet file ends with the footer, its 4-byte length and the 4-byte magic PAR1. The cuts
  // leave just the leading magic, lose the whole end, take those 8 bytes plus one byte of the
  // footer, and take just the last byte of the magic.
  for (std::size_t cut : {std::size_t{4}, bytes.size() / 2, bytes.size() - 9, bytes.size() - 1}) {
    spit(path("cut.parquet"), bytes.substr(0, cut));
    EXPECT_FALSE(read_table(path("cut.parquet"))) << cut;
  }
  // Damaged bytes inside the data pages give an error too.
  std::string flipped = bytes;
  // Starting at 8 spares the leading magic, and stopping at half the file keeps away from the
  // footer at its end. The file therefore still opens, and the damage has to be found while the
  // pages are decoded.
  for (std::size_t i = 8; i < flipped.size() / 2; i += 7) flipped[i] = static_cast<char>(~flipped[i]);
  spit(path("flipped.parquet"), flipped);
  auto damaged = read_table(path("flipped.parquet"));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), Error::Kind::Arrow) << damaged.error().message();

  // Another tool's codecs: only uncompressed and ZSTD are read.
  auto table = arrow::Table::FromRecordBatches({batch_of({{"a", doubles(10)}})}).ValueOrDie();
  // The same table is written twice by Arrow's own writer, so the codec is the one thing that
  // differs between refusal and success.
  for (auto codec : {::parquet::Compression::SNAPPY, ::parquet::Compression::UNCOMPRESSED}) {
    auto q = path("foreign.parquet");
    auto sink = arrow::io::FileOutputStream::Open(q.string()).ValueOrDie();
    auto props = ::parquet::WriterProperties::Builder().compression(codec)->build();
    ASSERT_TRUE(::parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 1024, props).ok());
    ASSERT_TRUE(sink->Close().ok());
    auto got = read_parquet(q);
    if (codec == ::parquet::Compression::SNAPPY) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), Error::Kind::Parquet);
      EXPECT_NE(got.error().message().find("snappy"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(std::get<BatchPtr>(*got)->num_rows(), 10);
    }
  }
}

TEST(ParquetMetadata, TripleGeometryAndLayout) {
  // The parse result is dereferenced unchecked, so every text passed to j must be valid JSON.
  auto j = [](const std::string& text) { return *json::parse(text); };
  const std::string rest = R"("size":[1,1,1],"rotation":[0,0,0])";
  struct Case {
    std::string text;
    std::string expect;
  };
  const Case cases[] = {
      {R"({"origin":[1,2.5,3],"count":[10,20,5],)" + rest + "}", "ok"},
      {R"({"origin":[1,2],"count":[10,20,5],)" + rest + "}", "invalid gralven metadata: `origin` must hold 3 values"},
      {R"({"origin":[1,2,"3"],"count":[10,20,5],)" + rest + "}", "invalid gralven metadata: `origin` must hold 3 values"},
      {R"({"origin":null,"count":[10,20,5],)" + rest + "}", "invalid gralven metadata: `origin` must hold 3 values"},
      {R"({"origin":[0,0,0],"count":[10.0,20,5],)" + rest + "}", "invalid gralven metadata: `count` must hold 3 values"},
      {R"({"origin":[0,0,0],"count":[-1,20,5],)" + rest + "}", "invalid gralven metadata: `count` must hold 3 values"},
      {R"({"origin":[0,0,0],"count":[1,2,3,4],)" + rest + "}", "invalid gralven metadata: `count` must hold 3 values"},
      {R"({"origin":[0,0,0],"count":[0,10,1],)" + rest + "}", "ok"},
      {R"({"origin":[0,0,0],"count":[1,1,1],"size":[1,1,1]})", "invalid gralven metadata: `rotation` must hold 3 values"},
      {R"([1,2,3])", "invalid gralven metadata: `origin` must hold 3 values"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(geometry(j(c.text))), c.expect) << c.text;
  auto g = geometry(j(cases[0].text));
  EXPECT_EQ(g->origin, (core::Point3{1, 2.5, 3}));
  EXPECT_EQ(g->count, (core::Ijk{10, 20, 5}));

  using K = FileLayout::Kind;
  struct LayoutCase {
    std::string text;
    std::optional<FileLayout> expect;  // none: "sub-grid must hold 3 counts"
  };
  // A missing or null layout means regular, and a missing or null grid means no fixed sub-grid. A
  // grid that is present must hold three counts of 32 bits: 4294967296 is 2^32, one more than
  // fits, and is refused instead of wrapping to 0.
  const LayoutCase layouts[] = {
      {R"({"layout":"regular"})", FileLayout{}},
      {R"({})", FileLayout{}},
      {R"({"layout":null})", FileLayout{}},
      {R"({"layout":"masked"})", FileLayout{K::Masked, std::nullopt}},
      {R"({"layout":"subblocked"})", FileLayout{K::Subblocked, std::nullopt}},
      {R"({"layout":"subblocked","grid":null})", FileLayout{K::Subblocked, std::nullopt}},
      {R"({"layout":"subblocked","grid":[2,4,8]})", FileLayout{K::Subblocked, core::Subgrid{2, 4, 8}}},
      {R"({"layout":"subblocked","grid":[2,4]})", std::nullopt},
      {R"({"layout":"subblocked","grid":[2,4,4294967296]})", std::nullopt},
      {R"({"layout":"subblocked","grid":"x"})", std::nullopt},
  };
  // Null is accepted as a layout, but any other non-string is not, and names must match in case.
  EXPECT_EQ(message(file_layout(j(R"({"layout":"Masked"})"))), "invalid gralven metadata: unknown layout \"Masked\"");
  EXPECT_EQ(message(file_layout(j(R"({"layout":3})"))), "invalid gralven metadata: `layout` must be a string");
  for (const auto& c : layouts) {
    auto got = file_layout(j(c.text));
    if (c.expect) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.expect) << c.text;
    } else {
      EXPECT_EQ(message(got), "invalid gralven metadata: sub-grid must hold 3 counts") << c.text;
    }
  }
}

// The last two arguments of decode() are the position of the batch's first row in the file and
// whether the batch is the whole file. The grid has ten cells and the batch ten rows, so the
// offset alone decides whether they fit.
TEST(ParquetDecode, LayoutsOffsetsAndReservedColumns) {
  const auto g = grid({10, 1, 1});
  auto batch = batch_of({{"au", doubles(10)}, {"__gralven_other", doubles(10)}});
  auto whole = decode(g, FileLayout{}, "EPSG:2193", *batch, 0, true);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(std::holds_alternative<core::Regular>(whole->layout()));
  EXPECT_EQ(whole->crs(), "EPSG:2193");
  EXPECT_EQ(whole->attributes()->num_columns(), 1);  // the unknown reserved column is dropped

  // The same rows marked as a part of the file become a masked model, with the cell index made
  // from the offset: 0 to 9 here.
  auto piece = decode(g, FileLayout{}, std::nullopt, *batch, 0, false);
  ASSERT_TRUE(piece);
  const auto* masked = std::get_if<core::Masked>(&piece->layout());
  ASSERT_NE(masked, nullptr);
  EXPECT_EQ(masked->index.front(), 0u);
  EXPECT_EQ(masked->index.back(), 9u);
  // Offset 4 puts the ten rows at cells 4 to 13, past the last cell 9.
  EXPECT_EQ(message(decode(g, FileLayout{}, std::nullopt, *batch, 4, false)),
            "invalid geometry: mask index outside the grid");
  // Here offset plus row wraps around after four rows and would end at 5, inside the grid. The
  // bounds check must not rely on that sum.
  EXPECT_EQ(message(decode(g, FileLayout{}, std::nullopt, *batch, UINT64_MAX - 3, false)),
            "invalid geometry: mask index outside the grid");

  const FileLayout sub{FileLayout::Kind::Subblocked, std::nullopt};
  // These layouts take cell positions from reserved columns, so being the whole file does not make
  // up for a missing one.
  EXPECT_EQ(message(decode(g, sub, std::nullopt, *batch, 0, true)),
            "invalid gralven metadata: missing column __gralven_u0");
  EXPECT_EQ(message(decode(g, FileLayout{FileLayout::Kind::Masked, std::nullopt}, std::nullopt, *batch, 0, true)),
            "invalid gralven metadata: missing column __gralven_index");
  // Reserved columns of the wrong type or with nulls are refused, not read.
  auto wrong = batch_of({{"__gralven_index", doubles(10)}});
  EXPECT_EQ(message(decode(g, FileLayout{FileLayout::Kind::Masked, std::nullopt}, std::nullopt, *wrong, 0, true)),
            "invalid gralven metadata: column __gralven_index must hold unsigned 64-bit integers without nulls");
  arrow::UInt64Builder b;
  ASSERT_TRUE(b.Append(1).ok());
  ASSERT_TRUE(b.AppendNull().ok());
  auto nulls = batch_of({{"__gralven_index", *b.Finish()}});
  EXPECT_FALSE(decode(g, FileLayout{FileLayout::Kind::Masked, std::nullopt}, std::nullopt, *nulls, 0, true));
  // Indices out of order come back as the block model's own error.
  auto disorder = batch_of({{"__gralven_index", util::make_uint64({3, 2})}});
  // Both 3 and 2 lie inside the grid, so the order is the one thing wrong.
  EXPECT_EQ(message(decode(g, FileLayout{FileLayout::Kind::Masked, std::nullopt}, std::nullopt, *disorder, 0, true)),
            "invalid geometry: mask index must be strictly increasing");
}

}  // namespace
}  // namespace gralven::io::parquet
