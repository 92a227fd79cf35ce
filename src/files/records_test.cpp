/*
 * Checks that the setters write real JSON arrays, an empty list as [] rather than null, and that a
 * fresh snapshot reads the stored lists back.
 */
#include "files/records.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::files {
namespace {

using core::Store;

TEST(FilesRecords, SettersWriteArraysNotNull) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  ASSERT_TRUE(setFileOpenFiles(*s, {}));
  ASSERT_TRUE(setFileFavorites(*s, {FileFavorite{"home", "/root"}}));
  auto j = parseJSON(d.read("config.json"));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["file_open_files"], Json::array());
  EXPECT_EQ((*j)["file_favorites"][0]["path"], "/root");
  EXPECT_EQ(fileFavorites(*s->snapshot()).size(), 1u);
  EXPECT_TRUE(fileOpenFiles(*s->snapshot()).empty());
}

}  // namespace
}  // namespace vorna::files
