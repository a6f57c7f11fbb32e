// The verbs of writing beside a name, each alone: a temporary is private whatever the folder's
// default access list says; taking a name never replaces when told so; replacing only the checked
// file refuses any other file that stands at the name by then, and leaves no temporary behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/acl.h>
#include <acl/libacl.h>

#include <set>
#include <string>

#include "container_fixture.h"
#include "ob_write_beside.h"

using namespace ob_test;

namespace {

constexpr gid_t kTeam = 54323; // the group a folder's default list names

class WriteBesideTest : public ContainerTest {
protected:
    void SetUp() override
    {
        ContainerTest::SetUp();
        old_mask_ = umask(022);
        ASSERT_EQ(ob_place_open(factory_, path("name").c_str(), &place_), 0) << strerror(errno);
    }

    void TearDown() override
    {
        ob_place_clear(&place_);
        ob_left_behind_clear(&left_behind_);
        umask(old_mask_);
        ContainerTest::TearDown();
    }

    // A temporary beside "name" holding bytes, written and synced; its name in *temporary.
    ob_file_handle *Temporary(const Bytes &bytes, std::string *temporary)
    {
        char *name = nullptr;
        ob_file_handle *output = ob_write_beside_temporary(&place_, path("name").c_str(), nullptr, nullptr,
                                                           &left_behind_, &name);
        EXPECT_NE(output, nullptr) << strerror(errno);
        if (output == nullptr)
            return nullptr;
        *temporary = name;
        free(name);
        EXPECT_EQ(ob_file_handle_write(output, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
        EXPECT_EQ(ob_file_handle_fsync(output), 0);
        return output;
    }

    struct stat Stat(const std::string &name)
    {
        struct stat st {};
        EXPECT_EQ(lstat(path(name).c_str(), &st), 0) << name;
        return st;
    }

    ob_place place_{};
    ob_left_behind left_behind_{};
    mode_t old_mask_ = 022;
};

TEST_F(WriteBesideTest, ATemporaryIsPrivateWhateverTheFolderDefaultListSays)
{
    acl_t list = acl_from_text(("u::rwx,g::rwx,o::rwx,m::rwx,g:" + std::to_string(kTeam) + ":rwx").c_str());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(acl_set_file(folder_.c_str(), ACL_TYPE_DEFAULT, list), 0) << strerror(errno);
    acl_free(list);

    std::string temporary;
    ob_file_handle *output = Temporary(pattern_bytes(100), &temporary);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(temporary.rfind(".ombrelune-", 0), 0u) << temporary;
    EXPECT_EQ(temporary.size(), std::string(".ombrelune-").size() + 6);

    acl_t access = acl_get_file(path(temporary).c_str(), ACL_TYPE_ACCESS);
    ASSERT_NE(access, nullptr);
    mode_t equivalent = 0;
    EXPECT_EQ(acl_equiv_mode(access, &equivalent), 0) << "the folder's entries came with the temporary";
    EXPECT_EQ(equivalent & 07777, 0600u);
    acl_free(access);
    ob_file_handle_release(output);
}

// Taking the name: never replacing refuses any file at the name; replacing only the checked file
// refuses a file moved there after the check, and a name that is gone. The refused temporary is
// removed, and what stood at the name stays as it was.
TEST_F(WriteBesideTest, TakingTheNameReplacesOnlyWhatThePolicyAllows)
{
    const Bytes result = pattern_bytes(3000, 7);
    const Bytes checked_bytes = pattern_bytes(200, 8);
    const Bytes other_bytes = pattern_bytes(300, 9);
    struct Case {
        const char *what;
        int flags;
        bool name_exists;     // a file stands at the name when the check is made
        bool other_moved_in;  // another file is renamed onto the name after the check
        bool name_removed;    // the name is removed after the check
        int error;            // 0 for success
    } cases[] = {
        { "never replace, free name", OB_TAKE_NAME_NEVER_REPLACE, false, false, false, 0 },
        { "never replace, taken name", OB_TAKE_NAME_NEVER_REPLACE, true, false, false, EEXIST },
        { "replace the checked file", OB_TAKE_NAME_REPLACE_CHECKED, true, false, false, 0 },
        { "another file moved in", OB_TAKE_NAME_REPLACE_CHECKED, true, true, false, EEXIST },
        { "the checked file removed", OB_TAKE_NAME_REPLACE_CHECKED, true, false, true, ENOENT },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path("name").c_str());
        struct stat checked {};
        if (c.name_exists) {
            write_file(path("name"), checked_bytes);
            checked = Stat("name");
        }
        std::string temporary;
        ob_file_handle *output = Temporary(result, &temporary);
        ASSERT_NE(output, nullptr);
        if (c.other_moved_in) {
            write_file(path("other"), other_bytes);
            ASSERT_EQ(rename(path("other").c_str(), path("name").c_str()), 0);
        }
        if (c.name_removed) {
            ASSERT_EQ(unlink(path("name").c_str()), 0);
        }

        errno = 0;
        const int taken = ob_write_beside_take_name(&place_, temporary.c_str(), path("name").c_str(), c.flags,
                                                    c.name_exists ? &checked : nullptr, &left_behind_);
        ob_file_handle_release(output);
        if (c.error == 0) {
            EXPECT_EQ(taken, 0) << strerror(errno);
            EXPECT_EQ(read_file(path("name")), result);
            EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "name" }));
        } else {
            EXPECT_EQ(taken, -1);
            EXPECT_EQ(errno, c.error);
            if (c.name_removed) {
                EXPECT_EQ(list_folder(folder_), (std::set<std::string>{}));
            } else {
                EXPECT_EQ(read_file(path("name")), c.other_moved_in ? other_bytes : checked_bytes);
                EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "name" }));
            }
        }
        EXPECT_EQ(left_behind_.path, nullptr);
    }
}

// The access of a source, prepared before the name is taken and opened after it: the temporary
// grants its owner alone until the last step, which gives the source's bits less the creation
// mask.
TEST_F(WriteBesideTest, TheSourceAccessOpensOnlyAtTheLastStep)
{
    write_file(path("source"), pattern_bytes(10), 0664);
    ASSERT_EQ(chmod(path("source").c_str(), 0664), 0);
    ob_file_handle *source = ob_file_handle_open(factory_, path("source").c_str(), O_RDONLY | O_CLOEXEC, 0);
    ASSERT_NE(source, nullptr);
    umask(027);

    std::string temporary;
    ob_file_handle *output = Temporary(pattern_bytes(10), &temporary);
    ASSERT_NE(output, nullptr);
    mode_t mode = 0;
    EXPECT_EQ(ob_write_beside_prepare_access(output, source, OB_ACCESS_OF_SOURCE, path("name").c_str(), &mode), 0);
    EXPECT_EQ(mode, 0640u);
    EXPECT_EQ(Stat(temporary).st_mode & 07777, 0600u);
    ASSERT_EQ(ob_write_beside_take_name(&place_, temporary.c_str(), path("name").c_str(),
                                        OB_TAKE_NAME_NEVER_REPLACE, nullptr, &left_behind_),
              0);
    EXPECT_EQ(Stat("name").st_mode & 07777, 0600u);
    EXPECT_EQ(ob_write_beside_open_access(output, mode, path("name").c_str()), 0);
    EXPECT_EQ(Stat("name").st_mode & 07777, 0640u);
    ob_file_handle_release(output);
    ob_file_handle_release(source);
}

} // namespace
