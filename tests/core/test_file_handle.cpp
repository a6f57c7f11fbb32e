// Plain file handles over real files in a temporary folder and over the root folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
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

// Following chains of links by hand, one step of the path at a time: where each chain ends (named
// by the folders actually walked through), how many links it took, what stands there; a chain
// that names nothing in a folder ends at that name, and a chain that never ends fails.
TEST_F(FileHandleTest, FollowLinksEndsAtTheFirstNameThatIsNoLink)
{
    ASSERT_EQ(mkdir((folder_ + "/real").c_str(), 0700), 0);
    write_file("real/f", "content");
    ASSERT_EQ(symlink("real/f", (folder_ + "/near").c_str()), 0);
    ASSERT_EQ(symlink((folder_ + "/near").c_str(), (folder_ + "/far").c_str()), 0);
    ASSERT_EQ(symlink("../near", (folder_ + "/real/up").c_str()), 0);
    ASSERT_EQ(symlink("real", (folder_ + "/folder").c_str()), 0);
    ASSERT_EQ(symlink("real/missing", (folder_ + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("dangling", (folder_ + "/to-dangling").c_str()), 0);
    ASSERT_EQ(symlink("missing/evil", (folder_ + "/nowhere").c_str()), 0);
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
        { "real/up", "real/f", 2, S_IFREG },
        { "folder/f", "real/f", 0, S_IFREG },  // a link on the way is followed, not counted
        { "folder", "real", 1, S_IFDIR },
        { "real/../near", "real/f", 1, S_IFREG },
        { "folder/../near", "real/f", 1, S_IFREG },  // ".." leaves the folder the link led to
        { "gone", "gone", 0, 0 },
        { "dangling", "real/missing", 1, 0 },
        { "to-dangling", "real/missing", 2, 0 },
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
        EXPECT_EQ(found, folder_ + "/" + c.end);
        EXPECT_EQ(hops, c.hops);
    }

    // A chain without end, a name the search may not pass, a link into a folder that is not there.
    const std::pair<const char *, int> failures[] = {
        { "loop-a", ELOOP },
        { "real/f/below", ENOTDIR },
        { "nowhere", ENOENT },
    };
    for (const auto &failure : failures) {
        SCOPED_TRACE(failure.first);
        int hops = 0;
        struct stat st;
        errno = 0;
        EXPECT_EQ(ob_file_handle_follow_links(root_, (folder_ + "/" + failure.first).c_str(), &hops, &st), nullptr);
        EXPECT_EQ(errno, failure.second);
    }
    // Relative names are taken from the factory's folder.
    int hops = 0;
    struct stat st;
    char *end = ob_file_handle_follow_links(factory_, "near", &hops, &st);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(end), "real/f");
    free(end);
    EXPECT_EQ(hops, 1);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Which symbolic links are followed, wherever on a path they stand: at its end, as the folder's
// own last step, or as a folder in the middle. In a folder only the user (or root) may write,
// every link is. In a folder someone else may write, a link of another user's is not (it may have
// been planted to lead to a private file of the user's); nor, when the folder is not sticky, is
// any other link, the user's and root's included (anyone who may write there may rename any
// entry onto the name); in a sticky folder of the user's or root's only the link's owner can have
// moved it, so the user's and root's links are followed. Needs root to make links and folders of
// another user's.
TEST_F(FileHandleTest, WhichLinksAreFollowedAtEveryStepOfAPath)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a link of another user's needs root";
    const uid_t me = geteuid();
    const uid_t other = 65534;
    ASSERT_EQ(mkdir((folder_ + "/private").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder_ + "/private/inner").c_str(), 0700), 0);
    write_file("private/secret", "secret");
    write_file("private/inner/deep", "deep");
    const std::string private_folder = folder_ + "/private";

    enum Outcome { Followed = 0, OtherUser = OB_LINK_OF_OTHER_USER, Movable = OB_LINK_MOVABLE_BY_OTHERS };
    struct Case {
        const char *what;
        mode_t folder_mode;
        uid_t folder_owner;
        const char *folder_acl;  // an access list set on the folder, or null
        uid_t link_owner;
        Outcome outcome;
    };
    const Case cases[] = {
        { "the user's own link in a folder only the user may write", 0755, me, nullptr, me, Followed },
        { "another user's link in a folder only the user may write", 0755, me, nullptr, other, Followed },
        { "the user's own link in a group-writable folder", 0770, me, nullptr, me, Movable },
        { "root's link in a world-writable folder of another user", 0777, other, nullptr, 0, Movable },
        { "the user's own link in a folder of another user", 0755, other, nullptr, me, Movable },
        { "the user's own link in a folder whose access list lets a user write", 0750, me,
          "user::rwx,user:65534:rwx,group::r-x,mask::rwx,other::---", me, Movable },
        { "the user's own link in a sticky world-writable folder", 01777, me, nullptr, me, Followed },
        { "the user's own link in a sticky world-writable folder of another user", 01777, other, nullptr, me,
          Movable },
        { "another user's link in a group-writable folder", 0770, me, nullptr, other, OtherUser },
        { "another user's link in a folder others may write", 0757, me, nullptr, other, OtherUser },
        { "another user's link in a sticky world-writable folder", 01777, me, nullptr, other, OtherUser },
        { "another user's link in a folder of another user", 0755, other, nullptr, other, OtherUser },
        { "another user's link in a folder whose access list lets a user write", 0750, me,
          "user::rwx,user:65534:rwx,group::r-x,mask::rwx,other::---", other, OtherUser },
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = folder_ + "/f" + std::to_string(number++);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // A link to the private file, and one to the private folder.
        const std::string to_file = folder + "/report.txt.qelvox";
        const std::string to_folder = folder + "/team";
        ASSERT_EQ(symlink((private_folder + "/secret").c_str(), to_file.c_str()), 0);
        ASSERT_EQ(symlink(private_folder.c_str(), to_folder.c_str()), 0);
        for (const std::string &link : { to_file, to_folder })
            ASSERT_EQ(lchown(link.c_str(), c.link_owner, (gid_t)-1), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, (gid_t)-1), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        if (c.folder_acl != nullptr) {
            const std::string command = std::string("setfacl -m '") + c.folder_acl + "' '" + folder + "'";
            if (system(command.c_str()) != 0)
                continue;  // no access lists here
        }
        const std::string chain = folder_ + "/private/to-report";
        unlink(chain.c_str());
        ASSERT_EQ(symlink(to_file.c_str(), chain.c_str()), 0);

        // The link refused, or what it leads to.
        auto expect_refused = [&](const std::string &link, int error) {
            EXPECT_EQ(error, OB_ELINK_OF_OTHER_USER);
            char refused[4096] = "";
            uid_t owner = 12345;
            EXPECT_EQ(ob_file_handle_refused_link(refused, sizeof refused, &owner), (int)c.outcome);
            EXPECT_EQ(std::string(refused), link);
            EXPECT_EQ(owner, c.link_owner);
        };
        // At the end of a path, alone and at the end of a chain that begins with a link of the
        // user's own in a private folder.
        for (const std::string &start : { to_file, chain }) {
            SCOPED_TRACE(start);
            int hops = -1;
            struct stat st;
            errno = 0;
            char *end = ob_file_handle_follow_links(root_, start.c_str(), &hops, &st);
            if (c.outcome == Followed) {
                ASSERT_NE(end, nullptr) << strerror(errno);
                EXPECT_EQ(std::string(end), private_folder + "/secret");
            } else {
                EXPECT_EQ(end, nullptr);
                expect_refused(to_file, errno);
            }
            free(end);
        }
        ob_file_handle *opened = ob_file_handle_open_followed(root_, root_, to_file.c_str(), to_file.c_str(),
                                                              O_RDONLY, 0);
        if (c.outcome == Followed) {
            ASSERT_NE(opened, nullptr) << strerror(errno);
            EXPECT_EQ(read_all(opened), "secret");
        } else {
            EXPECT_EQ(opened, nullptr);
            expect_refused(to_file, errno);
        }
        ob_file_handle_release(opened);
        // As the folder's own last step, and as a folder in the middle of the path.
        for (const std::string &path : { to_folder + "/secret", to_folder + "/inner/deep" }) {
            SCOPED_TRACE(path);
            char *name = nullptr;
            errno = 0;
            ob_file_handle *place = ob_file_handle_open_folder(root_, path.c_str(), &name, nullptr);
            if (c.outcome == Followed) {
                ASSERT_NE(place, nullptr) << strerror(errno);
                ob_file_handle *file = ob_file_handle_open(place, name, O_RDONLY | O_NOFOLLOW, 0);
                ASSERT_NE(file, nullptr);
                EXPECT_EQ(read_all(file), path.substr(path.rfind('/') + 1));
                ob_file_handle_release(file);
            } else {
                EXPECT_EQ(place, nullptr);
                EXPECT_EQ(name, nullptr);
                expect_refused(to_folder, errno);
            }
            ob_file_handle_release(place);
            free(name);
        }
    }
    // A plain file opens as before.
    const std::string secret = private_folder + "/secret";
    ob_file_handle *plain = ob_file_handle_open_followed(root_, root_, secret.c_str(), secret.c_str(), O_RDONLY, 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(read_all(plain), "secret");
    ob_file_handle_release(plain);
}

