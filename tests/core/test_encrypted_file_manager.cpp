// The encrypted-file manager over real files, the real Botan providers and an in-memory KEK
// storage: round trips, the stored layout, tampering, pass-phrases, progress and cancelling,
// failures midway, in-place encryption and inputs or outputs that are not plain files.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <grp.h>
#include <sys/resource.h>

#include "../other_user.h"
#include "container_fixture.h"
#include "python_oracle.h"

using namespace ob_test;

namespace {

int passphrase_from_user(ob_const_buffer, ob_const_buffer, char **out, void *user)
{
    *out = strdup(static_cast<const char *>(user));
    return 0;
}

int decline_passphrase(ob_const_buffer, ob_const_buffer, char **, void *)
{
    return 1;
}

struct ProgressLog {
    std::vector<std::pair<int64_t, int64_t>> calls;
    size_t stop_after = SIZE_MAX;
};

int record_progress(int64_t done, int64_t total, void *user)
{
    auto *log = static_cast<ProgressLog *>(user);
    log->calls.emplace_back(done, total);
    return log->calls.size() >= log->stop_after ? 1 : 0;
}

class ManagerTest : public ContainerTest {
protected:
    enum class Key { kKept, kForgotten };

    // Writes plain into "p" and its encryption under a new password key of the pass-phrase into
    // "c", and returns the key's id. A forgotten key is gone from the storage afterwards, so that
    // only the pass-phrase opens "c".
    Bytes encrypted_sample(const Bytes &plain, const char *passphrase = "correct horse",
                           Key key = Key::kKept, int mode = OB_MODE_XTS)
    {
        Bytes id = add_password_key(passphrase);
        write_file(path("p"), plain);
        EXPECT_EQ(encrypt(path("p"), path("c"), id, 1, nullptr, nullptr, mode), 0) << strerror(errno);
        if (key == Key::kForgotten)
            ob_kek_storage_remove_all(storage_);
        return id;
    }
};

// A handle over a real file whose reads return at most chunk bytes at a time, as reads of
// network or FUSE file systems may.
struct ChunkedHandle {
    ob_file_handle base;
    ob_file_handle *inner;
    size_t chunk;
};

ob_file_handle *chunked_handle_create(ob_file_handle *inner, size_t chunk)
{
    static const ob_file_handle_ops ops = {
        [](ob_file_handle *h) {
            auto *c = reinterpret_cast<ChunkedHandle *>(h);
            ob_file_handle_release(c->inner);
            delete c;
        },
        nullptr, nullptr, nullptr, nullptr,
        [](ob_file_handle *h, void *buffer, size_t length, off_t offset) -> ssize_t {
            auto *c = reinterpret_cast<ChunkedHandle *>(h);
            return ob_file_handle_read(c->inner, buffer, std::min(length, c->chunk), offset);
        },
        nullptr, nullptr, nullptr, nullptr,
        [](ob_file_handle *h, struct stat *out) {
            return ob_file_handle_fgetattr(reinterpret_cast<ChunkedHandle *>(h)->inner, out);
        },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    auto *c = new ChunkedHandle();
    c->base.ops = &ops;
    ob_file_handle_init(&c->base);
    c->inner = inner;
    c->chunk = chunk;
    return &c->base;
}

struct RoundTrip {
    size_t size;
    bool password_key;
};

class ManagerRoundTrip : public ContainerTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(ManagerRoundTrip, StoresSizeTailAndRestoresEveryByte)
{
    const RoundTrip c = GetParam();
    Bytes id = c.password_key ? add_password_key() : add_plain_key();
    Bytes plain = pattern_bytes(c.size, (uint32_t)c.size);
    write_file(path("plain"), plain);

    ASSERT_EQ(encrypt(path("plain"), path("plain.qelvox"), id), 0) << strerror(errno);
    Bytes stored = read_file(path("plain.qelvox"));
    ASSERT_EQ(stored.size(), 4096 + c.size);
    EXPECT_EQ(le32(stored, 136), 700u);
    EXPECT_EQ(le32(stored, 140), c.password_key ? 5u : 2u);
    EXPECT_EQ(memcmp(stored.data() + 3492, "HASH", 4) == 0, c.password_key);
    EXPECT_EQ(le16(stored.data() + 470), c.password_key ? 856 : 0);
    EXPECT_EQ(le32(stored, 144), 6u);
    EXPECT_EQ(le32(stored, 484), 0x2000Cu);
    if (c.size % 512 != 0) {
        EXPECT_EQ(le64(stored, 3568), (int64_t)(c.size - c.size % 512));
        EXPECT_EQ(le32(stored, 3576), 512 - c.size % 512);
        // The stored part of the last sector is the head of the tail record's ciphertext.
        EXPECT_EQ(memcmp(stored.data() + 4096 + c.size - c.size % 512, stored.data() + 3584,
                         c.size % 512),
                  0);
    } else {
        EXPECT_EQ(le64(stored, 3568), 0);
        EXPECT_EQ(le32(stored, 3576), 0u);
        EXPECT_EQ(Bytes(stored.begin() + 3584, stored.begin() + 4096), Bytes(512, 0));
    }
    if (c.size >= 16) {
        EXPECT_NE(memcmp(stored.data() + 4096, plain.data(), 16), 0);
    }

    ASSERT_EQ(decrypt(path("plain.qelvox"), path("back")), 0) << strerror(errno);
    EXPECT_EQ(read_file(path("back")), plain);
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "plain", "plain.qelvox", "back" }));
}

std::vector<RoundTrip> round_trip_cases()
{
    std::vector<RoundTrip> cases;
    for (size_t size : { 0, 1, 511, 512, 513, 1000, 130048, 130049, 3 * 1048576 + 7 })
        for (bool password : { true, false })
            cases.push_back({ size, password });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ManagerRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const ::testing::TestParamInfo<RoundTrip> &info) {
                             return std::to_string(info.param.size)
                                    + (info.param.password_key ? "_argon2" : "_plain");
                         });

TEST_F(ManagerTest, CbcFilesRoundTripWithTheirOwnModeCode)
{
    Bytes plain = pattern_bytes(5000);
    encrypted_sample(plain, "correct horse", Key::kKept, OB_MODE_CBC);
    Bytes stored = read_file(path("c"));
    EXPECT_EQ(le32(stored, 144), 3u);
    EXPECT_EQ(le32(stored, 484), 0x20001u);
    ASSERT_EQ(decrypt(path("c"), path("back")), 0);
    EXPECT_EQ(read_file(path("back")), plain);
}

// The second implementation reads what the core writes and writes what the core reads.
TEST_F(ManagerTest, IndependentImplementationAgreesInBothDirections)
{
    Bytes id = add_password_key("pa55 word");
    Bytes plain = pattern_bytes(70000);
    write_file(path("p"), plain);
    ASSERT_EQ(encrypt(path("p"), path("core.qelvox"), id), 0);
    // Named from the source folder the build gives, not from __FILE__, which a compiler cache
    // may make relative to the build folder.
    std::string script = std::string(OB_CORE_TEST_DIR) + "/qelvox.py";
    std::string command = std::string(OB_PYTHON) + " " + script + " decrypt --password 'pa55 word' "
                          + path("core.qelvox") + " " + path("py.plain");
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(read_file(path("py.plain")), plain);

    command = std::string(OB_PYTHON) + " " + script + " encrypt --password 'other pass' --memory 64 "
              + path("p") + " " + path("py.qelvox");
    ASSERT_EQ(system(command.c_str()), 0);
    ob_encrypted_file_manager_set_passphrase_callback(manager_, passphrase_from_user,
                                                      (void *)"other pass");
    ASSERT_EQ(decrypt(path("py.qelvox"), path("core.plain")), 0) << strerror(errno);
    EXPECT_EQ(read_file(path("core.plain")), plain);
}

