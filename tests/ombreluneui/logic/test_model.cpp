// The Model against the real engine, the real key database on disk and a real Secret Service (the
// program runs inside a private keyring session): the command line, the classification of a
// chosen file and its output name, free names, and the output path of the operation about to
// run with the private folder of a viewing copy.
//
// Argon2 runs with the real parameters (256 MiB, 5 passes), so the whole program derives one key
// and makes every encrypted fixture with it: a standard-format file (pass-phrase derived) and a
// client-compatible one. Whether that key counts as stored is switched per case by deleting and
// adding it again.
#include "Config.h"
#include "LockedConfig.h"
#include "LockedCryptoEngine.h"
#include "MemoryConfig.h"
#include "Model.h"
#include "Paths.h"
#include "UserSecret.h"
#include "ob_botan.h"
#include "ob_providers.h"
#include "ui_test_support.h"
#include "key_store_stack.h"
#include "../../other_user.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

using namespace vexmor::obpyx;
using vexmor::obpyx::test::KeyStoreStack;
using vexmor::obpyx::test::MemoryConfig;
using vexmor::obpyx::test::PumpEvents;
using vexmor::obpyx::test::PumpUntil;
namespace fs = std::filesystem;

namespace {

// The pass-phrase that protects the one key created for the whole suite; SetKeyStored passes the
// same text when it adds that key back to the database.
const std::string kPassphrase = "Correct-Horse-7";

// Reads the whole file as raw bytes and returns an empty vector when the file cannot be opened, so
// callers that index into the result check its size first.
std::vector<char> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates before writing, so writing over an existing fixture or marker file replaces it rather
// than appending to it.
void WriteBytes(const fs::path& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Wraps the text in single quotes for the shell, turning each embedded quote into close-quote,
// escaped quote, reopen; for example it's becomes 'it'\''s'. Inside single quotes the shell
// expands nothing, so a path with spaces, $ or backslashes reaches the program unchanged.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Runs a shell command; returns its exit status (-1 when it did not exit) and its output.
std::pair<int, std::string> RunShell(const std::string& command) {
    // Appending 2>&1 sends the child's error output into the same pipe, so any failure message
    // ends up in the returned text and can be shown by the caller's assertion.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    // A failed popen reports -1 with no output, which is the same status as a command that did not
    // exit normally.
    if (pipe == nullptr) return {-1, ""};
    std::string output;
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    // pclose waits for the child and returns a wait status, which WIFEXITED and WEXITSTATUS decode
    // into the exit code.
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// SHA-256 of the text's bytes as lower-case hex, computed by Python's hashlib.
std::string PythonSha256(const std::string& text) {
    // The path goes to Python as one quoted argument. Python decodes argv with surrogateescape,
    // and encoding it back the same way restores the original bytes, so the digest is taken over
    // exactly the bytes passed in. This gives the view-folder tests a value computed outside the
    // program under test.
    const auto [status, output] =
        RunShell("/usr/bin/python3 -c 'import hashlib,sys; "
            "sys.stdout.write(hashlib.sha256(sys.argv[1].encode(\"utf-8\",\"surrogateescape\")).hexdigest())' " +
            Quote(text));
    // Only EXPECT here, so a failing interpreter still returns its error text; callers then check
    // that the text is 64 characters long before relying on it.
    EXPECT_EQ(status, 0) << output;
    return output;
}

std::string CurrentFolder() {
    // getcwd with a null buffer and size 0 allocates a buffer of the right size, which must be
    // released with free. When it fails the result is an empty string.
    char* current = getcwd(nullptr, 0);
    std::string text = current ? current : "";
    std::free(current);
    return text;
}

// Returns 0 when the entry does not exist, which no real folder in these tests has, so a missing
// entry shows up as a mode mismatch.
mode_t ModeOf(const std::string& path) {
    struct stat status;
    // lstat does not follow a link, so a planted symbolic link reports its own mode, not its
    // target's.
    if (lstat(path.c_str(), &status) != 0) return 0;
    // The mask keeps the permission bits together with setuid, setgid and sticky; a private folder
    // therefore has to read exactly 0700, with no extra bits set.
    return status.st_mode & 07777;
}

// Records each subject the model posts, in the order it arrives, and ignores the arguments that
// come with it; tests clear subjects between steps.
class Recorder : public IObserver<Subject> {
public:
    void Notify(Subject subject, const std::vector<std::string>&) override { subjects.push_back(subject); }
    std::vector<Subject> subjects;
};

// Delivers what the model posted and returns it.
std::vector<Subject> Delivered(Recorder& recorder) {
    // First waits until at least one subject has arrived. The extra pump afterwards lets any
    // further subjects that were posted arrive too, so a case that expects exactly one can detect
    // a second.
    PumpUntil([&] { return !recorder.subjects.empty(); });
    PumpEvents(20);
    return recorder.subjects;
}

// Which kind of file a case puts at its path.
enum class Fixture { Plain, Passphrase, Compatible, BadHeader, EditedHeader, CutShort, Missing, Folder, Fifo, Socket, Device };

// Keeps the current folder and an environment variable as they were.
class CurrentFolderGuard {
public:
    // Records the current folder at construction; the relative-path cases chdir inside its scope
    // and rely on the destructor to restore it.
    CurrentFolderGuard() : saved_(CurrentFolder()) {}
    ~CurrentFolderGuard() {
        // A failure to return is reported but not fatal, so later cases can still run; their
        // relative paths would then resolve elsewhere.
        if (chdir(saved_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << saved_;
    }

private:
    std::string saved_;
};

class EnvironmentGuard {
public:
    // The name pointer is stored, not copied, so it has to outlive the guard; every use here
    // passes a string literal.
    explicit EnvironmentGuard(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) saved_ = value;
    }
    ~EnvironmentGuard() {
        // Restores the value that was there at construction, or removes the variable when it was
        // unset, so a test that changes XDG_CACHE_HOME leaves the rest of the process as it found
        // it.
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Shares one key store, one derived key and the encrypted fixtures across every case in the suite,
// because each key derivation is costly. Each test still gets its own work folder, and
// SetKeyStored decides for each case whether the database holds the key.
class ModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A fatal assertion here only returns from this function; the check exists because the key
        // store stack needs the keyring session that this variable marks.
        ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "run inside the keyring session";
        const char* tmp = std::getenv("TMPDIR");
        // Falls back to /tmp when TMPDIR is unset or empty. mkdtemp replaces the six X characters
        // in place, which is why the pattern is a writable std::string.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ob-model-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;

        // The stack owns the config and the engine; the raw pointers below borrow them and are
        // nulled before the stack is destroyed.
        store_ = std::make_unique<KeyStoreStack>("ObPyxSecret");
        config_ = &store_->config;
        engine_ = &store_->engine;

        plain_ = std::vector<char>(5000, 'p');
        WriteBytes(dir_ / "plain.src", plain_);
        // The only key derivation in the suite. The key read back from the database is kept in
        // key_, so the key can later be added again without deriving it a second time.
        created_ = engine_->CreateKey("Work", kPassphrase);
        ASSERT_TRUE(config_->GetKey(created_.guid, key_));
        // The last argument picks the file format: 1 produces the pass-phrase-derived file and 0
        // the client-compatible one, as FixturesAreWhatTheCasesAssume checks through
        // passphraseDerived.
        engine_->EncryptWithKey((dir_ / "plain.src").string(), (dir_ / "passphrase.src").string(), key_, 1);
        engine_->EncryptWithKey((dir_ / "plain.src").string(), (dir_ / "compatible.src").string(), key_, 0);

        // A header whose key name is not valid UTF-16 (a lone high surrogate): a damaged file.
        std::vector<char> bad = ReadBytes(dir_ / "passphrase.src");
        // The byte edits below need the file to reach past these offsets; a short file would
        // otherwise be indexed out of range.
        ASSERT_GT(bad.size(), 600u);
        bad[584] = '\x00';
        bad[585] = '\xD8';
        bad[586] = 'A';
        bad[587] = '\x00';
        WriteBytes(dir_ / "badheader.src", bad);
        // A header with one field edited (the marker 16 at 128): a damaged file, not a plain one.
        std::vector<char> edited = ReadBytes(dir_ / "passphrase.src");
        // A single byte changed in place, so the file keeps its size and the rest of its header,
        // and only that one field differs from a valid file.
        edited[128] = 17;
        WriteBytes(dir_ / "editedheader.src", edited);
        // An encrypted file cut short before the end of its header.
        std::vector<char> cut = ReadBytes(dir_ / "passphrase.src");
        // Keeping only the first 2000 bytes drops the rest of the header, so the file is still
        // recognisably encrypted but cannot be read to the end.
        cut.resize(2000);
        WriteBytes(dir_ / "cutshort.src", cut);
        // The result is stored and not asserted here; FixturesAreWhatTheCasesAssume reports it. A
        // throw is recorded as false, so that test fails with its own message instead of the setup
        // aborting.
        try {
            badHeaderDamaged_ = engine_->GetFileInfo((dir_ / "badheader.src").string()).damaged;
        } catch (const std::exception&) {
            badHeaderDamaged_ = false;
        }
    }

    // Borrowed pointers are cleared before the stack that owns them is released, then the whole
    // fixture folder is removed; errors while removing are ignored.
    static void TearDownTestSuite() {
        engine_ = nullptr;
        config_ = nullptr;
        store_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Each test works in a folder named after the test inside the shared suite folder, so file
    // names chosen by one test never collide with another's.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        work_ = dir_ / info->name();
        fs::create_directories(work_);
        // Runs the event loop a little before the case begins.
        PumpEvents(5);
    }

    // Idempotent: adds the key only when it is missing and deletes it only when it is present, so
    // consecutive rows that want the same state do no work.
    static void SetKeyStored(bool stored) {
        const bool exists = config_->KeyExists(created_.guid);
        if (stored && !exists) {
            // Adds the key kept from setup under the same pass-phrase, so the database again holds
            // the key whose guid every fixture names.
            ASSERT_TRUE(config_->AddKey(key_, kPassphrase));
        }
        if (!stored && exists) {
            ASSERT_TRUE(config_->DeleteKey(created_.guid));
        }
    }

    // Puts the fixture at path (made relative to the test's folder), its folders included.
    std::string Place(const std::string& relative, Fixture fixture) {
        // Paths are built under the test's own folder; the parent folders are created even for
        // Missing, so only the final entry is absent.
        const fs::path path = work_ / relative;
        fs::create_directories(path.parent_path());
        switch (fixture) {
        // copy_file refuses an existing target, which is why the table-driven tests give every row
        // its own numbered subfolder.
        case Fixture::Plain: fs::copy_file(dir_ / "plain.src", path); break;
        case Fixture::Passphrase: fs::copy_file(dir_ / "passphrase.src", path); break;
        case Fixture::Compatible: fs::copy_file(dir_ / "compatible.src", path); break;
        case Fixture::BadHeader: fs::copy_file(dir_ / "badheader.src", path); break;
        case Fixture::EditedHeader: fs::copy_file(dir_ / "editedheader.src", path); break;
        case Fixture::CutShort: fs::copy_file(dir_ / "cutshort.src", path); break;
        case Fixture::Missing: break;
        case Fixture::Folder: fs::create_directory(path); break;
        // A FIFO is what makes the alarm in the command-line test necessary: opening it for
        // reading blocks until a writer appears.
        case Fixture::Fifo: EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno); break;
        case Fixture::Socket: {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // sun_path holds only a short fixed number of bytes; a longer path would be cut off by
            // strncpy and bind would create the socket somewhere else.
            EXPECT_LT(path.string().size(), sizeof address.sun_path);
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            // bind creates the socket file on disk; it stays after close, so the model finds a
            // socket entry that no process is listening on.
            EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
            close(fd);
            break;
        }
        // Ignores the relative path and returns the real device, so only the device row sees a
        // path outside the work folder.
        case Fixture::Device: return "/dev/null";
        }
        return path.string();
    }

    std::unique_ptr<Model> NewModel(Recorder& recorder) {
        // Keys are loaded before the observer is attached, and the recorder must outlive the model
        // that keeps a pointer to it.
        auto model = std::make_unique<Model>(config_, engine_);
        model->LoadKeys();
        model->AddObserver(&recorder);
        return model;
    }

    // Shared by every case through the suite's lifetime; created in SetUpTestSuite and released in
    // TearDownTestSuite.
    static fs::path dir_;
    static std::vector<char> plain_;
    static KeyItem created_;
    static Key key_;
    // Whether the engine reports the bad-header fixture as damaged without throwing; it is checked
    // only by FixturesAreWhatTheCasesAssume.
    static bool badHeaderDamaged_;
    static std::unique_ptr<KeyStoreStack> store_;
    static LockedConfig* config_;  // the store's
    static LockedCryptoEngine* engine_;  // the store's
    fs::path work_;
};

fs::path ModelTest::dir_;
std::vector<char> ModelTest::plain_;
KeyItem ModelTest::created_;
Key ModelTest::key_;
bool ModelTest::badHeaderDamaged_ = false;
std::unique_ptr<KeyStoreStack> ModelTest::store_;
LockedConfig* ModelTest::config_ = nullptr;
LockedCryptoEngine* ModelTest::engine_ = nullptr;

// The model exposes its modes as ints, so the expected values are converted once here and compared
// as ints in every table.
constexpr int kNone = static_cast<int>(ProcessingMode::None);
constexpr int kEncrypt = static_cast<int>(ProcessingMode::Encrypt);
constexpr int kWithPassphrase = static_cast<int>(ProcessingMode::DecryptWithPassphrase);
constexpr int kWithKey = static_cast<int>(ProcessingMode::DecryptWithKey);
constexpr int kFileGiven = static_cast<int>(LaunchMode::FileGiven);
constexpr int kViewFile = static_cast<int>(LaunchMode::ViewFile);

}  // namespace

TEST_F(ModelTest, FixturesAreWhatTheCasesAssume) {
    // Checks the shared fixtures before the other tests rely on them: the plain file is valid and
    // unencrypted, and both encrypted files name the created key, one pass-phrase-derived and one
    // not.
    const FileInfo plain = engine_->GetFileInfo((dir_ / "plain.src").string());
    EXPECT_TRUE(plain.valid);
    EXPECT_FALSE(plain.encrypted);
    const FileInfo standard = engine_->GetFileInfo((dir_ / "passphrase.src").string());
    EXPECT_TRUE(standard.encrypted);
    EXPECT_EQ(standard.passphraseDerived, 1);
    EXPECT_EQ(standard.kekGuid, created_.guid);
    const FileInfo compatible = engine_->GetFileInfo((dir_ / "compatible.src").string());
    EXPECT_TRUE(compatible.encrypted);
    EXPECT_EQ(compatible.passphraseDerived, 0);
    EXPECT_EQ(compatible.kekGuid, created_.guid);
    EXPECT_TRUE(badHeaderDamaged_) << "a key name that is not UTF-16 is a damaged file, reported without throwing";
}

// Each row: the arguments after the program ("{f}" the fixture's path, absolute unless the row
// is relative), whether the key is stored, and the one Subject posted with the fields it leaves.
TEST_F(ModelTest, CommandLineGivesExactlyOneSubject) {
    // One row per command line. Placing each row's file in a subfolder named by the row's index
    // keeps rows that reuse a name, such as a.txt.qelvox, from colliding.
    struct Case {
        const char* name;
        Fixture fixture;
        const char* file;  // relative to the test's folder
        std::vector<std::string> args;
        bool keyStored;
        Subject subject;
        int launchMode;
        int processingMode;
        bool filePathSet;  // filePath holds the absolute path afterwards
        bool relative = false;  // "{f}" is given relative to the current folder
    };
    const std::vector<Case> cases = {
        {"plain file", Fixture::Plain, "report.pdf", {"{f}"}, true, Subject::ShowCryptView, kFileGiven, kEncrypt, true},
        {"plain file with further arguments", Fixture::Plain, "report.pdf", {"{f}", "--showgui", "x"}, true,
         Subject::ShowCryptView, kFileGiven, kEncrypt, true},
        {"missing file", Fixture::Missing, "gone.qelvox", {"{f}"}, true, Subject::CommandLineError, kFileGiven, kNone, false},
        {"folder", Fixture::Folder, "folder.qelvox", {"{f}"}, true, Subject::CommandLineError, kFileGiven, kNone, false},
        {"fifo is not opened", Fixture::Fifo, "pipe.qelvox", {"{f}"}, true, Subject::CommandLineError, kFileGiven, kNone, false},
        {"socket", Fixture::Socket, "sock", {"{f}"}, true, Subject::CommandLineError, kFileGiven, kNone, false},
        {"device", Fixture::Device, "", {"{f}"}, true, Subject::CommandLineError, kFileGiven, kNone, false},
        {"empty argument", Fixture::Missing, "unused", {""}, true, Subject::CommandLineError, kFileGiven, kNone, false},
        // A damaged encrypted file is reported as tampered with (the integrity result), neither
        // viewed nor offered for encryption.
        {"key name not UTF-16", Fixture::BadHeader, "bad.qelvox", {"{f}"}, true, Subject::ProcessingFinished, kFileGiven,
         kNone, false},
        {"edited header field", Fixture::EditedHeader, "edited.qelvox", {"{f}"}, true, Subject::ProcessingFinished,
         kFileGiven, kNone, false},
        {"encrypted file cut short", Fixture::CutShort, "cut.qelvox", {"{f}"}, true, Subject::ProcessingFinished,
         kFileGiven, kNone, false},
        {"encrypted file cut short, in the window", Fixture::CutShort, "cut.qelvox", {"{f}", "--showgui"}, true,
         Subject::ProcessingFinished, kFileGiven, kNone, false},
        {"pass-phrase file to view", Fixture::Passphrase, "a.txt.qelvox", {"{f}"}, false, Subject::OpenFile, kViewFile,
         kWithPassphrase, true},
        {"pass-phrase file to view, key stored", Fixture::Passphrase, "a.txt.qelvox", {"{f}"}, true, Subject::OpenFile,
         kViewFile, kWithPassphrase, true},
        {"pass-phrase file in the window", Fixture::Passphrase, "a.txt.qelvox", {"{f}", "--showgui"}, false,
         Subject::ShowCryptView, kFileGiven, kWithPassphrase, true},
        {"stored-key file in the window", Fixture::Passphrase, "a.txt.qelvox", {"{f}", "--showgui"}, true,
         Subject::ShowCryptView, kFileGiven, kWithKey, true},
        {"switch in capitals", Fixture::Passphrase, "a.txt.qelvox", {"{f}", "--SHOWGUI"}, true, Subject::CommandLineError,
         kFileGiven, kNone, false},
        {"switch and one more", Fixture::Passphrase, "a.txt.qelvox", {"{f}", "--showgui", "x"}, true,
         Subject::CommandLineError, kFileGiven, kNone, false},
        {"other second argument", Fixture::Passphrase, "a.txt.qelvox", {"{f}", "extra"}, true, Subject::CommandLineError,
         kFileGiven, kNone, false},
        {"client-compatible file, key stored", Fixture::Compatible, "c.pdf", {"{f}"}, true, Subject::OpenFile, kViewFile,
         kWithPassphrase, true},
        {"client-compatible file, key missing", Fixture::Compatible, "c.pdf", {"{f}", "--showgui", "x"}, false,
         Subject::KeyNotAvailable, kFileGiven, kNone, false},
        {"relative path to view", Fixture::Passphrase, "rel.txt.qelvox", {"{f}"}, true, Subject::OpenFile, kViewFile,
         kWithPassphrase, true, true},
        {"relative path with ./ kept as written", Fixture::Plain, "sub/./plain.txt", {"{f}"}, true,
         Subject::ShowCryptView, kFileGiven, kEncrypt, true, true},
    };
    // The rows share one model setup, and SCOPED_TRACE labels every failure with the row's name.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The pointer difference gives the row's index, for example 0 for the first row, and that
        // index names its folder.
        const fs::path rowFolder = work_ / std::to_string(&row - cases.data());
        fs::create_directories(rowFolder);
        std::string path = Place(fs::path(std::to_string(&row - cases.data())) / row.file, row.fixture);
        SetKeyStored(row.keyStored);
        CurrentFolderGuard folderGuard;
        std::string given = path;
        // For a relative row the process moves into the row's folder and passes the name as
        // written; the expected absolute path is the current folder plus the name, with no
        // normalising, so sub/./plain.txt is expected to keep its ./.
        if (row.relative) {
            ASSERT_EQ(chdir(rowFolder.c_str()), 0);
            given = row.file;
            path = CurrentFolder() + "/" + row.file;
        }

        wxArrayString args;
        args.Add("ombreluneui");
        // The first element stands for the program name and the table's arguments follow it; {f}
        // is replaced by the path chosen above and every other argument is passed through
        // unchanged.
        for (const std::string& arg : row.args) args.Add(arg == "{f}" ? wxString::FromUTF8(given) : wxString::FromUTF8(arg));
        Recorder recorder;
        auto model = NewModel(recorder);
        // SIGALRM's default action ends the process, so a call that blocks on a FIFO becomes a
        // crash after 30 seconds instead of a test that never finishes. alarm(0) cancels it once
        // the call returns.
        alarm(30);  // a FIFO opened by mistake would block here
        model->ProcessCommandLine(args);
        alarm(0);
        // Nothing may arrive before the event loop runs: the subject has to be posted, not
        // delivered inside ProcessCommandLine.
        EXPECT_TRUE(recorder.subjects.empty()) << "delivered synchronously";
        const std::vector<Subject> subjects = Delivered(recorder);
        ASSERT_EQ(subjects.size(), 1u);
        EXPECT_EQ(static_cast<int>(subjects[0]), static_cast<int>(row.subject));
        EXPECT_EQ(model->launchMode, row.launchMode);
        EXPECT_EQ(model->processingMode, row.processingMode);
        // Rows that leave filePath unset expect it to stay empty; rows that set it expect the
        // absolute path.
        EXPECT_EQ(model->filePath, row.filePathSet ? path : std::string());
        if (row.subject == Subject::ProcessingFinished) {
            // Each damaged-file row must also leave the integrity result in model->result, not
            // only post ProcessingFinished.
            EXPECT_EQ(model->result, static_cast<int>(ProcessingResult::IntegrityError));
        }
        if (row.filePathSet) {
            // A separate check that the stored path starts at the root.
            EXPECT_EQ(model->filePath.substr(0, 1), "/");
        }
    }
}

// The classification of a chosen file and its output-name template. "{d}" is the test's folder.
TEST_F(ModelTest, SetFileClassifiesAndNamesTheOutput) {
    // One row per chosen file. target is the expected output template, still holding the :#:
    // marker that MakeUniquePath later fills in.
    struct Case {
        const char* file;
        Fixture fixture;
        bool keyStored;
        Subject subject;
        int processingMode;
        const char* target;  // expected targetPath; "=" when it must keep its previous value
        int passphraseDerived;
        bool keyGuidSet;
    };
    const std::vector<Case> cases = {
        {"report.pdf", Fixture::Plain, true, Subject::ShowCryptView, kEncrypt, "{d}/report:#:.pdf.qelvox", 1, false},
        {"README", Fixture::Plain, true, Subject::ShowCryptView, kEncrypt, "{d}/README:#:.qelvox", 1, false},
        {"Photo.JPG", Fixture::Plain, true, Subject::ShowCryptView, kEncrypt, "{d}/Photo:#:.JPG.qelvox", 1, false},
        {"my.docs/notes", Fixture::Plain, true, Subject::ShowCryptView, kEncrypt, "{d}/my.docs/notes:#:.qelvox", 1, false},
        {"report.pdf.qelvox", Fixture::Passphrase, false, Subject::ShowCryptView, kWithPassphrase, "{d}/report:#:.pdf", 1,
         false},
        {"report.pdf.qelvox", Fixture::Passphrase, true, Subject::ShowCryptView, kWithKey, "{d}/report:#:.pdf", 1, true},
        {"archive.qelvox", Fixture::Passphrase, false, Subject::ShowCryptView, kWithPassphrase, "{d}/archive:#:", 1, false},
        {"archive.QELVOX", Fixture::Passphrase, true, Subject::ShowCryptView, kWithKey, "{d}/archive:#:", 1, true},
        {"old.txt.Ombrelune", Fixture::Passphrase, false, Subject::ShowCryptView, kWithPassphrase, "{d}/old:#:.txt", 1,
         false},
        {"my.docs/report.qelvox", Fixture::Passphrase, false, Subject::ShowCryptView, kWithPassphrase,
         "{d}/my.docs/report:#:", 1, false},
        {"report.pdf", Fixture::Passphrase, false, Subject::ShowCryptView, kWithPassphrase,
         "{d}/report.pdf.decrypted:#:", 1, false},
        {"notes", Fixture::Passphrase, false, Subject::ShowCryptView, kWithPassphrase, "{d}/notes.decrypted:#:", 1, false},
        {"v1.2/notes", Fixture::Passphrase, true, Subject::ShowCryptView, kWithKey, "{d}/v1.2/notes.decrypted:#:", 1, true},
        {"compat.pdf", Fixture::Compatible, true, Subject::ShowCryptView, kWithKey, "{d}/compat.pdf", 0, true},
        {"compat.pdf", Fixture::Compatible, false, Subject::KeyNotAvailable, kEncrypt, "=", 1, false},
        {"gone.pdf", Fixture::Missing, true, Subject::ShowCryptView, kNone, "=", 1, false},
        {"folder", Fixture::Folder, true, Subject::ShowCryptView, kNone, "=", 1, false},
        {"pipe", Fixture::Fifo, true, Subject::ShowCryptView, kNone, "=", 1, false},
        {"bad.qelvox", Fixture::BadHeader, true, Subject::ProcessingFinished, kNone, "=", 1, false},
        {"edited.qelvox", Fixture::EditedHeader, true, Subject::ProcessingFinished, kNone, "=", 1, false},
        {"cut.qelvox", Fixture::CutShort, true, Subject::ProcessingFinished, kNone, "=", 1, false},
    };
    for (const Case& row : cases) {
        // Each row gets its own subfolder, named by its index, under the test's folder.
        const std::string rowName = std::to_string(&row - cases.data());
        SCOPED_TRACE(std::string(row.file) + " (row " + rowName + ")");
        const std::string folder = (work_ / rowName).string();
        const std::string path = Place(rowName + "/" + row.file, row.fixture);
        SetKeyStored(row.keyStored);

        Recorder recorder;
        auto model = NewModel(recorder);
        // Values a case that keeps them must not touch.
        model->processingMode = kEncrypt;
        model->targetPath = "previous";
        model->keyGuid = "{previous}";
        // Guards against a FIFO blocking SetFile, in the same way as in the command-line test.
        alarm(30);
        model->SetFile(path);
        alarm(0);
        EXPECT_TRUE(recorder.subjects.empty()) << "delivered synchronously";
        const std::vector<Subject> subjects = Delivered(recorder);
        ASSERT_EQ(subjects.size(), 1u);
        EXPECT_EQ(static_cast<int>(subjects[0]), static_cast<int>(row.subject));
        if (row.subject == Subject::ProcessingFinished) {
            EXPECT_EQ(model->result, static_cast<int>(ProcessingResult::IntegrityError));
        }
        EXPECT_EQ(model->filePath, path);
        EXPECT_EQ(model->processingMode, row.processingMode);
        std::string target = row.target;
        // The three characters {d} are replaced by the row's folder; for example
        // {d}/report:#:.pdf.qelvox in row 0 becomes <work>/0/report:#:.pdf.qelvox.
        if (target == "=") {
            target = "previous";
        } else {
            target.replace(0, 3, folder);
        }
        EXPECT_EQ(model->targetPath, target);
        EXPECT_EQ(model->passphraseDerived, row.passphraseDerived);
        // Only rows that decrypt with the stored key, or the compatible file with its key present,
        // put the created guid into keyGuid; every other row must leave the preset.
        EXPECT_EQ(model->keyGuid, row.keyGuidSet ? created_.guid : std::string("{previous}"));
        // Whatever the row, choosing a file leaves the model in the file-given launch mode.
        EXPECT_EQ(model->launchMode, kFileGiven);
    }
}

// The extension is whatever follows the last dot of the final path component, and the base is the
// path with that dot and extension removed. Dots in folder names are ignored, a leading dot counts
// as a separator (.bashrc gives extension bashrc and base /d/), and a trailing dot gives an empty
// extension.
TEST(ModelNames, ExtensionAndBaseNameSplitTheFileNameOnly) {
    struct Case {
        const char* path;
        const char* extension;
        const char* base;
    };
    const std::vector<Case> cases = {
        {"/d/report.pdf", "pdf", "/d/report"},
        {"/d/report.pdf.qelvox", "qelvox", "/d/report.pdf"},
        {"/d/archive.QELVOX", "QELVOX", "/d/archive"},
        {"/d/README", "", "/d/README"},
        {"/d/my.folder/notes", "", "/d/my.folder/notes"},
        {"/home/u/my.docs/report.qelvox", "qelvox", "/home/u/my.docs/report"},
        {"/d/.bashrc", "bashrc", "/d/"},
        {"/d/trailing.", "", "/d/trailing"},
        {"name.txt", "txt", "name"},
        {"", "", ""},
    };
    // Both functions are static, so the rows need no model, key store or event loop.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(Model::GetExtension(row.path), row.extension);
        EXPECT_EQ(Model::GetBaseName(row.path), row.base);
    }
}

