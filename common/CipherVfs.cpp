#include "CipherVfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "PageCipher.h"
#include "ob_utils.h"

namespace vexmor::obpyx {

const char* const kCipherVfsName = "obpyx-cipher";

namespace {

// File-control opcodes of this VFS (SQLite keeps the low numbers for its own).
constexpr int kFcntlSelectCipher = 0x4F420001;
constexpr int kFcntlKey = 0x4F420002;
constexpr int kFcntlCommits = 0x4F420003;

// Cipher numbers 1 to 5 are placeholders without a cipher; 3 is the unusable default.
constexpr int kDefaultCipherNumber = 3;
constexpr int kCipherCount = 6;

constexpr sqlite3_int64 kPage = kCipherPageSize;

enum class FileKind { Main, Journal };

struct KeyRequest {
    const void* key;
    int length;
};

// The file object SQLite allocates (szOsFile bytes): this record, then the underlying file.
struct CipherFile {
    sqlite3_file base;
    sqlite3_file* real;
    FileKind kind;
    // Main database: the name pointer SQLite opened it with (its journal's name leads back to
    // the same pointer), the selected cipher, and the cipher state once keyed.
    const char* name;
    int cipherNumber;
    const CipherDescriptor* cipher;
    void* cipherState;
    CipherFile* nextMain;
    // Main database: the changes made durable so far (see VfsDelete), and whether the journal
    // open now was written or read since it was opened.
    unsigned long commits;
    bool journalWritten;
    bool journalRead;
    // Journal: the main database file of the same connection, and whether the journal's name
    // was synced with its folder yet.
    CipherFile* main;
    bool folderSynced;
};

constexpr size_t RealOffset() {
    return (sizeof(CipherFile) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
}

std::mutex gMainListLock;
CipherFile* gMainList = nullptr;

// The errno value of the first system call that failed in this thread since the last
// CipherVfsClearError, 0 when none did.
thread_local int tFirstError = 0;

// Whether rc is a failure of the system calls under a method: the failures SQLite tolerates (a
// short read, a file already gone when removed, a lock that others hold) are not.
bool IsSystemFailure(int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ || rc == SQLITE_IOERR_DELETE_NOENT) return false;
    const int primary = rc & 0xFF;
    return primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN ||
           primary == SQLITE_READONLY;
}

// Notes the cause of rc, when rc is a system failure, and returns rc. SQLite tells a full disk
// as SQLITE_FULL also after a short write that left no errno.
int Noted(int rc) {
    if (tFirstError == 0 && IsSystemFailure(rc)) {
        const int error = errno;
        tFirstError = (rc & 0xFF) == SQLITE_FULL ? ENOSPC : error != 0 ? error : EIO;
    }
    return rc;
}

// The folder of a file name SQLite gives (a full path).
std::string FolderOf(const char* name) {
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr) return ".";
    if (slash == name) return "/";
    return std::string(name, static_cast<size_t>(slash - name));
}

// Makes a change of the names in the folder of name durable. fsync, not fdatasync: a folder's
// removed or added name need not be committed by fdatasync (a file system may count it as a
// change of metadata alone).
int SyncFolderOf(const char* name) {
    const std::string folder = FolderOf(name);
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return SQLITE_IOERR_DIR_FSYNC;
    const int rc = ::fsync(fd) == 0 ? SQLITE_OK : SQLITE_IOERR_DIR_FSYNC;
    const int error = errno;
    ::close(fd);
    errno = error;
    return rc;
}

sqlite3_vfs* RealVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

const CipherDescriptor* CipherOf(int number) {
    return number == kCustomCipherNumber ? &kCustomCipher : nullptr;
}

bool IsKeyed(const CipherFile* file) {
    const CipherFile* main = file->kind == FileKind::Main ? file : file->main;
    return main != nullptr && main->cipherState != nullptr;
}

int CryptInPlace(CipherFile* main, unsigned char* page, sqlite3_int64 offset, bool encrypt) {
    int pageNumber = static_cast<int>(offset / kPage) + 1;
    int rc = encrypt ? main->cipher->encryptPage(main->cipherState, pageNumber, page, kCipherPageSize, 0)
                     : main->cipher->decryptPage(main->cipherState, pageNumber, page, kCipherPageSize, 0);
    return rc;
}

// ---- main database ----

// Reads and deciphers the whole page at offset into page. A page that is not wholly in the file
// reads as zeros and gives SQLITE_IOERR_SHORT_READ.
int ReadMainPage(CipherFile* file, sqlite3_int64 offset, unsigned char* page) {
    int rc = file->real->pMethods->xRead(file->real, page, kCipherPageSize, offset);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        std::memset(page, 0, kCipherPageSize);
        return rc;
    }
    if (rc != SQLITE_OK) return rc;
    if (CryptInPlace(file, page, offset, false) != 0) {
        ob_wipe(page, kCipherPageSize, 0, kCipherPageSize);
        return SQLITE_IOERR_READ;
    }
    return SQLITE_OK;
}

