// A file being written never grants anyone more than the finished file does, not even for a
// moment: the temporary is readable by the user alone, whatever the folder's default access list
// says, until it has taken its final name, and the final access is then given in one step. A
// factory over "/" hands out handles that record the temporary's access (its permission bits and
// access list, read through its descriptor) right after it is created, after every write, after
// every change of its access and right before it takes its name, so every run looks at the same
// moments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/acl.h>

#include <acl/libacl.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "container_fixture.h"

using namespace ob_test;

namespace {

constexpr uid_t kFriend = 54321; // a user named in access lists
constexpr gid_t kTeam = 54322;   // the group a shared folder's default list names

// What one file grants: the owner's bits, and what every other user, group and "other" may do
// in effect (an entry of the group class counts only as far as the mask lets it).
struct Access {
    mode_t owner = 0;
    std::map<std::string, mode_t> others; // "user N", "group N", "other"
    bool named_entries = false;           // the list names users or groups

    std::string Text() const
    {
        std::string text = "owner " + std::to_string(owner);
        for (const auto &[who, bits] : others)
            text += ", " + who + " " + std::to_string(bits);
        return text + (named_entries ? " (named entries)" : "");
    }
};

mode_t bits_of(acl_entry_t entry)
{
    acl_permset_t set;
    if (acl_get_permset(entry, &set) != 0)
        return 0;
    return (acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) | (acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0)
           | (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0);
}

Access access_of(int descriptor)
{
    Access access;
    struct stat st;
    if (fstat(descriptor, &st) != 0) {
        ADD_FAILURE() << "fstat: " << strerror(errno);
        return access;
    }
    acl_t acl = acl_get_fd(descriptor);
    if (acl == nullptr) {
        ADD_FAILURE() << "acl_get_fd: " << strerror(errno);
        return access;
    }
    mode_t mask = 7;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK)
            mask = bits_of(entry);
    }
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0)
            continue;
        const mode_t bits = bits_of(entry);
        switch (tag) {
        case ACL_USER_OBJ:
            access.owner = bits;
            break;
        case ACL_USER: {
            auto *id = static_cast<uid_t *>(acl_get_qualifier(entry));
            access.others["user " + std::to_string(*id)] |= bits & mask;
            acl_free(id);
            access.named_entries = true;
            break;
        }
        case ACL_GROUP_OBJ:
            access.others["group " + std::to_string(st.st_gid)] |= bits & mask;
            break;
        case ACL_GROUP: {
            auto *id = static_cast<gid_t *>(acl_get_qualifier(entry));
            access.others["group " + std::to_string(*id)] |= bits & mask;
            acl_free(id);
            access.named_entries = true;
            break;
        }
        case ACL_OTHER:
            access.others["other"] |= bits;
            break;
        default:
            break;
        }
    }
    acl_free(acl);
    return access;
}

Access access_of_path(const std::string &path)
{
    const int descriptor = open(path.c_str(), O_PATH | O_CLOEXEC);
    // acl_get_fd does not work on an O_PATH descriptor: read through /proc instead.
    const std::string through = "/proc/self/fd/" + std::to_string(descriptor);
    const int readable = open(through.c_str(), O_RDONLY | O_CLOEXEC);
    Access access = access_of(readable);
    close(readable);
    close(descriptor);
    return access;
}

// Anyone but the owner may do anything at all.
bool grants_beyond_owner(const Access &access)
{
    for (const auto &[who, bits] : access.others)
        if (bits != 0)
            return true;
    return false;
}

// Someone but the owner may do something that the final access does not let them do.
std::string wider_than(const Access &state, const Access &final_access)
{
    for (const auto &[who, bits] : state.others) {
        const auto found = final_access.others.find(who);
        const mode_t allowed = found == final_access.others.end() ? 0 : found->second;
        if ((bits & ~allowed) != 0)
            return who;
    }
    return "";
}

struct Moment {
    std::string step;
    Access access;
    bool named = false; // the temporary has taken its final name
};

// The record of one operation: the temporary's access at every step.
struct Recorder {
    std::vector<Moment> moments;
    std::string temporary; // its name in its folder
    int descriptor = -1;   // the temporary's descriptor, owned by its handle
    bool named = false;
    int writes = 0;

    void Note(const std::string &step)
    {
        if (descriptor != -1)
            moments.push_back({ step, access_of(descriptor), named });
    }