TEST_F(ManagerTest, TamperingAnywhereFailsWithIlseqAndLeavesNoOutput)
{
    Bytes plain = pattern_bytes(1300);
    encrypted_sample(plain);
    Bytes good = read_file(path("c"));
    struct Case {
        const char *what;
        size_t offset;
    };
    const Case cases[] = {
        { "data sector", 4096 + 10 },
        { "stored part of the last sector", 4096 + 1024 + 3 },
        { "tail ciphertext", 3584 + 500 },
        { "header text", 5 },
        { "unread header byte", 1000 },
        { "header IV", 170 },
        { "MAC", 3530 },
        { "encrypted hash key", 3500 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        bad[c.offset] ^= 0x01;
        write_file(path("bad"), bad);
        LogCapture::instance().clear();
        EXPECT_NE(decrypt(path("bad"), path("out")), 0);
        EXPECT_EQ(errno, EILSEQ);
        EXPECT_TRUE(LogCapture::instance().contains("EncryptedFileHash", OB_LOG_INFO,
                                                    "integrity hash is corrupt"));
        EXPECT_FALSE(exists(path("out")));
    }
    // Cutting the data short is caught the same way.
    Bytes cut(good.begin(), good.end() - 512);
    write_file(path("bad"), cut);
    EXPECT_NE(decrypt(path("bad"), path("out")), 0);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_FALSE(exists(path("out")));
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "p", "c", "bad" }));
}

// Limits the size to which this process may grow a file while it lives: a write past the limit
// fails with EFBIG (SIGXFSZ is ignored meanwhile) instead of ending the process. Only the soft
// limit changes, so the old one can be put back. The limit holds for every thread of the process,
// the manager's sector threads included; the operation runs here rather than in a forked child,
// because a child forked while those threads exist may only make async-signal-safe calls.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = { limit, saved_.rlim_max };
        ok_ = setrlimit(RLIMIT_FSIZE, &rl) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit saved_ = {};
    sighandler_t old_handler_ = SIG_DFL;
    bool ok_ = false;
};

// The outcome of a manager call: 0, or the errno it left (255 when it left none).
int outcome(int result)
{
    return result == 0 ? 0 : (errno == 0 ? 255 : errno);
}

// Verifies while no file may grow at all, so any output would fail.
int verify_without_writing(ob_encrypted_file_manager *manager, const std::string &source)
{
    FileSizeLimit limit(0);
    if (!limit.ok())
        return -1;
    errno = 0;
    return outcome(ob_encrypted_file_manager_verify(manager, source.c_str(), nullptr, nullptr));
}

