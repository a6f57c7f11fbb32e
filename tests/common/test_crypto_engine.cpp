// CryptoEngine against the real core, the real key database on disk and a real Secret Service
// (the test runs inside scripts/with-keyring.sh). Files it writes are also read by the
// independent Python implementation of the format (tests/core/qelvox.py).
//
// Argon2 runs with the real parameters (256 MiB, 5 passes): the suite shares one created key
// and one pass-phrase file, and keeps the number of derivations small.
#include "Config.h"
#include "CryptoEngine.h"
#include "Paths.h"
#include "UserSecret.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace vexmor::obpyx;
namespace fs = std::filesystem;

namespace {

// The two pass-phrases differ only in their last character, so the wrong one is as close to the
// right one as possible.
const std::string kPassphrase = "Correct-Horse-7";
const std::string kWrongPassphrase = "Correct-Horse-8";

// Returns chars so the result compares directly with sample_. A missing file gives an empty
// vector.
std::vector<char> ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::vector<char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The errno value a call throws as std::system_error; 0 when it does not throw.
int ErrnoOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::system_error& e) {
        // Only generic-category errors count as errno values. Any other category fails the check,
        // but its value is still returned, and exceptions that are not system_error pass through
        // to the test.
        EXPECT_EQ(e.code().category(), std::generic_category());
        return e.code().value();
    }
    return 0;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Runs the independent implementation; returns its exit status and standard output.
std::pair<int, std::string> Qelvox(const std::string& arguments)
{
    // Standard error is merged into the output, so a failing run shows the script's message in the
    // assertion.
    const std::string command = std::string(OB_PYTHON) + " " + OB_QELVOX_SCRIPT + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {-1, ""};
    std::string output;
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    const int status = pclose(pipe);
    // -1 when the script did not exit normally.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Derived names and ids have a resolution of one second: two keys derived from the same name
// within one second share their id. Waiting for the next second keeps the ids apart.
void WaitForNextSecond()
{
    // Polls every 20 ms until time() moves on, so the wait lasts at most about one second.
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class CryptoEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // When the keyring environment is missing, the suite setup fails with a hint about where
        // to run it.
        ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside scripts/with-keyring.sh";
        char pattern[] = "/tmp/ob-engine-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Each object is given a pointer to the one made before it, and TearDownTestSuite resets
        // them in reverse order.
        secret_ = std::make_unique<UserSecret>("ObPyxSecret");
        config_ = std::make_unique<Config>(GetConfigFilePath().string(), secret_.get());
        engine_ = std::make_unique<CryptoEngine>(config_.get());

        // 300000 bytes: three copy steps and a partial last sector.
        std::mt19937 random(7);
        // With the 130048-byte step that the progress test shows, the sample splits into 130048 +
        // 130048 + 39904 bytes.
        sample_.resize(300000);
        for (char& c : sample_)
            c = static_cast<char>(random());
        samplePath_ = dir_ / "sample.bin";
        WriteFile(samplePath_, sample_);

        // The one Argon2-derived key that the whole suite shares. Its stored copy is read back
        // into key_, so the tests use what the database actually holds.
        created_ = engine_->CreateKey("Work", kPassphrase);
        ASSERT_TRUE(config_->GetKey(created_.guid, key_));
        // The pass-phrase file's key is derived in a later second than the created key, so its
        // time-based name and id differ from the created key's.
        WaitForNextSecond();
        passphraseFile_ = dir_ / "sample.bin.qelvox";
        engine_->EncryptWithPassphrase(samplePath_.string(), passphraseFile_.string(), kPassphrase);
    }

    static void TearDownTestSuite()
    {
        // Reset in the reverse order of creation, and the folder is removed last.
        engine_.reset();
        config_.reset();
        secret_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Tests compare this count before and after an operation to show whether a key row was added.
    static std::size_t KeyCount()
    {
        std::vector<KeyItem> keys;
        EXPECT_TRUE(config_->ListKeys(keys));
        return keys.size();
    }

    static fs::path dir_;
    static std::vector<char> sample_;
    static fs::path samplePath_;
    static fs::path passphraseFile_;
    static KeyItem created_;
    static Key key_;
    static std::unique_ptr<UserSecret> secret_;
    static std::unique_ptr<Config> config_;
    static std::unique_ptr<CryptoEngine> engine_;
};

fs::path CryptoEngineTest::dir_;
std::vector<char> CryptoEngineTest::sample_;
fs::path CryptoEngineTest::samplePath_;
fs::path CryptoEngineTest::passphraseFile_;
KeyItem CryptoEngineTest::created_;
Key CryptoEngineTest::key_;
std::unique_ptr<UserSecret> CryptoEngineTest::secret_;
std::unique_ptr<Config> CryptoEngineTest::config_;
std::unique_ptr<CryptoEngine> CryptoEngineTest::engine_;

// An upper-case hex GUID in braces, the form that created ids and file key ids must have.
const std::regex kGuidForm("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");

}  // namespace

