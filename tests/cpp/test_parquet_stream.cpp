/*
 * Checks block models as they pass through Parquet files: read in pieces, written in chunks, and
 * mapped from one file to another. A typical test builds a small model with the shared fixtures,
 * sends it through a writer that finish() consumes, and reads the result back as a model, a table
 * or pieces. Refusals are mostly compared by their full message text, so rewording an error in the
 * library breaks these tests. The three suite names are aliases of one fixture, which gives each
 * test its own directory. Several tests also compare file bytes or the directory listing to see
 * that a failed or abandoned write leaves nothing behind.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "gralven/core/units.h"
#include "gralven/io/parquet.h"
#include "gralven/util/arrow.h"
#include "test_parquet_fixtures.h"

namespace gralven::io::parquet {
namespace {

using namespace testing;
using BlockStream = TempDir;
using BlockWriter = TempDir;
using StreamMap = TempDir;

// A success becomes "ok", so a call that should have been refused shows up as a text mismatch
// instead of reading the error of a result that has none.
std::string message(const auto& result) { return result ? "ok" : result.error().message(); }

// Cell i gets au = i / 2 and cu = 2i, so a row that lands in the wrong place changes both columns.
core::BlockModel regular_model(const core::Geometry& g) {
  auto attrs = batch_of({{"au", doubles(g.cells(), 0.5)}, {"cu", doubles(g.cells(), 2)}});
  return *core::BlockModel::regular(g, attrs);
}

// Asks the model for the cell of each row, which works alike for a regular layout, where row and
// cell agree, and a masked one.
std::vector<std::uint64_t> cells_of(const core::BlockModel& m) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t r = 0; r < m.rows(); ++r) out.push_back(m.cell_of(r));
  return out;
}

std::vector<std::string> names(const arrow::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields()) out.push_back(f->name());
  return out;
}

// Every piece of a pass, failing the test on an error.
std::vector<core::BlockModel> drain(BlockChunks chunks) {
  std::vector<core::BlockModel> out;
  // next() answers on two levels: an empty outer value ends the pass, and a filled one holds
  // either a piece or an error. Hence *piece is the result and **piece the model.
  while (auto piece = chunks.next()) {
    EXPECT_TRUE(*piece) << piece->error().message();
    // Leaving at the first error avoids dereferencing a failed result, and avoids looping for ever
    // should the error come back on each call.
    if (!*piece) break;
    out.push_back(std::move(**piece));
  }
  return out;
}

TEST_F(BlockStream, RegularFileInMaskedPieces) {
  auto model = regular_model(grid({5, 2, 1}));
  model.set_crs("EPSG:2193");
  model.set_length_unit("m");
  auto p = path("m.parquet");
  ASSERT_TRUE(write_block_model(p, model));
  auto reader = BlockModelReader::open(p);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->rows(), 10u);
  EXPECT_EQ(reader->column_names(), (std::vector<std::string>{"au", "cu"}));
  EXPECT_EQ(reader->crs(), "EPSG:2193");
  EXPECT_EQ(reader->length_unit(), "m");
  EXPECT_EQ(reader->geometry(), model.geometry());

  struct Case {
    std::uint64_t rows;
    std::vector<std::vector<std::uint64_t>> cells;
  };
  // Ten rows at 4 per piece give 4, 4 and a short last piece of 2. A limit above the row count
  // gives one piece with the whole file.
  const Case cases[] = {
      {4, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}},
      {100, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}},
  };
  for (const auto& c : cases) {
    // Passing no column list means all columns. The same reader serves several passes, and each
    // starts again at the first row.
    auto chunks = reader->chunks(c.rows, std::nullopt);
    ASSERT_TRUE(chunks);
    auto pieces = drain(std::move(*chunks));
    ASSERT_EQ(pieces.size(), c.cells.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The file is regular, but a piece covers only part of the grid, so it comes back masked,
      // with cell numbers counted over the whole grid and the file's full geometry.
      EXPECT_TRUE(std::holds_alternative<core::Masked>(pieces[i].layout()));
      EXPECT_EQ(cells_of(pieces[i]), c.cells[i]);
      EXPECT_EQ(pieces[i].crs(), "EPSG:2193");
      EXPECT_EQ(pieces[i].length_unit(), "m");
      EXPECT_EQ(pieces[i].geometry(), model.geometry());
      // In a regular model row and cell number agree, so the first cell of a piece is also its row
      // offset: the piece {4, 5, 6, 7} must equal the slice of 4 rows from row 4.
      EXPECT_TRUE(pieces[i].attributes()->Equals(
          *model.attributes()->Slice(static_cast<std::int64_t>(c.cells[i][0]),
                                     static_cast<std::int64_t>(c.cells[i].size()))));
    }
  }
  // The end stays the end.
  auto chunks = reader->chunks(100, std::nullopt);
  // The limit of 100 exceeds the 10 rows, so this one call uses up the file. The two calls after
  // it must both report the end rather than start over or fail.
  ASSERT_TRUE(chunks->next());
  EXPECT_FALSE(chunks->next());
  EXPECT_FALSE(chunks->next());
}

TEST_F(BlockStream, ColumnChoice) {
  auto p = path("m.parquet");
  ASSERT_TRUE(write_block_model(p, regular_model(grid({3, 1, 1}))));
  auto reader = BlockModelReader::open(p);
  ASSERT_TRUE(reader);
  struct Case {
    std::vector<std::string> columns;
    std::vector<std::string> expect;
  };
  // An empty list asks for no columns, unlike an absent list, which asks for all. Columns come in
  // file order whatever the order asked for, and a name given twice is read once.
  const Case cases[] = {
      {{}, {}},
      {{"cu", "au"}, {"au", "cu"}},
      {{"cu", "cu"}, {"cu"}},
  };
  for (const auto& c : cases) {
    auto chunks = reader->chunks(2, c.columns);
    ASSERT_TRUE(chunks);
    auto pieces = drain(std::move(*chunks));
    // Three rows at 2 per piece give two pieces, also when no column is chosen: the cells do not
    // depend on any attribute being read.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(names(*pieces[0].attributes()->schema()), c.expect);
    EXPECT_EQ(cells_of(pieces[1]), std::vector<std::uint64_t>{2});
  }
  // Column names are matched with their case, so "AU" does not find "au". Both refusals come from
  // chunks() itself, before any piece is asked for.
  EXPECT_EQ(message(reader->chunks(2, std::vector<std::string>{"AU"})),
            "invalid gralven metadata: no column AU");
  EXPECT_EQ(message(reader->chunks(0, std::nullopt)),
            "invalid gralven metadata: chunks need at least one row");
}

TEST_F(BlockStream, OpenRefusals) {
  auto rows0 = BlockModelReader::open(path("missing.parquet"));
  ASSERT_FALSE(rows0);
  EXPECT_EQ(rows0.error().kind(), Error::Kind::Io);

  auto table = path("t.parquet");
  // Writes a table without a metadata text. It is readable Parquet, yet it is refused in the same
  // words as the file below whose kind is "points".
  ASSERT_TRUE(write(table, *batch_of({{"x", doubles(2)}, {"y", doubles(2)}, {"z", doubles(2)}}), std::nullopt));
  EXPECT_EQ(message(BlockModelReader::open(table)), "invalid gralven metadata: not a block model file");
  ASSERT_TRUE(write(table, *batch_of({{"x", doubles(2)}, {"y", doubles(2)}, {"z", doubles(2)}}),
                    R"({"crs":null,"kind":"points","length_unit":null})"));
  EXPECT_EQ(message(BlockModelReader::open(table)), "invalid gralven metadata: not a block model file");
  // The column has 2 rows to fit a count of 2 x 1 x 1, which leaves the numeric `crs` as the
  // reason for the refusal.
  ASSERT_TRUE(write(table, *batch_of({{"a", doubles(2)}}),
                    R"({"count":[2,1,1],"crs":7,"kind":"block_model","layout":"regular","origin":[0,0,0],"rotation":[0,0,0],"size":[1,1,1]})"));
  EXPECT_EQ(message(BlockModelReader::open(table)), "invalid gralven metadata: `crs` must be a string");
  // Differs from the text before only in `crs`, which is now null. A null `crs` and an absent
  // `length_unit` both read as no value.
  ASSERT_TRUE(write(table, *batch_of({{"a", doubles(2)}}),
                    R"({"count":[2,1,1],"crs":null,"kind":"block_model","layout":"regular","origin":[0,0,0],"rotation":[0,0,0],"size":[1,1,1]})"));
  auto reader = BlockModelReader::open(table);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->crs(), std::nullopt);
  EXPECT_EQ(reader->length_unit(), std::nullopt);
  // This text also lacks `layout`, but the complaint is about `count`, which has two values
  // instead of three.
  ASSERT_TRUE(write(table, *batch_of({{"a", doubles(2)}}),
                    R"({"count":[2,1],"kind":"block_model","origin":[0,0,0],"rotation":[0,0,0],"size":[1,1,1]})"));
  EXPECT_EQ(message(BlockModelReader::open(table)), "invalid gralven metadata: `count` must hold 3 values");
}

TEST_F(BlockStream, ZeroRowFileYieldsNothing) {
  auto p = path("m.parquet");
  const auto g = grid({4, 1, 1});
  auto writer = BlockModelWriter::create(p, g, FileLayout{FileLayout::Kind::Masked, std::nullopt}, std::nullopt);
  ASSERT_TRUE(writer);
  // A chunk without rows still counts as a write and gives the file its columns. Without it
  // finish() would refuse the file because no blocks were written.
  ASSERT_TRUE(writer->write(*core::BlockModel::masked(g, {}, batch_of({{"au", doubles(0)}}))));
  ASSERT_TRUE(std::move(*writer).finish());
  auto reader = BlockModelReader::open(p);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->rows(), 0u);
  // An empty file ends the pass at once; it does not yield one piece with zero rows.
  EXPECT_TRUE(drain(std::move(*reader->chunks(5, std::nullopt))).empty());
}

TEST_F(BlockWriter, RegularFileTakesEveryCellOnceInOrder) {
  const auto g = grid({10, 10, 10});
  const auto regular = FileLayout{};
  // Each call starts a new writer on the same path. The blocks below depend on the first one
  // finishing and the later ones not, so the file of the first block is what remains at the end.
  auto fresh = [&] { return std::move(*BlockModelWriter::create(path("r.parquet"), g, regular, std::nullopt)); };
  {
    auto w = fresh();
    // The three chunks cover cells 0 to 399, 400 to 799 and 800 to 999, which is all 1000 cells
    // without gap or overlap.
    for (auto [first, n] : {std::pair{0, 400}, {400, 400}, {800, 200}})
      ASSERT_TRUE(w.write(masked_piece(g, first, n)));
    ASSERT_TRUE(std::move(w).finish());
    auto back = read_parquet(path("r.parquet"));
    ASSERT_TRUE(back) << back.error().message();
    auto& model = std::get<core::BlockModel>(*back);
    EXPECT_TRUE(std::holds_alternative<core::Regular>(model.layout()));
    auto au = std::static_pointer_cast<arrow::DoubleArray>(model.attributes()->column(0));
    // Values restart at 0 in each piece, so cell 399 holds 399, cell 400 holds 0 and cell 999
    // holds 999 - 800 = 199.
    EXPECT_EQ(au->Value(399), 399.0);
    EXPECT_EQ(au->Value(400), 0.0);
    EXPECT_EQ(au->Value(999), 199.0);
    // Each chunk written here became a row group of its own, so the caller's chunk sizes show in
    // the file.
    EXPECT_EQ(row_groups(path("r.parquet")), (std::vector<std::int64_t>{400, 400, 200}));
  }
  {
    auto w = fresh();
    ASSERT_TRUE(w.write(masked_piece(g, 0, 400)));
    // After cells 0 to 399 the next cell must be 400, so a chunk starting at 800 would leave a
    // gap.
    EXPECT_EQ(message(w.write(masked_piece(g, 800, 200))),
              "invalid gralven metadata: a regular file takes every cell once, in index order");
    ASSERT_TRUE(w.write(masked_piece(g, 400, 200)));  // a refused chunk leaves the writer usable
    // The refused chunk added nothing to the count: 400 + 200 = 600 cells were taken, and finish()
    // will not complete a regular file with cells missing.
    EXPECT_EQ(message(std::move(w).finish()), "invalid gralven metadata: a regular file needs all 1000 cells, got 600");
  }
  {
    auto w = fresh();
    auto whole = regular_model(g);
    // A regular model is accepted as one chunk of all 1000 cells. Writing it again would start at
    // cell 0 once more, so it is refused.
    ASSERT_TRUE(w.write(whole));
    EXPECT_EQ(message(w.write(whole)), "invalid gralven metadata: a regular file takes every cell once, in index order");
    core::Geometry moved = g;
    // Geometry is compared without a tolerance that would forgive 1e-9. The piece starts at cell
    // 1000 and has no rows, so neither its order nor its cells can be the cause of the refusal.
    moved.origin[0] += 1e-9;
    EXPECT_EQ(message(w.write(masked_piece(moved, 1000, 0))), "invalid gralven metadata: chunk geometry differs from the file's");
  }
  {
    auto w = fresh();
    EXPECT_EQ(message(std::move(w).finish()), "invalid gralven metadata: a regular file needs all 1000 cells, got 0");
  }
  // The one file is from the first block. The writers that failed or were dropped left no
  // temporary file beside it.
  EXPECT_EQ(listing(), std::vector<std::string>{"r.parquet"});
}

TEST_F(BlockWriter, ReservedColumnsByLayout) {
  const auto g = grid({4, 1, 1});
  // A regular file with attributes has no reserved column; without, the index.
  ASSERT_TRUE(write_block_model(path("a.parquet"), regular_model(g)));
  EXPECT_EQ(names(*(*read_table(path("a.parquet")))->schema()), (std::vector<std::string>{"au", "cu"}));
  ASSERT_TRUE(write_block_model(path("b.parquet"), *core::BlockModel::regular(g, util::empty(4))));
  auto b = *read_table(path("b.parquet"));
  EXPECT_EQ(names(*b->schema()), std::vector<std::string>{"__gralven_index"});
  EXPECT_FALSE(b->schema()->field(0)->nullable());
  auto back = read_parquet(path("b.parquet"));
  ASSERT_TRUE(back);
  // The index column alone does not make a model masked: this file has one and still reads back as
  // regular.
  EXPECT_TRUE(std::holds_alternative<core::Regular>(std::get<core::BlockModel>(*back).layout()));

  // A regular chunk in a masked file stores its row numbers as cells.
  auto w = BlockModelWriter::create(path("c.parquet"), g, FileLayout{FileLayout::Kind::Masked, std::nullopt}, std::nullopt);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write(regular_model(g)));
  ASSERT_TRUE(std::move(*w).finish());
  auto c = *read_table(path("c.parquet"));
  // The reserved column comes after the attributes, so the attribute positions stay the same with
  // or without it.
  EXPECT_EQ(names(*c->schema()), (std::vector<std::string>{"au", "cu", "__gralven_index"}));
  EXPECT_TRUE(c->column(2)->Equals(*util::make_uint64({0, 1, 2, 3})));
}

TEST_F(BlockWriter, LayoutRefusalsAndOrder) {
  const auto g = grid({4, 1, 1});
  const FileLayout masked{FileLayout::Kind::Masked, std::nullopt};
  const FileLayout sub{FileLayout::Kind::Subblocked, std::nullopt};
  // Both rows belong to cell 1 and halve it along x. An extent lists the lower corner and then the
  // upper one, as fractions of the cell: x from 0 to 0.5, then from 0.5 to 1.
  auto subblocks = *core::BlockModel::subblocked(g, {1, 1}, {{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 1}},
                                                 std::nullopt, batch_of({{"au", doubles(2)}}));
  {
    auto w = std::move(*BlockModelWriter::create(path("m.parquet"), g, masked, std::nullopt));
    EXPECT_EQ(message(w.write(subblocks)), "invalid gralven metadata: sub-blocks cannot go to a masked file");
    ASSERT_TRUE(w.write(masked_piece(g, 1, 1)));
    // The order must hold across chunks and is strict: after cell 1, both cell 0 and cell 1 again
    // are refused.
    EXPECT_EQ(message(w.write(masked_piece(g, 0, 1))), "invalid gralven metadata: blocks must be written in increasing cell order");
    EXPECT_EQ(message(w.write(masked_piece(g, 1, 1))), "invalid gralven metadata: blocks must be written in increasing cell order");
    // Columns differing from the first chunk's are refused.
    auto other = *core::BlockModel::masked(g, {3}, batch_of({{"cu", doubles(1)}}));
    EXPECT_EQ(message(w.write(other)), "invalid gralven metadata: chunk columns differ from the file's");
    ASSERT_TRUE(w.write(masked_piece(g, 2, 2)));
    ASSERT_TRUE(std::move(w).finish());
  }
  {
    auto w = std::move(*BlockModelWriter::create(path("s.parquet"), g, sub, std::nullopt));
    // Masked and regular chunks are not turned into whole-cell sub-blocks; the caller has to pass
    // a sub-blocked model.
    EXPECT_EQ(message(w.write(masked_piece(g, 0, 1))), "invalid gralven metadata: a sub-blocked file takes sub-blocked chunks");
    EXPECT_EQ(message(w.write(regular_model(g))), "invalid gralven metadata: a sub-blocked file takes sub-blocked chunks");
    ASSERT_TRUE(w.write(subblocks));
    // One whole cell 0 after a chunk of cell 1. Repeating a parent inside a chunk is fine, as the
    // chunk above does, but a later chunk may not go back.
    auto earlier = *core::BlockModel::subblocked(g, {0}, {core::kWholeCell}, std::nullopt, batch_of({{"au", doubles(1)}}));
    EXPECT_EQ(message(w.write(earlier)), "invalid gralven metadata: blocks must be written in increasing cell order");
    ASSERT_TRUE(std::move(w).finish());
  }
  // Nothing written: the file is refused and nothing appears at the path.
  auto w = std::move(*BlockModelWriter::create(path("empty.parquet"), g, masked, std::nullopt));
  // With no chunk the writer never learned its columns. This differs from a chunk with zero rows,
  // which makes a valid file.
  EXPECT_EQ(message(std::move(w).finish()), "invalid gralven metadata: no blocks were written");
  EXPECT_FALSE(fs::exists(path("empty.parquet")));
}

TEST_F(BlockWriter, MetadataTextAndUnits) {
  const auto g = grid({10, 20, 5}, {5, 5, 2.5});
  auto w = std::move(*BlockModelWriter::create(path("r.parquet"), g, FileLayout{}, std::nullopt));
  w.with_length_unit("m");
  // The text is compared to the letter: keys in alphabetical order, no spaces, and whole numbers
  // of floating type keeping their ".0". It can be read before any chunk is written.
  EXPECT_EQ(w.metadata_text(),
            R"({"count":[10,20,5],"crs":null,"kind":"block_model","layout":"regular","length_unit":"m","origin":[0.0,0.0,0.0],"rotation":[0.0,0.0,0.0],"size":[5.0,5.0,2.5]})");
  // Clearing the unit keeps the key with a null value. A writer never given a unit leaves the key
  // out altogether, as the sub-blocked text below shows.
  w.with_length_unit(std::nullopt);
  EXPECT_NE(w.metadata_text().find(R"("length_unit":null)"), std::string::npos);

  // One cell along y and z: cells of 0.5 at y 1e16, or of 1e-7 beside an
  // extent of 1e21 dipped into z, could not be told apart.
  core::Geometry rotated = grid({2, 1, 1}, {1e21, 0.5, 1e-7}, {-1.5, 1e16, 12.5});
  rotated.rotation = {30, -10, 90};
  auto s = std::move(*BlockModelWriter::create(path("s.parquet"), rotated,
                                               FileLayout{FileLayout::Kind::Subblocked, std::nullopt}, "EPSG:32750"));
  // Here the sub-blocked layout adds a "grid" key, null because no sub-grid was given. Large and
  // small numbers take the short exponent form, 1e16 and 1e-7, without a plus sign or padding
  // zeros.
  EXPECT_EQ(s.metadata_text(),
            R"({"count":[2,1,1],"crs":"EPSG:32750","grid":null,"kind":"block_model","layout":"subblocked","origin":[-1.5,1e16,12.5],"rotation":[30.0,-10.0,90.0],"size":[1e21,0.5,1e-7]})");

  // Units from the writer replace a chunk's own; names it lacks are skipped.
  auto attrs = *core::units::with_unit(batch_of({{"au", doubles(4)}, {"cu", doubles(4)}}), "au", "ppm");
  auto model = *core::BlockModel::regular(grid({4, 1, 1}), attrs);
  auto u = std::move(*BlockModelWriter::create(path("u.parquet"), model.geometry(), FileLayout{}, std::nullopt));
  // "au" arrives with "ppm" and must leave with "g/t". "zn" is not in the chunk and raises no
  // error, and "cu", which nobody gave a unit, must stay without one.
  u.with_units({{"au", "g/t"}, {"zn", "%"}});
  ASSERT_TRUE(u.write(model));
  ASSERT_TRUE(std::move(u).finish());
  auto back = *read_table(path("u.parquet"));
  EXPECT_EQ(util::field_unit(*back->schema()->field(0)), "g/t");
  EXPECT_EQ(util::field_unit(*back->schema()->field(1)), std::nullopt);
}

TEST_F(BlockWriter, SubblockedRoundTripAndOldFileKept) {
  const auto g = grid({3, 2, 2}, {10, 10, 5}, {100, 200, 300});
  // Cell 0 appears twice because it is split in two, and 11 is the last of the 3 x 2 x 2 = 12
  // cells. The gaps between parents are cells the model does not hold.
  std::vector<std::uint64_t> parents{0, 0, 5, 11};
  std::vector<core::Extent> extents{{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 1}, core::kWholeCell, {0, 0.25, 0, 1, 0.75, 0.5}};
  auto attrs = batch_of({{"au", doubles(4, 0.1)}, {"rock", util::make_utf8({"a", "b", "c", "d"})}});
  // The extents fit the 2 x 4 x 2 sub-grid: the y bounds 0.25 and 0.75 are 1/4 and 3/4, and the
  // bounds of 0.5 in x and z are 1/2.
  auto model = *core::BlockModel::subblocked(g, parents, extents, core::Subgrid{2, 4, 2}, attrs);
  model.set_crs("EPSG:2193");
  model.set_length_unit("ft");
  auto p = path("s.parquet");
  ASSERT_TRUE(write_block_model(p, model));
  auto back = read_parquet(p);
  ASSERT_TRUE(back) << back.error().message();
  auto& got = std::get<core::BlockModel>(*back);
  EXPECT_EQ(got.layout(), model.layout());
  EXPECT_EQ(got.geometry(), model.geometry());
  EXPECT_EQ(got.crs(), "EPSG:2193");
  EXPECT_EQ(got.length_unit(), "ft");
  EXPECT_TRUE(got.attributes()->Equals(*model.attributes()));

  // Streamed in pieces, each carries the file's sub-grid.
  auto pieces = drain(std::move(*BlockModelReader::open(p)->chunks(3, std::nullopt)));
  // Pieces are cut by rows, not by parent cells: four sub-blocks at 3 per piece give 3 and 1.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(std::get<core::Subblocked>(pieces[1].layout()).subgrid, (core::Subgrid{2, 4, 2}));

  // A writer abandoned half way leaves the finished file as it was.
  const std::string before = slurp(p);
  {
    // The writer targets the path of the finished file and goes out of scope without finish().
    // Even after an accepted chunk the old bytes must remain, and no temporary file may be left.
    auto w = std::move(*BlockModelWriter::create(p, g, FileLayout::of(model.layout()), std::nullopt));
    ASSERT_TRUE(w.write(model));
  }
  EXPECT_EQ(slurp(p), before);
  EXPECT_EQ(listing(), std::vector<std::string>{"s.parquet"});
}

using Result3 = std::expected<Columns, Error>;

TEST_F(StreamMap, KeepReplaceAndDrop) {
  const auto g = grid({25, 1, 1});
  auto model = regular_model(g);
  model.set_crs("EPSG:2193");
  model.set_length_unit("m");
  auto in = path("in.parquet");
  ASSERT_TRUE(write_block_model(in, model));

  struct Case {
    bool keep;
    std::vector<std::string> returned;
    std::vector<std::string> expect;
  };
  // `keep` decides whether the input columns go to the output. A returned column with an existing
  // name takes that column's place, and a new one goes to the end. With nothing kept and nothing
  // returned, the index column is all that is stored.
  const Case cases[] = {
      {true, {}, {"au", "cu"}},
      {true, {"au2"}, {"au", "cu", "au2"}},
      {true, {"cu"}, {"au", "cu"}},
      {false, {}, {"__gralven_index"}},
      {false, {"zz", "aa"}, {"zz", "aa"}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> seen;
    auto out = path("out.parquet");
    // The callback runs once per chunk, in order: 25 rows at 10 each are seen as 10, 10 and 5.
    // Each case writes over the output of the case before it.
    auto run = stream_map<Error>(in, out, 10, c.keep, [&](const core::BlockModel& piece) -> Result3 {
      seen.push_back(piece.rows());
      EXPECT_EQ(piece.attributes()->num_columns(), 2);  // every input column, whatever `keep`
      Columns cols;
      // The values restart for each piece, so row i of a piece holds -i.
      for (const auto& name : c.returned) cols.emplace_back(name, doubles(piece.rows(), -1));
      return cols;
    });
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{10, 10, 5}));
    EXPECT_EQ(names(*(*read_table(out))->schema()), c.expect);
    auto back = read_parquet(out);
    ASSERT_TRUE(back) << back.error().message();
    auto& got = std::get<core::BlockModel>(*back);
    // The callback returns columns only; the layout, CRS and length unit of the output are carried
    // over from the input file.
    EXPECT_TRUE(std::holds_alternative<core::Regular>(got.layout()));
    EXPECT_EQ(got.crs(), "EPSG:2193");
    EXPECT_EQ(got.length_unit(), "m");
    if (c.keep && c.returned == std::vector<std::string>{"cu"}) {
      auto cu = std::static_pointer_cast<arrow::DoubleArray>(got.attributes()->column(1));
      // Row 11 is row 1 of the second piece and row 24 is row 4 of the third, giving -1 and -4.
      // The input's own "cu" would have held 22 and 48 there.
      EXPECT_EQ(cu->Value(11), -1.0);
      EXPECT_EQ(cu->Value(24), -4.0);
    }
  }
}

TEST_F(StreamMap, FailuresLeaveTheOutputUntouched) {
  const auto g = grid({25, 1, 1});
  auto in = path("in.parquet");
  ASSERT_TRUE(write_block_model(in, regular_model(g)));
  const std::string input_bytes = slurp(in);
  auto out = path("out.parquet");
  // The output starts as plain text that no run here could produce, so any write to it, even a
  // valid Parquet file, is noticed at the end.
  spit(out, "previous contents");
  auto identity = [](const core::BlockModel&) -> Result3 { return Columns{}; };

  EXPECT_EQ(message(stream_map<Error>(in, out, 0, true, identity)),
            "invalid gralven metadata: chunks need at least one row");
  EXPECT_EQ(message(stream_map<Error>(in, in, 10, true, identity)),
            "invalid gralven metadata: the output must differ from the input");
  // A hard link is a second name for the same file, so comparing the two path texts would not find
  // that input and output are one.
  fs::create_hard_link(in, path("link.parquet"));
  EXPECT_FALSE(stream_map<Error>(in, path("link.parquet"), 10, true, identity));

  int calls = 0;
  auto failing = [&](const core::BlockModel& piece) -> Result3 {
    // Fails on the second of three chunks, when the first has already been handed over, so the run
    // has to give up a half-written output. The callback's own error comes back unchanged.
    if (++calls == 2) return std::unexpected(Error::metadata("stop"));
    return Columns{{"x", doubles(piece.rows())}};
  };
  EXPECT_EQ(message(stream_map<Error>(in, out, 10, true, failing)), "invalid gralven metadata: stop");
  // Both callbacks share the counter, so it has to go back to 0 for the first chunk to return "x"
  // again.
  calls = 0;
  auto changing = [&](const core::BlockModel& piece) -> Result3 {
    return Columns{{++calls == 1 ? "x" : "y", doubles(piece.rows())}};
  };
  EXPECT_EQ(message(stream_map<Error>(in, out, 10, true, changing)),
            "invalid gralven metadata: chunk columns differ from the file's");
  // The column has 3 rows for a chunk of 10. In the message, 3 is the length of the returned
  // column and 10 the rows of the chunk.
  auto short_column = [&](const core::BlockModel&) -> Result3 { return Columns{{"x", doubles(3)}}; };
  EXPECT_EQ(message(stream_map<Error>(in, out, 10, true, short_column)), "expected 3 rows, found 10");

  // One check for all the failures above: the output keeps its old text, the input its bytes, and
  // the listing shows no temporary file from any run.
  EXPECT_EQ(slurp(out), "previous contents");
  EXPECT_EQ(slurp(in), input_bytes);
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.parquet", "link.parquet", "out.parquet"}));
}

}  // namespace
}  // namespace gralven::io::parquet