TEST_F(ManagerTest, VerifyReadsThePlainContentAndWritesNothing)
{
    Bytes id = encrypted_sample(pattern_bytes(300000), "secret one");
    Bytes bad = read_file(path("c"));
    bad[4096 + 200000] ^= 0x01;
    write_file(path("bad"), bad);
    ob_kek_storage_remove_all(storage_);
    std::set<std::string> files = { "p", "c", "bad" };

    // The pass-phrase road rebuilds the key into the storage; progress runs as for a copy.
    ob_encrypted_file_manager_set_passphrase_callback(manager_, passphrase_from_user, (void *)"wrong");
    EXPECT_NE(ob_encrypted_file_manager_verify(manager_, path("c").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(errno, ENOKEY);
    EXPECT_EQ(ob_kek_storage_contains(storage_, id.data(), id.size()), 0);
    ob_encrypted_file_manager_set_passphrase_callback(manager_, passphrase_from_user,
                                                      (void *)"secret one");
    ProgressLog log;
    ASSERT_EQ(ob_encrypted_file_manager_verify(manager_, path("c").c_str(), record_progress, &log), 0);
    // While the key is derived the callback is asked with nothing done yet; then once a step.
    std::vector<std::pair<int64_t, int64_t>> steps;
    for (const auto &call : log.calls) {
        if (call.first == 0)
            EXPECT_TRUE(steps.empty());
        else
            steps.push_back(call);
    }
    EXPECT_EQ(steps.size(), 3u);
    EXPECT_EQ(ob_kek_storage_contains(storage_, id.data(), id.size()), 1);
    EXPECT_EQ(verify_without_writing(manager_, path("c")), 0);

    struct Case {
        std::string source;
        int error;
    };
    const Case cases[] = { { path("bad"), EILSEQ }, { path("p"), EINVAL }, { path("missing"), ENOENT } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        errno = 0;
        EXPECT_NE(ob_encrypted_file_manager_verify(manager_, c.source.c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(errno, c.error);
    }
    ProgressLog stop;
    stop.stop_after = 1;
    EXPECT_NE(ob_encrypted_file_manager_verify(manager_, path("c").c_str(), record_progress, &stop), 0);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(list_folder(folder_), files);
}

TEST_F(ManagerTest, PassphraseRoadRebuildsTheKeyAndStoresIt)
{
    Bytes plain = pattern_bytes(3000);
    Bytes id = encrypted_sample(plain, "secret one", Key::kForgotten);

    // No key and no callback: ENOKEY.
    EXPECT_NE(decrypt(path("c"), path("out")), 0);
    EXPECT_EQ(errno, ENOKEY);
    EXPECT_FALSE(exists(path("out")));

    // A declined pass-phrase: ENOKEY.
    ob_encrypted_file_manager_set_passphrase_callback(manager_, decline_passphrase, nullptr);
    EXPECT_NE(decrypt(path("c"), path("out")), 0);
    EXPECT_EQ(errno, ENOKEY);

    // A wrong pass-phrase: ENOKEY, no output, nothing stored.
    ob_encrypted_file_manager_set_passphrase_callback(manager_, passphrase_from_user, (void *)"wrong");
    EXPECT_NE(decrypt(path("c"), path("out")), 0);
    EXPECT_EQ(errno, ENOKEY);
    EXPECT_FALSE(exists(path("out")));
    EXPECT_EQ(ob_kek_storage_contains(storage_, id.data(), id.size()), 0);

    ob_encrypted_file_manager_set_passphrase_callback(manager_, passphrase_from_user,
                                                      (void *)"secret one");
    ASSERT_EQ(decrypt(path("c"), path("out")), 0) << strerror(errno);
    EXPECT_EQ(read_file(path("out")), plain);
    EXPECT_EQ(ob_kek_storage_contains(storage_, id.data(), id.size()), 1);
}

TEST_F(ManagerTest, StoredKeyWithWrongChecksumFallsBackToThePassphrase)
{
    Bytes id = encrypted_sample(pattern_bytes(700), "right", Key::kForgotten);
    // A stored key with the file's id but other key bytes.
    Bytes name = utf16("impostor");
    Bytes key(32, 0x11);
    ASSERT_EQ(ob_kek_storage_add(storage_, id.data(), id.size(), name.data(), name.size(), 0x470F,
                                 nullptr, key.data(), key.size()),
              0);
    EXPECT_NE(decrypt(path("c"), path("out")), 0);
    EXPECT_EQ(errno, ENOKEY);
    EXPECT_TRUE(LogCapture::instance().contains("EncryptedFileManager", OB_LOG_ERROR, "invalid checksum"));
    ob_encrypted_file_manager_set_passphrase_callback(manager_, passphrase_from_user, (void *)"right");
    ASSERT_EQ(decrypt(path("c"), path("out")), 0) << strerror(errno);
    EXPECT_EQ(read_file(path("out")), pattern_bytes(700));
}

int count_and_decline(ob_const_buffer, ob_const_buffer, char **, void *user)
{
    ++*static_cast<int *>(user);
    return 1;
}

// A reader derives with at most 1 GiB, 16 passes and 8 lanes: a small margin over what the
// programs write. A file that asks for more is refused as damaged before the pass-phrase is
// even asked for; one within the bounds reaches the pass-phrase road.
TEST_F(ManagerTest, ExcessiveArgon2ParametersAreRefusedBeforeDeriving)
{
    encrypted_sample(pattern_bytes(100), "pw", Key::kForgotten);
    Bytes good = read_file(path("c"));
    struct Case {
        const char *what;
        size_t offset;
        int width;
        uint32_t value;
        int error;
    };
    const Case cases[] = {
        { "memory above 1 GiB", 866, 4, 1048577, EILSEQ },
        { "memory of 4 GiB", 866, 4, 4194304, EILSEQ },
        { "17 passes", 870, 2, 17, EILSEQ },
        { "64 passes", 870, 2, 64, EILSEQ },
        { "9 lanes", 872, 2, 9, EILSEQ },
        { "64 lanes", 872, 2, 64, EILSEQ },
        { "memory of 1 GiB", 866, 4, 1048576, ENOKEY },
        { "16 passes", 870, 2, 16, ENOKEY },
        { "8 lanes", 872, 2, 8, ENOKEY },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = with_field(good, c.offset, c.width, c.value);
        write_file(path("bad"), bad);
        int asked = 0;
        ob_encrypted_file_manager_set_passphrase_callback(manager_, count_and_decline, &asked);
        EXPECT_NE(decrypt(path("bad"), path("out")), 0);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(asked, c.error == ENOKEY ? 1 : 0);
        EXPECT_FALSE(exists(path("out")));
        EXPECT_NE(ob_encrypted_file_manager_verify(manager_, path("bad").c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(errno, c.error);
    }
}

// Argon2 cannot be interrupted, so a key is derived on a thread of its own while the progress
// callback is asked whether to stop: a stop returns at once with ECANCELED, and the abandoned
// derivation ends on its own before the next one starts. The costly derivation takes far longer
// than a few polls of the stop (50 ms each): a stop that returned at once leaves it running, so
// the next call is seen waiting for it, asking about a stop again and again with nothing done.
TEST_F(ManagerTest, AStopDuringTheKeyDerivationCancelsAtOnce)
{
    Bytes plain = pattern_bytes(1000);
    Bytes id = encrypted_sample(plain, "pw", Key::kForgotten);
    Bytes costly = read_file(path("c"));
    put32(costly.data() + 866, 262144);
    put16(costly.data() + 870, 4);
    write_file(path("costly"), costly);
    ob_encrypted_file_manager_set_passphrase_callback(manager_, passphrase_from_user, (void *)"pw");

    // The first call comes before the derivation starts, the second while it runs.
    ProgressLog stop;
    stop.stop_after = 2;
    EXPECT_NE(decrypt(path("costly"), path("out"), 1, record_progress, &stop), 0);
    EXPECT_EQ(errno, ECANCELED);
    const std::vector<std::pair<int64_t, int64_t>> expected = { { 0, 1000 }, { 0, 1000 } };
    EXPECT_EQ(stop.calls, expected);
    EXPECT_FALSE(exists(path("out")));
    EXPECT_EQ(ob_kek_storage_contains(storage_, id.data(), id.size()), 0);

    // The next derivation waits for the abandoned one and then opens the file. Its own, cheap
    // derivation ends within one poll; more asks than that were made while the abandoned one ran.
    ProgressLog log;
    ASSERT_EQ(decrypt(path("c"), path("out"), 1, record_progress, &log), 0) << strerror(errno);
    EXPECT_EQ(read_file(path("out")), plain);
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back(), (std::pair<int64_t, int64_t>(1000, 1000)));
    const auto asked = std::count(log.calls.begin(), log.calls.end(), std::pair<int64_t, int64_t>(0, 1000));
    EXPECT_GE(asked, 3) << "the stopped call returned only once the derivation had ended";
}

TEST_F(ManagerTest, MalformedLengthsAndIntegrityDowngradeAreRefused)
{
    encrypted_sample(pattern_bytes(2000), "pw");
    Bytes good = read_file(path("c"));
    struct Case {
        const char *what;
        void (*damage)(uint8_t *header);
        int error;
    };
    // Lengths a writer never puts into a header are damage, as is a dropped hash.
    const Case cases[] = {
        { "wrapped DEK too long", [](uint8_t *h) { put32(h + 472, 24 + 80); }, EILSEQ },
        { "wrapped DEK too short", [](uint8_t *h) { put32(h + 472, 24 + 8); }, EILSEQ },
        { "DEK-info length below its fixed part", [](uint8_t *h) { put32(h + 472, 3); }, EILSEQ },
        { "wrapped DEK not in 8-byte blocks", [](uint8_t *h) { put32(h + 472, 24 + 70); }, EILSEQ },
        { "ARGO record inside the DEK area", [](uint8_t *h) { put16(h + 470, 500); }, EILSEQ },
        { "ARGO record past the header", [](uint8_t *h) { put16(h + 470, 4090); }, EILSEQ },
        { "ARGO salt longer than 1024", [](uint8_t *h) { put16(h + 874, 1025); }, EILSEQ },
        { "ARGO salt past the header",
          [](uint8_t *h) {
              put16(h + 470, 3100);
              memcpy(h + 3100, "ARGO", 4);
              put16(h + 3118, 1000);
          },
          EILSEQ },
        // A file of a password-derived key always carries the hash: dropping it by rewriting
        // the variant, with or without the version, is refused in every version.
        { "variant rewritten to drop the hash", [](uint8_t *h) { put32(h + 140, 2); }, EILSEQ },
        { "version 600, variant 2", [](uint8_t *h) { put32(h + 136, 600), put32(h + 140, 2); }, EILSEQ },
        { "version 600, variant 1", [](uint8_t *h) { put32(h + 136, 600), put32(h + 140, 1); }, EILSEQ },
        { "version 700, variant 1", [](uint8_t *h) { put32(h + 140, 1); }, EILSEQ },
        { "wrapped DEK damaged", [](uint8_t *h) { h[510] ^= 0x40; }, ENOKEY },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        c.damage(bad.data());
        write_file(path("bad"), bad);
        EXPECT_NE(decrypt(path("bad"), path("out")), 0);
        EXPECT_EQ(errno, c.error);
        EXPECT_FALSE(exists(path("out")));
    }
}

TEST_F(ManagerTest, ProgressIsReportedPerStepAndAStopCancels)
{
    Bytes id = add_password_key();
    Bytes plain = pattern_bytes(300000);
    write_file(path("p"), plain);
    ProgressLog log;
    ASSERT_EQ(encrypt(path("p"), path("c"), id, 1, record_progress, &log), 0);
    const std::vector<std::pair<int64_t, int64_t>> expected = { { 130048, 300000 },
                                                                { 260096, 300000 },
                                                                { 300000, 300000 } };
    EXPECT_EQ(log.calls, expected);

    ProgressLog decrypt_log;
    ASSERT_EQ(decrypt(path("c"), path("back"), 1, record_progress, &decrypt_log), 0);
    EXPECT_EQ(decrypt_log.calls, expected);
    EXPECT_EQ(read_file(path("back")), plain);

    // A large file is read ahead on a thread of its own: still one report per step.
    Bytes large = pattern_bytes(5000000, 4);
    write_file(path("large"), large);
    ProgressLog large_log;
    ASSERT_EQ(encrypt(path("large"), path("large.c"), id, 1, record_progress, &large_log), 0);
    ASSERT_EQ(large_log.calls.size(), (5000000 + 130047) / 130048);
    for (size_t i = 0; i < large_log.calls.size(); i++)
        EXPECT_EQ(large_log.calls[i].first, std::min<int64_t>(130048 * (int64_t)(i + 1), 5000000));

    // A stop ends the copy at once, small file or large, either way, and leaves no output.
    const struct {
        const char *plain, *encrypted;
        size_t stop_after;
    } stops[] = { { "p", "c", 1 }, { "large", "large.c", 3 } };
    for (const auto &s : stops) {
        for (int encrypting = 0; encrypting < 2; encrypting++) {
            SCOPED_TRACE(std::string(s.plain) + (encrypting ? " encrypting" : " decrypting"));
            ProgressLog stop;
            stop.stop_after = s.stop_after;
            int result = encrypting
                             ? encrypt(path(s.plain), path("stopped"), id, 1, record_progress, &stop)
                             : decrypt(path(s.encrypted), path("stopped"), 1, record_progress, &stop);
            EXPECT_NE(result, 0);
            EXPECT_EQ(errno, ECANCELED);
            EXPECT_EQ(stop.calls.size(), s.stop_after);
            EXPECT_FALSE(exists(path("stopped")));
        }
    }
    // Cancelling in place leaves the source as it was.
    ProgressLog stop;
    stop.stop_after = 2;
    EXPECT_NE(encrypt(path("p"), path("p"), id, 1, record_progress, &stop), 0);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(read_file(path("p")), plain);
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "p", "c", "back", "large", "large.c" }));
}

// Changes the source's size after the first copy step, as a program still writing it would.
struct Resize {
    std::string path;
    off_t new_size;
    int calls = 0;
};

int resize_source(int64_t, int64_t, void *user)
{
    auto *resize = static_cast<Resize *>(user);
    if (resize->calls++ == 0 && truncate(resize->path.c_str(), resize->new_size) != 0)
        return 1;
    return 0;
}

TEST_F(ManagerTest, SourceThatChangesSizeDuringTheCopyFailsAndLeavesNoOutput)
{
    Bytes id = add_password_key();
    // The size changes after the first step: of 200000 bytes (two steps, read by the copying
    // thread), and of 16 MiB (read ahead on a thread of its own when there are enough threads,
    // which is then at most about 4 MiB ahead of the first step).
    const struct {
        off_t size, new_size;
    } cases[] = { { 200000, 201000 },    { 200000, 199000 },    { 200000, 130048 },
                  { 16 << 20, 17 << 20 }, { 16 << 20, 8 << 20 }, { 16 << 20, (16 << 20) - 1 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " -> " + std::to_string(c.new_size));
        write_file(path("growing"), pattern_bytes((size_t)c.size));
        Resize resize{ path("growing"), c.new_size };
        EXPECT_NE(encrypt(path("growing"), path("growing.qelvox"), id, 1, resize_source, &resize), 0);
        EXPECT_EQ(errno, ESTALE);
        EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "growing" }));
    }
    EXPECT_TRUE(LogCapture::instance().contains("EncryptedFileManager", OB_LOG_ERROR,
                                                "source size changed while copying"));
}