    // Notes the temporary by its name in folder, also when no handle holds it open.
    void NoteByName(const std::string &step, int folder)
    {
        const int opened = openat(folder, temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (opened == -1) {
            ADD_FAILURE() << "the temporary cannot be opened: " << strerror(errno);
            return;
        }
        moments.push_back({ step, access_of(opened), named });
        close(opened);
    }
};

// A handle that passes every call on to a plain handle and tells the recorder about the temporary.
struct Spy {
    ob_file_handle base;
    ob_file_handle *inner;
    Recorder *recorder;
    bool temporary;
};

Spy *spy(ob_file_handle *handle)
{
    return reinterpret_cast<Spy *>(handle);
}

ob_file_handle *inner_of(ob_file_handle *handle);

const ob_file_handle_ops &spy_ops();

ob_file_handle *spy_wrap(ob_file_handle *inner, Recorder *recorder, bool temporary)
{
    if (inner == nullptr)
        return nullptr;
    auto *self = new Spy{ {}, inner, recorder, temporary };
    ob_file_handle_init(&self->base);
    self->base.ops = &spy_ops();
    return &self->base;
}

ob_file_handle *inner_of(ob_file_handle *handle)
{
    return handle != nullptr && handle->ops == &spy_ops() ? spy(handle)->inner : handle;
}

void spy_destroy(ob_file_handle *h)
{
    if (spy(h)->temporary)
        spy(h)->recorder->descriptor = -1;
    ob_file_handle_release(spy(h)->inner);
    delete spy(h);
}

ob_file_handle *spy_open(ob_file_handle *h, const char *path, int flags, mode_t mode)
{
    Recorder *recorder = spy(h)->recorder;
    const bool creates = (flags & O_CREAT) != 0;
    ob_file_handle *opened = spy_wrap(ob_file_handle_open(spy(h)->inner, path, flags, mode), recorder, creates);
    if (opened != nullptr && creates) {
        const int error = errno;
        recorder->temporary = path;
        recorder->descriptor = plain_file_handle_descriptor(spy(opened)->inner);
        recorder->Note("created");
        errno = error;
    }
    return opened;
}

ob_file_handle *spy_dup(ob_file_handle *h)
{
    return spy_wrap(ob_file_handle_dup(spy(h)->inner), spy(h)->recorder, false);
}

// Notes the temporary right before it takes its name, and that it has it afterwards.
template <typename Rename>
int spy_renaming(ob_file_handle *h, const char *from, const char *to, Rename rename)
{
    Recorder *recorder = spy(h)->recorder;
    const bool ours = recorder->temporary == from;
    if (ours) {
        const int error = errno;
        recorder->NoteByName(std::string("before taking the name ") + to,
                             plain_file_handle_descriptor(spy(h)->inner));
        errno = error;
    }
    const int result = rename(spy(h)->inner, from, to);
    if (result == 0 && ours)
        recorder->named = true;
    return result;
}

int spy_rename(ob_file_handle *h, const char *from, const char *to)
{
    return spy_renaming(h, from, to, ob_file_handle_rename);
}

int spy_rename_noreplace(ob_file_handle *h, const char *from, const char *to)
{
    return spy_renaming(h, from, to, ob_file_handle_rename_noreplace);
}

int spy_exchange(ob_file_handle *h, const char *from, const char *to)
{
    return spy_renaming(h, from, to, ob_file_handle_exchange);
}

int spy_unlink(ob_file_handle *h, const char *path)
{
    return ob_file_handle_unlink(spy(h)->inner, path);
}

ssize_t spy_read(ob_file_handle *h, void *buffer, size_t length, off_t offset)
{
    return ob_file_handle_read(spy(h)->inner, buffer, length, offset);
}

ssize_t spy_write(ob_file_handle *h, const void *buffer, size_t length, off_t offset)
{
    const ssize_t result = ob_file_handle_write(spy(h)->inner, buffer, length, offset);
    if (spy(h)->temporary) {
        const int error = errno;
        spy(h)->recorder->Note("write " + std::to_string(++spy(h)->recorder->writes));
        errno = error;
    }
    return result;
}

int spy_truncate(ob_file_handle *h, off_t length)
{
    return ob_file_handle_truncate(spy(h)->inner, length);
}

int spy_flush(ob_file_handle *h)
{
    return ob_file_handle_flush(spy(h)->inner);
}

int spy_fsync(ob_file_handle *h)
{
    return ob_file_handle_fsync(spy(h)->inner);
}

int spy_fgetattr(ob_file_handle *h, struct stat *out)
{
    return ob_file_handle_fgetattr(spy(h)->inner, out);
}

int spy_getattr(ob_file_handle *h, const char *path, struct stat *out)
{
    return ob_file_handle_getattr(spy(h)->inner, path, out);
}

int spy_is_read_only(ob_file_handle *h)
{
    return ob_file_handle_is_read_only(spy(h)->inner);
}

ssize_t spy_readlink(ob_file_handle *h, const char *path, char *buffer, size_t size)
{
    return ob_file_handle_readlink(spy(h)->inner, path, buffer, size);
}

// Runs a change of the temporary's access and notes the access it left.
template <typename Change>
int spy_changing(ob_file_handle *h, const char *step, Change change)
{
    const int result = change(spy(h)->inner);
    if (spy(h)->temporary) {
        const int error = errno;
        spy(h)->recorder->Note(step);
        errno = error;
    }
    return result;
}

int spy_fchmod(ob_file_handle *h, mode_t mode)
{
    return spy_changing(h, "fchmod", [&](ob_file_handle *inner) { return ob_file_handle_fchmod(inner, mode); });
}

int spy_fchown(ob_file_handle *h, uid_t owner, gid_t group)
{
    return spy_changing(h, "fchown",
                        [&](ob_file_handle *inner) { return ob_file_handle_fchown(inner, owner, group); });
}

int spy_prepare_access(ob_file_handle *h, ob_file_handle *from, int group_kept, mode_t creation_mask, mode_t *mode)
{
    return spy_changing(h, "prepare_access", [&](ob_file_handle *inner) {
        return ob_file_handle_prepare_access(inner, inner_of(from), group_kept, creation_mask, mode);
    });
}

const ob_file_handle_ops &spy_ops()
{
    static const ob_file_handle_ops ops = {
        spy_destroy,  spy_open,    spy_dup,      spy_rename,     spy_unlink,     spy_read,
        spy_write,    spy_truncate, spy_flush,   spy_fsync,      spy_fgetattr,   spy_getattr,
        spy_is_read_only, spy_rename_noreplace, spy_readlink, spy_fchmod, spy_fchown, spy_prepare_access,
        spy_exchange,
    };
    return ops;
}

ob_file_handle *spy_factory(Recorder *recorder)
{
    return spy_wrap(plain_file_handle_create(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 1), recorder, false);
}

void set_list(const std::string &path, acl_type_t type, const char *text)
{
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    EXPECT_EQ(acl_set_file(path.c_str(), type, acl), 0) << path << ": " << strerror(errno);
    acl_free(acl);
}

class WriteAccessTest : public ContainerTest {
protected:
    void SetUp() override
    {
        ContainerTest::SetUp();
        old_mask_ = umask(022);
    }