int MainRead(CipherFile* file, void* buffer, int amount, sqlite3_int64 offset) {
    auto* out = static_cast<unsigned char*>(buffer);
    if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
    if (file->cipherState == nullptr) {
        // Without a key nothing of the file reaches SQLite.
        std::memset(out, 0, static_cast<size_t>(amount));
        return SQLITE_OK;
    }
    int result = SQLITE_OK;
    sqlite3_int64 end = offset + amount;
    for (sqlite3_int64 pageStart = offset - offset % kPage; pageStart < end; pageStart += kPage) {
        sqlite3_int64 from = pageStart > offset ? pageStart : offset;
        sqlite3_int64 to = pageStart + kPage < end ? pageStart + kPage : end;
        unsigned char* target = out + (from - offset);
        int rc;
        if (from == pageStart && to == pageStart + kPage) {
            rc = ReadMainPage(file, pageStart, target);
        } else {
            unsigned char page[kCipherPageSize];
            rc = ReadMainPage(file, pageStart, page);
            if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) {
                std::memcpy(target, page + (from - pageStart), static_cast<size_t>(to - from));
            }
            ob_wipe(page, sizeof page, 0, sizeof page);
        }
        if (rc == SQLITE_IOERR_SHORT_READ) {
            result = rc;
        } else if (rc != SQLITE_OK) {
            std::memset(out, 0, static_cast<size_t>(amount));
            return rc;
        }
    }
    return result;
}

int MainWrite(CipherFile* file, const void* buffer, int amount, sqlite3_int64 offset) {
    // Only whole pages of the fixed size are written, and only with a key.
    if (file->cipherState == nullptr || amount <= 0 || amount % kCipherPageSize != 0 ||
        offset < 0 || offset % kPage != 0) {
        return SQLITE_IOERR_WRITE;
    }
    const auto* in = static_cast<const unsigned char*>(buffer);
    unsigned char page[kCipherPageSize];
    int rc = SQLITE_OK;
    for (int done = 0; done < amount && rc == SQLITE_OK; done += kCipherPageSize) {
        // Encipher a copy: SQLite's own buffer stays as it is.
        std::memcpy(page, in + done, kCipherPageSize);
        if (CryptInPlace(file, page, offset + done, true) != 0) {
            rc = SQLITE_IOERR_WRITE;
        } else {
            rc = file->real->pMethods->xWrite(file->real, page, kCipherPageSize, offset + done);
        }
    }
    ob_wipe(page, sizeof page, 0, sizeof page);
    return rc;
}

// Checks with the new key that page 1 deciphers to a database header of the fixed page size
// without reserved bytes; an empty file is accepted.
int VerifyFirstPage(CipherFile* file) {
    sqlite3_file* real = file->real;
    int rc = real->pMethods->xLock(real, SQLITE_LOCK_SHARED);
    if (rc != SQLITE_OK) return rc;
    sqlite3_int64 size = 0;
    rc = real->pMethods->xFileSize(real, &size);
    if (rc == SQLITE_OK && size > 0) {
        unsigned char page[kCipherPageSize];
        if (size < kPage) {
            rc = SQLITE_NOTADB;
        } else {
            rc = real->pMethods->xRead(real, page, kCipherPageSize, 0);
            if (rc == SQLITE_OK) {
                if (CryptInPlace(file, page, 0, false) != 0) {
                    rc = SQLITE_NOTADB;
                } else {
                    static const char kMagic[16] = "SQLite format 3";
                    bool header = std::memcmp(page, kMagic, sizeof kMagic) == 0 &&
                                  page[16] == (kCipherPageSize >> 8) && page[17] == 0 &&
                                  page[20] == 0;
                    rc = header ? SQLITE_OK : SQLITE_NOTADB;
                }
            } else if (rc == SQLITE_IOERR_SHORT_READ) {
                rc = SQLITE_NOTADB;
            }
        }
        ob_wipe(page, sizeof page, 0, sizeof page);
    }
    real->pMethods->xUnlock(real, SQLITE_LOCK_NONE);
    return rc;
}

