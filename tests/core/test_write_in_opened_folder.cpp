// One operation on a file works inside the folder it opened once: a folder on the path that is
// swapped for a link to another folder while the operation runs sends nothing there. The swap is
// made by a factory over "/" at the moment the operation has opened the folder (or, if it never
// opens one, the input in it), so the test is the same on every run. Also: writing into a folder
// handle by a single name (replacing one known file, or never replacing), with names up to the
// longest a file system allows and no temporary left by a refused write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "container_fixture.h"
#include "ob_providers.h"
#include "ob_written_digest.h"

using namespace ob_test;

namespace {

// The path a step of a walk reaches from the handle opened for from ("" for "/").
std::string step_path(const std::string &from, const char *name)
{
    const std::string step = name;
    if (step.empty() || step == ".")
        return from;
    if (step == "..")
        return from.substr(0, from.rfind('/'));
    return step[0] == '/' ? from + step : from + "/" + step;
}

// Whether path is folder, or a folder above it.
bool on_the_way_to(const std::string &path, const std::string &folder)
{
    return path.empty() || folder == path || folder.rfind(path + "/", 0) == 0;
}

// A factory over "/" that exchanges two names (renameat2 RENAME_EXCHANGE) once, right after the
// first open of the watched folder (a step of a walk to it) or of anything in it. The folders on
// the way are handed out as handles of its own, so that it sees every step of a walk.
struct SwappingFactory {
    ob_file_handle base;
    ob_file_handle *inner;
    std::string path; // what this handle was opened by ("" for "/")
    std::string folder;
    std::string partner;
    bool *swapped;
    bool own_swapped;
};

SwappingFactory *swapper(ob_file_handle *handle)
{
    return reinterpret_cast<SwappingFactory *>(handle);
}

ob_file_handle *swapping_handle_create(ob_file_handle *inner, const std::string &path, const std::string &folder,
                                       const std::string &partner, bool *swapped);

void swapping_destroy(ob_file_handle *handle)
{
    ob_file_handle_release(swapper(handle)->inner);
    delete swapper(handle);
}

ob_file_handle *swapping_open(ob_file_handle *handle, const char *path, int flags, mode_t mode)
{
    SwappingFactory *self = swapper(handle);
    ob_file_handle *opened = ob_file_handle_open(self->inner, path, flags, mode);
    const std::string name = step_path(self->path, path);
    const bool watched = name == self->folder || name.rfind(self->folder + "/", 0) == 0;
    if (opened != nullptr && watched && !*self->swapped) {
        const int error = errno;
        *self->swapped = renameat2(AT_FDCWD, self->folder.c_str(), AT_FDCWD, self->partner.c_str(),
                                   RENAME_EXCHANGE)
                         == 0;
        errno = error;
    }
    if (opened != nullptr && name != self->folder && on_the_way_to(name, self->folder))
        return swapping_handle_create(opened, name, self->folder, self->partner, self->swapped);
    return opened;
}

int swapping_rename(ob_file_handle *h, const char *from, const char *to)
{
    return ob_file_handle_rename(swapper(h)->inner, from, to);
}

int swapping_unlink(ob_file_handle *h, const char *path)
{
    return ob_file_handle_unlink(swapper(h)->inner, path);
}

int swapping_getattr(ob_file_handle *h, const char *path, struct stat *out)
{
    return ob_file_handle_getattr(swapper(h)->inner, path, out);
}

int swapping_fgetattr(ob_file_handle *h, struct stat *out)
{
    return ob_file_handle_fgetattr(swapper(h)->inner, out);
}

int swapping_rename_noreplace(ob_file_handle *h, const char *from, const char *to)
{
    return ob_file_handle_rename_noreplace(swapper(h)->inner, from, to);
}

ssize_t swapping_readlink(ob_file_handle *h, const char *path, char *buffer, size_t size)
{
    return ob_file_handle_readlink(swapper(h)->inner, path, buffer, size);
}

ob_file_handle_ops make_swapping_ops()
{
    ob_file_handle_ops ops = {};
    ops.destroy = swapping_destroy;
    ops.open = swapping_open;
    ops.rename = swapping_rename;
    ops.unlink = swapping_unlink;
    ops.fgetattr = swapping_fgetattr;
    ops.getattr = swapping_getattr;
    ops.rename_noreplace = swapping_rename_noreplace;
    ops.readlink = swapping_readlink;
    return ops;
}

const ob_file_handle_ops swapping_ops = make_swapping_ops();

ob_file_handle *swapping_handle_create(ob_file_handle *inner, const std::string &path, const std::string &folder,
                                       const std::string &partner, bool *swapped)
{
    auto *self = new SwappingFactory{ {}, inner, path, folder, partner, swapped, false };
    ob_file_handle_init(&self->base);
    self->base.ops = &swapping_ops;
    if (swapped == nullptr)
        self->swapped = &self->own_swapped;
    return &self->base;
}

ob_file_handle *swapping_factory_create(const std::string &folder, const std::string &partner)
{
    return swapping_handle_create(plain_file_handle_create(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 1), "",
                                  folder, partner, nullptr);
}

class OpenedFolderTest : public ContainerTest {
protected:
    // shared/team holds the file; shared/evil is a link to private, which holds a file of the
    // same name that the operation must never touch.
    void MakeFolders()
    {
        ASSERT_EQ(mkdir(path("shared").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(path("shared/team").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(path("private").c_str(), 0700), 0);
        ASSERT_EQ(symlink(path("private").c_str(), path("shared/evil").c_str()), 0);
    }

    // The team folder, wherever the swap left it.
    std::string TeamFolder() const
    {
        struct stat st;
        return lstat(path("shared/team").c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? path("shared/team")
                                                                                  : path("shared/evil");
    }

    static bool NoTemporaries(const std::string &folder)
    {
        for (const std::string &name : list_folder(folder))
            if (name.rfind(".ombrelune-", 0) == 0)
                return false;
        return true;
    }
};

TEST_F(OpenedFolderTest, AFolderSwappedDuringTheOperationSendsNothingElsewhere)
{
    Bytes id = add_password_key();
    MakeFolders();
    const Bytes shared_plain = pattern_bytes(300000, 7);
    const Bytes private_content = pattern_bytes(1000, 9);
    struct Case {
        const char *what;
        const char *source;
        const char *destination;
        bool encrypting;
        bool source_encrypted;
        const char *result_name; // what the team folder holds afterwards under that name
    };
    const Case cases[] = {
        { "encrypt in place", "plan", "plan", true, false, "plan" },
        { "decrypt in place", "plan", "plan", false, true, "plan" },
        { "encrypt to a new file", "plan", "plan.qelvox", true, false, "plan.qelvox" },
        { "decrypt to a new file", "plan.qelvox", "plan", false, true, "plan" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set the scene again: team in its place, the private file under every name used.
        if (TeamFolder() != path("shared/team")) {
            ASSERT_EQ(renameat2(AT_FDCWD, path("shared/evil").c_str(), AT_FDCWD, path("shared/team").c_str(),
                                RENAME_EXCHANGE),
                      0);
        }
        for (const char *name : { "plan", "plan.qelvox" }) {
            unlink(path(std::string("shared/team/") + name).c_str());
            write_file(path(std::string("private/") + name), private_content, 0600);
        }
        write_file(path("shared/team/plan"), shared_plain, 0600);
        if (c.source_encrypted) {
            ASSERT_EQ(encrypt(path("shared/team/plan"), path(std::string("shared/team/") + c.source), id), 0);
        }
        if (std::string(c.source) != "plan")
            unlink(path("shared/team/plan").c_str());

        ob_file_handle *factory = swapping_factory_create(path("shared/team"), path("shared/evil"));
        ob_encrypted_file_manager *manager = ob_encrypted_file_manager_create(factory, storage_);
        const std::string source = path(std::string("shared/team/") + c.source);
        const std::string destination = path(std::string("shared/team/") + c.destination);
        const int result = c.encrypting ? ob_encrypted_file_manager_encrypt(manager, source.c_str(), destination.c_str(),
                                                                            1, id.data(), id.size(), OB_MODE_XTS,
                                                                            nullptr, nullptr)
                                        : ob_encrypted_file_manager_decrypt(manager, source.c_str(),
                                                                            destination.c_str(), 1, nullptr, nullptr);
        const bool swapped = *swapper(factory)->swapped;
        ob_encrypted_file_manager_release(manager);
        ob_file_handle_release(factory);
        ASSERT_TRUE(swapped) << "the folder was never swapped";
        EXPECT_EQ(result, 0) << strerror(errno);

        // The private folder is as it was.
        EXPECT_EQ(read_file(path("private/plan")), private_content);
        EXPECT_EQ(read_file(path("private/plan.qelvox")), private_content);
        EXPECT_EQ(list_folder(path("private")), (std::set<std::string>{ "plan", "plan.qelvox" }));
        // The result is in the team folder, wherever it now lies.
        const std::string result_path = TeamFolder() + "/" + c.result_name;
        if (c.encrypting) {
            EXPECT_EQ(read_file(result_path).size(), 4096 + shared_plain.size());
            ASSERT_EQ(decrypt(result_path, TeamFolder() + "/check"), 0);
            EXPECT_EQ(read_file(TeamFolder() + "/check"), shared_plain);
            unlink((TeamFolder() + "/check").c_str());
        } else {
            EXPECT_EQ(read_file(result_path), shared_plain);
        }
        EXPECT_TRUE(NoTemporaries(TeamFolder()));
    }
}

class WriteAtTest : public ContainerTest {
protected:
    ob_file_handle *OpenFolder(const std::string &file, std::string &name)
    {
        char *own = nullptr;
        ob_file_handle *folder = ob_file_handle_open_folder(factory_, file.c_str(), &own, nullptr);
        name = own != nullptr ? own : "";
        free(own);
        return folder;
    }
};

// With the output digest on, an encryption digests the file it writes as it writes it: the bytes
// after the first 4096, then the first 4096 (a header completed last), which is what the file on
// disk holds, with the status the file has there. For every size around a sector, the header and
// a copy step, and for both formats; a failed write tells no digest.
TEST_F(WriteAtTest, TheDigestOfAFileWrittenIsThatOfTheFileOnDisk)
{
    const Bytes client = add_plain_key();
    const Bytes standard = add_password_key();
    ob_encrypted_file_manager_set_output_digest(manager_, 1);
    int n = 0;
    for (const Bytes *id : { &client, &standard }) {
        for (size_t size : { size_t(0), size_t(1), size_t(511), size_t(512), size_t(3584), size_t(4096),
                             size_t(130048), size_t(130048 * 3 + 17), size_t((1 << 20) + 300) }) {
            SCOPED_TRACE(std::string(id == &client ? "client" : "standard") + " format, " + std::to_string(size));
            write_file(path("copy"), pattern_bytes(size, static_cast<uint32_t>(size + 7)), 0600);
            const std::string target = path("out" + std::to_string(++n));
            std::string name;
            ob_file_handle *folder = OpenFolder(target, name);
            ASSERT_NE(folder, nullptr) << strerror(errno);
            ASSERT_EQ(ob_encrypted_file_manager_encrypt_at(manager_, path("copy").c_str(), folder, name.c_str(),
                                                           nullptr, id->data(), id->size(), OB_MODE_XTS, nullptr,
                                                           nullptr),
                      0)
                    << strerror(errno);
            uint8_t digest[OB_WRITTEN_DIGEST_SIZE];
            struct stat told {};
            const bool known = ob_encrypted_file_manager_output_digest(manager_, digest, &told) == 1;
            EXPECT_TRUE(known || id == &standard);
            const Bytes disk = read_file(target);
            const size_t head = disk.size() < 4096 ? disk.size() : 4096;
            Bytes reordered(disk.begin() + static_cast<std::ptrdiff_t>(head), disk.end());
            reordered.insert(reordered.end(), disk.begin(), disk.begin() + static_cast<std::ptrdiff_t>(head));
            uint8_t expected[OB_WRITTEN_DIGEST_SIZE];
            ASSERT_EQ(ob_digest_compute(OB_DIGEST_SHA256, reordered.data(), reordered.size(), expected), 0);
            struct stat now {};
            ASSERT_EQ(lstat(target.c_str(), &now), 0);
            if (known) {
                EXPECT_EQ(Bytes(digest, digest + sizeof digest), Bytes(expected, expected + sizeof expected));
                EXPECT_EQ(told.st_ino, now.st_ino);
                EXPECT_EQ(told.st_size, now.st_size);
                EXPECT_EQ(told.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
                EXPECT_EQ(told.st_ctim.tv_sec, now.st_ctim.tv_sec);
                EXPECT_EQ(told.st_ctim.tv_nsec, now.st_ctim.tv_nsec);
            }
            // The name is taken now: the refused write tells no digest.
            EXPECT_NE(ob_encrypted_file_manager_encrypt_at(manager_, path("copy").c_str(), folder, name.c_str(),
                                                           nullptr, id->data(), id->size(), OB_MODE_XTS, nullptr,
                                                           nullptr),
                      0);
            EXPECT_EQ(ob_encrypted_file_manager_output_digest(manager_, digest, &told), 0);
            ob_file_handle_release(folder);
        }
    }
    // Off, nothing is digested.
    ob_encrypted_file_manager_set_output_digest(manager_, 0);
    std::string name;
    ob_file_handle *folder = OpenFolder(path("off"), name);
    ASSERT_NE(folder, nullptr);
    ASSERT_EQ(ob_encrypted_file_manager_encrypt_at(manager_, path("copy").c_str(), folder, name.c_str(), nullptr,
                                                   client.data(), client.size(), OB_MODE_XTS, nullptr, nullptr),
              0);
    uint8_t digest[OB_WRITTEN_DIGEST_SIZE];
    EXPECT_EQ(ob_encrypted_file_manager_output_digest(manager_, digest, nullptr), 0);
    ob_file_handle_release(folder);
}

// Writing a new file into an opened folder never replaces a name that is taken, at every length
// a name may have, and leaves no temporary behind when it refuses; replacing takes only the one
// file it was given.
TEST_F(WriteAtTest, NeverReplacingOrReplacingOneKnownFileAtEveryNameLength)
{
    Bytes id = add_password_key();
    const Bytes plain = pattern_bytes(5000);
    write_file(path("copy"), plain, 0600);
    for (size_t length : { 1, 200, 241, 242, 250, 255 }) {
        SCOPED_TRACE(length);
        const std::string target = path(std::string(length, 'q'));
        std::string name;
        ob_file_handle *folder = OpenFolder(target, name);
        ASSERT_NE(folder, nullptr) << strerror(errno);
        ASSERT_EQ(name, std::string(length, 'q'));

        // Free name: written.
        ASSERT_EQ(ob_encrypted_file_manager_encrypt_at(manager_, path("copy").c_str(), folder, name.c_str(), nullptr,
                                                       id.data(), id.size(), OB_MODE_XTS, nullptr, nullptr),
                  0)
                << strerror(errno);
        struct stat first;
        ASSERT_EQ(lstat(target.c_str(), &first), 0);
        // Taken name: refused, untouched.
        const Bytes written = read_file(target);
        errno = 0;
        EXPECT_NE(ob_encrypted_file_manager_encrypt_at(manager_, path("copy").c_str(), folder, name.c_str(), nullptr,
                                                       id.data(), id.size(), OB_MODE_XTS, nullptr, nullptr),
                  0);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(read_file(target), written);
        // Replacing the known file works; replacing another file that took its place does not.
        EXPECT_EQ(ob_encrypted_file_manager_encrypt_at(manager_, path("copy").c_str(), folder, name.c_str(), &first,
                                                       id.data(), id.size(), OB_MODE_XTS, nullptr, nullptr),
                  0);
        EXPECT_NE(read_file(target), written);
        errno = 0;
        EXPECT_NE(ob_encrypted_file_manager_encrypt_at(manager_, path("copy").c_str(), folder, name.c_str(), &first,
                                                       id.data(), id.size(), OB_MODE_XTS, nullptr, nullptr),
                  0);
        EXPECT_EQ(errno, EEXIST);
        ob_file_handle_release(folder);
        EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "copy", name }));
        ASSERT_EQ(decrypt(target, path("back")), 0);
        EXPECT_EQ(read_file(path("back")), plain);
        unlink(path("back").c_str());
        unlink(target.c_str());
    }
}

// The folder of a name is found once, with a link as its own last step followed by hand; a path
// that names no file in a folder is refused.
TEST_F(WriteAtTest, TheFolderOfANameIsOpenedOnce)
{
    ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", path("link").c_str()), 0);
    write_file(path("real/f"), Bytes{ 'x' });
    std::string name;
    ob_file_handle *folder = OpenFolder(path("link/f"), name);
    ASSERT_NE(folder, nullptr) << strerror(errno);
    EXPECT_EQ(name, "f");
    // Renaming the folder afterwards changes nothing for the handle.
    ASSERT_EQ(rename(path("real").c_str(), path("moved").c_str()), 0);
    struct stat st;
    EXPECT_EQ(ob_file_handle_lstat(folder, "f", &st), 0);
    ob_file_handle_release(folder);

    for (const char *bad : { "moved/", "moved/.", "moved/..", "link/f" }) {
        SCOPED_TRACE(bad);
        errno = 0;
        EXPECT_EQ(OpenFolder(path(bad), name), nullptr);
        EXPECT_NE(errno, 0);
    }
}

} // namespace

namespace {

// What another program does while a write runs: it moves its own file onto the name being
// replaced (a sync client, an editor saving by rename, another copy's write-back), or, with act
// set, whatever act does (writes into the file, say); act tells whether it was done.
struct Planting {
    std::string from;
    std::string to;
    bool done = false;
    std::function<bool()> act;

