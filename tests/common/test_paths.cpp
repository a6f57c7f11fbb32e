// The settings and cache folders under XDG_CONFIG_HOME, XDG_CACHE_HOME and HOME, created in a
// private temporary folder.
#include "Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace vexmor::obpyx;
namespace fs = std::filesystem;

namespace {

// Saves the three variables before each test, runs it inside a fresh folder under /tmp, and then
// restores the variables and deletes the folder.
class PathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // An unset variable is saved as nullopt rather than as an empty string, so TearDown
            // can unset it again instead of leaving it set but empty.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        // mkdtemp writes the generated name into its argument, so the pattern has to be a writable
        // array.
        char pattern[] = "/tmp/ob-paths-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }

    void TearDown() override
    {
        // saved_ was filled in kVariables order, so index i restores the same variable.
        for (std::size_t i = 0; i < saved_.size(); ++i)
            Set(kVariables[i], saved_[i]);
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ignored);
    }

    static void Set(const char* name, const std::optional<std::string>& value)
    {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }

    // Sets or unsets all three variables on every call, so no value carries over between loop
    // cases.
    void SetEnv(std::optional<std::string> configHome, std::optional<std::string> cacheHome,
                std::optional<std::string> home)
    {
        Set("XDG_CONFIG_HOME", configHome);
        Set("XDG_CACHE_HOME", cacheHome);
        Set("HOME", home);
    }

    static constexpr const char* kVariables[] = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"};
    std::vector<std::optional<std::string>> saved_;
    fs::path root_;
};

}  // namespace

TEST_F(PathsTest, ConfigFileUnderXdgOrHome)
{
    const std::string xdg = (root_ / "xdg-config").string();
    const std::string home = (root_ / "home").string();
    struct Case {
        std::optional<std::string> configHome;
        std::optional<std::string> home;
        fs::path expected;
    };
    // A non-empty XDG_CONFIG_HOME wins with or without HOME; an empty or unset one falls back to
    // HOME/.config.
    const std::vector<Case> cases = {
        {xdg, home, fs::path(xdg) / "obpyx" / "config.dat"},
        {xdg, std::nullopt, fs::path(xdg) / "obpyx" / "config.dat"},
        {"", home, fs::path(home) / ".config" / "obpyx" / "config.dat"},
        {std::nullopt, home, fs::path(home) / ".config" / "obpyx" / "config.dat"},
    };
    for (const auto& c : cases) {
        SetEnv(c.configHome, std::nullopt, c.home);
        EXPECT_EQ(GetConfigFilePath(), c.expected);
        // The call creates the obpyx folder but not the file inside it.
        EXPECT_TRUE(fs::is_directory(c.expected.parent_path()));
        EXPECT_FALSE(fs::exists(c.expected));  // the database file is made by its first opening
    }
}

TEST_F(PathsTest, CacheFolderUnderXdgOrHome)
{
    const std::string xdg = (root_ / "c").string();
    const std::string home = (root_ / "home").string();
    SetEnv(std::nullopt, xdg, home);
    EXPECT_EQ(GetCacheDir(), fs::path(xdg) / "obpyx");
    EXPECT_TRUE(fs::is_directory(fs::path(xdg) / "obpyx"));
    // An empty XDG_CACHE_HOME counts as unset and falls back to HOME/.cache.
    SetEnv(std::nullopt, "", home);
    EXPECT_EQ(GetCacheDir(), fs::path(home) / ".cache" / "obpyx");
    EXPECT_TRUE(fs::is_directory(fs::path(home) / ".cache" / "obpyx"));
    // Called again, the existing folder is kept.
    EXPECT_EQ(GetCacheDir(), fs::path(home) / ".cache" / "obpyx");
}

TEST_F(PathsTest, ThrowsWhenNoFolderIsUsable)
{
    // With no usable variable, both calls throw, for unset and empty values alike.
    SetEnv(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_THROW(GetConfigFilePath(), fs::filesystem_error);
    EXPECT_THROW(GetCacheDir(), fs::filesystem_error);
    SetEnv("", "", std::nullopt);
    EXPECT_THROW(GetConfigFilePath(), fs::filesystem_error);
    EXPECT_THROW(GetCacheDir(), fs::filesystem_error);
}

TEST_F(PathsTest, ThrowsWhenAFileIsInTheWay)
{
    // A regular file named as the XDG folder makes creating obpyx below it fail.
    std::ofstream(root_ / "file") << "x";
    SetEnv((root_ / "file").string(), (root_ / "file").string(), std::nullopt);
    EXPECT_THROW(GetConfigFilePath(), fs::filesystem_error);
    EXPECT_THROW(GetCacheDir(), fs::filesystem_error);
}