TEST_F(ManagerTest, InPlaceEncryptionReplacesTheSourceOnlyOnSuccess)
{
    Bytes id = add_password_key();
    Bytes plain = pattern_bytes(200000);
    write_file(path("doc"), plain, 0640);
    ASSERT_EQ(encrypt(path("doc"), path("doc"), id), 0);
    EXPECT_EQ(read_file(path("doc")).size(), 4096 + plain.size());
    bool renamed = false;
    for (const LogLine &line : LogCapture::instance().lines())
        if (line.text.rfind("renamed temporary file " + path(".ombrelune-"), 0) == 0
            && line.text.size() == std::string("renamed temporary file ").size() + path(".ombrelune-").size() + 6
                                           + std::string(" to ").size() + path("doc").size())
            renamed = true;
    EXPECT_TRUE(renamed);
    struct stat st;
    ASSERT_EQ(stat(path("doc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(decrypt(path("doc"), path("doc")), 0);
    EXPECT_EQ(read_file(path("doc")), plain);
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "doc" }));
}

// Every name that fits can be written, in place and beside: the temporary file never needs a
// longer name than the output. A name that cannot exist fails with ENAMETOOLONG and leaves
// nothing behind.
TEST_F(ManagerTest, EveryNameThatFitsCanBeWritten)
{
    Bytes id = add_password_key();
    Bytes plain = pattern_bytes(5000);
    struct Case {
        size_t length;     // of the plain file's name
        bool in_place;
    };
    for (Case c : { Case{ 242, false }, Case{ 248, false }, Case{ 249, true }, Case{ 255, true } }) {
        SCOPED_TRACE(std::to_string(c.length) + (c.in_place ? " in place" : " beside"));
        std::string name(c.length, 'n');
        write_file(path(name), plain, 0640);
        std::string output = c.in_place ? path(name) : path(name) + ".qelvox";
        ASSERT_EQ(encrypt(path(name), output, id), 0) << strerror(errno);
        ASSERT_EQ(decrypt(output, path(name)), 0) << strerror(errno);
        EXPECT_EQ(read_file(path(name)), plain);
        std::set<std::string> left = { name };
        if (!c.in_place)
            left.insert(name + ".qelvox");
        EXPECT_EQ(list_folder(folder_), left);
        for (const std::string &entry : left)
            unlink(path(entry).c_str());
    }
    std::string name(249, 'n');
    write_file(path(name), plain, 0640);
    EXPECT_NE(encrypt(path(name), path(name) + ".qelvox", id), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ name }));
}

// What the folder of an output holds while the copy runs, seen from the progress callback.
struct OutputWatch {
    std::string folder;
    std::string destination;
    Bytes destination_before; // empty: the destination must not exist meanwhile
    std::vector<std::string> failures;
    int calls = 0;
};

int watch_output(int64_t, int64_t, void *user)
{
    auto *watch = static_cast<OutputWatch *>(user);
    watch->calls++;
    if (watch->destination_before.empty() ? exists(watch->destination)
                                          : read_file(watch->destination) != watch->destination_before)
        watch->failures.push_back("the destination changed before the copy ended");
    int temporaries = 0;
    for (const std::string &entry : list_folder(watch->folder)) {
        if (entry.size() != std::string(".ombrelune-").size() + 6 || entry.rfind(".ombrelune-", 0) != 0)
            continue;
        temporaries++;
        struct stat st;
        if (lstat((watch->folder + "/" + entry).c_str(), &st) != 0 || !S_ISREG(st.st_mode)
            || (st.st_mode & 07777) != 0600)
            watch->failures.push_back("the temporary file " + entry + " is not private");
    }
    if (temporaries != 1)
        watch->failures.push_back("expected one temporary file, found " + std::to_string(temporaries));
    return 0;
}

