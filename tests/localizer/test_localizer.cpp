// The translation lookup against the small table in tables/test_table.json. The localizer's state is
// process-wide and created once, so every case that loads the table runs in a child process
// with its own environment.
#include "Localizer.h"
#include "Utf8Decoder.h"

#include <boost/property_tree/exceptions.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vexmor::obpyx;

namespace {

struct Env {
    std::optional<std::string> language;
    std::optional<std::string> lang;
};

void SetOrUnset(const char* name, const std::optional<std::string>& value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

void ApplyEnv(const Env& env)
{
    SetOrUnset("LANGUAGE", env.language);
    SetOrUnset("LANG", env.lang);
}

// What a lookup gave, with exceptions turned into text so a child can report them.
std::string Outcome(const std::function<std::string()>& lookup)
{
    try {
        return lookup();
    } catch (const boost::property_tree::ptree_bad_path&) {
        return "<bad path>";
    } catch (const std::exception& e) {
        return std::string("<exception: ") + e.what() + ">";
    }
}

// The number of threads of this process.
std::size_t ThreadCount()
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Runs body in a forked child with the given environment and returns what it wrote. The test
// program starts no thread, and the fork happens only while that holds: a child forked beside
// other threads may only make async-signal-safe calls, and the body allocates.
std::string RunInChild(const Env& env, const std::function<std::string()>& body)
{
    if (ThreadCount() != 1)
        return "<threads running, no fork>";
    int fds[2];
    if (pipe(fds) != 0)
        return "<pipe failed>";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ApplyEnv(env);
        const std::string out = Outcome(body);
        std::size_t written = 0;
        while (written < out.size()) {
            const ssize_t n = write(fds[1], out.data() + written, out.size() - written);
            if (n <= 0)
                _exit(2);
            written += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "<child failed>";
    return out;
}

// Loads the table, then looks up each key and joins the outcomes with "|".
std::string LoadAndLookUp(const std::vector<std::string>& keys)
{
    std::string joined = InitLocalizer() ? "loaded" : "not loaded";
    for (const auto& key : keys)
        joined += "|" + Outcome([&] { return Localize(key); });
    return joined;
}

class EnvRestorer : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = {Get("LANGUAGE"), Get("LANG")};
    }
    void TearDown() override { ApplyEnv(saved_); }

private:
    static std::optional<std::string> Get(const char* name)
    {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    Env saved_;
};

using LocalizerLanguageTest = EnvRestorer;

}  // namespace

TEST_F(LocalizerLanguageTest, ChoosesFromLanguageThenLang)
{
    struct Case {
        Env env;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{"de_DE:en", std::nullopt}, "de"},
        {{std::nullopt, "de_AT.UTF-8"}, "de"},
        {{"de", "en_US.UTF-8"}, "de"},
        {{std::nullopt, "C"}, "en"},
        {{std::nullopt, std::nullopt}, "en"},
        {{"", "de_DE"}, "en"},               // a set LANGUAGE hides LANG, even when empty
        {{"fr", "de_DE.UTF-8"}, "en"},
        {{"DE_de", std::nullopt}, "en"},     // case-sensitive
        {{"d", std::nullopt}, "en"},
        {{std::nullopt, "deutsch"}, "de"},   // only the first two characters count
    };
    for (const auto& c : cases) {
        ApplyEnv(c.env);
        EXPECT_EQ(LocalizerLanguage(), c.expected)
            << "LANGUAGE=" << c.env.language.value_or("<unset>") << " LANG=" << c.env.lang.value_or("<unset>");
    }
}

TEST(LocalizerTest, LookupBeforeLoadingGivesEmptyText)
{
    EXPECT_EQ(RunInChild({std::nullopt, "de_DE.UTF-8"}, [] { return Localize("greeting") + "#" + Localize("no_such_key"); }),
              "#");
    EXPECT_EQ(RunInChild({std::nullopt, std::nullopt}, [] { return std::string(LocalizeWide("greeting").empty() ? "empty" : "text"); }),
              "empty");
}

