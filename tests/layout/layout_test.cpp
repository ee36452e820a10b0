/*
 * Checks that asking for the install folder also creates it, leaves existing content alone and
 * passes on the system's error text when it cannot be made. The fixture sets up a temporary tree
 * and hands its data folder to the layout code through a FakeApp, so the tests can compare the
 * answer with paths they built themselves.
 */
#include "install/install_folder.h"
#include "layout/layout.h"
#include "support/os_error.h"
#include "support/user_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

using test_support::FakeApp;
using test_support::read_bytes;
using test_support::write_bytes;

class LayoutInstallFolder : public ::testing::Test {
protected:
    FakeApp app() const { return FakeApp{m_data_folder}; }

    test_support::TemporaryUserFolders m_folders;
    fs::path m_root = m_folders.root();
    fs::path m_data_folder = m_folders.data_folder();
    fs::path m_install_folder = m_folders.install_folder();
};

TEST_F(LayoutInstallFolder, CreatesTheFolderAndEveryFolderAboveIt) {
    // Nothing above the install folder exists yet either, so the call has to make the whole chain.
    ASSERT_FALSE(fs::exists(m_root / "data"));
    auto folder = layout::install_folder(app());
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, m_root / "data/com.fernhollow.mistvalelauncher/game");
    EXPECT_TRUE(fs::is_directory(*folder));
    EXPECT_TRUE(fs::is_empty(*folder));
    // A folder that was just made has no version in it, which reads as an empty optional and not
    // as a failure.
    EXPECT_EQ(install::read_installed_version(*folder), std::nullopt);
}

TEST_F(LayoutInstallFolder, KeepsAnExistingFolderAndItsContent) {
    fs::create_directories(m_install_folder);
    write_bytes(m_install_folder / "Mistvale.exe", "game");
    auto folder = layout::install_folder(app());
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, m_install_folder);
    EXPECT_EQ(read_bytes(m_install_folder / "Mistvale.exe"), "game");
}

TEST_F(LayoutInstallFolder, FolderThatCannotBeMadeGivesTheSystemText) {
    // Starts from the shared list of data folder problems and adds the one that belongs to this
    // layout: a file where the "game" folder should go.
    auto cases = test_support::data_folder_problems(m_root);
    fs::create_directories(m_data_folder);
    write_bytes(m_data_folder / "game", "not a folder");
    cases.push_back({"a file named game in the data folder", m_data_folder, {"File exists (os error 17)", 183}});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto folder = layout::install_folder(FakeApp{c.data_folder});
        ASSERT_FALSE(folder);
        EXPECT_TRUE(test_support::is_error(folder.error(), c.text));
    }
}

// Creation goes from the top down and is not undone: after the failure at the third level the two
// folders above it stay.
TEST_F(LayoutInstallFolder, LeavesTheFoldersItCouldMake) {
    // A name longer than any file system allows stops the creation below two new folders.
    std::string const too_long(300, 'x');
    // 300 characters exceed the 255 that common file systems allow for one name, while "new-1" and
    // "new-2" can be made.
    auto folder = layout::install_folder(FakeApp{m_root / "new-1" / "new-2" / too_long});
    ASSERT_FALSE(folder);
    // (Windows: ERROR_FILENAME_EXCED_RANGE; Wine 8 answers ERROR_FILE_NOT_FOUND.)
    EXPECT_TRUE(test_support::is_error(folder.error(), {"File name too long (os error 36)", {206, 2}}));
    EXPECT_TRUE(fs::is_directory(m_root / "new-1" / "new-2"));
}

} // namespace
