#include "KeyDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <locale>
#include <sstream>
#include <system_error>
#include <thread>
#include <type_traits>

#include "CipherVfs.h"
#include "PageCipher.h"
#include "Rules.h"
#include "ob_utils.h"

namespace vexmor::obpyx {

namespace {

constexpr const char* kCreateKeys =
    "CREATE TABLE IF NOT EXISTS KEYS (GUID TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, NAME TEXT "
    "NOT NULL, DATE DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%S', "
    "'now')),QUALITIES INTEGER NOT NULL, EXTENSION BLOB NOT NULL, VALUE BLOB NOT NULL, PW TEXT "
    "NOT NULL );";
constexpr const char* kCreateLastUsedKeys =
    "CREATE TABLE IF NOT EXISTS LASTUSEDKEYS (TARGET TEXT PRIMARY KEY NOT NULL, GUID TEXT NOT "
    "NULL COLLATE NOCASE );";
constexpr const char* kCreateObservedFiles =
    "CREATE TABLE IF NOT EXISTS OBSERVEDFILES (HASH TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, "
    "NAME TEXT NOT NULL COLLATE NOCASE, PATH TEXT NOT NULL, KEYGUID TEXT NOT NULL, FORMAT "
    "INTEGER NOT NULL, MODIFICATIONDATE DATETIME NOT NULL );";
// One row for each of the three tables found, and one for each column of OBSERVEDFILES.
constexpr const char* kReadLayout =
    "SELECT 'table', name FROM sqlite_master WHERE type = 'table' AND name IN ('KEYS', "
    "'LASTUSEDKEYS', 'OBSERVEDFILES') UNION ALL SELECT 'column', name FROM "
    "pragma_table_info('OBSERVEDFILES');";
constexpr const char* kDropObservedFiles = "DROP TABLE IF EXISTS OBSERVEDFILES;";
// Added later: rows of earlier versions hold NULL there, and earlier versions, which name their
// columns, read and write the table as before.
constexpr const char* kAddObservedFileSource = "ALTER TABLE OBSERVEDFILES ADD COLUMN SOURCE TEXT;";
// What earlier versions do not read of the source: its content digest and its folder. SOURCE
// keeps the five numbers they read and check; a text there they cannot read would make them take
// the record for one without a known file, and write back without any check.
constexpr const char* kAddObservedFileSourceDetails =
    "ALTER TABLE OBSERVEDFILES ADD COLUMN SOURCEDETAILS TEXT;";

constexpr const char* kDeleteKey = "DELETE FROM KEYS WHERE GUID = ?;";
constexpr const char* kKeyExists = "SELECT 1 FROM KEYS WHERE GUID = ?;";
constexpr const char* kRenameKey =
    "UPDATE KEYS SET NAME = ?, DATE = strftime('%Y-%m-%d %H:%M:%S', 'now') WHERE GUID = ?;";
constexpr const char* kAddKeyHead =
    "INSERT INTO KEYS (GUID, NAME, QUALITIES, EXTENSION, VALUE, PW) VALUES (?, ?, ";
constexpr const char* kAddKeyTail = ", ?, ?, ?);";
constexpr const char* kGetKey =
    "SELECT NAME, GUID, DATE, QUALITIES, EXTENSION, VALUE FROM KEYS WHERE GUID = ?;";
constexpr const char* kGetKeyPassword = "SELECT PW FROM KEYS WHERE GUID = ?;";
constexpr const char* kSetLastUsedKey = "REPLACE INTO LASTUSEDKEYS (TARGET, GUID) VALUES (?, ?);";
constexpr const char* kGetLastUsedKey = "SELECT GUID FROM LASTUSEDKEYS WHERE TARGET= ?;";
constexpr const char* kAddObservedFile =
    "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES (?, "
    "?, ?, ?, ?, ?)";
constexpr const char* kUpdateObservedFileDate =
    "UPDATE OBSERVEDFILES SET MODIFICATIONDATE = ? WHERE HASH = ? AND NAME = ?;";
constexpr const char* kDeleteObservedFile =
    "DELETE FROM OBSERVEDFILES WHERE HASH = ? AND NAME = ?;";
constexpr const char* kListKeys = "SELECT NAME, GUID, DATE FROM KEYS ORDER BY LOWER(NAME) ASC;";
constexpr const char* kUpdateObservedFileSource =
    "UPDATE OBSERVEDFILES SET SOURCE = ?, SOURCEDETAILS = ? WHERE HASH = ? AND NAME = ?;";
constexpr const char* kListObservedFiles =
    "SELECT HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE, SOURCE, SOURCEDETAILS FROM OBSERVEDFILES;";

constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";
constexpr size_t kSecretLength = 32;

// Text of a column or of a row-callback value; SQL NULL reads as the empty text.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr) return std::string();
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

std::vector<uint8_t> ColumnBlob(sqlite3_stmt* statement, int column) {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
    int size = sqlite3_column_bytes(statement, column);
    if (data == nullptr || size <= 0) return {};
    return std::vector<uint8_t>(data, data + size);
}

// Date texts hold UTC; they are read field by field without time-zone conversion.
std::tm ParseDate(const char* text) {
    std::tm date{};
    if (text == nullptr) return date;
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::get_time(&date, kDateFormat);
    return date;
}

// Date text of a broken-down time; false when it does not fit the 19 characters of the format.
bool FormatDate(const std::tm& date, char (&text)[20]) {
    return std::strftime(text, sizeof text, kDateFormat, &date) != 0;
}

// Date text of a record time: the whole seconds as above, followed by "." and nine digits of
// the fraction when nanoseconds is 0 or more (a date text SQLite's date functions read too);
// false when it does not fit.
bool FormatRecordDate(const std::tm& date, long nanoseconds, char (&text)[30]) {
    char seconds[20];
    if (!FormatDate(date, seconds)) return false;
    if (nanoseconds < 0) return std::snprintf(text, sizeof text, "%s", seconds) > 0;
    if (nanoseconds > 999999999) return false;
    return std::snprintf(text, sizeof text, "%s.%09ld", seconds, nanoseconds) == 29;
}

// The fraction after the whole seconds of a record's date text, in nanoseconds; -1 when the text
// has none.
long ParseNanoseconds(const char* text) {
    if (text == nullptr || std::strlen(text) < 21 || text[19] != '.') return -1;
    long nanoseconds = 0;
    int digits = 0;
    for (const char* p = text + 20; *p >= '0' && *p <= '9'; ++p) {
        if (digits < 9) {
            nanoseconds = nanoseconds * 10 + (*p - '0');
            ++digits;
        }
    }
    if (digits == 0) return -1;
    for (; digits < 9; ++digits) nanoseconds *= 10;
    return nanoseconds;
}

// The SOURCE text of a file identity: device, inode, size, modification and status-change time
// (nanoseconds), in decimal, separated by blanks; the form every version reads.
std::string FormatIdentity(const FileIdentity& source) {
    char text[128];
    std::snprintf(text, sizeof text, "%llu %llu %lld %lld %lld", static_cast<unsigned long long>(source.device),
                  static_cast<unsigned long long>(source.inode), static_cast<long long>(source.size),
                  static_cast<long long>(source.modified), static_cast<long long>(source.changed));
    return text;
}

// The SOURCEDETAILS text: the SOURCE text it belongs to, the content digest ("-" when unknown),
// then the device and inode of the folder when known. An earlier version that records another
// file writes SOURCE alone; the details then name another SOURCE and are not taken.
std::string FormatDetails(const FileIdentity& source) {
    std::string text = FormatIdentity(source) + " " + (source.content.empty() ? std::string("-") : source.content);
    if (source.folderKnown) {
        char folder[64];
        std::snprintf(folder, sizeof folder, " %llu %llu", static_cast<unsigned long long>(source.folderDevice),
                      static_cast<unsigned long long>(source.folderInode));
        text += folder;
    }
    return text;
}

bool IsContentDigest(const std::string& marked) {
    const std::string text =
        IsMarkedWholeFileDigest(marked) ? marked.substr(sizeof kWholeFileDigestMark - 1) : marked;
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The words of text separated by single blanks; none when text is empty.
std::vector<std::string> Words(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ') {
            words.push_back(word);
            word.clear();
        } else {
            word += *p;
        }
    }
    if (!words.empty() || !word.empty()) words.push_back(word);
    return words;
}

// A decimal number that fills the whole word.
template <typename Number>
bool ParseNumber(const std::string& word, Number& out) {
    if (word.empty() || word.size() > 20) return false;
    std::istringstream in(word);
    in.imbue(std::locale::classic());
    in >> std::noskipws >> out;
    return !in.fail() && in.peek() == std::char_traits<char>::eof() && (word[0] != '-' || std::is_signed_v<Number>);
}

// The five numbers of a SOURCE text; false when words does not begin with them.
bool ParseStatus(const std::vector<std::string>& words, FileIdentity& into) {
    return words.size() >= 5 && ParseNumber(words[0], into.device) && ParseNumber(words[1], into.inode) &&
           ParseNumber(words[2], into.size) && ParseNumber(words[3], into.modified) &&
           ParseNumber(words[4], into.changed);
}

// Unknown for NULL (rows of earlier versions) and for any text that is not five numbers,
// optionally followed by a content digest (as this version wrote SOURCE before the digest moved
// to SOURCEDETAILS).
FileIdentity ParseIdentity(const char* text) {
    FileIdentity source;
    if (text == nullptr) return source;
    const std::vector<std::string> words = Words(text);
    FileIdentity read;
    if (!ParseStatus(words, read) || words.size() > 6) return source;
    if (words.size() == 6) {
        if (!IsContentDigest(words[5])) return source;
        read.content = words[5];
    }
    read.known = true;
    return read;
}

// Adds what details say to source, when they belong to that very SOURCE: the content digest and
// the folder.
void ApplyDetails(const char* text, FileIdentity& source) {
    if (text == nullptr || !source.known) return;
    const std::vector<std::string> words = Words(text);
    FileIdentity status;
    if (!ParseStatus(words, status) || (words.size() != 6 && words.size() != 8)) return;
    if (status.device != source.device || status.inode != source.inode || status.size != source.size ||
        status.modified != source.modified || status.changed != source.changed) {
        return;
    }
    if (words[5] != "-" && !IsContentDigest(words[5])) return;
    std::uint64_t folderDevice = 0, folderInode = 0;
    if (words.size() == 8 && !(ParseNumber(words[6], folderDevice) && ParseNumber(words[7], folderInode))) return;
    if (words[5] != "-") source.content = words[5];
    if (words.size() == 8) {
        source.folderKnown = true;
        source.folderDevice = folderDevice;
        source.folderInode = folderInode;
    }
}

void Wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) ob_wipe(bytes.data(), bytes.size(), 0, bytes.size());
}