TEST(LocalizerTest, GermanTextsWithEnglishFallback)
{
    const std::string result = RunInChild({"de_DE:en", "C"}, [] {
        return LoadAndLookUp({"greeting", "umlauts", "escapes", "empty_de", "missing_de", "missing_en", "no_such_key"});
    });
    EXPECT_EQ(result,
              "loaded|Hallo|Schlüssel für Größe|Sag \"ja\"\ndann %1%|English only|No German entry|Nur Deutsch|<bad path>");
}

TEST(LocalizerTest, EnglishTextsAndMissingEnglishEntry)
{
    const std::string result = RunInChild({std::nullopt, "fr_FR.UTF-8"}, [] {
        return LoadAndLookUp({"greeting", "escapes", "empty_de", "missing_en", "no_such_key", "greeting.en"});
    });
    // A key without an English text is a fault of the table: the lookup reports it.
    EXPECT_EQ(result, "loaded|Hello|Say \"yes\"\nthen %1%|English only|<bad path>|<bad path>|<bad path>");
}

TEST(LocalizerTest, SecondLoadKeepsTheFirstLanguage)
{
    const std::string result = RunInChild({std::nullopt, "de_CH.UTF-8"}, [] {
        std::string out = InitLocalizer() ? "loaded" : "not loaded";
        setenv("LANG", "C", 1);
        out += InitLocalizer() ? "|loaded again" : "|not loaded again";
        return out + "|" + Localize("greeting") + "|" + LocalizerLanguage();
    });
    EXPECT_EQ(result, "loaded|not loaded again|Hallo|en");
}

TEST(LocalizerTest, WideTextsDecodeEveryCodePoint)
{
    const std::string result = RunInChild({"de", std::nullopt}, [] {
        InitLocalizer();
        const bool umlauts = LocalizeWide("umlauts") == L"Schl\u00fcssel f\u00fcr Gr\u00f6\u00dfe";
        const bool smile = LocalizeWide("beyond_bmp") == L"L\u00e4cheln \U0001F600";
        const bool fallback = LocalizeWide("empty_de") == L"English only";
        return std::string(umlauts ? "ok" : "bad") + (smile ? "|ok" : "|bad") + (fallback ? "|ok" : "|bad");
    });
    EXPECT_EQ(result, "ok|ok|ok");
    // The English entry carries the same character as a JSON surrogate-pair escape.
    EXPECT_EQ(RunInChild({std::nullopt, std::nullopt}, [] {
                  InitLocalizer();
                  return std::string(LocalizeWide("beyond_bmp") == L"smile \U0001F600" ? "ok" : "bad");
              }),
              "ok");
}

TEST(Utf8DecoderTest, DecodesAndRejectsSequences)
{
    struct Case {
        std::string input;
        std::wstring expected;   // used when error is empty
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", L"", ""},
        {"abc", L"abc", ""},
        {"\xC3\xA4", L"\u00e4", ""},
        {"\xE2\x82\xAC", L"\u20ac", ""},
        {"\xF0\x9F\x98\x80", L"\U0001F600", ""},
        {"\xC0\x80", std::wstring(1, L'\0'), ""},                     // over-long forms are accepted
        {"\xF8\x88\x80\x80\x80", std::wstring(1, wchar_t(0x200000)), ""},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", std::wstring(1, wchar_t(0x7FFFFFFF)), ""},
        {"\x80", L"", "The utf8 first char in sequence is incorrect"},
        {"a\xBF", L"", "The utf8 first char in sequence is incorrect"},
        {"\xFE", L"", "The utf8 first char in sequence is incorrect"},
        {"\xFF", L"", "The utf8 first char in sequence is incorrect"},
        {"\xC3\x28", L"", "The utf8 slave char in sequence is incorrect"},
        {std::string("\xE2\x00\xAC", 3), L"", "The utf8 slave char in sequence is incorrect"},
        {"\xC3", L"", "Not enough input"},
        {"ab\xF0\x9F\x98", L"", "Not enough input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        if (c.error.empty()) {
            EXPECT_EQ(detail::DecodeUtf8ToWide(c.input), c.expected);
        } else {
            try {
                detail::DecodeUtf8ToWide(c.input);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}