TEST_F(ManagerTest, OutputsStayUnderAPrivateTemporaryNameUntilComplete)
{
    Bytes id = add_password_key();
    Bytes plain = pattern_bytes(300000);
    write_file(path("p"), plain, 0640);
    mode_t old_mask = umask(022);
    struct Case {
        const char *what;
        std::string source, destination;
        bool encrypting, in_place;
    };
    const Case cases[] = {
        { "encrypt to a new file", path("p"), path("c"), true, false },
        { "decrypt to a new file", path("c"), path("d"), false, false },
        { "encrypt in place", path("d"), path("d"), true, true },
        { "decrypt in place", path("d"), path("d"), false, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OutputWatch watch;
        watch.folder = folder_;
        watch.destination = c.destination;
        if (c.in_place)
            watch.destination_before = read_file(c.destination);
        int result = c.encrypting ? encrypt(c.source, c.destination, id, 1, watch_output, &watch)
                                  : decrypt(c.source, c.destination, 1, watch_output, &watch);
        ASSERT_EQ(result, 0);
        EXPECT_EQ(watch.calls, 3);
        EXPECT_EQ(watch.failures, std::vector<std::string>());
        struct stat st;
        ASSERT_EQ(stat(c.destination.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    umask(old_mask);
    EXPECT_EQ(read_file(path("d")), plain);
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "p", "c", "d" }));
}

int plant_destination(int64_t, int64_t, void *user)
{
    const auto *destination = static_cast<const std::string *>(user);
    if (!exists(*destination))
        write_file(*destination, Bytes{ 'n', 'e', 'w' });
    return 0;
}

TEST_F(ManagerTest, DestinationThatAppearsDuringTheCopyIsNotReplaced)
{
    Bytes id = add_password_key();
    write_file(path("p"), pattern_bytes(300000));
    std::string destination = path("c");
    EXPECT_NE(encrypt(path("p"), destination, id, 1, plant_destination, &destination), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(destination), (Bytes{ 'n', 'e', 'w' }));
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "p", "c" }));

    ASSERT_EQ(encrypt(path("p"), path("e"), id), 0);
    destination = path("d");
    EXPECT_NE(decrypt(path("e"), destination, 1, plant_destination, &destination), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(destination), (Bytes{ 'n', 'e', 'w' }));
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "p", "c", "d", "e" }));
}

TEST_F(ManagerTest, InPlaceThroughSymbolicLinksReplacesTheFileTheyName)
{
    Bytes id = add_password_key();
    Bytes plain = pattern_bytes(5000);
    ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
    write_file(path("real/f"), plain, 0600);
    // A relative link, and an absolute link to that link.
    ASSERT_EQ(symlink("real/f", path("near").c_str()), 0);
    ASSERT_EQ(symlink(path("near").c_str(), path("far").c_str()), 0);

    for (const char *link : { "near", "far" }) {
        SCOPED_TRACE(link);
        LogCapture::instance().clear();
        ASSERT_EQ(encrypt(path(link), path(link), id), 0);
        EXPECT_EQ(read_file(path("real/f")).size(), 4096 + plain.size());
        // The temporary file lay beside the linked file.
        bool beside = false;
        for (const LogLine &line : LogCapture::instance().lines())
            if (line.text.rfind("renamed temporary file " + path("real/.ombrelune-"), 0) == 0)
                beside = true;
        EXPECT_TRUE(beside);
        ASSERT_EQ(decrypt(path(link), path(link)), 0);
        EXPECT_EQ(read_file(path("real/f")), plain);
        struct stat st;
        ASSERT_EQ(lstat(path("near").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(lstat(path("far").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "real", "near", "far" }));
    EXPECT_EQ(list_folder(path("real")), (std::set<std::string>{ "f" }));
}

TEST_F(ManagerTest, InPlaceOnAFileWithSeveralNamesIsRefused)
{
    Bytes id = add_password_key();
    Bytes plain = pattern_bytes(5000);
    write_file(path("f"), plain);
    ASSERT_EQ(link(path("f").c_str(), path("other").c_str()), 0);
    EXPECT_NE(encrypt(path("f"), path("f"), id), 0);
    EXPECT_EQ(errno, EMLINK);
    // Also when the destination is the other name.
    EXPECT_NE(encrypt(path("f"), path("other"), id), 0);
    EXPECT_EQ(errno, EMLINK);
    EXPECT_EQ(read_file(path("f")), plain);

    ASSERT_EQ(unlink(path("other").c_str()), 0);
    ASSERT_EQ(encrypt(path("f"), path("f"), id), 0);
    ASSERT_EQ(link(path("f").c_str(), path("other").c_str()), 0);
    Bytes encrypted = read_file(path("f"));
    EXPECT_NE(decrypt(path("f"), path("f")), 0);
    EXPECT_EQ(errno, EMLINK);
    EXPECT_EQ(read_file(path("f")), encrypted);
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "f", "other" }));
}

TEST_F(ManagerTest, ExistingDestinationIsReplacedOnlyWithOverwrite)
{
    Bytes id = add_password_key();
    write_file(path("p"), pattern_bytes(1234));
    write_file(path("dst"), Bytes{ 'o', 'l', 'd' }, 0600);
    EXPECT_NE(encrypt(path("p"), path("dst"), id, 0), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(path("dst")), (Bytes{ 'o', 'l', 'd' }));
    ASSERT_EQ(encrypt(path("p"), path("dst"), id, 1), 0);
    EXPECT_EQ(read_file(path("dst")).size(), 4096u + 1234);
    struct stat st;
    ASSERT_EQ(stat(path("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "p", "dst" }));
}

TEST_F(ManagerTest, OutputTakesThePermissionBitsWithoutSpecialBits)
{
    Bytes id = add_password_key();
    write_file(path("p"), pattern_bytes(10));
    ASSERT_EQ(chmod(path("p").c_str(), 04750), 0);
    mode_t old_mask = umask(0);
    ASSERT_EQ(encrypt(path("p"), path("c"), id), 0);
    ASSERT_EQ(decrypt(path("c"), path("d")), 0);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(path("c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat(path("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// Runs an encryption while a file-size limit stops the output midway.
int encrypt_with_size_limit(ob_encrypted_file_manager *manager, const std::string &source,
                            const std::string &destination, const Bytes &id, rlim_t limit)
{
    FileSizeLimit size_limit(limit);
    if (!size_limit.ok())
        return -1;
    errno = 0;
    return outcome(ob_encrypted_file_manager_encrypt(manager, source.c_str(), destination.c_str(), 1,
                                                     id.data(), id.size(), OB_MODE_XTS, nullptr,
                                                     nullptr));
}

TEST_F(ManagerTest, FailureMidwayKeepsSourceAndDestinationIntact)
{
    Bytes id = add_password_key();
    Bytes plain = pattern_bytes(1000000);
    Bytes old = pattern_bytes(5000, 99);
    write_file(path("src"), plain);
    write_file(path("dst"), old);

    // A write cut short by the limit is reported as EIO, the next one as EFBIG.
    auto failed = [](int code) { return code == EIO || code == EFBIG; };
    EXPECT_PRED1(failed, encrypt_with_size_limit(manager_, path("src"), path("dst"), id, 300000));
    EXPECT_EQ(read_file(path("src")), plain);
    EXPECT_EQ(read_file(path("dst")), old);
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "src", "dst" }));

    EXPECT_PRED1(failed, encrypt_with_size_limit(manager_, path("src"), path("src"), id, 300000));
    EXPECT_EQ(read_file(path("src")), plain);
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "src", "dst" }));

    EXPECT_PRED1(failed, encrypt_with_size_limit(manager_, path("src"), path("new"), id, 300000));
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "src", "dst" }));

    // A limit inside the header fails the creation step, which removes its file.
    EXPECT_PRED1(failed, encrypt_with_size_limit(manager_, path("src"), path("new"), id, 1000));
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "src", "dst" }));
}