// A factory over "/" whose handles know the path they were opened by, and hand out such handles
// again, so that every step of a walk passes through it: right after the first handle opened for
// watched (or anything below it), test's act runs once; names listed in failing fail to open with
// error (as a file system may fail them).
struct Watching {
    std::string watched;
    std::function<void()> act;
    bool acted = false;
    std::string failing;
    int error = 0;
};

struct WatchingHandle {
    ob_file_handle base;
    ob_file_handle *inner;
    std::string path;
    Watching *watching;
};

WatchingHandle *watcher(ob_file_handle *handle)
{
    return reinterpret_cast<WatchingHandle *>(handle);
}

ob_file_handle *watching_create(ob_file_handle *inner, const std::string &path, Watching *watching);

void watching_destroy(ob_file_handle *h)
{
    ob_file_handle_release(watcher(h)->inner);
    delete watcher(h);
}

std::string step_path(const std::string &from, const char *name)
{
    std::string step = name;
    if (step.empty() || step == ".")
        return from;
    if (step[0] == '/')
        return from + step;
    if (step == "..")
        return from.substr(0, from.rfind('/'));
    return from + "/" + step;
}

ob_file_handle *watching_open(ob_file_handle *h, const char *path, int flags, mode_t mode)
{
    WatchingHandle *self = watcher(h);
    const std::string full = step_path(self->path, path);
    Watching *w = self->watching;
    if (!w->failing.empty() && full == w->failing) {
        errno = w->error;
        return nullptr;
    }
    ob_file_handle *opened = ob_file_handle_open(self->inner, path, flags, mode);
    if (opened == nullptr)
        return nullptr;
    if (!w->acted && (full == w->watched || full.rfind(w->watched + "/", 0) == 0)) {
        w->acted = true;
        const int error = errno;
        w->act();
        errno = error;
    }
    return watching_create(opened, full, w);
}

