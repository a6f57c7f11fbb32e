// The syslog sink as syslog receives it. Runs under scripts/with-syslog-capture.sh, which gives
// the process a private /dev/log and writes every received line to $OB_SYSLOG_CAPTURE as
// "<PRI>IDENT: MESSAGE".
#include "ob_botan.h"
#include "ob_logger.h"
#include "ob_providers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "early_category.h"

namespace {

const char *capturePath;
ob_logger *loggerBeforeInstall = reinterpret_cast<ob_logger *>(1);

std::vector<std::string> ReadCapture()
{
    std::ifstream file(capturePath, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start)); // a line still being written is left out
    return lines;
}

// Waits until a captured line contains needle and returns it ("" after 10 seconds).
std::string WaitForLine(const std::string &needle)
{
    for (int attempt = 0; attempt < 400; attempt++) {
        for (const std::string &line : ReadCapture())
            if (line.find(needle) != std::string::npos) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "no syslog line containing " << needle.substr(0, 80);
    return "";
}

int CountLinesContaining(const std::string &needle)
{
    int count = 0;
    for (const std::string &line : ReadCapture())
        if (line.find(needle) != std::string::npos) count++;
    return count;
}

std::string Marker()
{
    static std::atomic<int> next{0};
    return "m" + std::to_string(++next) + "m";
}

// What syslog receives for a message of the default facility "user": facility 1 times 8, plus the
// syslog severity (5 notice, 6 info, 7 debug, 3 err, 2 crit).
std::string Expected(int priority, const std::string &category, const std::string &message)
{
    return "<" + std::to_string(8 + priority) + ">" + program_invocation_short_name + ": [" + category + "] " +
           message;
}

// Logs a short sentinel through logger and waits for it, so every earlier message of that
// logger has been received (datagrams of one socket arrive in order).
void Sync(ob_logger *logger)
{
    std::string sentinel = "sentinel " + Marker();
    ob_log(logger, OB_LOG_NOTICE, "%s", sentinel.c_str());
    WaitForLine(sentinel);
}

struct LoggerHolder {
    explicit LoggerHolder(const char *category) : logger(ob_logger_get(category)) {}
    ~LoggerHolder() { ob_logger_release(logger); }
    ob_logger *logger;
};

TEST(SyslogSink, LevelsMapToSyslogPriorities)
{
    LoggerHolder holder("Levels");
    ASSERT_NE(holder.logger, nullptr);
    // Level 5 and -1 have no entry in the table: written as errors rather than read out of bounds.
    struct { int level, severity; } cases[] = {{0, 5}, {1, 6}, {2, 7}, {3, 3}, {4, 2}, {5, 3}, {-1, 3}};
    for (auto c : cases) {
        std::string message = "level " + std::to_string(c.level) + " " + Marker();
        ob_log(holder.logger, c.level, "%s", message.c_str());
        EXPECT_EQ(WaitForLine(message), Expected(c.severity, "Levels", message)) << c.level;
    }
}

TEST(SyslogSink, PercentInsideAnArgumentIsWrittenLiterally)
{
    LoggerHolder holder("EncryptedFileManager");
    std::string marker = Marker();
    ob_log(holder.logger, OB_LOG_ERROR, "open %s failed (%d) %s", "/tmp/file%sname%n%%.txt", 13, marker.c_str());
    EXPECT_EQ(WaitForLine(marker),
              Expected(3, "EncryptedFileManager", "open /tmp/file%sname%n%%.txt failed (13) " + marker));
}

std::string MessageOfLength(size_t length)
{
    std::string message = Marker() + " ";
    message.resize(length, 'x');
    return message;
}

// What identifies a line carrying a message made by MessageOfLength.
std::string Key(const std::string &message)
{
    return "] " + message.substr(0, message.find(' ') + 1);
}

TEST(SyslogSink, MessagesUpTo4095CharactersAreWrittenWhole)
{
    for (size_t length : {20u, 255u, 256u, 1000u, 4095u}) {
        SCOPED_TRACE(length);
        LoggerHolder holder("Sizes"); // a fresh logger starts with its 256-byte buffer
        std::string message = MessageOfLength(length);
        ob_log(holder.logger, OB_LOG_INFO, "%s", message.c_str());
        EXPECT_EQ(WaitForLine(Key(message)), Expected(6, "Sizes", message));
    }
}

TEST(SyslogSink, MessagesOf4096CharactersOrMoreAreDropped)
{
    LoggerHolder holder("Sizes");
    std::string first = MessageOfLength(4096), second = MessageOfLength(20000);
    // Grown near the limit first, then the oversize messages, then it must still work.
    std::string grown = MessageOfLength(4000);
    ob_log(holder.logger, OB_LOG_INFO, "%s", grown.c_str());
    ob_log(holder.logger, OB_LOG_INFO, "%s", first.c_str());
    ob_log(holder.logger, OB_LOG_INFO, "%s", second.c_str());
    // A format that only grows past the limit through its arguments.
    ob_log(holder.logger, OB_LOG_INFO, "%s-%s", grown.c_str(), grown.c_str());
    std::string after = MessageOfLength(4095);
    ob_log(holder.logger, OB_LOG_INFO, "%s", after.c_str());
    Sync(holder.logger);
    EXPECT_EQ(CountLinesContaining(Key(grown)), 1); // only the message of 4000
    EXPECT_EQ(CountLinesContaining(Key(first)), 0);
    EXPECT_EQ(CountLinesContaining(Key(second)), 0);
    EXPECT_EQ(WaitForLine(Key(after)), Expected(6, "Sizes", after));
}

TEST(SyslogSink, ErrnoIsUnchanged)
{
    LoggerHolder holder("Errno");
    for (size_t length : {10u, 300u, 3000u, 5000u}) {
        std::string message = MessageOfLength(length);
        errno = ENOKEY;
        ob_log(holder.logger, OB_LOG_ERROR, "%s", message.c_str());
        EXPECT_EQ(errno, ENOKEY) << length;
    }
    errno = ECANCELED;
    ob_log(nullptr, OB_LOG_ERROR, "nothing");
    EXPECT_EQ(errno, ECANCELED);
}

TEST(SyslogSink, CategoryFirstUsedBeforeInstallStaysSilent)
{
    EXPECT_EQ(loggerBeforeInstall, nullptr);
    EXPECT_FALSE(EarlyCategoryHasLogger());
    LogFromEarlyCategory("after-install");
    LoggerHolder holder("Other");
    Sync(holder.logger);
    EXPECT_EQ(CountLinesContaining("early category message"), 0);
}

TEST(SyslogSink, ConcurrentLoggersWriteWholeLines)
{
    LoggerHolder shared("Shared");
    std::vector<std::string> messages;
    std::vector<std::thread> threads;
    const int threadCount = 4, perThread = 40;
    for (int t = 0; t < threadCount; t++)
        for (int i = 0; i < perThread; i++) messages.push_back(MessageOfLength(20 + (t * 997 + i * 131) % 3000));
    for (int t = 0; t < threadCount; t++)
        threads.emplace_back([&, t] {
            LoggerHolder own(("Thread" + std::to_string(t)).c_str());
            for (int i = 0; i < perThread; i++)
                ob_log(i % 2 ? shared.logger : own.logger, OB_LOG_DEBUG, "%s", messages[t * perThread + i].c_str());
            Sync(own.logger);
        });
    for (auto &thread : threads) thread.join();
    Sync(shared.logger);
    std::vector<std::string> lines = ReadCapture();
    for (int t = 0; t < threadCount; t++)
        for (int i = 0; i < perThread; i++) {
            const std::string &message = messages[t * perThread + i];
            std::string expected = Expected(7, i % 2 ? "Shared" : "Thread" + std::to_string(t), message);
            int found = 0;
            for (const std::string &line : lines) found += line == expected;
            EXPECT_EQ(found, 1) << "thread " << t << " message " << i;
        }
}

// The Botan providers' failure lines, all at level 3 (LOG_ERR) under their categories.
TEST(SyslogSink, ProviderFailureLines)
{
    const std::string err = std::string("<11>") + program_invocation_short_name + ": ";
    uint8_t key[64] = {0};
    uint8_t data[32] = {0};

    EXPECT_EQ(ob_symmetric_cryptor_create(OB_CIPHER_DES, OB_MODE_CBC, OB_PADDING_NONE, 0, key, 5), nullptr);
    EXPECT_EQ(WaitForLine("botan_cipher_set_key"), err + "[SymmetricCryptor] botan_cipher_set_key failed for key size 5");

    ob_symmetric_cryptor *xts = ob_symmetric_cryptor_create(OB_CIPHER_AES, OB_MODE_XTS, OB_PADDING_NONE, 0, key, 64);
    ASSERT_NE(xts, nullptr);
    EXPECT_EQ(ob_symmetric_cryptor_crypt(xts, data, 15, key, 16), -1);
    ob_symmetric_cryptor_destroy(xts);
    EXPECT_TRUE(std::regex_match(WaitForLine("botan_cipher_update"),
                                 std::regex(err + "\\[SymmetricCryptor\\] botan_cipher_update failed: -[0-9]+")));

    uint8_t wrapped[40] = {0};
    EXPECT_EQ(ob_key_wrapper_unwrap(key, 32, wrapped, 40, data), 1);
    EXPECT_TRUE(std::regex_match(WaitForLine("botan_key_unwrap3394"),
                                 std::regex(err + "\\[KeyWrapper\\] botan_key_unwrap3394 failed: -[0-9]+")));
    EXPECT_EQ(ob_key_wrapper_wrap(key, 32, data, 12, wrapped), 1);
    EXPECT_TRUE(std::regex_match(WaitForLine("botan_key_wrap3394"),
                                 std::regex(err + "\\[KeyWrapper\\] botan_key_wrap3394 failed: -[0-9]+")));

    EXPECT_NE(ob_digest_compute(7, data, 4, data), 0);
    EXPECT_EQ(WaitForLine("botan_hash_init"), err + "[Digest] botan_hash_init failed");

    ob_hmac *hmac = ob_hmac_create(OB_HMAC_SHA256);
    ASSERT_NE(hmac, nullptr);
    EXPECT_NE(ob_hmac_update(hmac, data, 4), 0);
    ob_hmac_destroy(hmac);
    EXPECT_EQ(WaitForLine("botan_mac_update"), err + "[Hmac] botan_mac_update failed");
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    capturePath = getenv("OB_SYSLOG_CAPTURE");
    if (capturePath == nullptr) {
        fprintf(stderr, "run this program under scripts/with-syslog-capture.sh\n");
        return 1;
    }
    // Before the sink is installed there is no logger, and a category used now stays silent.
    loggerBeforeInstall = ob_logger_get("Before");
    LogFromEarlyCategory("before-install");
    ob_syslog_logger_install();
    ob_register_botan_providers();
    return RUN_ALL_TESTS();
}