TEST_F(CryptoEngineTest, CreateKeyStoresADerivedKeyWithItsPassphrase)
{
    EXPECT_TRUE(std::regex_match(created_.guid, kGuidForm)) << created_.guid;
    EXPECT_TRUE(std::regex_match(created_.name, std::regex("Derived_Work@\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
        << created_.name;
    // The returned item carries no date, so the year and day fields stay zero.
    EXPECT_EQ(created_.date.tm_year, 0);
    EXPECT_EQ(created_.date.tm_mday, 0);
    EXPECT_EQ(key_.guid, created_.guid);
    EXPECT_EQ(key_.name, created_.name);
    EXPECT_EQ(key_.qualities, 0x470F);
    EXPECT_EQ(key_.value.size(), 32u);
    EXPECT_FALSE(key_.extension.empty());
    std::vector<char> stored;
    ASSERT_TRUE(config_->GetKeyPassword(created_.guid, stored));
    // The stored password is read as a NUL-terminated string.
    EXPECT_EQ(std::string(stored.data()), kPassphrase);
}

TEST_F(CryptoEngineTest, PassphraseRoundTrip)
{
    const FileInfo info = engine_->GetFileInfo(passphraseFile_.string());
    EXPECT_TRUE(info.valid);
    EXPECT_TRUE(info.encrypted);
    // Outside an operation, the file's key is not loaded into the storage.
    EXPECT_FALSE(info.kekLoaded);
    EXPECT_EQ(info.passphraseDerived, 1);
    EXPECT_TRUE(std::regex_match(info.kekGuid, kGuidForm)) << info.kekGuid;
    // The pass-phrase file's key has its own derived name, which starts with Derived_local@.
    EXPECT_EQ(info.kekName.rfind("Derived_local@", 0), 0u) << info.kekName;

    const fs::path out = dir_ / "roundtrip.bin";
    const std::size_t keysBefore = KeyCount();
    engine_->DecryptWithPassphrase(passphraseFile_.string(), out.string(), kPassphrase);
    EXPECT_EQ(ReadFile(out), sample_);
    EXPECT_EQ(KeyCount(), keysBefore);  // the rebuilt key is not stored
    EXPECT_FALSE(engine_->GetFileInfo(passphraseFile_.string()).kekLoaded);

    // The independent implementation opens the file with the pass-phrase alone.
    const fs::path python = dir_ / "roundtrip-python.bin";
    // The independent script must decrypt the file with the pass-phrase alone, which shows that
    // the header carries what the derivation needs.
    const auto [status, output] =
        Qelvox("decrypt " + passphraseFile_.string() + " " + python.string() + " --password " + kPassphrase);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(ReadFile(python), sample_);
    const auto [infoStatus, infoText] = Qelvox("info " + passphraseFile_.string());
    EXPECT_NE(infoText.find("variant=5"), std::string::npos) << infoText;
    EXPECT_NE(infoText.find("mode=2"), std::string::npos) << infoText;
}

TEST_F(CryptoEngineTest, WrongPassphraseIsEpermInEveryDecryptingOperation)
{
    const fs::path out = dir_ / "wrong.bin";
    // An existing output file whose content must survive every failed decryption unchanged.
    const std::vector<char> existing = {'k', 'e', 'e', 'p'};
    WriteFile(out, existing);
    const std::size_t keysBefore = KeyCount();

    EXPECT_EQ(ErrnoOf([&] { engine_->DecryptWithPassphrase(passphraseFile_.string(), out.string(), kWrongPassphrase); }), EPERM);
    // Storing and importing also fail with EPERM, and the key count checked at the end shows they
    // stored nothing.
    EXPECT_EQ(ErrnoOf([&] { engine_->DecryptAndStoreKey(passphraseFile_.string(), out.string(), kWrongPassphrase); }), EPERM);
    EXPECT_EQ(ErrnoOf([&] { engine_->ImportKeyFromFile(passphraseFile_.string(), kWrongPassphrase); }), EPERM);

    // A stored key that is not the file's: another id, and the file's id with other key bytes.
    EXPECT_EQ(ErrnoOf([&] { engine_->DecryptWithKey(passphraseFile_.string(), out.string(), key_); }), EPERM);
    // The impostor has the file key's id and name but the created key's bytes, so the engine must
    // check the bytes and not just the id.
    Key impostor = key_;
    const FileInfo info = engine_->GetFileInfo(passphraseFile_.string());
    impostor.guid = info.kekGuid;
    impostor.name = info.kekName;
    EXPECT_EQ(ErrnoOf([&] { engine_->DecryptWithKey(passphraseFile_.string(), out.string(), impostor); }), EPERM);

    // Re-encrypting a file whose own key is not available fails the same way.
    EXPECT_EQ(ErrnoOf([&] { engine_->EncryptWithKey(passphraseFile_.string(), out.string(), key_, 1); }), EPERM);

    EXPECT_EQ(ReadFile(out), existing);
    EXPECT_EQ(KeyCount(), keysBefore);
    EXPECT_FALSE(engine_->GetFileInfo(passphraseFile_.string()).kekLoaded);
}

TEST_F(CryptoEngineTest, StandardFormatWithStoredKey)
{
    const fs::path encrypted = dir_ / "standard.qelvox";
    // The last argument 1 selects the standard format, which records the key as pass-phrase
    // derived. The source file is only read.
    engine_->EncryptWithKey(samplePath_.string(), encrypted.string(), key_, 1);
    EXPECT_EQ(ReadFile(samplePath_), sample_);

    const FileInfo info = engine_->GetFileInfo(encrypted.string());
    EXPECT_TRUE(info.encrypted);
    EXPECT_EQ(info.passphraseDerived, 1);
    EXPECT_EQ(info.kekGuid, key_.guid);
    EXPECT_EQ(info.kekName, key_.name);
    EXPECT_FALSE(info.kekLoaded);
    const auto [status, text] = Qelvox("info " + encrypted.string());
    EXPECT_NE(text.find("variant=5"), std::string::npos) << text;

    const fs::path out = dir_ / "standard.bin";
    engine_->DecryptWithKey(encrypted.string(), out.string(), key_);
    EXPECT_EQ(ReadFile(out), sample_);
    // The key's Argon2 parameters are in the header: the pass-phrase alone opens the file.
    fs::remove(out);
    engine_->DecryptWithPassphrase(encrypted.string(), out.string(), kPassphrase);
    EXPECT_EQ(ReadFile(out), sample_);
    EXPECT_FALSE(engine_->GetFileInfo(encrypted.string()).kekLoaded);
}

TEST_F(CryptoEngineTest, ClientCompatibleFormatInPlace)
{
    const fs::path file = dir_ / "inplace.bin";
    WriteFile(file, sample_);
    // Input and output are the same path, so the file is encrypted in place, in format 0.
    engine_->EncryptWithKey(file.string(), file.string(), key_, 0);

    const FileInfo info = engine_->GetFileInfo(file.string());
    EXPECT_TRUE(info.encrypted);
    EXPECT_EQ(info.passphraseDerived, 0);
    EXPECT_EQ(info.kekGuid, key_.guid);
    const auto [infoStatus, text] = Qelvox("info " + file.string());
    EXPECT_NE(text.find("variant=2"), std::string::npos) << text;
    // The script's report of argo=None shows that this format carries no Argon2 parameters.
    EXPECT_NE(text.find("argo=None"), std::string::npos) << text;
    const fs::path python = dir_ / "inplace-python.bin";
    // The script is given the raw key bytes as hex, because this format cannot be opened with the
    // pass-phrase.
    const auto [status, output] = Qelvox("decrypt " + file.string() + " " + python.string() + " --kek " + Hex(key_.value));
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(ReadFile(python), sample_);

    // Without Argon2 parameters the pass-phrase cannot open it.
    const std::vector<char> encryptedBytes = ReadFile(file);
    EXPECT_EQ(ErrnoOf([&] { engine_->DecryptWithPassphrase(file.string(), file.string(), kPassphrase); }), EPERM);
    // The failed in-place decryption leaves the encrypted bytes untouched.
    EXPECT_EQ(ReadFile(file), encryptedBytes);

    // Decrypting in place restores the plain bytes, after which the file no longer reports as
    // encrypted.
    engine_->DecryptWithKey(file.string(), file.string(), key_);
    EXPECT_EQ(ReadFile(file), sample_);
    EXPECT_FALSE(engine_->GetFileInfo(file.string()).encrypted);
}

TEST_F(CryptoEngineTest, StoringTheKeyOfAPassphraseFile)
{
    const FileInfo info = engine_->GetFileInfo(passphraseFile_.string());
    // The result is not checked, so the test works whether or not an earlier test left the file's
    // key stored.
    config_->DeleteKey(info.kekGuid);
    const std::size_t keysBefore = KeyCount();

    const fs::path out = dir_ / "stored.bin";
    engine_->DecryptAndStoreKey(passphraseFile_.string(), out.string(), kPassphrase);
    EXPECT_EQ(ReadFile(out), sample_);
    // Exactly one row is added, under the file's id and name, with the pass-phrase kept as its
    // password.
    EXPECT_EQ(KeyCount(), keysBefore + 1);
    Key stored;
    ASSERT_TRUE(config_->GetKey(info.kekGuid, stored));
    EXPECT_EQ(stored.name, info.kekName);
    EXPECT_EQ(stored.qualities, 0x470F);
    std::vector<char> password;
    ASSERT_TRUE(config_->GetKeyPassword(info.kekGuid, password));
    EXPECT_EQ(std::string(password.data()), kPassphrase);
    EXPECT_FALSE(engine_->GetFileInfo(passphraseFile_.string()).kekLoaded);

    // The stored key opens the file without the pass-phrase.
    fs::remove(out);
    engine_->DecryptWithKey(passphraseFile_.string(), out.string(), stored);
    EXPECT_EQ(ReadFile(out), sample_);

    // Storing the same key again, or importing it, succeeds and keeps one row.
    fs::remove(out);
    engine_->DecryptAndStoreKey(passphraseFile_.string(), out.string(), kPassphrase);
    EXPECT_EQ(ReadFile(out), sample_);
    engine_->ImportKeyFromFile(passphraseFile_.string(), kPassphrase);
    // Neither repeat adds a row, so the count is still one more than at the start.
    EXPECT_EQ(KeyCount(), keysBefore + 1);
    EXPECT_TRUE(config_->DeleteKey(info.kekGuid));

    // Another key stored under the file's GUID (ids repeat for keys derived from one name within
    // one second) is not the file's key: storing fails with EEXIST, the other key is kept, and
    // storing while decrypting writes nothing.
    Key other = stored;
    // Same id and name as the file's key, but different key bytes.
    other.value.assign(32, 0x5A);
    ASSERT_TRUE(config_->AddKey(other, "Other-Pass-1"));
    fs::remove(out);
    // KeyOpensFile tells the right bytes from other bytes under the same id, and rejects the
    // unrelated created key.
    EXPECT_TRUE(engine_->KeyOpensFile(passphraseFile_.string(), stored));
    EXPECT_FALSE(engine_->KeyOpensFile(passphraseFile_.string(), other));
    EXPECT_FALSE(engine_->KeyOpensFile(passphraseFile_.string(), key_));
    EXPECT_EQ(ErrnoOf([&] { engine_->ImportKeyFromFile(passphraseFile_.string(), kPassphrase); }), EEXIST);
    EXPECT_EQ(ErrnoOf([&] { engine_->DecryptAndStoreKey(passphraseFile_.string(), out.string(), kPassphrase); }),
              EEXIST);
    // The refused DecryptAndStoreKey leaves no output file behind.
    EXPECT_FALSE(fs::exists(out));
    Key kept;
    ASSERT_TRUE(config_->GetKey(info.kekGuid, kept));
    // The row that was already stored is kept as it was.
    EXPECT_EQ(kept.value, other.value);
    EXPECT_EQ(KeyCount(), keysBefore + 1);
    EXPECT_FALSE(engine_->GetFileInfo(passphraseFile_.string()).kekLoaded);
    EXPECT_TRUE(config_->DeleteKey(info.kekGuid));
}

TEST_F(CryptoEngineTest, ImportKeyFromFileWritesNothing)
{
    // A new second gives this file a key id that is not yet stored, which the ASSERT below checks.
    WaitForNextSecond();
    const fs::path encrypted = dir_ / "import.qelvox";
    engine_->EncryptWithPassphrase(samplePath_.string(), encrypted.string(), kPassphrase);
    const FileInfo info = engine_->GetFileInfo(encrypted.string());
    ASSERT_FALSE(config_->KeyExists(info.kekGuid));

    // While the import reads the file, no file appears in the runtime folder or the file's folder.
    const std::vector<fs::path> folders = {std::getenv("XDG_RUNTIME_DIR"), dir_};
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& folder : folders)
            for (const auto& entry : fs::directory_iterator(folder))
                names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = listing();
    int calls = 0;
    int steps = 0;
    std::vector<std::string> during;
    // Asked with nothing done while the key is derived, then once for each step of the reading.
    ProgressFunction progress = [&](float done) {
        // The first call comes while the key is being derived, so this listing is taken while the
        // import is under way.
        if (calls++ == 0)
            during = listing();
        if (done > 0)
            ++steps;
        // Returning false lets the import continue. The progress test shows that returning true
        // cancels.
        return false;
    };
    engine_->ImportKeyFromFile(encrypted.string(), kPassphrase, progress);
    // Three reading steps match the three steps of the 300000-byte sample.
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(during, before);
    EXPECT_EQ(listing(), before);

    Key stored;
    ASSERT_TRUE(config_->GetKey(info.kekGuid, stored));
    EXPECT_EQ(stored.name, info.kekName);
    const fs::path out = dir_ / "import.bin";
    engine_->DecryptWithKey(encrypted.string(), out.string(), stored);
    EXPECT_EQ(ReadFile(out), sample_);
    EXPECT_TRUE(config_->DeleteKey(info.kekGuid));
    fs::remove(out);

    // A plain file has no key to import.
    EXPECT_EQ(ErrnoOf([&] { engine_->ImportKeyFromFile(samplePath_.string(), kPassphrase); }), EINVAL);
}

TEST_F(CryptoEngineTest, TamperedDataIsEilseq)
{
    const fs::path encrypted = dir_ / "tampered.qelvox";
    engine_->EncryptWithKey(samplePath_.string(), encrypted.string(), key_, 1);
    std::vector<char> bytes = ReadFile(encrypted);
    // Flips one bit at byte 204096 of the encrypted file. Decryption must then fail with EILSEQ
    // and leave no output file behind.
    bytes[4096 + 200000] ^= 0x01;
    WriteFile(encrypted, bytes);

    const fs::path out = dir_ / "tampered.bin";
    EXPECT_EQ(ErrnoOf([&] { engine_->DecryptWithKey(encrypted.string(), out.string(), key_); }), EILSEQ);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(engine_->GetFileInfo(encrypted.string()).kekLoaded);
}

// Encrypted files that cannot be read as they stand are reported damaged, and refused with
// EILSEQ: one cut short before the end of its header, and one whose header was rewritten to drop
// the integrity hash (in either version); a sound file is not.
TEST_F(CryptoEngineTest, DamagedFilesAreReportedAndRefused)
{
    const fs::path sound = dir_ / "sound.qelvox";
    engine_->EncryptWithKey(samplePath_.string(), sound.string(), key_, 1);
    EXPECT_FALSE(engine_->GetFileInfo(sound.string()).damaged);
    const std::vector<char> bytes = ReadFile(sound);
    struct Case {
        const char* what;
        std::vector<char> data;
    };
    auto rewritten = [&](uint32_t version, uint32_t variant) {
        std::vector<char> data = bytes;
        // Writes the version and variant as 4-byte native-order values at offsets 136 and 140,
        // then flips one more bit at byte 5096.
        std::memcpy(data.data() + 136, &version, 4);
        std::memcpy(data.data() + 140, &variant, 4);
        data[5096] ^= 0x01;
        return data;
    };
    // The first case keeps only 3000 bytes. Each case is written to the same path and must be
    // reported as valid, encrypted and damaged.
    const std::vector<Case> cases = {
        {"cut short", std::vector<char>(bytes.begin(), bytes.begin() + 3000)},
        {"600/2", rewritten(600, 2)},
        {"600/1", rewritten(600, 1)},
        {"700/2", rewritten(700, 2)},
    };
    const fs::path damaged = dir_ / "damaged.qelvox";
    const fs::path out = dir_ / "damaged.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(damaged, c.data);
        const FileInfo info = engine_->GetFileInfo(damaged.string());
        EXPECT_TRUE(info.valid);
        EXPECT_TRUE(info.encrypted);
        EXPECT_TRUE(info.damaged);
        EXPECT_EQ(ErrnoOf([&] { engine_->DecryptWithKey(damaged.string(), out.string(), key_); }), EILSEQ);
        EXPECT_EQ(ErrnoOf([&] { engine_->DecryptWithPassphrase(damaged.string(), out.string(), kPassphrase); }),
                  EILSEQ);
        EXPECT_EQ(ErrnoOf([&] { engine_->ImportKeyFromFile(damaged.string(), kPassphrase); }), EILSEQ);
        EXPECT_FALSE(fs::exists(out));
        // Every refusal leaves the damaged file exactly as it was.
        EXPECT_EQ(ReadFile(damaged), c.data);
    }
}

TEST_F(CryptoEngineTest, KeyNamesMustNotBeEmptyOrHoldControlCharacters)
{
    std::vector<KeyItem> before;
    ASSERT_TRUE(config_->ListKeys(before));
    // The names tried are an empty one, one holding a tab and an escape sequence, and one ending
    // in a C1 control character encoded in UTF-8.
    for (const std::string& name : {std::string(), std::string("a\tb\x1B[31mred"), std::string("c1\xC2\x9B")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ErrnoOf([&] { engine_->CreateKey(name, kPassphrase); }), EINVAL);
    }
    std::vector<KeyItem> after;
    ASSERT_TRUE(config_->ListKeys(after));
    // None of the refused calls stored a key.
    EXPECT_EQ(after.size(), before.size());
}

TEST_F(CryptoEngineTest, ProgressReportsFractionsAndCanStop)
{
    const fs::path encrypted = dir_ / "progress.qelvox";
    std::vector<float> fractions;
    ProgressFunction record = [&](float fraction) {
        fractions.push_back(fraction);
        return false;
    };
    engine_->EncryptWithKey(samplePath_.string(), encrypted.string(), key_, 1, record);
    ASSERT_EQ(fractions.size(), 3u);
    // The first report comes after one 130048-byte step, and 130048 / 300000 ≈ 0.4335.
    EXPECT_NEAR(fractions[0], 130048.0 / 300000.0, 1e-6);
    EXPECT_FLOAT_EQ(fractions.back(), 1.0f);

    const fs::path out = dir_ / "progress.bin";
    int calls = 0;
    ProgressFunction stop = [&](float) {
        ++calls;
        return true;
    };
    // Returning true from the first report cancels with ECANCELED after exactly one call and
    // leaves no output.
    EXPECT_EQ(ErrnoOf([&] { engine_->DecryptWithKey(encrypted.string(), out.string(), key_, stop); }), ECANCELED);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists(out));
    const fs::path again = dir_ / "progress-again.qelvox";
    EXPECT_EQ(ErrnoOf([&] { engine_->EncryptWithKey(samplePath_.string(), again.string(), key_, 1, stop); }), ECANCELED);
    EXPECT_FALSE(fs::exists(again));

    // A progress function that throws stops the operation; its exception reaches the caller.
    ProgressFunction thrower = [](float) -> bool { throw std::logic_error("progress failed"); };
    EXPECT_THROW(engine_->DecryptWithKey(encrypted.string(), out.string(), key_, thrower), std::logic_error);
    // Even when the exception passes through, no partial output file is left.
    EXPECT_FALSE(fs::exists(out));

    // While an operation runs, its key is in the storage; between operations it is not.
    bool loadedDuring = false;
    ProgressFunction probe = [&](float) {
        // Reads kekLoaded from inside the callback, that is, while the decryption is still
        // running.
        loadedDuring = engine_->GetFileInfo(encrypted.string()).kekLoaded;
        return false;
    };
    engine_->DecryptWithKey(encrypted.string(), out.string(), key_, probe);
    EXPECT_TRUE(loadedDuring);
    EXPECT_FALSE(engine_->GetFileInfo(encrypted.string()).kekLoaded);
    EXPECT_EQ(ReadFile(out), sample_);
}