TEST_F(ModelTest, UniquePathsCountUpFromOne) {
    const std::string d = work_.string();
    // A one-byte file is enough to make a name count as taken.
    auto touch = [](const std::string& path) { WriteBytes(path, {'x'}); };

    // The :#: marker becomes nothing while the name is free and " (n)" once it is taken, counting
    // from 1: report.pdf.qelvox, then report (1).pdf.qelvox, then report (2).pdf.qelvox.
    EXPECT_EQ(Model::MakeUniquePath(d + "/report:#:.pdf.qelvox"), d + "/report.pdf.qelvox");
    touch(d + "/report.pdf.qelvox");
    EXPECT_EQ(Model::MakeUniquePath(d + "/report:#:.pdf.qelvox"), d + "/report (1).pdf.qelvox");
    touch(d + "/report (1).pdf.qelvox");
    EXPECT_EQ(Model::MakeUniquePath(d + "/report:#:.pdf.qelvox"), d + "/report (2).pdf.qelvox");

    touch(d + "/data.bin.decrypted");
    EXPECT_EQ(Model::MakeUniquePath(d + "/data.bin.decrypted:#:"), d + "/data.bin.decrypted (1)");

    // A template without the marker is returned as it is, taken or not.
    EXPECT_EQ(Model::MakeUniquePath(d + "/report.pdf.qelvox"), d + "/report.pdf.qelvox");
    // Only the first marker is replaced.
    EXPECT_EQ(Model::MakeUniquePath(d + "/x:#:y:#:"), d + "/xy:#:");
    // A folder and a dangling link take a name as well as a file does.
    fs::create_directory(d + "/folder");
    // Any existing entry makes a name taken, not only regular files.
    EXPECT_EQ(Model::MakeUniquePath(d + "/folder:#:"), d + "/folder (1)");
    fs::create_symlink(d + "/nowhere", d + "/link");
    // The link points nowhere, so a check that follows links would see the name as free; the
    // expected (1) shows that the entry itself counts.
    EXPECT_EQ(Model::MakeUniquePath(d + "/link:#:"), d + "/link (1)");
}