int KeyMain(CipherFile* file, const KeyRequest* request) {
    if (file->cipherState != nullptr) return SQLITE_MISUSE;
    if (request == nullptr || request->length < 0 ||
        (request->key == nullptr && request->length > 0)) {
        return SQLITE_MISUSE;
    }
    const CipherDescriptor* cipher = CipherOf(file->cipherNumber);
    if (cipher == nullptr) return SQLITE_ERROR;
    void* state = cipher->allocate();
    if (state == nullptr) return SQLITE_NOMEM;
    if (cipher->generateKey(state, nullptr, request->key, request->length, 0, nullptr) != 0) {
        cipher->free(state);
        return SQLITE_ERROR;
    }
    file->cipher = cipher;
    file->cipherState = state;
    int rc = VerifyFirstPage(file);
    if (rc != SQLITE_OK) {
        file->cipherState = nullptr;
        file->cipher = nullptr;
        cipher->free(state);
    }
    return rc;
}

// ---- journal ----

// A page image in the rollback journal: a record is a 4-byte page number, the page and a
// 4-byte checksum, and records follow headers that start at multiples of the sector size, so
// page images are the only page-sized transfers at an offset of 4 modulo 8. Headers, page
// numbers and checksums pass through.
bool IsJournalPage(int amount, sqlite3_int64 offset) {
    return amount == kCipherPageSize && offset % 8 == 4;
}

int JournalRead(CipherFile* file, void* buffer, int amount, sqlite3_int64 offset) {
    if (!IsKeyed(file)) return SQLITE_IOERR_READ;
    // Playing the journal back starts with its first header; committing never reads it.
    if (offset == 0) file->main->journalRead = true;
    int rc = file->real->pMethods->xRead(file->real, buffer, amount, offset);
    if (rc != SQLITE_OK || !IsJournalPage(amount, offset)) return rc;
    if (CryptInPlace(file->main, static_cast<unsigned char*>(buffer), 0, false) != 0) {
        ob_wipe(buffer, static_cast<size_t>(amount), 0, static_cast<size_t>(amount));
        return SQLITE_IOERR_READ;
    }
    return SQLITE_OK;
}

int JournalWrite(CipherFile* file, const void* buffer, int amount, sqlite3_int64 offset) {
    if (!IsKeyed(file)) return SQLITE_IOERR_WRITE;
    int rc;
    if (!IsJournalPage(amount, offset)) {
        rc = file->real->pMethods->xWrite(file->real, buffer, amount, offset);
    } else {
        unsigned char page[kCipherPageSize];
        std::memcpy(page, buffer, kCipherPageSize);
        rc = CryptInPlace(file->main, page, 0, true) != 0
                 ? SQLITE_IOERR_WRITE
                 : file->real->pMethods->xWrite(file->real, page, kCipherPageSize, offset);
        ob_wipe(page, sizeof page, 0, sizeof page);
    }
    if (rc == SQLITE_OK) file->main->journalWritten = true;
    return rc;
}

// ---- io methods (version 1: no shared memory, hence no WAL; no memory mapping) ----

CipherFile* Self(sqlite3_file* file) { return reinterpret_cast<CipherFile*>(file); }

// Calls a method of the underlying VFS and notes the cause of its failure.
template <typename Call>
int Checked(Call call) {
    errno = 0;
    return Noted(call());
}

