// Plain file handles over real files in a temporary folder and over the root folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "log_capture.h"
#include "ob_file_handle.h"

namespace {

class FileHandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ob_file_handle_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        int descriptor = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_NE(descriptor, -1);
        factory_ = plain_file_handle_create(descriptor, 1);
        ASSERT_NE(factory_, nullptr);
        int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_NE(root, -1);
        root_ = plain_file_handle_create(root, 1);
        ASSERT_NE(root_, nullptr);
        ob_test::LogCapture::instance().clear();
    }

    void TearDown() override
    {
        ob_file_handle_release(factory_);
        ob_file_handle_release(root_);
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    void write_file(const std::string &name, const std::string &content)
    {
        int descriptor = open((folder_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_NE(descriptor, -1);
        ASSERT_EQ(write(descriptor, content.data(), content.size()), (ssize_t)content.size());
        close(descriptor);
    }

    std::string read_all(ob_file_handle *handle)
    {
        char buffer[256];
        ssize_t got = ob_file_handle_read(handle, buffer, sizeof buffer, 0);
        return got < 0 ? std::string("<error>") : std::string(buffer, (size_t)got);
    }

    static bool is_open(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

    static int descriptor_of(ob_file_handle *handle)
    {
        // The plain handle's descriptor follows the generic part and the owns flag.
        struct layout {
            ob_file_handle base;
            int owns;
            int descriptor;
        };
        return reinterpret_cast<layout *>(handle)->descriptor;
    }

    std::string folder_;
    ob_file_handle *factory_ = nullptr;
    ob_file_handle *root_ = nullptr;
};

TEST_F(FileHandleTest, RootFactoryOpensAbsolutePaths)
{
    write_file("a.txt", "alpha");
    // "/tmp/..." through the root factory is "tmp/..." relative to "/".
    ob_file_handle *file = ob_file_handle_open(root_, (folder_ + "/a.txt").c_str(), O_RDONLY, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(read_all(file), "alpha");
    ob_file_handle_release(file);

    // Two leading slashes lose only the first; the second still anchors at the root.
    file = ob_file_handle_open(root_, ("/" + folder_ + "/a.txt").c_str(), O_RDONLY, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(read_all(file), "alpha");
    ob_file_handle_release(file);
}

TEST_F(FileHandleTest, FolderFactoryResolvesInsideItsFolder)
{
    write_file("b.txt", "bravo");
    // An absolute path through a factory over another folder resolves inside that folder.
    ob_file_handle *file = ob_file_handle_open(factory_, "/b.txt", O_RDONLY, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(read_all(file), "bravo");
    ob_file_handle_release(file);

    // A relative path is relative to the factory's folder, not the working folder.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir("/"), 0);
    file = ob_file_handle_open(factory_, "b.txt", O_RDONLY, 0);
    EXPECT_EQ(chdir(here), 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(read_all(file), "bravo");
    ob_file_handle_release(file);

    // The folder's own absolute path does not exist inside the folder.
    errno = 0;
    EXPECT_EQ(ob_file_handle_open(factory_, (folder_ + "/b.txt").c_str(), O_RDONLY, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileHandleTest, GetattrUsesAbsolutePathUnchanged)
{
    write_file("c.txt", "charlie!");
    struct stat info;
    // Through a factory over a different folder, an absolute path still names the real file.
    ASSERT_EQ(ob_file_handle_getattr(factory_, (folder_ + "/c.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 8);
    ASSERT_EQ(ob_file_handle_getattr(factory_, "c.txt", &info), 0);
    EXPECT_EQ(info.st_size, 8);

    errno = 0;
    EXPECT_EQ(ob_file_handle_getattr(factory_, "/c.txt", &info), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(ob_test::LogCapture::instance().contains(
        "PlainFileHandle", OB_LOG_ERROR, std::string("fstatat failed: ") + strerror(ENOENT)));
}

TEST_F(FileHandleTest, OpenFailureKeepsErrnoAndLogsNothing)
{
    errno = 0;
    EXPECT_EQ(ob_file_handle_open(factory_, "/missing.txt", O_RDONLY, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    write_file("exists.txt", "x");
    EXPECT_EQ(ob_file_handle_open(factory_, "/exists.txt", O_WRONLY | O_CREAT | O_EXCL, 0600),
              nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(ob_test::LogCapture::instance().lines().empty());
}

TEST_F(FileHandleTest, PositionalReadWriteTruncateAndAttributes)
{
    ob_file_handle *file =
        ob_file_handle_open(factory_, "/d.bin", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ob_file_handle_write(file, "world", 5, 6), 5);
    EXPECT_EQ(ob_file_handle_write(file, "hello ", 6, 0), 6);
    char buffer[16] = {};
    EXPECT_EQ(ob_file_handle_read(file, buffer, 5, 6), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_EQ(read_all(file), "hello world");

    EXPECT_EQ(ob_file_handle_truncate(file, 5), 0);
    struct stat info;
    ASSERT_EQ(ob_file_handle_fgetattr(file, &info), 0);
    EXPECT_EQ(info.st_size, 5);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ob_file_handle_flush(file), 0);
    EXPECT_EQ(ob_file_handle_fsync(file), 0);
    // flush closes only a duplicate: the handle still works.
    EXPECT_EQ(read_all(file), "hello");
    ob_file_handle_release(file);
}

TEST_F(FileHandleTest, FailingSlotsLogAndKeepErrno)
{
    write_file("ro.txt", "read only");
    ob_file_handle *file = ob_file_handle_open(factory_, "/ro.txt", O_RDONLY, 0);
    ASSERT_NE(file, nullptr);
    auto &log = ob_test::LogCapture::instance();

    errno = 0;
    EXPECT_EQ(ob_file_handle_write(file, "x", 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(log.contains("PlainFileHandle", OB_LOG_ERROR,
                             std::string("pwrite failed: ") + strerror(EBADF)));

    errno = 0;
    EXPECT_EQ(ob_file_handle_truncate(file, 0), -1);
    EXPECT_EQ(errno, EINVAL); // ftruncate on a descriptor not open for writing
    EXPECT_TRUE(log.contains("PlainFileHandle", OB_LOG_ERROR,
                             std::string("ftruncate failed: ") + strerror(EINVAL)));

    errno = 0;
    char buffer[4];
    EXPECT_EQ(ob_file_handle_read(file, buffer, sizeof buffer, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains("PlainFileHandle", OB_LOG_ERROR,
                             std::string("pread failed: ") + strerror(EINVAL)));

    errno = 0;
    EXPECT_EQ(ob_file_handle_unlink(factory_, "/missing"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(log.contains("PlainFileHandle", OB_LOG_ERROR,
                             std::string("unlinkat failed: ") + strerror(ENOENT)));

    errno = 0;
    EXPECT_EQ(ob_file_handle_rename(factory_, "/missing", "/other"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(log.contains("PlainFileHandle", OB_LOG_ERROR,
                             std::string("renameat failed: ") + strerror(ENOENT)));
    ob_file_handle_release(file);
}

TEST_F(FileHandleTest, RenameAndUnlinkDropOneLeadingSlash)
{
    write_file("from.txt", "moved");
    ASSERT_EQ(ob_file_handle_rename(factory_, "/from.txt", "/to.txt"), 0);
    EXPECT_NE(access((folder_ + "/to.txt").c_str(), F_OK), -1);
    EXPECT_EQ(access((folder_ + "/from.txt").c_str(), F_OK), -1);
    // Through the root factory the absolute paths of the same files work.
    ASSERT_EQ(ob_file_handle_rename(root_, (folder_ + "/to.txt").c_str(),
                                    (folder_ + "/back.txt").c_str()),
              0);
    ASSERT_EQ(ob_file_handle_unlink(root_, (folder_ + "/back.txt").c_str()), 0);
    EXPECT_EQ(access((folder_ + "/back.txt").c_str(), F_OK), -1);
}

TEST_F(FileHandleTest, RenameWithoutReplacingLinksAndPermissionBits)
{
    write_file("from", "new");
    write_file("taken", "old");
    errno = 0;
    EXPECT_EQ(ob_file_handle_rename_noreplace(factory_, "from", "/taken"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(ob_test::LogCapture::instance().contains("PlainFileHandle", OB_LOG_ERROR,
                                                         "rename without replacing failed: File exists"));
    ASSERT_EQ(ob_file_handle_rename_noreplace(factory_, "/from", "free"), 0);
    ob_file_handle *moved = ob_file_handle_open(factory_, "free", O_RDWR, 0);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(read_all(moved), "new");
    EXPECT_EQ(access((folder_ + "/from").c_str(), F_OK), -1);

    ASSERT_EQ(ob_file_handle_fchmod(moved, 0640), 0);
    struct stat st;
    ASSERT_EQ(stat((folder_ + "/free").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ob_file_handle_release(moved);

    ASSERT_EQ(symlink("../somewhere/else", (folder_ + "/link").c_str()), 0);
    char target[64];
    ssize_t length = ob_file_handle_readlink(factory_, "/link", target, sizeof target);
    ASSERT_EQ(length, 17);
    EXPECT_EQ(std::string(target, (size_t)length), "../somewhere/else");
    errno = 0;
    EXPECT_EQ(ob_file_handle_readlink(factory_, "free", target, sizeof target), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Following chains of links by hand: where each chain ends, how many links it took, what stands
// there; a chain that names nothing ends at the name it names, and a chain that never ends fails.
TEST_F(FileHandleTest, FollowLinksEndsAtTheFirstNameThatIsNoLink)
{
    ASSERT_EQ(mkdir((folder_ + "/real").c_str(), 0700), 0);
    write_file("real/f", "content");
    ASSERT_EQ(symlink("real/f", (folder_ + "/near").c_str()), 0);
    ASSERT_EQ(symlink((folder_ + "/near").c_str(), (folder_ + "/far").c_str()), 0);
    ASSERT_EQ(symlink("../near", (folder_ + "/real/up").c_str()), 0);
    ASSERT_EQ(symlink("real", (folder_ + "/folder").c_str()), 0);
    ASSERT_EQ(symlink("missing/evil", (folder_ + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("dangling", (folder_ + "/to-dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop-b", (folder_ + "/loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", (folder_ + "/loop-b").c_str()), 0);
    ASSERT_EQ(mkfifo((folder_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", (folder_ + "/to-fifo").c_str()), 0);

    struct Case {
        const char *name;
        const char *end;  // relative to the folder
        int hops;
        mode_t type;  // 0: nothing stands there
    };
    const Case cases[] = {
        { "real/f", "real/f", 0, S_IFREG },
        { "near", "real/f", 1, S_IFREG },
        { "far", "real/f", 2, S_IFREG },
        { "real/up", "real/../real/f", 2, S_IFREG },
        { "folder/f", "folder/f", 0, S_IFREG },  // links on the way are the kernel's to follow
        { "folder", "real", 1, S_IFDIR },
        { "gone", "gone", 0, 0 },
        { "dangling", "missing/evil", 1, 0 },
        { "to-dangling", "missing/evil", 2, 0 },
        { "to-fifo", "fifo", 1, S_IFIFO },  // examined without blocking on it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder_ + "/" + c.name;
        int hops = -1;
        struct stat st;
        std::memset(&st, 0xff, sizeof st);
        char *end = ob_file_handle_follow_links(root_, path.c_str(), &hops, &st);
        ASSERT_NE(end, nullptr) << strerror(errno);
        std::string found(end);
        free(end);
        struct stat there;
        if (c.type == 0) {
            EXPECT_EQ(st.st_mode, 0u);
            EXPECT_EQ(lstat(found.c_str(), &there), -1);
        } else {
            EXPECT_EQ(st.st_mode & S_IFMT, c.type);
            ASSERT_EQ(lstat(found.c_str(), &there), 0);
            EXPECT_EQ(there.st_ino, st.st_ino);
        }
        // The name is spelt as the links spell it, each relative one taken from its link's folder.
        EXPECT_EQ(found, folder_ + "/" + c.end);
        EXPECT_EQ(hops, c.hops);
    }

    // A chain without end, and a name the search may not pass.
    int hops = 0;
    struct stat st;
    errno = 0;
    EXPECT_EQ(ob_file_handle_follow_links(root_, (folder_ + "/loop-a").c_str(), &hops, &st), nullptr);
    EXPECT_EQ(errno, ELOOP);
    errno = 0;
    EXPECT_EQ(ob_file_handle_follow_links(root_, (folder_ + "/real/f/below").c_str(), &hops, &st), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    // Relative names are taken from the factory's folder.
    char *end = ob_file_handle_follow_links(factory_, "near", &hops, &st);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(end), "./real/f");
    free(end);
    EXPECT_EQ(hops, 1);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A link that belongs to another user (neither the user nor root), standing in a folder that
// someone other than the user may write, is not followed: it may have been planted there to lead
// to a private file of the user's. Links of the user's own, and links in folders only the user or
// root may write, are followed. Needs root to make links and folders of another user's.
TEST_F(FileHandleTest, ALinkAnotherUserMayHavePlantedIsNotFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a link of another user's needs root";
    const uid_t me = geteuid();
    const uid_t other = 65534;
    ASSERT_EQ(mkdir((folder_ + "/private").c_str(), 0700), 0);
    write_file("private/secret", "secret");
    const std::string secret = folder_ + "/private/secret";

    struct Case {
        const char *what;
        mode_t folder_mode;
        uid_t folder_owner;
        const char *folder_acl;  // an access list set on the folder, or null
        uid_t link_owner;
        bool followed;
    };
    const Case cases[] = {
        { "the user's own link in a group-writable folder", 0770, me, nullptr, me, true },
        { "root's link in a world-writable folder of another user", 0777, other, nullptr, 0, true },
        { "another user's link in a folder only the user may write", 0755, me, nullptr, other, true },
        { "another user's link in a group-writable folder", 0770, me, nullptr, other, false },
        { "another user's link in a folder others may write", 0757, me, nullptr, other, false },
        { "another user's link in a sticky world-writable folder", 01777, me, nullptr, other, false },
        { "another user's link in a folder of another user", 0755, other, nullptr, other, false },
        { "another user's link in a folder whose access list lets a user write", 0750, me,
          "user::rwx,user:65534:rwx,group::r-x,mask::rwx,other::---", other, false },
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = folder_ + "/f" + std::to_string(number++);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string link = folder + "/report.txt.qelvox";
        ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.link_owner, (gid_t)-1), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, (gid_t)-1), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        if (c.folder_acl != nullptr) {
            const std::string command = std::string("setfacl -m '") + c.folder_acl + "' '" + folder + "'";
            if (system(command.c_str()) != 0)
                continue;  // no access lists here
        }
        // Alone, at the end of a chain that begins with a link of the user's own in a private
        // folder, and as the last step of a folder.
        const std::string chain = folder_ + "/private/to-report";
        unlink(chain.c_str());
        ASSERT_EQ(symlink(link.c_str(), chain.c_str()), 0);
        for (const std::string &start : { link, chain }) {
            SCOPED_TRACE(start);
            int hops = -1;
            struct stat st;
            errno = 0;
            char *end = ob_file_handle_follow_links(root_, start.c_str(), &hops, &st);
            if (c.followed) {
                ASSERT_NE(end, nullptr) << strerror(errno);
                EXPECT_EQ(std::string(end), secret);
                free(end);
                continue;
            }
            EXPECT_EQ(end, nullptr);
            free(end);
            EXPECT_EQ(errno, OB_ELINK_OF_OTHER_USER);
            char refused[4096] = "";
            uid_t owner = 0;
            ASSERT_EQ(ob_file_handle_refused_link(refused, sizeof refused, &owner), 1);
            EXPECT_EQ(std::string(refused), link);
            EXPECT_EQ(owner, other);
        }
        // Opening the file a name leads to: the file, or the refusal.
        ob_file_handle *opened = ob_file_handle_open_followed(root_, root_, link.c_str(), link.c_str(), O_RDONLY, 0);
        const int error = errno;
        if (c.followed) {
            ASSERT_NE(opened, nullptr) << strerror(error);
            EXPECT_EQ(read_all(opened), "secret");
        } else {
            EXPECT_EQ(opened, nullptr);
            EXPECT_EQ(error, OB_ELINK_OF_OTHER_USER);
        }
        ob_file_handle_release(opened);
    }

    // A folder whose own last step is such a link is not opened either.
    ASSERT_EQ(mkdir((folder_ + "/shared").c_str(), 0770), 0);
    ASSERT_EQ(chmod((folder_ + "/shared").c_str(), 0770), 0);
    const std::string planted = folder_ + "/shared/team";
    ASSERT_EQ(symlink((folder_ + "/private").c_str(), planted.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), other, (gid_t)-1), 0);
    char *name = nullptr;
    errno = 0;
    EXPECT_EQ(ob_file_handle_open_folder(root_, (planted + "/secret").c_str(), &name, nullptr), nullptr);
    EXPECT_EQ(errno, OB_ELINK_OF_OTHER_USER);
    EXPECT_EQ(name, nullptr);
    // A plain file opens as before.
    ob_file_handle *plain = ob_file_handle_open_followed(root_, root_, secret.c_str(), secret.c_str(), O_RDONLY, 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(read_all(plain), "secret");
    ob_file_handle_release(plain);
}

TEST_F(FileHandleTest, IsReadOnlyFollowsAccessMode)
{
    write_file("m.txt", "mode");
    struct {
        int flags;
        int expected;
    } cases[] = { { O_RDONLY, 1 }, { O_RDWR, 0 }, { O_WRONLY, 0 } };
    for (const auto &c : cases) {
        ob_file_handle *file = ob_file_handle_open(factory_, "/m.txt", c.flags, 0);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(ob_file_handle_is_read_only(file), c.expected) << "flags " << c.flags;
        ob_file_handle_release(file);
    }
    // A handle whose descriptor is no longer valid answers 0.
    int descriptor = open((folder_ + "/m.txt").c_str(), O_RDONLY);
    ob_file_handle *stale = plain_file_handle_create(descriptor, 0);
    ASSERT_NE(stale, nullptr);
    close(descriptor);
    EXPECT_EQ(ob_file_handle_is_read_only(stale), 0);
    ob_file_handle_release(stale);
}

TEST_F(FileHandleTest, DupAndFlushOfInvalidDescriptorFail)
{
    write_file("s.txt", "stale");
    int descriptor = open((folder_ + "/s.txt").c_str(), O_RDONLY);
    ob_file_handle *stale = plain_file_handle_create(descriptor, 0);
    ASSERT_NE(stale, nullptr);
    close(descriptor);
    auto &log = ob_test::LogCapture::instance();

    errno = 0;
    EXPECT_EQ(ob_file_handle_dup(stale), nullptr);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(log.contains("PlainFileHandle", OB_LOG_ERROR,
                             std::string("dup failed: ") + strerror(EBADF)));
    // flush reports the failed duplicate by the duplicate's own error, and closes nothing.
    log.clear();
    errno = 0;
    EXPECT_EQ(ob_file_handle_flush(stale), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(log.contains("PlainFileHandle", OB_LOG_ERROR,
                             std::string("dup failed: ") + strerror(EBADF)));
    EXPECT_FALSE(log.contains("PlainFileHandle", OB_LOG_ERROR,
                              std::string("close failed: ") + strerror(EBADF)));
    struct stat info;
    EXPECT_EQ(ob_file_handle_fgetattr(stale, &info), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ob_file_handle_fsync(stale), -1);
    EXPECT_EQ(errno, EBADF);
    ob_file_handle_release(stale);
}

TEST_F(FileHandleTest, DescriptorsAreCloseOnExec)
{
    write_file("e.txt", "exec");
    ob_file_handle *file = ob_file_handle_open(factory_, "/e.txt", O_RDONLY, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(fcntl(descriptor_of(file), F_GETFD) & FD_CLOEXEC);

    ob_file_handle *copy = ob_file_handle_dup(file);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(descriptor_of(copy), descriptor_of(file));
    EXPECT_TRUE(fcntl(descriptor_of(copy), F_GETFD) & FD_CLOEXEC);
    // The copy owns its own descriptor and outlives the original.
    int original = descriptor_of(file);
    ob_file_handle_release(file);
    EXPECT_FALSE(is_open(original));
    EXPECT_EQ(read_all(copy), "exec");
    int duplicate = descriptor_of(copy);
    ob_file_handle_release(copy);
    EXPECT_FALSE(is_open(duplicate));
}

TEST_F(FileHandleTest, OwnsFlagAndReferenceCount)
{
    write_file("o.txt", "own");
    int descriptor = open((folder_ + "/o.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(descriptor, -1);

    ob_file_handle *borrowed = plain_file_handle_create(descriptor, 0);
    ASSERT_NE(borrowed, nullptr);
    ob_file_handle_release(borrowed);
    EXPECT_TRUE(is_open(descriptor)); // owns 0: left open

    ob_file_handle *owner = plain_file_handle_create(descriptor, 1);
    ASSERT_NE(owner, nullptr);
    ob_file_handle_addref(owner);
    ob_file_handle_release(owner); // count 2 -> 1: nothing happens
    EXPECT_TRUE(is_open(descriptor));
    EXPECT_EQ(read_all(owner), "own");
    errno = ENOKEY; // a failure the caller is about to report
    ob_file_handle_release(owner); // count 1 -> 0: destroyed, descriptor closed
    EXPECT_EQ(errno, ENOKEY);
    EXPECT_FALSE(is_open(descriptor));

    ob_file_handle_release(nullptr);
    errno = 0;
    EXPECT_EQ(plain_file_handle_create(-1, 1), nullptr);
    EXPECT_NE(errno, 0);
}

TEST_F(FileHandleTest, EmptyOptionalSlots)
{
    // An implementation without dup, is_read_only and getattr, like the encrypted file.
    static bool destroyed = false;
    static const ob_file_handle_ops ops = {
        [](ob_file_handle *h) { destroyed = true; delete h; },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    ob_file_handle *handle = new ob_file_handle();
    handle->ops = &ops;
    ob_file_handle_init(handle);
    EXPECT_EQ(ob_file_handle_dup(handle), nullptr);
    EXPECT_EQ(ob_file_handle_is_read_only(handle), 0);
    struct stat info;
    errno = 0;
    EXPECT_EQ(ob_file_handle_getattr(handle, "/", &info), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(ob_file_handle_rename_noreplace(handle, "a", "b"), -1);
    EXPECT_EQ(errno, ENOSYS);
    char target[8];
    errno = 0;
    EXPECT_EQ(ob_file_handle_readlink(handle, "a", target, sizeof target), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(ob_file_handle_fchmod(handle, 0600), -1);
    EXPECT_EQ(errno, ENOSYS);
    ob_file_handle_release(handle);
    EXPECT_TRUE(destroyed);
}

} // namespace