// From a chosen file to the name written: a plain report.pdf whose
// report.pdf.qelvox and report (1).pdf.qelvox exist is encrypted to report (2).pdf.qelvox.
TEST_F(ModelTest, OutputPathOfAChosenFileIsAFreeNameNextToIt) {
    // A plain file whose first two candidate names already exist, so the free name has to count up
    // to (2).
    const std::string d = work_.string();
    Place("report.pdf", Fixture::Plain);
    WriteBytes(d + "/report.pdf.qelvox", {'x'});
    WriteBytes(d + "/report (1).pdf.qelvox", {'x'});
    Recorder recorder;
    auto model = NewModel(recorder);
    model->SetFile(d + "/report.pdf");
    // Waits for the subject posted by SetFile so that targetPath has been filled before
    // PrepareViewCopy uses it.
    Delivered(recorder);
    // Outside the viewing road PrepareViewCopy returns the free output name; the following
    // expectations require that no file is left at that name and that no view folder is named.
    EXPECT_EQ(model->PrepareViewCopy(), d + "/report (2).pdf.qelvox");
    EXPECT_FALSE(fs::exists(d + "/report (2).pdf.qelvox")) << "the probe left its file behind";
    EXPECT_TRUE(model->viewFolderName.empty());

    // A client-compatible file is decrypted in place.
    SetKeyStored(true);
    const std::string compat = Place("compat.pdf", Fixture::Compatible);
    model->SetFile(compat);
    // The compatible file's own path comes back as the output, since it is decrypted in place.
    EXPECT_EQ(model->PrepareViewCopy(), compat);
}