int IoClose(sqlite3_file* pFile) {
    CipherFile* file = Self(pFile);
    if (file->kind == FileKind::Main) {
        std::lock_guard<std::mutex> guard(gMainListLock);
        for (CipherFile** link = &gMainList; *link != nullptr; link = &(*link)->nextMain) {
            if (*link == file) {
                *link = file->nextMain;
                break;
            }
        }
    }
    if (file->cipherState != nullptr) {
        file->cipher->free(file->cipherState);
        file->cipherState = nullptr;
    }
    int rc = Checked([&] { return file->real->pMethods->xClose(file->real); });
    file->base.pMethods = nullptr;
    return rc;
}

int IoRead(sqlite3_file* pFile, void* buffer, int amount, sqlite3_int64 offset) {
    CipherFile* file = Self(pFile);
    return Checked([&] {
        return file->kind == FileKind::Main ? MainRead(file, buffer, amount, offset)
                                            : JournalRead(file, buffer, amount, offset);
    });
}

int IoWrite(sqlite3_file* pFile, const void* buffer, int amount, sqlite3_int64 offset) {
    CipherFile* file = Self(pFile);
    return Checked([&] {
        return file->kind == FileKind::Main ? MainWrite(file, buffer, amount, offset)
                                            : JournalWrite(file, buffer, amount, offset);
    });
}

int IoTruncate(sqlite3_file* pFile, sqlite3_int64 size) {
    CipherFile* file = Self(pFile);
    if (!IsKeyed(file)) return SQLITE_IOERR_TRUNCATE;
    return Checked([&] { return file->real->pMethods->xTruncate(file->real, size); });
}

int IoSync(sqlite3_file* pFile, int flags) {
    CipherFile* file = Self(pFile);
    return Checked([&] {
        int rc = file->real->pMethods->xSync(file->real, flags);
        // The journal's name is made durable with its first sync, before the database file is
        // changed: a journal whose name a power cut takes away cannot restore the pages.
        if (rc == SQLITE_OK && file->kind == FileKind::Journal && !file->folderSynced) {
            rc = SyncFolderOf(file->name);
            file->folderSynced = rc == SQLITE_OK;
        }
        return rc;
    });
}

int IoFileSize(sqlite3_file* pFile, sqlite3_int64* size) {
    CipherFile* file = Self(pFile);
    return Checked([&] { return file->real->pMethods->xFileSize(file->real, size); });
}

int IoLock(sqlite3_file* pFile, int lock) {
    CipherFile* file = Self(pFile);
    return Checked([&] { return file->real->pMethods->xLock(file->real, lock); });
}

int IoUnlock(sqlite3_file* pFile, int lock) {
    CipherFile* file = Self(pFile);
    return Checked([&] { return file->real->pMethods->xUnlock(file->real, lock); });
}

int IoCheckReservedLock(sqlite3_file* pFile, int* result) {
    CipherFile* file = Self(pFile);
    return Checked([&] { return file->real->pMethods->xCheckReservedLock(file->real, result); });
}

int IoFileControl(sqlite3_file* pFile, int op, void* arg) {
    CipherFile* file = Self(pFile);
    if (op == kFcntlCommits) {
        if (file->kind != FileKind::Main || arg == nullptr) return SQLITE_MISUSE;
        *static_cast<unsigned long*>(arg) = file->commits;
        return SQLITE_OK;
    }
    if (op == kFcntlSelectCipher || op == kFcntlKey) {
        if (file->kind != FileKind::Main || arg == nullptr) return SQLITE_MISUSE;
        if (op == kFcntlKey) return Checked([&] { return KeyMain(file, static_cast<const KeyRequest*>(arg)); });
        int* number = static_cast<int*>(arg);
        if (*number != kCustomCipherNumber || file->cipherState != nullptr) {
            *number = -1;
            return SQLITE_OK;
        }
        file->cipherNumber = *number;
        return SQLITE_OK;
    }
    return file->real->pMethods->xFileControl(file->real, op, arg);
}

int IoSectorSize(sqlite3_file*) { return kCipherPageSize; }

int IoDeviceCharacteristics(sqlite3_file* pFile) {
    // Only the power-safe-overwrite property is passed on, so that SQLite keeps its plain
    // rollback-journal behaviour (no atomic-write or sequential shortcuts).
    CipherFile* file = Self(pFile);
    return file->real->pMethods->xDeviceCharacteristics(file->real) &
           SQLITE_IOCAP_POWERSAFE_OVERWRITE;
}