    void TearDown() override
    {
        umask(old_mask_);
        ContainerTest::TearDown();
    }

    // A shared folder whose default list gives the team everything, as `setfacl -d -m g:team:rwx`.
    std::string SharedFolder()
    {
        const std::string shared = path("shared");
        if (!exists(shared)) {
            EXPECT_EQ(mkdir(shared.c_str(), 0770), 0);
            set_list(shared, ACL_TYPE_DEFAULT,
                     ("u::rwx,g::rwx,o::---,m::rwx,g:" + std::to_string(kTeam) + ":rwx").c_str());
        }
        return shared;
    }

    // Runs one operation through the recording factory and checks every moment of its
    // temporary against the access the finished file has; returns that access.
    Access Run(const std::string &source, const std::string &destination, bool encrypting, const Bytes &id)
    {
        Recorder recorder;
        ob_file_handle *factory = spy_factory(&recorder);
        ob_encrypted_file_manager *manager = ob_encrypted_file_manager_create(factory, storage_);
        errno = 0;
        const int result = encrypting
                                   ? ob_encrypted_file_manager_encrypt(manager, source.c_str(), destination.c_str(), 1,
                                                                       id.data(), id.size(), OB_MODE_XTS, nullptr,
                                                                       nullptr)
                                   : ob_encrypted_file_manager_decrypt(manager, source.c_str(), destination.c_str(),
                                                                       1, nullptr, nullptr);
        ob_encrypted_file_manager_release(manager);
        ob_file_handle_release(factory);
        EXPECT_EQ(result, 0) << strerror(errno);
        const Access final_access = access_of_path(destination);

        EXPECT_FALSE(recorder.moments.empty());
        EXPECT_GT(recorder.writes, 0);
        EXPECT_TRUE(std::any_of(recorder.moments.begin(), recorder.moments.end(),
                                [](const Moment &m) { return m.step.rfind("before taking the name", 0) == 0; }))
                << "the temporary never took its name";
        for (const Moment &moment : recorder.moments) {
            SCOPED_TRACE(moment.step + ": " + moment.access.Text() + "; finished: " + final_access.Text());
            const std::string wider = wider_than(moment.access, final_access);
            EXPECT_EQ(wider, "") << "grants " << wider << " more than the finished file";
            if (!moment.named) {
                EXPECT_FALSE(grants_beyond_owner(moment.access)) << "the unnamed temporary is not private";
            }
            if (moment.step.rfind("write", 0) == 0) {
                EXPECT_FALSE(moment.access.named_entries) << "the folder's default list is still there";
            }
        }
        EXPECT_EQ(wider_than(final_access, final_access), "");
        return final_access;
    }