// Runs each view-copy case against a cache folder of its own under the test's folder, so the real
// user cache is never touched.
class ViewCopyTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        cacheHome_ = work_ / "cache-home";
        fs::create_directories(cacheHome_);
        // The environment guard member is constructed with the fixture, before SetUp runs, so it
        // saves the caller's XDG_CACHE_HOME before this overwrite and restores it when the fixture
        // is destroyed.
        setenv("XDG_CACHE_HOME", cacheHome_.c_str(), 1);
    }
    // The folder below the cache home in which view copies go: <cache-home>/obpyx.
    std::string Cache() const { return (cacheHome_ / "obpyx").string(); }

    // A model on the viewing road for filePath.
    std::unique_ptr<Model> Viewing(Recorder& recorder, const std::string& filePath, int passphraseDerived = 1) {
        // Puts the model on the viewing road by setting its fields directly, without SetFile, so
        // no file needs to exist and no subject is posted.
        auto model = NewModel(recorder);
        model->launchMode = kViewFile;
        model->filePath = filePath;
        model->passphraseDerived = passphraseDerived;
        return model;
    }

    EnvironmentGuard cacheGuard_{"XDG_CACHE_HOME"};
    fs::path cacheHome_;
};

TEST_F(ViewCopyTest, CopyGoesIntoAPrivateFolderNamedByTheDigestOfTheAbsolutePath) {
    // One row per viewed file. copyName is the plain name the copy gets inside its private folder.
    struct Case {
        const char* name;
        std::string filePath;   // as the Model holds it
        bool relative;          // filePath is relative to the test's folder
        int passphraseDerived;
        const char* copyName;
    };
    const std::string d = work_.string();
    const std::vector<Case> cases = {
        {"standard file", d + "/a.txt.qelvox", false, 1, "a.txt"},
        {"upper-case extension", d + "/Report.PDF.QELVOX", false, 1, "Report.PDF.QELVOX"},
        {"copy suffix dropped", d + "/report.pdf (1).qelvox", false, 1, "report.pdf"},
        {"dotted folder", d + "/my.docs/report.qelvox", false, 1, "report"},
        {"client-compatible file keeps its name", d + "/plan.ods", false, 0, "plan.ods"},
        {"relative path", "a.txt.qelvox", true, 1, "a.txt"},
        {"relative path with ./", "./a.txt.qelvox", true, 1, "a.txt"},
    };
    std::vector<std::string> folders;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CurrentFolderGuard folderGuard;
        // Every row runs from the test's folder, so the relative rows resolve against it.
        ASSERT_EQ(chdir(work_.c_str()), 0);
        // The expected absolute path joins the current folder and the given text without
        // normalising it, so ./a.txt.qelvox hashes as <work>/./a.txt.qelvox.
        const std::string absolute = row.relative ? CurrentFolder() + "/" + row.filePath : row.filePath;
        Recorder recorder;
        auto model = Viewing(recorder, row.filePath, row.passphraseDerived);
        const std::string out = model->PrepareViewCopy();
        // The folder name has to equal the lower-case SHA-256 hex of the absolute path, computed
        // independently; 64 characters means the Python call succeeded.
        const std::string digest = PythonSha256(absolute);
        ASSERT_EQ(digest.size(), 64u);
        EXPECT_EQ(model->viewFolderName, digest);
        EXPECT_EQ(out, Cache() + "/" + digest + "/" + row.copyName);
        // Both the cache folder and the digest folder have to be private to the user, 0700 with no
        // other bits.
        EXPECT_EQ(ModeOf(Cache()), 0700u);
        EXPECT_EQ(ModeOf(Cache() + "/" + digest), 0700u);
        EXPECT_TRUE(fs::is_directory(Cache() + "/" + digest));
        // PrepareViewCopy makes folders only; writing the copy is left to the decryption.
        EXPECT_FALSE(fs::exists(out)) << "only the folder is made";
        folders.push_back(digest);
        // The same file viewed again uses the same folder.
        EXPECT_EQ(model->PrepareViewCopy(), out);
        EXPECT_TRUE(recorder.subjects.empty());
    }
    // "./a.txt.qelvox" is another text than "a.txt.qelvox", so another folder.
    EXPECT_NE(folders[5], folders[6]);
    EXPECT_EQ(folders[0], folders[5]);
}