int watching_fgetattr(ob_file_handle *h, struct stat *out)
{
    return ob_file_handle_fgetattr(watcher(h)->inner, out);
}

int watching_getattr(ob_file_handle *h, const char *path, struct stat *out)
{
    return ob_file_handle_getattr(watcher(h)->inner, path, out);
}

ssize_t watching_readlink(ob_file_handle *h, const char *path, char *buffer, size_t size)
{
    return ob_file_handle_readlink(watcher(h)->inner, path, buffer, size);
}

ssize_t watching_read(ob_file_handle *h, void *buffer, size_t length, off_t offset)
{
    return ob_file_handle_read(watcher(h)->inner, buffer, length, offset);
}

ob_file_handle_ops make_watching_ops()
{
    ob_file_handle_ops ops = {};
    ops.destroy = watching_destroy;
    ops.open = watching_open;
    ops.read = watching_read;
    ops.fgetattr = watching_fgetattr;
    ops.getattr = watching_getattr;
    ops.readlink = watching_readlink;
    return ops;
}

const ob_file_handle_ops kWatchingOps = make_watching_ops();

ob_file_handle *watching_create(ob_file_handle *inner, const std::string &path, Watching *watching)
{
    auto *self = new WatchingHandle{ {}, inner, path, watching };
    ob_file_handle_init(&self->base);
    self->base.ops = &kWatchingOps;
    return &self->base;
}