TEST_F(ManagerTest, NonRegularInputsAreRefusedWithoutBlocking)
{
    Bytes id = add_password_key();
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    alarm(30); // a blocking open would hang here
    struct Case {
        std::string input;
        int error;
    };
    const Case cases[] = { { path("fifo"), EINVAL }, { path("folder"), EISDIR }, { "/dev/null", EINVAL } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_NE(encrypt(c.input, path("out"), id), 0);
        EXPECT_EQ(errno, c.error);
        EXPECT_NE(decrypt(c.input, path("out")), 0);
        EXPECT_EQ(errno, c.error);
        EXPECT_FALSE(exists(path("out")));
        EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, c.input.c_str(), nullptr), 0);
    }
    alarm(0);
}

TEST_F(ManagerTest, PlantedSymlinksAreNeverFollowed)
{
    Bytes id = add_password_key();
    Bytes plain = pattern_bytes(900);
    write_file(path("p"), plain);
    write_file(path("victim"), Bytes{ 'k', 'e', 'e', 'p' });
    ASSERT_EQ(symlink(path("victim").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);

    EXPECT_NE(encrypt(path("p"), path("link"), id, 0), 0);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(encrypt(path("p"), path("dangling"), id), 0);
    EXPECT_FALSE(exists(path("nowhere")));
    ASSERT_EQ(encrypt(path("p"), path("link"), id), 0);
    EXPECT_EQ(read_file(path("victim")), (Bytes{ 'k', 'e', 'e', 'p' }));
    struct stat st;
    ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(decrypt(path("link"), path("back")), 0);
    EXPECT_EQ(read_file(path("back")), plain);

    // An output folder or device is refused.
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    EXPECT_NE(encrypt(path("p"), path("folder"), id), 0);
    EXPECT_EQ(errno, EISDIR);
}

// Decrypting a file the caller opened once reads that very file: another file exchanged in at its
// path afterwards (an older copy under the same key) is not what comes out. The caller keeps its
// handle; a plain file writes nothing, and what is no regular file is refused.
TEST_F(ManagerTest, DecryptingAnOpenFileReadsThatFileWhateverItsPathNamesNow)
{
    Bytes id = add_password_key();
    const Bytes current = pattern_bytes(3000, 7);
    const Bytes older = pattern_bytes(1700, 8);
    write_file(path("c"), current);
    write_file(path("o"), older);
    ASSERT_EQ(encrypt(path("c"), path("c.qelvox"), id), 0);
    ASSERT_EQ(encrypt(path("o"), path("c.qelvox.bak"), id), 0);
    write_file(path("plain"), pattern_bytes(900, 9));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    auto open_handle = [&](const std::string &name) {
        const int fd = open(path(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << name;
        return plain_file_handle_create(fd, 1);
    };

    ob_file_handle *opened = open_handle("c.qelvox");
    ASSERT_EQ(renameat2(AT_FDCWD, path("c.qelvox").c_str(), AT_FDCWD, path("c.qelvox.bak").c_str(),
                        RENAME_EXCHANGE),
              0);
    ASSERT_EQ(ob_encrypted_file_manager_decrypt_open(manager_, opened, "c.qelvox", path("out").c_str(), 1, nullptr,
                                                     nullptr),
              0)
        << strerror(errno);
    EXPECT_EQ(read_file(path("out")), current);
    struct stat st;
    EXPECT_EQ(ob_file_handle_fgetattr(opened, &st), 0) << "the caller's handle was taken";
    ob_file_handle_release(opened);

    struct Case {
        const char *name;
        int result;
        int error;
    };
    const Case cases[] = { { "plain", 0, 0 }, { "fifo", 1, EINVAL }, { "folder", 1, EISDIR } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ob_file_handle *handle = open_handle(c.name);
        errno = 0;
        EXPECT_EQ(ob_encrypted_file_manager_decrypt_open(manager_, handle, c.name, path("none").c_str(), 1, nullptr,
                                                         nullptr),
                  c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_FALSE(exists(path("none")));
        ob_file_handle_release(handle);
    }
}

TEST_F(ManagerTest, DecryptingAPlainFileWritesNothing)
{
    write_file(path("plain"), pattern_bytes(5000));
    EXPECT_EQ(decrypt(path("plain"), path("out")), 0);
    EXPECT_FALSE(exists(path("out")));
    EXPECT_TRUE(LogCapture::instance().contains("EncryptedFileManager", OB_LOG_DEBUG,
                                                "file " + path("plain") + " is not encrypted"));
}

TEST_F(ManagerTest, UnknownKekFailsTheCreationWithEnokey)
{
    write_file(path("p"), pattern_bytes(10));
    Bytes id = utf16("{ABCDEF00-0000-0000-0000-000000000000}");
    EXPECT_NE(encrypt(path("p"), path("c"), id), 0);
    EXPECT_EQ(errno, ENOKEY);
    EXPECT_TRUE(LogCapture::instance().contains("EncryptedFileManager", OB_LOG_DEBUG, "not available"));
    EXPECT_TRUE(LogCapture::instance().contains("EncryptedFileManager", OB_LOG_ERROR,
                                                "could not create " + path("c")));
    EXPECT_FALSE(exists(path("c")));
}

TEST_F(ManagerTest, ReencryptingAnEncryptedSourceEncryptsOnceUnderTheNewKey)
{
    Bytes first = add_plain_key(0x01);
    Bytes plain = pattern_bytes(4444);
    write_file(path("p"), plain);
    ASSERT_EQ(encrypt(path("p"), path("c1"), first), 0);
    Bytes second = add_password_key();
    ASSERT_EQ(encrypt(path("c1"), path("c2"), second), 0);
    Bytes stored = read_file(path("c2"));
    EXPECT_EQ(stored.size(), 4096u + plain.size());
    EXPECT_EQ(Bytes(stored.begin() + 212, stored.begin() + 212 + second.size()), second);
    ob_kek_storage_remove(storage_, first.data(), first.size());
    ASSERT_EQ(decrypt(path("c2"), path("back")), 0);
    EXPECT_EQ(read_file(path("back")), plain);
}

TEST_F(ManagerTest, FileInformation)
{
    Bytes id = encrypted_sample(pattern_bytes(10));
    uint8_t id_buffer[258], name_buffer[256];
    ob_file_info info = {};
    info.kek_id = id_buffer;
    info.kek_name = name_buffer;
    ASSERT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("c").c_str(), &info), 1);
    EXPECT_EQ(Bytes(id_buffer, id_buffer + info.kek_id_length), id);
    EXPECT_GT(info.kek_name_length, 0u);
    EXPECT_EQ(info.cipher, OB_CIPHER_AES);
    EXPECT_EQ(info.mode, OB_MODE_XTS);
    EXPECT_EQ(info.supported, 1);
    EXPECT_EQ(info.kek_available, 1);
    EXPECT_EQ(info.passphrase_derived, 1);
    ob_kek_storage_remove_all(storage_);
    info = {};
    ASSERT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("c").c_str(), &info), 1);
    EXPECT_EQ(info.kek_available, 0);

    EXPECT_EQ(info.damaged, 0);

    // An encrypted file cut short before the end of its header, and one whose header was
    // rewritten to drop the integrity hash, are encrypted files that cannot be read.
    Bytes header = read_file(path("c"));
    Bytes downgraded = header;
    ASSERT_GE(downgraded.size(), (size_t)OB_HEADER_SIZE) << "the encrypted file was not read whole";
    put32(downgraded.data() + OB_HEADER_OFFSET_VERSION, 600);
    put32(downgraded.data() + OB_HEADER_OFFSET_VARIANT, 2);
    write_file(path("downgraded"), downgraded);
    for (size_t length : { OB_HEADER_SIZE - 1, 1000, 37 }) {
        SCOPED_TRACE(length);
        write_file(path("short"), Bytes(header.begin(), header.begin() + (ptrdiff_t)length));
        info = {};
        EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("short").c_str(), &info), 1);
        EXPECT_EQ(info.damaged, 1);
        EXPECT_EQ(info.kek_id_length, 0u);
        EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("short").c_str(), nullptr), 1);
    }
    info = {};
    EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("downgraded").c_str(), &info), 1);
    EXPECT_EQ(info.damaged, 1);
    EXPECT_EQ(info.kek_id_length, 0u);
    // Shorter than the opening line, or another opening: a plain file.
    write_file(path("short"), Bytes(header.begin(), header.begin() + 36));
    EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("short").c_str(), nullptr), 0);
    Bytes other(header.begin(), header.begin() + 1000);
    other[36] = 0;
    write_file(path("short"), other);
    EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("short").c_str(), nullptr), 0);
    write_file(path("empty"), Bytes());
    EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("empty").c_str(), nullptr), 0);

    // An invalid header after the opening line is a damaged file; without it, a plain one.
    header[128] = 17;
    write_file(path("invalid"), header);
    info = {};
    EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("invalid").c_str(), &info), 1);
    EXPECT_EQ(info.damaged, 1);
    header[0] ^= 0x20;
    write_file(path("invalid"), header);
    EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("invalid").c_str(), nullptr), 0);
    EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, folder_.c_str(), nullptr), 0);
    EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("missing").c_str(), nullptr), -1);
    EXPECT_EQ(ob_header_size(), 4096u);
    EXPECT_EQ(ob_kek_id_max_size(), 258u);
    EXPECT_EQ(ob_kek_name_max_size(), 256u);
}