const sqlite3_io_methods kIoMethods = {
    1,
    IoClose,
    IoRead,
    IoWrite,
    IoTruncate,
    IoSync,
    IoFileSize,
    IoLock,
    IoUnlock,
    IoCheckReservedLock,
    IoFileControl,
    IoSectorSize,
    IoDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---- VFS ----

// Creates a missing main database file readable and writable by its owner only; the unix VFS
// gives its journal the same mode.
void CreateOwnerOnly(const char* name) {
    int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

int VfsOpen(sqlite3_vfs* vfs, sqlite3_filename zName, sqlite3_file* pFile, int flags,
            int* outFlags) {
    CipherFile* file = Self(pFile);
    std::memset(file, 0, sizeof *file);
    file->base.pMethods = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + RealOffset());
    file->cipherNumber = kDefaultCipherNumber;

    // Only the main database and its rollback journal exist: temporary databases and
    // journals, statement journals, super-journals and WAL files are refused.
    if (zName == nullptr) return SQLITE_CANTOPEN;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        file->kind = FileKind::Main;
        file->name = zName;
        if (flags & SQLITE_OPEN_CREATE) CreateOwnerOnly(zName);
    } else if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
        file->kind = FileKind::Journal;
        file->name = zName;
        const char* database = sqlite3_filename_database(zName);
        std::lock_guard<std::mutex> guard(gMainListLock);
        for (CipherFile* main = gMainList; main != nullptr; main = main->nextMain) {
            if (main->name == database) {
                file->main = main;
                break;
            }
        }
        if (file->main == nullptr || file->main->cipherState == nullptr) return SQLITE_CANTOPEN;
        file->main->journalWritten = false;
        file->main->journalRead = false;
    } else {
        return SQLITE_CANTOPEN;
    }

    sqlite3_vfs* real = RealVfs(vfs);
    int rc = Checked([&] { return real->xOpen(real, zName, file->real, flags, outFlags); });
    if (rc != SQLITE_OK) {
        if (file->real->pMethods != nullptr) file->real->pMethods->xClose(file->real);
        return rc;
    }
    file->base.pMethods = &kIoMethods;
    if (file->kind == FileKind::Main) {
        std::lock_guard<std::mutex> guard(gMainListLock);
        file->nextMain = gMainList;
        gMainList = file;
    }
    return SQLITE_OK;
}

// The main database whose rollback journal has this name and was written since it was opened.
CipherFile* WrittenJournalOwner(const char* name) {
    std::lock_guard<std::mutex> guard(gMainListLock);
    for (CipherFile* main = gMainList; main != nullptr; main = main->nextMain) {
        if (main->journalWritten && std::string(main->name) + "-journal" == name) return main;
    }
    return nullptr;
}

// Removing the rollback journal is the moment a change takes effect. SQLite asks for the
// folder's sync with it (synchronous=EXTRA); the folder is synced here with fsync. A journal
// that was written and removed without being played back is a change made durable.
int VfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
    return Checked([&] {
        int rc = RealVfs(vfs)->xDelete(RealVfs(vfs), name, 0);
        if (rc == SQLITE_OK && syncDir) rc = SyncFolderOf(name);
        CipherFile* owner = WrittenJournalOwner(name);
        if (owner != nullptr) {
            if (rc == SQLITE_OK && !owner->journalRead) ++owner->commits;
            owner->journalWritten = false;
        }
        return rc;
    });
}

int VfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
    return Checked([&] { return RealVfs(vfs)->xAccess(RealVfs(vfs), name, flags, result); });
}

int VfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return Checked([&] { return RealVfs(vfs)->xFullPathname(RealVfs(vfs), name, size, out); });
}

void* VfsDlOpen(sqlite3_vfs* vfs, const char* name) {
    return RealVfs(vfs)->xDlOpen(RealVfs(vfs), name);
}

void VfsDlError(sqlite3_vfs* vfs, int size, char* message) {
    RealVfs(vfs)->xDlError(RealVfs(vfs), size, message);
}

