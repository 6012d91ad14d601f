/*
 * Checks that two TempDir objects get distinct folders that exist, that writeFile creates missing
 * parent folders and writes the content, and that leaving scope removes the folder.
 */
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tarvolin::remote::test {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, GivesAPrivateFolderAndRemovesEverythingInIt) {
    fs::path kept;
    {
        TempDir a;
        TempDir b;
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::is_directory(a.path()));
        const fs::path file = a.writeFile("nested/dir/file.txt", "content");
        std::ifstream in(file);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "content");
        fs::create_directory(a / "locked");
        // A subfolder left without write permission must not stop the removal checked below.
        fs::permissions(a / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        kept = a.path();
    }
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace tarvolin::remote::test