TEST_F(ManagerTest, EncryptedFileCutShortIsNeitherReadNorEncryptedAgain)
{
    Bytes id = encrypted_sample(pattern_bytes(3000));
    Bytes stored = read_file(path("c"));
    write_file(path("cut"), Bytes(stored.begin(), stored.begin() + 2048));
    EXPECT_NE(decrypt(path("cut"), path("out")), 0);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_NE(encrypt(path("cut"), path("out"), id), 0);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_NE(ob_encrypted_file_manager_verify(manager_, path("cut").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_NE(decrypt(path("cut"), path("cut")), 0);
    EXPECT_EQ(read_file(path("cut")), Bytes(stored.begin(), stored.begin() + 2048));
    EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "p", "c", "cut" }));
}

// Edits of single header fields, each of which breaks the header's validity test or what a
// writer always puts there: with the opening line the file is a damaged encrypted file (neither
// read, nor encrypted again, nor verified), without it a plain file.
TEST_F(ManagerTest, EditedHeaderFieldsMakeADamagedFileNeverAPlainOne)
{
    Bytes id = encrypted_sample(pattern_bytes(3000), "pw");
    const Bytes good = read_file(path("c"));
    struct Case {
        const char *what;
        size_t offset;
        int width;
        uint32_t value;
    };
    const Case cases[] = {
        { "marker 16", 128, 4, 17 },
        { "marker 32", 132, 4, 33 },
        { "version", 136, 4, 701 },
        { "version 0", 136, 4, 0 },
        { "variant", 140, 4, 3 },
        { "mode code", 144, 4, 7 },
        { "size of the random area", 160, 4, 31 },
        { "size of the DEK area", 164, 4, 689 },
        { "last unit of the id field", 468, 2, 0x41 },
        { "DEK-info length", 472, 4, 24 + 77 },
        { "DEK-info magic", 476, 4, 0x77FF22CE },
        { "algorithm", 484, 4, 0x20002 },
        { "block length", 492, 4, 64 },
        { "last unit of the name field", 838, 2, 0x41 },
        { "lone low surrogate in the id", 214, 2, 0xDC00 },
        { "high surrogate in the name before a letter", 584, 2, 0xD800 },
        { "HASH marker", 3492, 4, 0 },
        { "tail record length", 3560, 4, 65 },
        { "tail padding", 3576, 4, 512 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = with_field(good, c.offset, c.width, c.value);
        write_file(path("bad"), bad);
        ob_file_info info = {};
        EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("bad").c_str(), &info), 1);
        EXPECT_EQ(info.damaged, 1);
        EXPECT_NE(decrypt(path("bad"), path("out")), 0);
        EXPECT_EQ(errno, EILSEQ);
        EXPECT_NE(encrypt(path("bad"), path("out"), id), 0);
        EXPECT_EQ(errno, EILSEQ);
        EXPECT_NE(encrypt(path("bad"), path("bad"), id), 0);
        EXPECT_EQ(errno, EILSEQ);
        EXPECT_NE(ob_encrypted_file_manager_verify(manager_, path("bad").c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(errno, EILSEQ);
        EXPECT_EQ(read_file(path("bad")), bad);
        EXPECT_EQ(list_folder(folder_), (std::set<std::string>{ "p", "c", "bad" }));

        // The header's validity test ignores the opening line: where the edit breaks only what
        // a writer always puts there, the file stays damaged; otherwise it is a plain file.
        bad[5] ^= 0x20;
        write_file(path("bad"), bad);
        Bytes image(bad.begin(), bad.begin() + 4096);
        bool valid = ob_encrypted_file_header_is_valid(
                         reinterpret_cast<const ob_encrypted_file_header *>(image.data()))
                     == 1;
        EXPECT_EQ(ob_encrypted_file_manager_get_file_info(manager_, path("bad").c_str(), nullptr), valid ? 1 : 0);
    }
}

// The header is read until it is complete, however the reads come: a file shorter than the
// header after a first short read is still seen whole.
TEST_F(ManagerTest, HeaderReadInPiecesIsReadWhole)
{
    encrypted_sample(pattern_bytes(3000));
    const Bytes stored = read_file(path("c"));
    // A pipe handle is no regular file, so a FIFO cannot show this; a file handle whose reads
    // return at most 100 bytes can.
    ob_file_handle *plain = ob_file_handle_open(factory_, path("c").c_str(), O_RDONLY, 0);
    ASSERT_NE(plain, nullptr);
    ob_file_handle *chunked = chunked_handle_create(plain, 100);
    ASSERT_NE(chunked, nullptr);
    ob_file_info info = {};
    EXPECT_EQ(ob_encrypted_file_manager_get_handle_info(chunked, &info), 1);
    EXPECT_EQ(info.damaged, 0);
    EXPECT_EQ(info.passphrase_derived, 1);
    ob_file_handle_release(chunked);
}

constexpr gid_t kNoOtherGroup = (gid_t)-1;

// A group of the user's other than his own one, kNoOtherGroup when he has none. Root may give
// any group.
gid_t OtherGroupOfTheUser()
{
    if (geteuid() == 0) {
        const struct group *users = getgrnam("users");
        return users != nullptr && users->gr_gid != getegid() ? users->gr_gid : getegid() + 1;
    }
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? (size_t)count : 0);
    if (count > 0 && getgroups(count, groups.data()) == count) {
        for (gid_t group : groups)
            if (group != getegid())
                return group;
    }
    return kNoOtherGroup;
}