    mode_t old_mask_ = 022;
};

// A file decrypted or encrypted into a folder whose default list gives a team everything never
// lets the team in, while it is written or after: the finished file has its source's bits alone.
TEST_F(WriteAccessTest, AFolderDefaultListNeverReachesTheWrittenFile)
{
    const Bytes password_key = add_password_key();
    const Bytes client_key = add_plain_key();
    const std::string shared = SharedFolder();
    const Bytes plain = pattern_bytes(400000, 3);
    struct Case {
        const char *what;
        const char *source, *destination;
        bool encrypting;
        const Bytes *key;        // the source is encrypted with it first when decrypting
        const char *source_list; // the source's own access list, or none
    };
    const Case cases[] = {
        { "decrypt to a new file", "doc.txt.qelvox", "doc.txt", false, &password_key, nullptr },
        { "encrypt to a new file", "doc.txt", "doc.txt.qelvox", true, &password_key, nullptr },
        { "encrypt in place", "doc.txt", "doc.txt", true, &client_key, nullptr },
        { "decrypt a client-format file in place", "doc.txt", "doc.txt", false, &client_key, nullptr },
        { "encrypt a file with its own list to a new file", "doc.txt", "doc.txt.qelvox", true, &password_key,
          "u::rw-,g::r--,o::---,m::r--,u:54321:rw-" },
        { "encrypt a file with its own list in place", "doc.txt", "doc.txt", true, &client_key,
          "u::rw-,g::r--,o::---,m::r--,u:54321:rw-" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = shared + "/" + c.source;
        const std::string destination = shared + "/" + c.destination;
        unlink((shared + "/doc.txt").c_str());
        unlink((shared + "/doc.txt.qelvox").c_str());
        // The source is made outside, so that it carries no list from the folder.
        write_file(path("doc.txt"), plain, 0640);
        ASSERT_EQ(chmod(path("doc.txt").c_str(), 0640), 0);
        if (!c.encrypting) {
            ASSERT_EQ(encrypt(path("doc.txt"), path(c.source), *c.key), 0);
            if (std::string(c.source) != "doc.txt")
                unlink(path("doc.txt").c_str());
        }
        ASSERT_EQ(rename(path(c.source).c_str(), source.c_str()), 0);
        if (c.source_list != nullptr)
            set_list(source, ACL_TYPE_ACCESS, c.source_list);
        const Access wanted = access_of_path(source);

        const Access finished = Run(source, destination, c.encrypting, *c.key);
        EXPECT_EQ(finished.others, wanted.others) << finished.Text() << " instead of " << wanted.Text();
        EXPECT_EQ(finished.owner, 6u);
        EXPECT_EQ(list_folder(shared).size(), source == destination ? 1u : 2u);
    }
}

// The creation mask applies to an access list a new output carries as it applies to permission
// bits: it narrows the owner, the mask (and so every named entry and the owning group) and
// "other".
TEST_F(WriteAccessTest, TheCreationMaskNarrowsACarriedList)
{
    const Bytes id = add_password_key();
    const Bytes plain = pattern_bytes(5000, 4);
    const std::string friend_user = "user " + std::to_string(kFriend);
    const std::string own_group = "group " + std::to_string(getegid());
    struct Case {
        mode_t mask;
        mode_t owner, friend_bits, group_bits, other_bits; // what the finished output grants
    };
    const Case cases[] = {
        { 077, 6, 0, 0, 0 },
        { 027, 6, 4, 4, 0 },
        { 022, 6, 4, 4, 4 },
        { 0, 6, 6, 6, 4 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.mask));
        for (bool encrypting : { true, false }) {
            SCOPED_TRACE(encrypting ? "encrypt" : "decrypt");
            const std::string source = path(encrypting ? "s.txt" : "s.txt.qelvox");
            const std::string output = path(encrypting ? "s.txt.qelvox" : "s.txt");
            unlink(path("s.txt").c_str());
            unlink(path("s.txt.qelvox").c_str());
            write_file(path("s.txt"), plain, 0600);
            if (!encrypting) {
                ASSERT_EQ(encrypt(path("s.txt"), source, id), 0);
                unlink(path("s.txt").c_str());
            }
            set_list(source, ACL_TYPE_ACCESS, "u::rw-,g::rw-,o::r--,m::rw-,u:54321:rw-");
            umask(c.mask);
            Access finished = Run(source, output, encrypting, id);
            umask(022);
            EXPECT_EQ(finished.owner, c.owner);
            EXPECT_EQ(finished.others[friend_user], c.friend_bits) << finished.Text();
            EXPECT_EQ(finished.others[own_group], c.group_bits) << finished.Text();
            EXPECT_EQ(finished.others["other"], c.other_bits) << finished.Text();
            EXPECT_TRUE(finished.named_entries) << "the list was not carried";
        }
    }
}

} // namespace