void (*VfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return RealVfs(vfs)->xDlSym(RealVfs(vfs), handle, symbol);
}

void VfsDlClose(sqlite3_vfs* vfs, void* handle) { RealVfs(vfs)->xDlClose(RealVfs(vfs), handle); }

int VfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
    return RealVfs(vfs)->xRandomness(RealVfs(vfs), size, out);
}

int VfsSleep(sqlite3_vfs* vfs, int microseconds) {
    return RealVfs(vfs)->xSleep(RealVfs(vfs), microseconds);
}

int VfsCurrentTime(sqlite3_vfs* vfs, double* now) {
    return RealVfs(vfs)->xCurrentTime(RealVfs(vfs), now);
}

int VfsGetLastError(sqlite3_vfs* vfs, int size, char* out) {
    return RealVfs(vfs)->xGetLastError(RealVfs(vfs), size, out);
}

int VfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
    return RealVfs(vfs)->xCurrentTimeInt64(RealVfs(vfs), now);
}

sqlite3_vfs gVfs;
std::once_flag gVfsSetUp;
bool gVfsUsable = false;

void SetUpVfs() {
    if (sqlite3_initialize() != SQLITE_OK) return;
    sqlite3_vfs* real = sqlite3_vfs_find("unix");
    if (real == nullptr || real->iVersion < 2 || real->xCurrentTimeInt64 == nullptr) return;
    std::memset(&gVfs, 0, sizeof gVfs);
    gVfs.iVersion = 2;
    gVfs.szOsFile = static_cast<int>(RealOffset()) + real->szOsFile;
    gVfs.mxPathname = real->mxPathname;
    gVfs.zName = kCipherVfsName;
    gVfs.pAppData = real;
    gVfs.xOpen = VfsOpen;
    gVfs.xDelete = VfsDelete;
    gVfs.xAccess = VfsAccess;
    gVfs.xFullPathname = VfsFullPathname;
    gVfs.xDlOpen = VfsDlOpen;
    gVfs.xDlError = VfsDlError;
    gVfs.xDlSym = VfsDlSym;
    gVfs.xDlClose = VfsDlClose;
    gVfs.xRandomness = VfsRandomness;
    gVfs.xSleep = VfsSleep;
    gVfs.xCurrentTime = VfsCurrentTime;
    gVfs.xGetLastError = VfsGetLastError;
    gVfs.xCurrentTimeInt64 = VfsCurrentTimeInt64;
    gVfsUsable = true;
}

}  // namespace

bool CipherVfsRegister() {
    std::call_once(gVfsSetUp, SetUpVfs);
    if (!gVfsUsable) return false;
    if (sqlite3_initialize() != SQLITE_OK) return false;
    // The registration outlives sqlite3_shutdown; registering again is harmless.
    if (sqlite3_vfs_find(kCipherVfsName) == &gVfs) return true;
    return sqlite3_vfs_register(&gVfs, 0) == SQLITE_OK;
}

int CipherVfsConfig(sqlite3* db, const char* parameter, int value) {
    if (db == nullptr || parameter == nullptr || std::strcmp(parameter, "cipher") != 0) return -1;
    if (value < 1 || value > kCipherCount) return -1;
    int number = value;
    if (sqlite3_file_control(db, "main", kFcntlSelectCipher, &number) != SQLITE_OK) return -1;
    return number;
}

unsigned long CipherVfsCommits(sqlite3* db) {
    unsigned long commits = 0;
    if (db == nullptr || sqlite3_file_control(db, "main", kFcntlCommits, &commits) != SQLITE_OK) return 0;
    return commits;
}

void CipherVfsClearError() { tFirstError = 0; }

int CipherVfsFirstError() { return tFirstError; }

int CipherVfsKey(sqlite3* db, const void* key, int length) {
    if (db == nullptr) return SQLITE_MISUSE;
    KeyRequest request{key, length};
    int rc = sqlite3_file_control(db, "main", kFcntlKey, &request);
    // A connection whose main database does not use this VFS cannot be keyed.
    return rc == SQLITE_NOTFOUND ? SQLITE_ERROR : rc;
}

}  // namespace vexmor::obpyx