TEST_F(ManagerTest, ReplacingAFileKeepsItsPermissionBitsAndGroup)
{
    Bytes id = add_password_key();
    // A group the file really has besides the user's own one, so that keeping it shows.
    const gid_t group = OtherGroupOfTheUser();
    if (group == kNoOtherGroup)
        GTEST_SKIP() << "the user belongs to no group besides his own: keeping a file's group cannot be told "
                        "from giving it the user's";
    mode_t old_mask = umask(022);
    write_file(path("f"), pattern_bytes(3000), 0664);
    ASSERT_EQ(chown(path("f").c_str(), (uid_t)-1, group), 0);
    ASSERT_EQ(chmod(path("f").c_str(), 0664), 0);
    write_file(path("p"), pattern_bytes(100), 0600);
    write_file(path("dst"), Bytes{ 'o', 'l', 'd' }, 0660);
    ASSERT_EQ(chown(path("dst").c_str(), (uid_t)-1, group), 0);
    ASSERT_EQ(chmod(path("dst").c_str(), 0660), 0);
    struct Case {
        const char *what;
        std::string source, destination;
        bool encrypting;
        mode_t mode;
    };
    const Case cases[] = {
        { "encrypt in place", path("f"), path("f"), true, 0664 },
        { "decrypt in place", path("f"), path("f"), false, 0664 },
        { "encrypt over an existing file", path("p"), path("dst"), true, 0660 },
        { "decrypt in place the file encrypted over an existing one", path("dst"), path("dst"), false, 0660 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.encrypting ? encrypt(c.source, c.destination, id) : decrypt(c.source, c.destination), 0);
        struct stat st;
        ASSERT_EQ(stat(c.destination.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_gid, group);
    }
    // A new file takes the source's bits less the creation mask, and the source's group, which
    // the user may give: the members of the user's own group get no access the source did not
    // give them.
    ASSERT_EQ(encrypt(path("f"), path("new"), id), 0);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_gid, group);
}

// Run by the test below as an unprivileged user: his file whose group he may not give (he is not
// a member of it) is replaced in place all the same; it takes his own group, which gets none of
// the access the old group had (the members of his group must not gain it); the other bits stay.
TEST_F(ManagerTest, InPlaceWithAGroupTheUserMayNotGiveChild)
{
    const char *file = getenv("OB_GROUP_CHILD_FILE");
    if (file == nullptr)
        GTEST_SKIP() << "run by ManagerTest.InPlaceWithAGroupTheUserMayNotGive";
    printf("OB-CHILD-RAN\n");
    fflush(stdout);
    struct stat st;
    ASSERT_EQ(stat(file, &st), 0);
    ASSERT_NE(st.st_gid, getegid());
    std::vector<gid_t> groups(64);
    const int count = getgroups((int)groups.size(), groups.data());
    ASSERT_GE(count, 0);
    groups.resize((size_t)count);
    ASSERT_EQ(std::count(groups.begin(), groups.end(), st.st_gid), 0) << "the user is in the file's group";
    const Bytes plain = read_file(file);
    const Bytes id = add_plain_key();
    for (bool encrypting : { true, false }) {
        SCOPED_TRACE(encrypting ? "encrypt in place" : "decrypt in place");
        ASSERT_EQ(encrypting ? encrypt(file, file, id) : decrypt(file, file), 0) << strerror(errno);
        ASSERT_EQ(stat(file, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
        EXPECT_EQ(st.st_gid, getegid());
    }
    EXPECT_EQ(read_file(file), plain);
}

TEST_F(ManagerTest, InPlaceWithAGroupTheUserMayNotGive)
{
    // Only root can hand a user a file of a group he is not in; that user then runs a copy of
    // this program, which he can reach, on it.
    if (!CanActAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
    const std::string program = CopyOfThisProgram(folder_);
    ASSERT_NE(program, "");
    const std::string theirs = path("theirs");
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), kNobody, kNoGroup), 0);
    const std::string file = theirs + "/shared.txt";
    const Bytes plain = pattern_bytes(3000);
    write_file(file, plain, 0664);
    ASSERT_EQ(chown(file.c_str(), kNobody, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    const auto [status, output] = RunWithOwnEnvironment(
        true, { program, "--gtest_filter=ManagerTest.InPlaceWithAGroupTheUserMayNotGiveChild" },
        { "PATH=/usr/bin:/bin", "OB_GROUP_CHILD_FILE=" + file }, folder_);
    ASSERT_NE(output.find("OB-CHILD-RAN"), std::string::npos) << output;
    EXPECT_EQ(status, 0) << output;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNoGroup);
    EXPECT_EQ(read_file(file), plain);
    EXPECT_EQ(list_folder(theirs), (std::set<std::string>{ "shared.txt" }));
}

TEST_F(ManagerTest, OneObjectPerFileSharedOnlyWithAHolderOfTheKey)
{
    Bytes plain = pattern_bytes(2000);
    encrypted_sample(plain);
    ob_file_handle *a = ob_encrypted_file_manager_open_path(manager_, path("c").c_str(), O_RDONLY);
    ob_file_handle *b = ob_encrypted_file_manager_open_path(manager_, path("c").c_str(), O_RDONLY);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path("c").c_str(), &st), 0);
    ob_encrypted_file *shared = ob_encrypted_file_registry_find(st.st_dev, st.st_ino);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->refcount, 3);
    ob_encrypted_file_release(shared);

    // Another manager whose storage lacks the key gets nothing from the registry.
    ob_kek_storage *empty = memory_kek_storage_create();
    ob_encrypted_file_manager *other = ob_encrypted_file_manager_create(factory_, empty);
    errno = 0;
    EXPECT_EQ(ob_encrypted_file_manager_open_path(other, path("c").c_str(), O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOKEY);
    ob_encrypted_file_manager_release(other);
    ob_kek_storage_release(empty);

    Bytes back(plain.size());
    EXPECT_EQ(ob_file_handle_read(a, back.data(), back.size(), 0), (ssize_t)plain.size());
    EXPECT_EQ(back, plain);
    ob_file_handle_release(a);
    ob_file_handle_release(b);
    EXPECT_EQ(ob_encrypted_file_registry_find(st.st_dev, st.st_ino), nullptr);
}

TEST_F(ManagerTest, CreateFileWritesAnEncryptedFileThroughItsHandle)
{
    Bytes id = add_password_key();
    ob_file_handle *h = ob_encrypted_file_manager_create_file(manager_, path("new").c_str(), O_WRONLY,
                                                              0600, id.data(), id.size(), OB_MODE_XTS);
    ASSERT_NE(h, nullptr);
    Bytes plain = pattern_bytes(777);
    EXPECT_EQ(ob_file_handle_write(h, plain.data(), plain.size(), 0), 777);
    EXPECT_EQ(ob_file_handle_rename(h, "a", "b"), -1);
    EXPECT_EQ(ob_file_handle_unlink(h, "a"), -1);
    EXPECT_EQ(ob_file_handle_open(h, "a", O_RDONLY, 0), nullptr);
    EXPECT_EQ(ob_file_handle_dup(h), nullptr);
    struct stat st;
    ASSERT_EQ(ob_file_handle_fgetattr(h, &st), 0);
    EXPECT_EQ(st.st_size, 777);
    ob_file_handle_release(h);
    // The name is taken now.
    EXPECT_EQ(ob_encrypted_file_manager_create_file(manager_, path("new").c_str(), O_RDWR, 0600,
                                                    id.data(), id.size(), OB_MODE_XTS),
              nullptr);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(decrypt(path("new"), path("back")), 0);
    EXPECT_EQ(read_file(path("back")), plain);
}

} // namespace
