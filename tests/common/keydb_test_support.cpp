/*
 * Implements the shared test helpers, mostly by running external tools through a shell pipe:
 * secret-tool and dbus-send for the keyring, python3 for Base64 and for the independent
 * decipherer, and the stock sqlite3. RunCommand is the single path to these tools and returns the
 * exit status and standard output, while Quote turns each argument into one shell word. OpenRaw
 * keys a connection through the enciphering VFS in a fixed order: register, open, select cipher 6,
 * key, then switch to an in-memory temporary store. Child routines live in a static map that
 * ChildRegistration objects fill, and StartChild respawns this same executable with "--child
 * NAME".
 */
#include "keydb_test_support.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "CipherVfs.h"
#include "PageCipher.h"

extern char** environ;

namespace keydb_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ob-keydb.XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer rather
    // than the string's own storage.
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file gives an empty vector, because the stream reads nothing.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

bool Contains(const std::vector<uint8_t>& haystack, const std::string& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

int RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = ::pclose(pipe);
    if (output != nullptr) *output = text;
    // A command that was ended by a signal reports -1 instead of an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

void KeyringClear() { RunCommand(std::string("secret-tool clear name ") + kEntryName + " 2>/dev/null"); }

std::string KeyringLookup() {
    std::string out;
    RunCommand(std::string("secret-tool lookup name ") + kEntryName + " 2>/dev/null", &out);
    return out;
}

void KeyringStore(const std::string& text) {
    // printf %s hands the text to secret-tool's standard input without adding a newline.
    RunCommand("printf %s " + Quote(text) + " | secret-tool store --label=" + kEntryName +
        " xdg:schema org.example.Password name " + kEntryName);
}

namespace {

std::vector<std::string> ObjectPaths(const std::string& text) {
    std::vector<std::string> paths;
    const std::string marker = "object path \"";
    // Each search restarts one character past the last match, so every quoted object path in the
    // reply is collected, in order.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        size_t start = at + marker.size();
        paths.push_back(text.substr(start, text.find('"', start) - start));
    }
    return paths;
}

}  // namespace

std::vector<std::string> KeyringItemPaths() {
    std::string out;
    RunCommand(std::string("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                    "/org/freedesktop/secrets org.freedesktop.Secret.Service.SearchItems "
                    "dict:string:string:name,") +
            kEntryName,
        &out);
    return ObjectPaths(out);
}

std::string DefaultCollectionPath() {
    std::string out;
    RunCommand("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
        "/org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default",
        &out);
    std::vector<std::string> paths = ObjectPaths(out);
    // Empty when the reply named no path, for example when no Secret Service answered.
    return paths.empty() ? std::string() : paths.front();
}

std::string Base64(const std::vector<uint8_t>& bytes) {
    std::string out;
    RunCommand(std::string(OB_PYTHON) + " -c 'import base64,sys;print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode(),end=\"\")' " +
            Hex(bytes.data(), bytes.size()),
        &out);
    return out;
}

std::vector<uint8_t> Unbase64(const std::string& text) {
    std::string out;
    RunCommand(std::string(OB_PYTHON) + " -c 'import base64,sys;print(base64.b64decode(sys.argv[1],validate=True).hex(),end=\"\")' " +
            Quote(text),
        &out);
    std::vector<uint8_t> bytes;
    // Each pair of hex digits becomes one byte, and a trailing odd digit is dropped. When the
    // Base64 is invalid, Python prints nothing and the result is an empty vector.
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string Hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // The high nibble comes first, so 0xC3 becomes "c3".
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

bool DecipherDatabase(const std::vector<uint8_t>& secret, const std::string& path,
                      const std::string& plainPath) {
    // The secret and the fixed IV are passed as hex and the paths are quoted. Only the script's
    // exit status reports success.
    std::string command = std::string(OB_PYTHON) + " " + OB_KEYDB_TEST_DIR +
                          "/keydb_decipher.py database " + Hex(secret.data(), secret.size()) +
                          " " + Hex(vexmor::obpyx::kCustomCipherIv, 32) + " " + Quote(path) + " " +
                          Quote(plainPath);
    return RunCommand(command) == 0;
}

std::string StockSqlite(const std::string& path, const std::string& sql, int* status) {
    std::string out;
    int rc = RunCommand("sqlite3 " + Quote(path) + " " + Quote(sql) + " 2>&1", &out);
    if (status != nullptr) *status = rc;
    return out;
}

sqlite3* OpenRaw(const std::string& path, const std::vector<uint8_t>& secret, int* rc) {
    int result = SQLITE_ERROR;
    sqlite3* db = nullptr;
    if (vexmor::obpyx::CipherVfsRegister()) {
        result = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 vexmor::obpyx::kCipherVfsName);
        if (result == SQLITE_OK &&
            vexmor::obpyx::CipherVfsConfig(db, "cipher", 6) != 6) {
            result = SQLITE_ERROR;
        }
        if (result == SQLITE_OK) {
            result = vexmor::obpyx::CipherVfsKey(db, secret.data(), static_cast<int>(secret.size()));
        }
        if (result == SQLITE_OK) {
            // Temporary data stays in memory because the cipher VFS refuses temporary files.
            result = sqlite3_exec(db, "PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr);
        }
    }
    if (rc != nullptr) *rc = result;
    if (result != SQLITE_OK) {
        // Closing a null handle does nothing. A handle that was opened but not keyed is closed
        // here, so a caller only ever sees nullptr on failure.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

bool Exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::map<std::string, ChildRoutine>& ChildRoutines() {
    // A function-local static is built on first use, so ChildRegistration objects in other files'
    // static initializers can register before main, whatever the initialization order.
    static std::map<std::string, ChildRoutine> routines;
    return routines;
}

int StartChild(const std::string& name, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const std::string& extra : extraEnv) {
            // Compares the variable names up to and including '=', so an inherited VAR=old is
            // dropped when extraEnv holds VAR=new.
            if (text.compare(0, text.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) {
                replaced = true;
            }
        }
        if (!replaced) environment.push_back(text);
    }
    environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    // These pointers point into the environment strings, so that vector must not change size while
    // envp is in use.
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    // Spawns the running executable itself, found through /proc/self/exe, so the child has the
    // same registered routines.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string flag = "--child";
    std::string routine = name;
    char* argv[] = {self.data(), flag.data(), routine.data(), nullptr};
    pid_t pid = -1;
    // A failed spawn returns -1, which WaitChild treats as a child that never ran.
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

ChildResult WaitChild(int pid) {
    ChildResult result;
    int status = 0;
    // An invalid pid or a failed wait leaves exited false and status -1.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // For a child ended by a signal, exited stays false and status holds the signal number.
        result.status = WTERMSIG(status);
    }
    return result;
}

ChildResult RunChild(const std::string& name, const std::vector<std::string>& extraEnv) {
    return WaitChild(StartChild(name, extraEnv));
}

}  // namespace keydb_test