TEST_F(CryptoEngineTest, FileInfoOfPlainMissingAndFolderPaths)
{
    const FileInfo plain = engine_->GetFileInfo(samplePath_.string());
    EXPECT_TRUE(plain.valid);
    EXPECT_FALSE(plain.encrypted);
    EXPECT_FALSE(plain.kekLoaded);
    EXPECT_EQ(plain.passphraseDerived, 0);
    EXPECT_TRUE(plain.kekGuid.empty());
    EXPECT_TRUE(plain.kekName.empty());

    const FileInfo missing = engine_->GetFileInfo((dir_ / "missing").string());
    EXPECT_FALSE(missing.valid);
    EXPECT_FALSE(missing.encrypted);
    EXPECT_TRUE(missing.kekGuid.empty());

    // A folder counts as valid but not encrypted.
    const FileInfo folder = engine_->GetFileInfo(dir_.string());
    EXPECT_TRUE(folder.valid);
    EXPECT_FALSE(folder.encrypted);

    const fs::path small = dir_ / "small.bin";
    // 4095 bytes is one short of 4096, and a file that small is not reported as encrypted.
    WriteFile(small, std::vector<char>(4095, 'x'));
    EXPECT_FALSE(engine_->GetFileInfo(small.string()).encrypted);
}

TEST_F(CryptoEngineTest, RelativePathsAreTakenFromTheCurrentFolder)
{
    const fs::path previous = fs::current_path();
    // The current folder is process-wide, so it is restored right after the relative-path calls,
    // before the absolute-path checks.
    fs::current_path(dir_);
    const fs::path encrypted = dir_ / "relative.qelvox";
    engine_->EncryptWithKey("sample.bin", "relative.qelvox", key_, 1);
    EXPECT_TRUE(engine_->GetFileInfo("relative.qelvox").encrypted);
    // A ./ prefix names the same file.
    EXPECT_TRUE(engine_->GetFileInfo("./relative.qelvox").encrypted);
    engine_->DecryptWithKey("relative.qelvox", "relative.bin", key_);
    fs::current_path(previous);
    EXPECT_TRUE(engine_->GetFileInfo(encrypted.string()).encrypted);
    EXPECT_EQ(ReadFile(dir_ / "relative.bin"), sample_);
}