    void Plant()
    {
        if (!done) {
            const int error = errno;
            done = act ? act() : rename(from.c_str(), to.c_str()) == 0;
            errno = error;
        }
    }
};

// A folder handle (or, with folder set, a factory over "/" that hands out such folder handles
// for that folder, and for the folders on the way to it, so that every step of a walk comes here) that moves the planting in right before its first rename of any kind (the
// moment between the last look at the name and its replacement), or with after_open right after
// the first file opened in it for reading (the input, before the write begins). Without exchange
// it offers no exchange of names, as a file system without RENAME_EXCHANGE.
struct PlantingHandle {
    ob_file_handle base;
    ob_file_handle *inner;
    Planting *planting;
    bool before_rename;
    bool exchange;
    std::string folder;
    bool after_open = false;
    std::string path; // with folder set: what this handle was opened by ("" for "/")
    int unlink_error = 0;   // every removal fails with it when set
    int exchange_error = 0; // the exchange number exchange_fail_at fails with it when set
    int exchange_fail_at = 0;
    int exchanges = 0;
};

PlantingHandle *planter(ob_file_handle *handle)
{
    return reinterpret_cast<PlantingHandle *>(handle);
}

ob_file_handle *planting_create(ob_file_handle *inner, Planting *planting, bool before_rename, bool exchange,
                                const std::string &folder);

void planting_destroy(ob_file_handle *h)
{
    ob_file_handle_release(planter(h)->inner);
    delete planter(h);
}

ob_file_handle *planting_open(ob_file_handle *h, const char *path, int flags, mode_t mode)
{
    PlantingHandle *self = planter(h);
    ob_file_handle *opened = ob_file_handle_open(self->inner, path, flags, mode);
    if (opened != nullptr && self->after_open && (flags & (O_PATH | O_DIRECTORY | O_CREAT)) == 0)
        self->planting->Plant();
    if (opened == nullptr || self->folder.empty())
        return opened;
    // The folders on the way to the watched one are handed out as factories of the same kind, so
    // that the walk's step to the watched folder comes here.
    const std::string name = step_path(self->path, path);
    if (!on_the_way_to(name, self->folder))
        return opened;
    ob_file_handle *folder = planting_create(opened, self->planting, self->before_rename, self->exchange,
                                             name == self->folder ? "" : self->folder);
    planter(folder)->after_open = self->after_open;
    planter(folder)->path = name;
    return folder;
}

void plant_before_rename(ob_file_handle *h)
{
    if (planter(h)->before_rename)
        planter(h)->planting->Plant();
}

int planting_rename(ob_file_handle *h, const char *from, const char *to)
{
    plant_before_rename(h);
    return ob_file_handle_rename(planter(h)->inner, from, to);
}

int planting_rename_noreplace(ob_file_handle *h, const char *from, const char *to)
{
    plant_before_rename(h);
    return ob_file_handle_rename_noreplace(planter(h)->inner, from, to);
}

int planting_exchange(ob_file_handle *h, const char *a, const char *b)
{
    if (!planter(h)->exchange) {
        errno = EINVAL;
        return -1;
    }
    plant_before_rename(h);
    if (planter(h)->exchange_error != 0 && ++planter(h)->exchanges == planter(h)->exchange_fail_at) {
        errno = planter(h)->exchange_error;
        return -1;
    }
    return ob_file_handle_exchange(planter(h)->inner, a, b);
}

int planting_unlink(ob_file_handle *h, const char *path)
{
    if (planter(h)->unlink_error != 0) {
        errno = planter(h)->unlink_error;
        return -1;
    }
    return ob_file_handle_unlink(planter(h)->inner, path);
}

int planting_getattr(ob_file_handle *h, const char *path, struct stat *out)
{
    return ob_file_handle_getattr(planter(h)->inner, path, out);
}

ssize_t planting_readlink(ob_file_handle *h, const char *path, char *buffer, size_t size)
{
    return ob_file_handle_readlink(planter(h)->inner, path, buffer, size);
}

int planting_fgetattr(ob_file_handle *h, struct stat *out)
{
    return ob_file_handle_fgetattr(planter(h)->inner, out);
}

ob_file_handle_ops planting_ops()
{
    ob_file_handle_ops ops = {};
    ops.destroy = planting_destroy;
    ops.open = planting_open;
    ops.rename = planting_rename;
    ops.unlink = planting_unlink;
    ops.fgetattr = planting_fgetattr;
    ops.getattr = planting_getattr;
    ops.rename_noreplace = planting_rename_noreplace;
    ops.readlink = planting_readlink;
    ops.exchange = planting_exchange;
    return ops;
}

const ob_file_handle_ops kPlantingOps = planting_ops();

ob_file_handle *planting_create(ob_file_handle *inner, Planting *planting, bool before_rename, bool exchange,
                                const std::string &folder)
{
    auto *self = new PlantingHandle{ {}, inner, planting, before_rename, exchange, folder, false, "", 0, 0, 0, 0 };
    ob_file_handle_init(&self->base);
    self->base.ops = &kPlantingOps;
    return &self->base;
}

int plant_at_first_report(int64_t, int64_t, void *user)
{
    static_cast<Planting *>(user)->Plant();
    return 0;
}

using ReplaceCheckTest = WriteAtTest;

// A replacement takes the name only from the file that was checked: a file moved onto the name
// while the output was written (at the first progress report, or at the very moment before the
// replacement) stays, the call fails with EEXIST and no temporary is left. On a file system
// without an exchange of names the name is looked at again right before the rename. Without
// another file, the same replacements succeed.
TEST_F(ReplaceCheckTest, AFileMovedOntoTheNameDuringTheWriteStays)
{
    Bytes id = add_password_key();
    const Bytes plain = pattern_bytes(300000, 3);
    const Bytes other = pattern_bytes(7000, 5);
    enum Kind { WriteBack, EncryptInPlace, DecryptInPlace };
    enum Moment { Never, InputOpened, FirstReport, BeforeRename };
    struct Case {
        const char *what;
        Kind kind;
        Moment moment;
        bool exchange;
    };
    const Case cases[] = {
        { "write-back, at the first report", WriteBack, FirstReport, true },
        { "write-back, before the replacement", WriteBack, BeforeRename, true },
        { "write-back without exchange, at the first report", WriteBack, FirstReport, false },
        { "write-back, undisturbed", WriteBack, Never, true },
        { "write-back without exchange, undisturbed", WriteBack, Never, false },
        { "encryption in place, once the input is open", EncryptInPlace, InputOpened, true },
        { "encryption in place, at the first report", EncryptInPlace, FirstReport, true },
        { "encryption in place, before the replacement", EncryptInPlace, BeforeRename, true },
        { "encryption in place without exchange, at the first report", EncryptInPlace, FirstReport, false },
        { "encryption in place, undisturbed", EncryptInPlace, Never, true },
        { "decryption in place, once the input is open", DecryptInPlace, InputOpened, true },
        { "decryption in place, at the first report", DecryptInPlace, FirstReport, true },
        { "decryption in place, before the replacement", DecryptInPlace, BeforeRename, true },
        { "decryption in place without exchange, undisturbed", DecryptInPlace, Never, false },
    };
    const std::string target = path("doc");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(target.c_str());
        write_file(path("copy"), plain, 0600);
        if (c.kind == EncryptInPlace)
            write_file(target, plain, 0600);
        else
            ASSERT_EQ(encrypt(path("copy"), target, id), 0);
        if (c.kind != WriteBack)
            unlink(path("copy").c_str());
        write_file(path("other"), other, 0600);
        struct stat checked;
        ASSERT_EQ(lstat(target.c_str(), &checked), 0);

        Planting planting{ path("other"), target, false, nullptr };
        void *report = c.moment == FirstReport ? &planting : nullptr;
        ob_progress_callback progress = c.moment == FirstReport ? plant_at_first_report : nullptr;
        const bool before_rename = c.moment == BeforeRename;
        int result;
        errno = 0;
        if (c.kind == WriteBack) {
            std::string name;
            ob_file_handle *opened = OpenFolder(target, name);
            ASSERT_NE(opened, nullptr);
            ob_file_handle *folder = planting_create(opened, &planting, before_rename, c.exchange, "");
            result = ob_encrypted_file_manager_encrypt_at(manager_, path("copy").c_str(), folder, name.c_str(),
                                                          &checked, id.data(), id.size(), OB_MODE_XTS, progress,
                                                          report);
            ob_file_handle_release(folder);
        } else {
            ob_file_handle *factory = planting_create(plain_file_handle_create(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 1),
                                                      &planting, before_rename, c.exchange, folder_);
            planter(factory)->after_open = c.moment == InputOpened;
            ob_encrypted_file_manager *manager = ob_encrypted_file_manager_create(factory, storage_);
            result = c.kind == EncryptInPlace
                             ? ob_encrypted_file_manager_encrypt(manager, target.c_str(), target.c_str(), 1, id.data(),
                                                                 id.size(), OB_MODE_XTS, progress, report)
                             : ob_encrypted_file_manager_decrypt(manager, target.c_str(), target.c_str(), 1, progress,
                                                                 report);
            ob_encrypted_file_manager_release(manager);
            ob_file_handle_release(factory);
        }
        const int error = errno;
        std::set<std::string> expected{ "doc" };
        if (c.kind == WriteBack)
            expected.insert("copy");
        if (!planting.done)
            expected.insert("other");
        EXPECT_EQ(list_folder(folder_), expected) << "a temporary was left, or the other file was lost";
        if (c.moment == Never) {
            EXPECT_EQ(result, 0) << strerror(error);
            EXPECT_FALSE(planting.done);
            struct stat now;
            ASSERT_EQ(lstat(target.c_str(), &now), 0);
            EXPECT_NE(now.st_ino, checked.st_ino);
            if (c.kind == DecryptInPlace) {
                EXPECT_EQ(read_file(target), plain);
            } else {
                ASSERT_EQ(decrypt(target, path("back")), 0);
                EXPECT_EQ(read_file(path("back")), plain);
                unlink(path("back").c_str());
            }
            unlink(path("other").c_str());
        } else {
            ASSERT_TRUE(planting.done) << "the other file was never moved in";
            EXPECT_NE(result, 0) << "the other file was replaced";
            EXPECT_EQ(error, EEXIST) << strerror(error);
            EXPECT_TRUE(read_file(target) == other) << "the other file is gone";
        }
        unlink(path("copy").c_str());
    }
}


// How another program writes into a file in place (the same inode): over its first bytes at the
// same size, growing it, or at the same size with its modification time then put back to what it
// was, which only its change time tells.
enum class InPlaceWrite { SameSize, Grown, TimesPutBack };

// Waits until a change made now gets a later change time than the file at path has (scratch is a
// file it may make and removes), so that a write is told by its times also where the file
// system's clock is coarse.
bool clock_passed(const std::string &path, const std::string &scratch)
{
    struct stat file;
    if (stat(path.c_str(), &file) != 0)
        return false;
    const auto later = [](const timespec &a, const timespec &b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    bool passed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!passed && std::chrono::steady_clock::now() < end) {
        const int descriptor = open(scratch.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        struct stat now;
        passed = descriptor >= 0 && futimens(descriptor, nullptr) == 0 && fstat(descriptor, &now) == 0
                 && later(now.st_ctim, file.st_ctim);
        if (descriptor >= 0)
            close(descriptor);
    }
    unlink(scratch.c_str());
    return passed;
}

// Writes into the file at path in place as how says; what the file then holds goes to *result.
bool write_into(const std::string &path, InPlaceWrite how, const std::string &scratch, Bytes *result)
{
    struct stat before;
    if (stat(path.c_str(), &before) != 0 || !clock_passed(path, scratch))
        return false;
    Bytes bytes = read_file(path);
    const int descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    bool written;
    if (how == InPlaceWrite::Grown) {
        const Bytes more = pattern_bytes(1000, 11);
        written = pwrite(descriptor, more.data(), more.size(), (off_t)bytes.size()) == (ssize_t)more.size();
        bytes.insert(bytes.end(), more.begin(), more.end());
    } else {
        for (size_t i = 0; i < 100 && i < bytes.size(); i++)
            bytes[i] = (uint8_t)~bytes[i];
        written = pwrite(descriptor, bytes.data(), 100, 0) == 100;
    }
    if (written && how == InPlaceWrite::TimesPutBack) {
        const timespec times[2] = { { 0, UTIME_OMIT }, before.st_mtim };
        written = futimens(descriptor, times) == 0;
    }
    close(descriptor);
    *result = bytes;
    return written;
}

// A replacement takes the name only from the file with the content it had when it was read (in
// place) or checked (a write-back): another program that writes into that same file meanwhile, in
// the middle of the run or at the very moment before the replacement, keeps what it wrote; the
// call fails with ESTALE and no temporary is left. A write that keeps the size counts as one that
// grows the file, and so does one whose modification time is then put back. (At the moment of the
// exchange itself the exchange gives the file a new change time, so there only the size and the
// modification time tell; without an exchange of names the look right before the rename is the
// last.)
TEST_F(ReplaceCheckTest, AFileWrittenIntoDuringTheRunIsNotReplaced)
{
    Bytes id = add_password_key();
    const Bytes plain = pattern_bytes(300000, 3);
    enum Kind { WriteBack, EncryptInPlace, DecryptInPlace };
    enum Moment { FirstReport, BeforeRename };
    using How = InPlaceWrite;
    struct Case {
        const char *what;
        Kind kind;
        Moment moment;
        How how;
        bool exchange;
    };
    const Case cases[] = {
        { "write-back, at the first report, same size", WriteBack, FirstReport, How::SameSize, true },
        { "write-back, at the first report, times put back", WriteBack, FirstReport, How::TimesPutBack, true },
        { "write-back, before the replacement, grown", WriteBack, BeforeRename, How::Grown, true },
        { "write-back, before the replacement, same size", WriteBack, BeforeRename, How::SameSize, true },
        { "write-back without exchange, at the first report, same size", WriteBack, FirstReport, How::SameSize,
          false },
        { "encryption in place, at the first report, same size", EncryptInPlace, FirstReport, How::SameSize, true },
        { "encryption in place, at the first report, grown", EncryptInPlace, FirstReport, How::Grown, true },
        { "encryption in place, at the first report, times put back", EncryptInPlace, FirstReport,
          How::TimesPutBack, true },
        { "encryption in place, before the replacement, same size", EncryptInPlace, BeforeRename, How::SameSize,
          true },
        { "encryption in place, before the replacement, grown", EncryptInPlace, BeforeRename, How::Grown, true },
        { "encryption in place without exchange, at the first report, times put back", EncryptInPlace, FirstReport,
          How::TimesPutBack, false },
        { "decryption in place, at the first report, same size", DecryptInPlace, FirstReport, How::SameSize, true },
        { "decryption in place, at the first report, times put back", DecryptInPlace, FirstReport,
          How::TimesPutBack, true },
        { "decryption in place, before the replacement, grown", DecryptInPlace, BeforeRename, How::Grown, true },
        { "decryption in place without exchange, at the first report, same size", DecryptInPlace, FirstReport,
          How::SameSize, false },
    };
    const std::string target = path("doc");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(target.c_str());
        write_file(path("copy"), plain, 0600);
        if (c.kind == EncryptInPlace)
            write_file(target, plain, 0600);
        else
            ASSERT_EQ(encrypt(path("copy"), target, id), 0);
        if (c.kind != WriteBack)
            unlink(path("copy").c_str());
        struct stat checked;
        ASSERT_EQ(lstat(target.c_str(), &checked), 0);

        Bytes written;
        Planting planting;
        planting.act = [&] { return write_into(target, c.how, path("scratch"), &written); };
        void *report = c.moment == FirstReport ? &planting : nullptr;
        ob_progress_callback progress = c.moment == FirstReport ? plant_at_first_report : nullptr;
        const bool before_rename = c.moment == BeforeRename;
        int result;
        errno = 0;
        if (c.kind == WriteBack) {
            std::string name;
            ob_file_handle *opened = OpenFolder(target, name);
            ASSERT_NE(opened, nullptr);
            ob_file_handle *folder = planting_create(opened, &planting, before_rename, c.exchange, "");
            result = ob_encrypted_file_manager_encrypt_at(manager_, path("copy").c_str(), folder, name.c_str(),
                                                          &checked, id.data(), id.size(), OB_MODE_XTS, progress,
                                                          report);
            ob_file_handle_release(folder);
        } else {
            ob_file_handle *factory = planting_create(
                    plain_file_handle_create(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 1), &planting,
                    before_rename, c.exchange, folder_);
            ob_encrypted_file_manager *manager = ob_encrypted_file_manager_create(factory, storage_);
            result = c.kind == EncryptInPlace
                             ? ob_encrypted_file_manager_encrypt(manager, target.c_str(), target.c_str(), 1, id.data(),
                                                                 id.size(), OB_MODE_XTS, progress, report)
                             : ob_encrypted_file_manager_decrypt(manager, target.c_str(), target.c_str(), 1, progress,
                                                                 report);
            ob_encrypted_file_manager_release(manager);
            ob_file_handle_release(factory);
        }
        const int error = errno;
        ASSERT_TRUE(planting.done) << "the other program never wrote";
        EXPECT_NE(result, 0) << "the file was replaced although it was written into";
        EXPECT_EQ(error, ESTALE) << strerror(error);
        EXPECT_TRUE(read_file(target) == written) << "what the other program wrote is gone";
        struct stat now;
        ASSERT_EQ(lstat(target.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, checked.st_ino);
        std::set<std::string> expected{ "doc" };
        if (c.kind == WriteBack)
            expected.insert("copy");
        EXPECT_EQ(list_folder(folder_), expected) << "a temporary was left";
        unlink(path("copy").c_str());
    }
}

// A failure after the exchange of the names (giving the other program's file its name back, or
// removing the replaced file) leaves the output at the name and one file beside it: the manager's
// record tells which file stands where and what it holds, and the next operation of the manager,
// whichever it is, begins with an empty record.
TEST_F(ReplaceCheckTest, AFailureAfterTheExchangeIsRecordedForWhatItLeft)
{
    Bytes id = add_password_key();
    const Bytes plain = pattern_bytes(30000, 3);
    const Bytes other = pattern_bytes(7000, 5);
    const std::string target = path("doc");
    struct Case {
        const char *what;
        bool plant;     // another program moves its file onto the name before the exchange
        int fail_at;    // the exchange that fails (0: none)
        int unlink_error;
        int holds;      // what the file left beside the output holds
        int error;
    } cases[] = {
        { "the undo fails", true, 2, 0, OB_LEFT_OTHER_FILE, EEXIST },
        { "the old file cannot be removed", false, 0, EIO, OB_LEFT_REPLACED_FILE, EIO },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &name : list_folder(folder_))
            unlink(path(name).c_str());
        write_file(path("copy"), plain, 0600);
        ASSERT_EQ(encrypt(path("copy"), target, id), 0);
        const Bytes old = read_file(target);
        write_file(path("other"), other, 0600);
        struct stat checked;
        ASSERT_EQ(lstat(target.c_str(), &checked), 0);

        Planting planting{ path("other"), target, false, {} };
        std::string name;
        ob_file_handle *opened = OpenFolder(target, name);
        ASSERT_NE(opened, nullptr);
        ob_file_handle *folder = planting_create(opened, &planting, c.plant, true, "");
        planter(folder)->exchange_error = c.fail_at != 0 ? EIO : 0;
        planter(folder)->exchange_fail_at = c.fail_at;
        planter(folder)->unlink_error = c.unlink_error;
        errno = 0;
        EXPECT_NE(ob_encrypted_file_manager_encrypt_at(manager_, path("copy").c_str(), folder, name.c_str(), &checked,
                                                       id.data(), id.size(), OB_MODE_XTS, nullptr, nullptr),
                  0);
        EXPECT_EQ(errno, c.error) << strerror(errno);
        ob_file_handle_release(folder);

        ob_write_outcome outcome;
        ob_encrypted_file_manager_outcome(manager_, &outcome);
        ASSERT_NE(outcome.left_behind, nullptr);
        EXPECT_EQ(outcome.left_holds, c.holds);
        // A folder handle given by the caller has no text: the record names the files in it.
        ASSERT_NE(outcome.output, nullptr);
        EXPECT_EQ(std::string(outcome.output), name);
        EXPECT_EQ(outcome.unsynced, 0);
        EXPECT_EQ(outcome.access_not_given, 0);
        const std::string left = path(outcome.left_behind);
        EXPECT_EQ(read_file(left), c.plant ? other : old) << "the file beside the output is not what it says";
        // The output holds the name (read by a manager of its own, so this one keeps its record).
        ob_encrypted_file_manager *reader = ob_encrypted_file_manager_create(factory_, storage_);
        ASSERT_EQ(ob_encrypted_file_manager_decrypt(reader, target.c_str(), path("back").c_str(), 1, nullptr, nullptr),
                  0);
        ob_encrypted_file_manager_release(reader);
        EXPECT_EQ(read_file(path("back")), plain) << "the output does not hold the name";

        // The next operation, a decryption of an opened file, begins with an empty record.
        ob_file_handle *source = ob_file_handle_open(factory_, target.c_str(), O_RDONLY | O_CLOEXEC, 0);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(ob_encrypted_file_manager_decrypt_open(manager_, source, target.c_str(), path("back").c_str(), 1,
                                                         nullptr, nullptr),
                  0);
        ob_file_handle_release(source);
        EXPECT_EQ(ob_encrypted_file_manager_left_behind(manager_), nullptr) << "the last operation left nothing";
        ob_encrypted_file_manager_outcome(manager_, &outcome);
        EXPECT_EQ(outcome.left_holds, OB_LEFT_NOTHING);
    }
}

} // namespace
