// UserSecret against a real Secret Service.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "UserSecret.h"
#include "keydb_test_support.h"

using namespace vexmor::obpyx;
using namespace keydb_test;

namespace {

// The keyring is cleared before and after each test, so every test starts without an item and
// leaves none behind.
class UserSecretTest : public testing::Test {
protected:
    void SetUp() override { KeyringClear(); }
    void TearDown() override { KeyringClear(); }
    UserSecret secret{kEntryName};
};

}  // namespace

TEST_F(UserSecretTest, CreateStoresTheBase64OfRandomBytesUnderTheEntryName) {
    // bytes starts with three values; Create resizes it to the requested 32, so its old content is
    // replaced rather than appended to.
    std::vector<uint8_t> bytes{1, 2, 3};
    secret.Create(32, bytes);
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(KeyringLookup(), Base64(bytes));
    EXPECT_EQ(KeyringItemPaths().size(), 1u);

    // read starts with a stale value to show that Get replaces the whole vector.
    std::vector<uint8_t> read{9};
    secret.Get(read);
    EXPECT_EQ(read, bytes);

    // Another Create replaces the item with the same attributes.
    std::vector<uint8_t> second;
    // A second Create makes fresh bytes and overwrites the one item, so the item count stays 1.
    secret.Create(32, second);
    EXPECT_NE(second, bytes);
    EXPECT_EQ(KeyringItemPaths().size(), 1u);
    secret.Get(read);
    EXPECT_EQ(read, second);
}

TEST_F(UserSecretTest, GetTakesWhatTheItemHolds) {
    struct Case {
        const char* what;
        bool stored;
        std::string text;
        std::vector<uint8_t> expected;
    };
    std::vector<uint8_t> sixteen(16);
    for (size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<uint8_t>(0xF0 + i);
    const Case cases[] = {
        {"no item", false, "", {}},
        {"empty text", true, "", {}},
        {"16 bytes", true, Base64(sixteen), sixteen},
    };
    for (const Case& c : cases) {
        KeyringClear();
        if (c.stored) KeyringStore(c.text);
        // read starts non-empty, so the empty expectations show that a missing item and empty text
        // both clear it.
        std::vector<uint8_t> read{7, 7};
        secret.Get(read);
        EXPECT_EQ(read, c.expected) << c.what;
    }
}

TEST_F(UserSecretTest, UndecodableTextThrowsAndStays) {
    KeyringStore("%%% not base64 %%%");
    try {
        std::vector<uint8_t> read;
        secret.Get(read);
        FAIL() << "no exception";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(EILSEQ, std::generic_category()));
        EXPECT_EQ(std::string(error.what()).rfind("Failed to decode secret: ", 0), 0u) << error.what();
    }
    // A failed decode leaves the stored text as it was.
    EXPECT_EQ(KeyringLookup(), "%%% not base64 %%%");
}

namespace {

// Without a Secret Service both operations throw with libsecret's error code.
ChildRegistration noService("no-service", [] {
    UserSecret secret(kEntryName);
    int failures = 0;
    // Failures are counted rather than asserted, because this runs in a child process that reports
    // only through its exit status.
    auto expectThrow = [&failures](const char* text, const std::function<void()>& run) {
        try {
            run();
            std::fprintf(stderr, "%s: no exception\n", text);
            ++failures;
        } catch (const std::system_error& error) {
            if (std::string(error.what()).rfind(std::string(text) + ": ", 0) != 0 ||
                error.code().category() != std::generic_category()) {
                std::fprintf(stderr, "unexpected error: %s\n", error.what());
                ++failures;
            }
        }
    };
    std::vector<uint8_t> bytes;
    expectThrow("Failed to lookup secret", [&] { secret.Get(bytes); });
    expectThrow("Failed to store secret", [&] { secret.Create(32, bytes); });
    return failures == 0 ? 0 : 1;
});

}  // namespace

TEST_F(UserSecretTest, UnreachableSecretServiceThrows) {
    TempDir dir;
    // The child's bus address names a socket path in an empty folder, so libsecret can reach no
    // Secret Service.
    ChildResult result =
        RunChild("no-service", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.File("no-bus")});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
}