TEST_F(CryptoEngineTest, FileSystemAndKeyFailures)
{
    const fs::path out = dir_ / "failure.bin";
    EXPECT_EQ(ErrnoOf([&] { engine_->EncryptWithKey((dir_ / "missing").string(), out.string(), key_, 1); }), ENOENT);
    EXPECT_EQ(ErrnoOf([&] { engine_->DecryptWithKey((dir_ / "missing").string(), out.string(), key_); }), ENOENT);
    EXPECT_EQ(ErrnoOf([&] { engine_->EncryptWithKey(samplePath_.string(), (dir_ / "no" / "such.qelvox").string(), key_, 1); }),
              ENOENT);

    // A stored key without its Argon2 parameters cannot be used in the standard format.
    Key bare = key_;
    bare.extension.clear();
    EXPECT_EQ(ErrnoOf([&] { engine_->EncryptWithKey(samplePath_.string(), out.string(), bare, 1); }), ENOMEM);
    // Decrypting the plain sample with this key fails too, even though a plain file is otherwise
    // passed over without error, so the key is checked first.
    EXPECT_EQ(ErrnoOf([&] { engine_->DecryptWithKey(samplePath_.string(), out.string(), bare); }), ENOMEM);
    // A key without key bytes is refused by the storage.
    Key empty = key_;
    empty.value.clear();
    // Only some nonzero errno is required here, not a particular value.
    EXPECT_NE(ErrnoOf([&] { engine_->EncryptWithKey(samplePath_.string(), out.string(), empty, 1); }), 0);
    EXPECT_FALSE(fs::exists(out));

    // Decrypting a file that is not encrypted succeeds and writes nothing.
    engine_->DecryptWithKey(samplePath_.string(), out.string(), key_);
    // No output is created for a file that is not encrypted.
    EXPECT_FALSE(fs::exists(out));
}