TEST_F(ViewCopyTest, ExistingFoldersOfOursAreMadePrivate) {
    Recorder recorder;
    auto model = Viewing(recorder, work_.string() + "/a.txt.qelvox");
    const std::string digest = PythonSha256(work_.string() + "/a.txt.qelvox");
    fs::create_directories(Cache() + "/" + digest);
    // Loosens both folders before the call, so only PrepareViewCopy can bring them back to 0700.
    ASSERT_EQ(chmod(Cache().c_str(), 0755), 0);
    ASSERT_EQ(chmod((Cache() + "/" + digest).c_str(), 0777), 0);
    WriteBytes(Cache() + "/" + digest + "/a.txt", {'o', 'l', 'd'});
    EXPECT_EQ(model->PrepareViewCopy(), Cache() + "/" + digest + "/a.txt");
    EXPECT_EQ(ModeOf(Cache()), 0700u);
    EXPECT_EQ(ModeOf(Cache() + "/" + digest), 0700u);
    // A copy left by an earlier view is kept; only the folder modes are changed.
    EXPECT_TRUE(fs::exists(Cache() + "/" + digest + "/a.txt")) << "an earlier copy stays until it is overwritten";
}

// Planted entries where the private folders belong: each is refused with a system error that the
// worker reports as a failed operation (never EPERM, which would read as a wrong pass-phrase),
// and nothing is created through them.
TEST_F(ViewCopyTest, PlantedEntriesAreRefused) {
    // All rows view the same file, so all plant entries at the same digest path.
    const std::string file = work_.string() + "/a.txt.qelvox";
    const std::string digest = PythonSha256(file);
    const std::string elsewhere = work_.string() + "/elsewhere";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool needsRoot;
    };
    const std::vector<Case> cases = {
        {"digest folder is a link to a folder",
         [&] {
             // A link standing where the digest folder belongs, pointing at a real folder outside
             // the cache.
             fs::create_directories(Cache());
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, Cache() + "/" + digest);
         },
         false},
        {"digest folder is a dangling link",
         [&] {
             fs::create_directories(Cache());
             fs::create_directory_symlink(elsewhere + "/missing", Cache() + "/" + digest);
         },
         false},
        {"digest folder is a file",
         [&] {
             fs::create_directories(Cache());
             WriteBytes(Cache() + "/" + digest, {'x'});
         },
         false},
        {"cache folder is a link",
         [&] {
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, Cache());
         },
         false},
        {"cache folder is a file", [&] { WriteBytes(Cache(), {'x'}); }, false},
        {"digest folder belongs to another user",
         [&] {
             fs::create_directories(Cache() + "/" + digest);
             // Gives the folder to uid 65534 so that it is no longer owned by the user running the
             // test; only root may do this.
             ASSERT_EQ(chown((Cache() + "/" + digest).c_str(), 65534, 65534), 0);
         },
         true},
        {"cache folder belongs to another user",
         [&] {
             fs::create_directories(Cache());
             ASSERT_EQ(chown(Cache().c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Rows that need to give a folder away are skipped when not running as root.
        if (row.needsRoot && geteuid() != 0) continue;  // only root can give a folder away
        std::error_code ignored;
        // Starts each row from an empty cache home, with no leftover target folder.
        fs::remove_all(cacheHome_, ignored);
        fs::remove_all(elsewhere, ignored);
        fs::create_directories(cacheHome_);
        row.plant();
        // Taken before the call, so that a chmod through the link to elsewhere would show as a
        // change. ModeOf gives 0 when elsewhere does not exist.
        const mode_t elsewhereMode = ModeOf(elsewhere);
        Recorder recorder;
        auto model = Viewing(recorder, file);
        // Only std::system_error is caught; any other exception leaves the test and fails it.
        try {
            const std::string out = model->PrepareViewCopy();
            ADD_FAILURE() << "accepted, copy would go to " << out;
        } catch (const std::system_error& e) {
            // The worker turns EPERM into a wrong-pass-phrase report, so a planted entry must be
            // refused with any other nonzero code.
            EXPECT_NE(e.code().value(), EPERM) << e.what();
            EXPECT_NE(e.code().value(), 0) << e.what();
        }
        // Nothing may be created inside the link's target, and the target's mode must stay as it
        // was.
        if (fs::exists(elsewhere)) {
            EXPECT_TRUE(fs::is_empty(elsewhere));
            EXPECT_EQ(ModeOf(elsewhere), elsewhereMode) << "the link's target was changed";
        }
        EXPECT_TRUE(recorder.subjects.empty());
    }
}

TEST_F(ViewCopyTest, AnUnusableCacheLocationIsAnErrorNotACrash) {
    // XDG_CACHE_HOME below a file: the cache folder cannot be made.
    WriteBytes(work_ / "file", {'x'});
    // The cache home lies below a regular file, so no folder can be created along that path.
    setenv("XDG_CACHE_HOME", (work_ / "file" / "cache").c_str(), 1);
    Recorder recorder;
    auto model = Viewing(recorder, work_.string() + "/a.txt.qelvox");
    try {
        model->PrepareViewCopy();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_NE(e.code().value(), EPERM);
        EXPECT_NE(e.code().value(), 0);
    }
}

// Without a digest there is no folder name: the call fails and no copy goes directly into the
// cache folder (the clean-up removes a copy's whole folder).
TEST_F(ViewCopyTest, NoDigestMeansNoCopyPath) {
    Recorder recorder;
    auto model = Viewing(recorder, work_.string() + "/a.txt.qelvox");
    // Removing the digest provider makes hashing impossible. The providers are registered again
    // right after the call, so later tests can hash.
    ob_digest_set_provider(nullptr);
    std::optional<std::string> out;
    int error = 0;
    try {
        out = model->PrepareViewCopy();
    } catch (const std::system_error& e) {
        error = e.code().value();
    }
    ob_register_botan_providers();
    // The call has to throw: a path returned here would place the copy straight in the cache
    // folder.
    EXPECT_FALSE(out.has_value()) << *out;
    EXPECT_NE(error, 0);
    EXPECT_NE(error, EPERM);
    EXPECT_TRUE(model->viewFolderName.empty());
    // Either the cache folder was never made or it is still empty.
    EXPECT_TRUE(!fs::exists(Cache()) || fs::is_empty(Cache()));
}

TEST_F(ModelTest, KeyListAndLastUsedKeyComeFromTheKeyDatabase) {
    // With the key stored, a freshly built model lists exactly that key.
    SetKeyStored(true);
    Recorder recorder;
    auto model = NewModel(recorder);
    ASSERT_EQ(model->keys.size(), 1u);
    EXPECT_EQ(model->keys[0].guid, created_.guid);

    SetKeyStored(false);
    // Deleting the key and refreshing empties the list and posts KeyListChanged once.
    model->RefreshKeys();
    EXPECT_TRUE(model->keys.empty());
    EXPECT_EQ(Delivered(recorder), std::vector<Subject>{Subject::KeyListChanged});

    // A database that cannot be opened: the previous list stays, and the subject still comes.
    SetKeyStored(true);
    recorder.subjects.clear();
    model->RefreshKeys();
    ASSERT_EQ(model->keys.size(), 1u);
    EXPECT_EQ(Delivered(recorder), std::vector<Subject>{Subject::KeyListChanged});
    // A database file whose folder does not exist, so it cannot be opened; it uses the same secret
    // from the stack.
    Config broken((work_ / "no-such-folder" / "config.dat").string(), &store_->secret);
    // Swapping in the broken database after a good refresh shows that a failed refresh keeps the
    // old list but still posts the subject.
    model->config = &broken;
    recorder.subjects.clear();
    model->RefreshKeys();
    EXPECT_EQ(model->keys.size(), 1u);
    EXPECT_EQ(Delivered(recorder), std::vector<Subject>{Subject::KeyListChanged});

    // Built over that database, the Model starts with no keys.
    Model empty(&broken, engine_);
    empty.LoadKeys();
    EXPECT_TRUE(empty.keys.empty());
    EXPECT_EQ(empty.GetLastUsedKey(), "");

    model->config = config_;
    // The last used key is looked up by program: an entry saved under another program name is not
    // returned, while one saved under obpyx is.
    EXPECT_EQ(model->GetLastUsedKey(), "");
    ASSERT_TRUE(config_->SetLastUsedKey("cli", "{OTHER}"));
    EXPECT_EQ(model->GetLastUsedKey(), "");
    ASSERT_TRUE(config_->SetLastUsedKey("obpyx", created_.guid));
    EXPECT_EQ(model->GetLastUsedKey(), created_.guid);
    // The display name the model reports for the program.
    EXPECT_EQ(model->GetProgramName(), "vexmor Ombrelune Pyx");
}

// An output name that cannot exist (longer than a name may be) stays in the input's folder, so
// that the encryption fails with the reason and names the file the user chose; it is not sent
// to the Downloads folder, where it could not exist either.
TEST_F(ModelTest, AnOutputNameTooLongStaysInTheInputFolder) {
    Recorder recorder;
    auto model = NewModel(recorder);
    // A file-given, pass-phrase-derived model whose template sits in the suite folder.
    model->passphraseDerived = 1;
    model->launchMode = kFileGiven;
    // 251 characters plus .qelvox makes a 258-byte name, longer than the 255 bytes a single name
    // may have on common Linux file systems.
    const std::string name(251, 'n');
    model->targetPath = (dir_ / name).string() + ":#:.qelvox";
    // The output name stays in the input's folder even though that name cannot be created.
    EXPECT_EQ(model->PrepareViewCopy(), (dir_ / name).string() + ".qelvox");
}

// Run by the test below as an unprivileged user (or directly when the tests do not run as root):
// the input's folder cannot be written, so the output goes to the Downloads folder.
TEST(ModelDownloadsChild, UnwritableInputFolderSendsTheOutputToDownloads) {
    // Both variables are set only by DownloadsFallback; without them the test skips, so an
    // ordinary run of the suite does nothing here.
    const char* input = std::getenv("OB_MODEL_CHILD_INPUT");
    const char* expected = std::getenv("OB_MODEL_CHILD_DOWNLOADS");
    if (input == nullptr || expected == nullptr) GTEST_SKIP() << "run by ModelTest.DownloadsFallback";
    // The marker tells the parent that this test body actually ran, and is flushed so it gets out
    // before any crash.
    std::printf("OB-CHILD-RAN\n");
    std::fflush(stdout);
    // The parent made the input folder read-only; the check fails if this process can still write
    // there, as root could.
    ASSERT_NE(access(input, W_OK), 0) << "the input folder is writable";
    MemoryConfig config;
    // An in-memory config and no engine are enough, because only the choice of output folder is
    // tested.
    Model model(&config, nullptr);
    model.passphraseDerived = 1;
    model.launchMode = kFileGiven;
    // The template points into the read-only input folder, so PrepareViewCopy has to fall back to
    // a Downloads folder.
    model.targetPath = std::string(input) + "/report:#:.pdf.qelvox";
    const std::string out = model.PrepareViewCopy();
    // report.pdf.qelvox is taken in the Downloads folder.
    EXPECT_EQ(out, std::string(expected) + "/report (1).pdf.qelvox");
    EXPECT_TRUE(fs::is_empty(input)) << "the probe left its file behind";
}

TEST_F(ModelTest, DownloadsFallback) {
    // Under /tmp rather than TMPDIR; chmod 0755 below lets the other user pass through this
    // folder.
    char pattern[] = "/tmp/ob-model-downloads-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    // Removes the whole tree on every way out of the test, skips and failed assertions included.
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{base};

    const bool root = geteuid() == 0;
    // As root the child runs as uid 65534, and otherwise as the current user, who cannot write to
    // a 0555 folder either.
    const uid_t user = root ? 65534 : geteuid();
    const gid_t group = root ? 65534 : getegid();
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    const std::string home = base + "/home";
    const std::string input = base + "/input-empty";
    fs::create_directories(home + "/.config");
    fs::create_directories(home + "/Fetched");
    fs::create_directories(home + "/Downloads");
    fs::create_directories(input);
    // The taken name in both candidate folders forces the (1) suffix wherever the child writes.
    WriteBytes(home + "/Fetched/report.pdf.qelvox", {'x'});
    WriteBytes(home + "/Downloads/report.pdf.qelvox", {'x'});
    ASSERT_EQ(chmod(input.c_str(), 0555), 0);
    // The home tree is handed to the child's user so it can read its config and check the
    // candidate folders.
    for (const auto& entry : fs::recursive_directory_iterator(home))
        ASSERT_EQ(lchown(entry.path().c_str(), user, group), 0);
    ASSERT_EQ(chown(home.c_str(), user, group), 0);

    // The unprivileged user may not enter the build folder: it runs a copy of this program.
    const std::string program = ob_test::CopyOfThisProgram(base);
    ASSERT_NE(program, "");
    // When acting as another user is possible, a child that does not run is a failure rather than
    // a skip.
    const bool mustRun = ob_test::CanActAsAnotherUser();

    struct Case {
        const char* name;
        // The desktop's user-dirs.dirs line, if any; $HOME is expanded against the child's HOME.
        const char* userDirs;  // the Downloads line of user-dirs.dirs
        std::string expected;
    };
    // A named folder that exists comes first; a named folder that is missing, or no name at all,
    // falls back to ~/Downloads; without ~/Downloads the output goes to the home folder itself.
    const std::vector<Case> cases = {
        {"the desktop's Downloads folder", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", home + "/Fetched"},
        {"the desktop names a missing folder", "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n", home + "/Downloads"},
        {"the desktop names none", "", home + "/Downloads"},
        {"no Downloads folder at all", "", home},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string dirs = home + "/.config/user-dirs.dirs";
        {
            // The scope closes the stream, so the file is complete before it is handed over and
            // before the child reads it.
            std::ofstream out(dirs, std::ios::trunc);
            out << row.userDirs;
        }
        ASSERT_EQ(lchown(dirs.c_str(), user, group), 0);
        // Only the last row takes Downloads away and puts the taken name in home; since it is the
        // last row, the earlier rows still find Downloads in place.
        if (row.expected == home) {
            fs::rename(home + "/Downloads", home + "/Downloads.away");
            WriteBytes(home + "/report.pdf.qelvox", {'x'});
            ASSERT_EQ(lchown((home + "/report.pdf.qelvox").c_str(), user, group), 0);
        }
        // The child gets only the listed environment, filtered to the child test, with its working
        // folder set to base.
        const auto [status, output] = ob_test::RunWithOwnEnvironment(
            root, {program, "--gtest_filter=ModelDownloadsChild.*"},
            {"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
             "XDG_CACHE_HOME=" + home + "/.cache", "OB_MODEL_CHILD_INPUT=" + input,
             "OB_MODEL_CHILD_DOWNLOADS=" + row.expected},
            base);
        // No marker means the child never reached the test body, for example because it could not
        // switch user.
        if (output.find("OB-CHILD-RAN") == std::string::npos) {
            ASSERT_FALSE(mustRun) << "the test program did not run as an unprivileged user: " << output;
            GTEST_SKIP() << "cannot run the test program as an unprivileged user: " << output;
        }
        EXPECT_EQ(status, 0) << output;
    }
    // No row may leave a file behind in the read-only input folder.
    EXPECT_TRUE(fs::is_empty(input));
}