void Wipe(std::string& text) {
    if (!text.empty()) ob_wipe(text.data(), text.size(), 0, text.size());
}

// A prepared statement, finalized when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* connection, const char* sql) {
        if (sqlite3_prepare_v2(connection, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement_);
            statement_ = nullptr;
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(statement_); }

    explicit operator bool() const { return statement_ != nullptr; }
    sqlite3_stmt* get() const { return statement_; }

    bool BindText(int index, const std::string& text) {
        return sqlite3_bind_text(statement_, index, text.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
    }
    // Bound without a copy inside SQLite; the bytes must stay put until the statement ends.
    bool BindSecretText(int index, const char* text, size_t length) {
        return sqlite3_bind_text64(statement_, index, text, length, SQLITE_STATIC, SQLITE_UTF8) ==
               SQLITE_OK;
    }
    bool BindBlob(int index, const std::vector<uint8_t>& bytes, bool secret) {
        return sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(),
                                   secret ? SQLITE_STATIC : SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool BindInt(int index, int value) {
        return sqlite3_bind_int(statement_, index, value) == SQLITE_OK;
    }
    int Step() { return sqlite3_step(statement_); }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// Runs a statement that changes the database. True when it made its change durable, also when
// a step after that failed (giving back the file's write lock): the change stays made.
bool StepChange(sqlite3* connection, Statement& statement) {
    const unsigned long before = CipherVfsCommits(connection);
    if (statement.Step() == SQLITE_DONE) return true;
    return CipherVfsCommits(connection) != before;
}

// Several programs share the database (the command-line program, the desktop program, several
// command-line runs at once). Each waits this long for the others, then fails: for SQLite's
// file locks (busy timeout) and for the folder lock below.
constexpr int kWaitMilliseconds = 5000;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// An exclusive lock on the settings folder, so that two programs opening the database for the
// first time at once do not each create a secret. It waits a bounded time: a program holding it
// while its keyring asks the user for something must not block every other one for good.
class FolderLock {
public:
    explicit FolderLock(const std::string& databasePath) {
        std::filesystem::path folder = std::filesystem::path(databasePath).parent_path();
        if (folder.empty()) folder = ".";
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Keys the connection. Keying reads the first page under a shared lock, outside SQLite's busy
// handler, so a program that holds the file locked makes it wait here the same bounded time.
int KeyConnection(sqlite3* connection, const std::vector<uint8_t>& secret) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
    for (;;) {
        int rc = CipherVfsKey(connection, secret.data(), static_cast<int>(secret.size()));
        if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
        std::this_thread::sleep_for(kPollInterval);
    }
}

// True when a database file with content exists at path (SQLite leaves a new one empty until
// its first write); also when it cannot be examined, so that nothing is made in its place.
bool HoldsDatabase(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error) return size > 0;
    return error != std::errc::no_such_file_or_directory;
}

}  // namespace

// Closes the connection when an operation ends, on every path that opened it.
class KeyDatabase::OperationScope {
public:
    explicit OperationScope(KeyDatabase& database) : database_(database) {}
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;
    ~OperationScope() {
        if (database_.holds_ == 0) database_.Close();
    }

private:
    KeyDatabase& database_;
};

KeyDatabase::KeyDatabase(const std::string& path, IUserSecret* secret)
    : path_(path), secret_(secret) {}

KeyDatabase::~KeyDatabase() {
    Close();
    sqlite3_shutdown();
}

SecretState KeyDatabase::GetSecretState() {
    if (secretState_ == SecretState::Unknown && connection_ == nullptr && secret_ != nullptr) {
        // Asked as an opening asks, without making a secret: none is needed for a database
        // without content, which gets one at its first opening.
        std::vector<uint8_t> secret;
        try {
            secret_->Get(secret);
            secretState_ = secret.empty() && HoldsDatabase(path_) ? NoSecretState() : SecretState::Available;
        } catch (const std::exception& failure) {
            secretState_ = FailureState(failure);
        }
        Wipe(secret);
    }
    return secretState_;
}

int KeyDatabase::GetLastError() const { return CipherVfsFirstError(); }

SecretState KeyDatabase::NoSecretState() {
    return secret_->IsLocked() ? SecretState::Locked : SecretState::Lost;
}

SecretState KeyDatabase::FailureState(const std::exception& failure) {
    const auto* keyring = dynamic_cast<const KeyringError*>(&failure);
    const SecretState state = keyring != nullptr ? keyring->state() : SecretState::Failed;
    // A keyring may refuse a locked item with a failure of its own.
    if (state == SecretState::Failed && secret_->IsLocked()) return SecretState::Locked;
    return state;
}

void KeyDatabase::Hold() { ++holds_; }

void KeyDatabase::Release() {
    if (holds_ > 0 && --holds_ == 0) Close();
}

bool KeyDatabase::Open() {
    CipherVfsClearError();
    if (connection_ != nullptr) return true;
    if (secret_ == nullptr || !CipherVfsRegister()) return false;

    // A name beginning with "file:" would be read as a URI with parameters.
    std::string name = path_.rfind("file:", 0) == 0 ? "./" + path_ : path_;
    int rc = sqlite3_open_v2(name.c_str(), &connection_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             kCipherVfsName);
    if (rc != SQLITE_OK) {
        Close();
        return false;
    }
    sqlite3_busy_timeout(connection_, kWaitMilliseconds);
    if (CipherVfsConfig(connection_, "cipher", kCustomCipherNumber) != kCustomCipherNumber) {
        Close();
        return false;
    }

    // The secret is created only under the folder lock, after looking again, so that programs
    // opening the database for the first time at once end with one secret. An existing secret
    // needs no lock: the keyring lookups of several programs then run side by side.
    std::vector<uint8_t> secret;
    try {
        secret_->Get(secret);
        if (secret.empty()) {
            FolderLock lock(path_);
            if (!lock.held()) {
                Close();
                return false;
            }
            secret_->Get(secret);
            // A new secret is made only for a new database: one made for a database that exists
            // could never read it, and would take the place of the lost one for good.
            if (secret.empty()) {
                if (HoldsDatabase(path_)) {
                    secretState_ = NoSecretState();
                    Close();
                    return false;
                }
                secret_->Create(kSecretLength, secret);
            }
        }
        secretState_ = SecretState::Available;
    } catch (const std::exception& failure) {
        Wipe(secret);
        secretState_ = FailureState(failure);
        Close();
        return false;
    }
    rc = KeyConnection(connection_, secret);
    Wipe(secret);
    // No temporary files (they would hold plain pages), and deleted content is overwritten. A
    // change is durable when its statement ends: the journal's removal, which makes it take
    // effect, is synced with the folder (the journal stays a rollback journal, which earlier
    // versions read).
    if (rc != SQLITE_OK || !Execute("PRAGMA temp_store=MEMORY;") ||
        !Execute("PRAGMA secure_delete=ON;") || !Execute("PRAGMA synchronous=EXTRA;") || !CreateTables()) {
        Close();
        return false;
    }
    return true;
}

void KeyDatabase::Close() {
    if (connection_ != nullptr) {
        sqlite3_close(connection_);
        connection_ = nullptr;
    }
}

bool KeyDatabase::Execute(const char* sql) {
    return sqlite3_exec(connection_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool KeyDatabase::CreateTables() {
    struct Layout {
        int tables = 0;
        bool hash = false;
        bool source = false;
        bool details = false;
    } layout;
    auto readLayout = [](void* found, int count, char** values, char**) -> int {
        Layout& into = *static_cast<Layout*>(found);
        if (count < 2 || values[0] == nullptr || values[1] == nullptr) return 0;
        if (std::strcmp(values[0], "table") == 0) ++into.tables;
        if (std::strcmp(values[1], "HASH") == 0) into.hash = true;
        if (std::strcmp(values[1], "SOURCE") == 0) into.source = true;
        if (std::strcmp(values[1], "SOURCEDETAILS") == 0) into.details = true;
        return 0;
    };
    auto read = [&]() {
        layout = Layout();
        return sqlite3_exec(connection_, kReadLayout, readLayout, &layout, nullptr) == SQLITE_OK;
    };
    // The usual case, a database of this layout, needs no write.
    if (read() && layout.tables == 3 && layout.hash && layout.source && layout.details) return true;

    // Several programs may open a new database, or one of an earlier layout, at once: each looks
    // again and changes it inside one write transaction, so that one of them makes each change
    // and the others find it made.
    if (!Execute("BEGIN IMMEDIATE;")) return false;
    bool done = read() && Execute(kCreateKeys) && Execute(kCreateLastUsedKeys);
    // A table of an earlier layout without HASH is dropped and made anew.
    if (done && !layout.hash) {
        done = Execute(kDropObservedFiles);
        layout.source = false;
        layout.details = false;
    }
    done = done && Execute(kCreateObservedFiles);
    // A table without SOURCE (new, or of an earlier version) gets it; its rows stay.
    done = done && (layout.source || Execute(kAddObservedFileSource));
    done = done && (layout.details || Execute(kAddObservedFileSourceDetails));
    if (done && Execute("COMMIT;")) return true;
    Execute("ROLLBACK;");
    return false;
}

bool KeyDatabase::ListKeys(std::vector<KeyItem>& keys) {
    if (!Open()) return false;
    OperationScope scope(*this);
    keys.clear();
    auto reader = [](void* target, int count, char** values, char** names) -> int {
        KeyItem item;
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(names[i], "GUID") == 0) {
                item.guid = Text(values[i]);
            } else if (std::strcmp(names[i], "NAME") == 0) {
                item.name = Text(values[i]);
            } else if (std::strcmp(names[i], "DATE") == 0) {
                item.date = ParseDate(values[i]);
            }
        }
        if (!item.guid.empty() && !item.name.empty() && item.date.tm_year != 0) {
            static_cast<std::vector<KeyItem>*>(target)->push_back(std::move(item));
        }
        return 0;
    };
    return sqlite3_exec(connection_, kListKeys, reader, &keys, nullptr) == SQLITE_OK;
}

bool KeyDatabase::AddKey(const Key& key, std::string_view passphrase) {
    if (key.extension.empty() || key.value.empty()) return false;
    if (!Open()) return false;
    OperationScope scope(*this);
    std::string sql = std::string(kAddKeyHead) + std::to_string(static_cast<int>(key.qualities)) +
                      kAddKeyTail;
    Statement statement(connection_, sql.c_str());
    // The password is stored as text up to its first zero byte.
    const char* passphraseText = passphrase.empty() ? "" : passphrase.data();
    size_t passphraseLength = ::strnlen(passphraseText, passphrase.size());
    if (!statement || !statement.BindText(1, key.guid) || !statement.BindText(2, key.name) ||
        !statement.BindBlob(3, key.extension, false) || !statement.BindBlob(4, key.value, true) ||
        !statement.BindSecretText(5, passphraseText, passphraseLength)) {
        return false;
    }
    return StepChange(connection_, statement);
}

bool KeyDatabase::DeleteKey(const std::string& guid) {
    if (!Open()) return false;
    OperationScope scope(*this);
    Statement statement(connection_, kDeleteKey);
    if (!statement || !statement.BindText(1, guid)) return false;
    return StepChange(connection_, statement);
}

bool KeyDatabase::GetKey(const std::string& guid, Key& key) {
    if (!Open()) return false;
    OperationScope scope(*this);
    Statement statement(connection_, kGetKey);
    if (!statement || !statement.BindText(1, guid)) return false;
    if (statement.Step() != SQLITE_ROW) return false;

    sqlite3_stmt* row = statement.get();
    std::string name = ColumnText(row, 0);
    std::string storedGuid = ColumnText(row, 1);
    std::tm date{};
    if (sqlite3_column_type(row, 2) != SQLITE_NULL) {
        date = ParseDate(reinterpret_cast<const char*>(sqlite3_column_text(row, 2)));
    }
    int qualities = sqlite3_column_int(row, 3);
    std::vector<uint8_t> extension = ColumnBlob(row, 4);
    std::vector<uint8_t> value = ColumnBlob(row, 5);

    bool usable = !name.empty() && !storedGuid.empty() && qualities >= 1 && qualities <= 65534 &&
                  !extension.empty() && !value.empty();
    if (usable) {
        Key stored;
        stored.name = std::move(name);
        stored.guid = std::move(storedGuid);
        stored.date = date;
        stored.qualities = static_cast<uint16_t>(qualities);
        stored.extension = std::move(extension);
        stored.value = std::move(value);
        key = std::move(stored);
    }
    Wipe(value);
    return usable;
}

bool KeyDatabase::RenameKey(const std::string& guid, const std::string& newName) {
    if (!Open()) return false;
    OperationScope scope(*this);
    Statement statement(connection_, kRenameKey);
    if (!statement || !statement.BindText(1, newName) || !statement.BindText(2, guid)) {
        return false;
    }
    return StepChange(connection_, statement);
}

bool KeyDatabase::KeyExists(const std::string& guid) {
    if (!Open()) return false;
    OperationScope scope(*this);
    Statement statement(connection_, kKeyExists);
    if (!statement || !statement.BindText(1, guid)) return false;
    return statement.Step() == SQLITE_ROW;
}

bool KeyDatabase::KeyNameExists(const std::string& displayName) {
    std::vector<KeyItem> keys;
    if (!ListKeys(keys) || keys.empty()) return false;
    for (const KeyItem& key : keys) {
        if (ExtractKeyName(key.name) == displayName) return true;
    }
    return false;
}

bool KeyDatabase::GetKeyPassword(const std::string& guid, std::vector<char>& passphrase) {
    if (!Open()) return false;
    OperationScope scope(*this);
    Statement statement(connection_, kGetKeyPassword);
    if (!statement || !statement.BindText(1, guid)) return false;
    if (statement.Step() != SQLITE_ROW) return false;
    std::string stored = ColumnText(statement.get(), 0);
    if (stored.empty()) return false;
    if (!passphrase.empty()) ob_wipe(passphrase.data(), passphrase.size(), 0, passphrase.size());
    passphrase.clear();
    // Reserve first, so that no partial copy is left behind in a freed buffer.
    passphrase.reserve(stored.size() + 1);
    passphrase.insert(passphrase.end(), stored.begin(), stored.end());
    passphrase.push_back('\0');
    Wipe(stored);
    return true;
}

bool KeyDatabase::SetLastUsedKey(const std::string& target, const std::string& guid) {
    if (!Open()) return false;
    OperationScope scope(*this);
    Statement statement(connection_, kSetLastUsedKey);
    if (!statement || !statement.BindText(1, target) || !statement.BindText(2, guid)) return false;
    return statement.Step() == SQLITE_DONE;
}

std::string KeyDatabase::GetLastUsedKey(const std::string& target) {
    if (!Open()) return std::string();
    OperationScope scope(*this);
    Statement statement(connection_, kGetLastUsedKey);
    if (!statement || !statement.BindText(1, target)) return std::string();
    if (statement.Step() != SQLITE_ROW) return std::string();
    return ColumnText(statement.get(), 0);
}

bool KeyDatabase::AddObservedFile(const std::string& name, const std::string& hash,
                                  const std::string& path, const std::string& keyGuid, int format,
                                  const std::tm& modificationDate, long nanoseconds) {
    char date[30];
    if (!FormatRecordDate(modificationDate, nanoseconds, date)) return false;
    if (!Open()) return false;
    OperationScope scope(*this);
    Statement statement(connection_, kAddObservedFile);
    // The FORMAT column holds the inverse of the format.
    if (!statement || !statement.BindText(1, hash) || !statement.BindText(2, name) ||
        !statement.BindText(3, path) || !statement.BindText(4, keyGuid) ||
        !statement.BindInt(5, format == 0 ? 1 : 0) || !statement.BindText(6, date)) {
        return false;
    }
    return statement.Step() == SQLITE_DONE;
}

bool KeyDatabase::UpdateObservedFileDate(const std::string& name, const std::string& hash,
                                         const std::tm& modificationDate, long nanoseconds) {
    char date[30];
    if (!FormatRecordDate(modificationDate, nanoseconds, date)) return false;
    if (!Open()) return false;
    OperationScope scope(*this);
    Statement statement(connection_, kUpdateObservedFileDate);
    if (!statement || !statement.BindText(1, date) || !statement.BindText(2, hash) ||
        !statement.BindText(3, name)) {
        return false;
    }
    return statement.Step() == SQLITE_DONE;
}

bool KeyDatabase::DeleteObservedFile(const std::string& name, const std::string& hash) {
    if (!Open()) return false;
    OperationScope scope(*this);
    Statement statement(connection_, kDeleteObservedFile);
    if (!statement || !statement.BindText(1, hash) || !statement.BindText(2, name)) return false;
    return statement.Step() == SQLITE_DONE;
}

bool KeyDatabase::UpdateObservedFileSource(const std::string& name, const std::string& hash,
                                           const FileIdentity& source) {
    if (!Open()) return false;
    OperationScope scope(*this);
    Statement statement(connection_, kUpdateObservedFileSource);
    const bool bound = source.known ? statement && statement.BindText(1, FormatIdentity(source)) &&
                                          statement.BindText(2, FormatDetails(source))
                                    : statement && sqlite3_bind_null(statement.get(), 1) == SQLITE_OK &&
                                          sqlite3_bind_null(statement.get(), 2) == SQLITE_OK;
    if (!bound || !statement.BindText(3, hash) || !statement.BindText(4, name)) return false;
    return statement.Step() == SQLITE_DONE;
}

bool KeyDatabase::ListObservedFiles(std::vector<ObservedFile>& files) {
    if (!Open()) return false;
    OperationScope scope(*this);
    files.clear();
    auto reader = [](void* target, int count, char** values, char** names) -> int {
        ObservedFile file;
        const char* details = nullptr;
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(names[i], "HASH") == 0) {
                file.hash = Text(values[i]);
            } else if (std::strcmp(names[i], "NAME") == 0) {
                file.name = Text(values[i]);
            } else if (std::strcmp(names[i], "PATH") == 0) {
                file.path = Text(values[i]);
            } else if (std::strcmp(names[i], "KEYGUID") == 0) {
                file.keyGuid = Text(values[i]);
            } else if (std::strcmp(names[i], "FORMAT") == 0) {
                // The column holds the inverse: 1 is the client-compatible format 0.
                long stored = values[i] != nullptr ? std::strtol(values[i], nullptr, 10) : 0;
                file.format = stored == 1 ? 0 : 1;
            } else if (std::strcmp(names[i], "MODIFICATIONDATE") == 0) {
                file.modificationDate = ParseDate(values[i]);
                file.modificationNanoseconds = ParseNanoseconds(values[i]);
            } else if (std::strcmp(names[i], "SOURCE") == 0) {
                file.source = ParseIdentity(values[i]);
            } else if (std::strcmp(names[i], "SOURCEDETAILS") == 0) {
                details = values[i];
            }
        }
        ApplyDetails(details, file.source);
        if (!file.hash.empty() && !file.name.empty() && !file.path.empty() &&
            !file.keyGuid.empty() && file.modificationDate.tm_year != 0) {
            static_cast<std::vector<ObservedFile>*>(target)->push_back(std::move(file));
        }
        return 0;
    };
    return sqlite3_exec(connection_, kListObservedFiles, reader, &files, nullptr) == SQLITE_OK;
}

}  // namespace vexmor::obpyx