// The folders of a path are held open as they are walked: a folder in the middle of the path
// that is moved aside and replaced by a link to another folder right after its step (another
// member of a group that may write the folder above it, between the check of a step and the use of
// what it found) sends nothing there. The link is root's in a private folder, so it would be
// followed if the path were resolved again.
TEST_F(FileHandleTest, AFolderSwappedForALinkAfterItsStepChangesNothing)
{
    for (const char *folder : { "team", "team/vic", "team/vic/docs", "evil", "evil/docs" })
        ASSERT_EQ(mkdir((folder_ + "/" + folder).c_str(), 0700), 0);
    write_file("team/vic/docs/report", "mine");
    write_file("evil/docs/report", "evil");
    const std::string vic = folder_ + "/team/vic";
    Watching watching;
    watching.watched = vic;
    watching.act = [&] {
        ASSERT_EQ(rename(vic.c_str(), (vic + "-aside").c_str()), 0);
        ASSERT_EQ(symlink((folder_ + "/evil").c_str(), vic.c_str()), 0);
    };
    ASSERT_EQ(symlink((folder_ + "/team").c_str(), (folder_ + "/to-team").c_str()), 0);
    // The path as it stands, and through a link of the user's that leads to the team folder.
    for (const std::string &path : { vic + "/docs/report", folder_ + "/to-team/vic/docs/report" }) {
        SCOPED_TRACE(path);
        if (watching.acted) {
            ASSERT_EQ(unlink(vic.c_str()), 0);
            ASSERT_EQ(rename((vic + "-aside").c_str(), vic.c_str()), 0);
            watching.acted = false;
        }
        ob_file_handle *factory =
            watching_create(plain_file_handle_create(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), 1), "", &watching);
        char *name = nullptr;
        ob_file_handle *folder = ob_file_handle_open_folder(factory, path.c_str(), &name, nullptr);
        EXPECT_TRUE(watching.acted) << "the folder was never swapped";
        ASSERT_NE(folder, nullptr) << strerror(errno);
        ob_file_handle *file = ob_file_handle_open(folder, name, O_RDONLY | O_NOFOLLOW, 0);
        ASSERT_NE(file, nullptr) << strerror(errno);
        EXPECT_EQ(read_all(file), "mine");
        ob_file_handle_release(file);
        ob_file_handle_release(folder);
        ob_file_handle_release(factory);
        free(name);
    }
}

// The refusal of a link is told for the resolution that made it, and only for it: the next
// resolution forgets it, so a failure that the file system itself reports with the same errno
// (ENOLINK, of a network file system) is told as what it is. The link refused is another user's
// (when root may make one), else the user's own, in a group-writable folder that is not sticky.
TEST_F(FileHandleTest, ARefusedLinkIsToldOnlyForTheResolutionThatRefusedIt)
{
    ASSERT_EQ(mkdir((folder_ + "/shared").c_str(), 0700), 0);
    ASSERT_EQ(chmod((folder_ + "/shared").c_str(), 0770), 0);
    write_file("plain", "plain");
    const std::string link = folder_ + "/shared/link";
    ASSERT_EQ(symlink((folder_ + "/plain").c_str(), link.c_str()), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(link.c_str(), 65534, (gid_t)-1), 0);
    }
    const std::string plain = folder_ + "/plain";
    Watching watching;
    watching.watched = "/nowhere";
    watching.act = [] {};
    watching.failing = plain;
    watching.error = ENOLINK;
    ob_file_handle *network = watching_create(plain_file_handle_create(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), 1),
                                              "", &watching);
    struct Case {
        const char *what;
        ob_file_handle *factory;
        int error;  // 0: the resolution succeeds
    };
    const Case cases[] = {
        { "a resolution that succeeds", root_, 0 },
        { "a file system's own ENOLINK", network, ENOLINK },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int hops = 0;
        struct stat st;
        errno = 0;
        EXPECT_EQ(ob_file_handle_follow_links(root_, link.c_str(), &hops, &st), nullptr);
        ASSERT_EQ(errno, OB_ELINK_OF_OTHER_USER);
        ASSERT_NE(ob_file_handle_refused_link(nullptr, 0, nullptr), 0);
        errno = 0;
        char *end = ob_file_handle_follow_links(c.factory, plain.c_str(), &hops, &st);
        EXPECT_EQ(end == nullptr ? errno : 0, c.error);
        free(end);
        EXPECT_EQ(ob_file_handle_refused_link(nullptr, 0, nullptr), 0);
    }
    ob_file_handle_release(network);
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
