/*
 * Pins the texts and properties of the core error and of the file error that can wrap it. Callers
 * see these messages, so they are compared whole. An Arrow status becomes a core error, which in
 * turn becomes a file error, and the out-of-memory property has to survive each step. File errors
 * made from an errno also carry up to two paths, kept apart from the message.
 */
#include <gtest/gtest.h>

#include <arrow/status.h>

#include <cerrno>

#include "gralven/io/error.h"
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
  // Copy-initialization compiles just as long as the conversion from a status is implicit.
  Error e = arrow::Status::Invalid("boom");
  EXPECT_TRUE(e.is<Error::Arrow>());
  EXPECT_EQ(e.message(), arrow::Status::Invalid("boom").ToString());
}

// A failed allocation stays known as such through the core and file errors,
// so that the interface can raise MemoryError for it.
TEST(CoreError, OutOfMemoryIsKeptThroughTheFileError) {
  const Error oom = arrow::Status::OutOfMemory("malloc of size 8 failed");
  const Error other = arrow::Status::Invalid("boom");
  EXPECT_TRUE(oom.out_of_memory());
  EXPECT_FALSE(other.out_of_memory());
  EXPECT_FALSE(Error::geometry("bad").out_of_memory());
  // Wrapping a core error must pass its answer on, both when it is true and when it is false.
  EXPECT_TRUE(io::Error(oom).out_of_memory());
  EXPECT_FALSE(io::Error(other).out_of_memory());
  EXPECT_TRUE(io::Error::arrow(arrow::Status::OutOfMemory("x")).out_of_memory());
  EXPECT_TRUE(io::Error::parquet(arrow::Status::OutOfMemory("x")).out_of_memory());
  EXPECT_FALSE(io::Error::parquet(arrow::Status::IOError("x")).out_of_memory());
  // Here the errno alone decides: ENOMEM counts as out of memory, ENOENT does not.
  EXPECT_TRUE(io::Error::os(ENOMEM).out_of_memory());
  EXPECT_FALSE(io::Error::os(ENOENT).out_of_memory());
  EXPECT_FALSE(io::Error::io("stream did not contain valid UTF-8").out_of_memory());
}

// An operating-system failure carries the file it concerns beside its
// number; the first file named stays, and other errors take none.
TEST(FileErrorPath, TheFirstFileNamedStays) {
  const io::Error opened = io::Error::os(ENOENT, "/data/a.csv");
  // The message leaves the path out; it has to be fetched through path().
  EXPECT_EQ(opened.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(opened.path(), "/data/a.csv");
  EXPECT_EQ(opened.path2(), "");
  // Works on a copy, so the constant original keeps its path for the other checks.
  EXPECT_EQ(io::Error(opened).on_file("/data/b.csv").path(), "/data/a.csv");
  EXPECT_EQ(io::Error::os(EIO).on_file("/data/b.csv").path(), "/data/b.csv");
  EXPECT_EQ(io::Error::io("interrupted").on_file("/data/b.csv").path(), "");
  EXPECT_EQ(io::Error::vtk("bad").on_file("/data/b.csv").path(), "");
  // An operation on two files, such as a rename, names both, in the order given.
  const io::Error renamed = io::Error::os(EISDIR, "/d/.t.tmp", "/d/t");
  EXPECT_EQ(renamed.path(), "/d/.t.tmp");
  EXPECT_EQ(renamed.path2(), "/d/t");
  // The free on_file does the same for a whole result: a failure gains the path and keeps its
  // errno, and a value, here 3, passes through untouched.
  const io::IoResult<int> failed = io::on_file(io::IoResult<int>(std::unexpected(io::Error::os(EACCES))), "/p");
  EXPECT_EQ(failed.error().path(), "/p");
  EXPECT_EQ(failed.error().os_errno(), EACCES);
  EXPECT_EQ(*io::on_file(io::IoResult<int>(3), "/p"), 3);
}

}  // namespace
}  // namespace gralven
