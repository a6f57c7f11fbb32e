// The SQLite VFS through which the key database is read and written: every page of the main
// database file, and every page image in its rollback journal, is enciphered with the page
// cipher before it reaches the disk and deciphered when it is read back. The VFS is registered
// once, never as the default, and used only by connections that name it.
#pragma once

struct sqlite3;

namespace vexmor::obpyx {

// Name to pass to sqlite3_open_v2.
extern const char* const kCipherVfsName;
// The only page size the VFS reads and writes.
constexpr int kCipherPageSize = 4096;

// Registers the VFS (not as the default) if it is not registered yet; false when the
// underlying "unix" VFS is missing or the registration fails.
bool CipherVfsRegister();

// Selects the page cipher of the connection's main database. parameter "cipher" with value 6
// selects "custom" and returns 6; any other parameter or value returns -1 and selects nothing.
int CipherVfsConfig(sqlite3* db, const char* parameter, int value);

// Keys the connection's main database with the raw secret: the selected cipher derives its
// page key from these bytes, and page 1 must then decipher to a database header (a new, empty
// file is accepted). Returns SQLITE_OK, SQLITE_NOTADB for a key that does not fit the file, or
// another SQLite error (no cipher selected, already keyed, out of memory, file locked).
// Until it succeeds the main database reads as zeros, refuses writes, and its journal cannot
// be opened, read or written.
int CipherVfsKey(sqlite3* db, const void* key, int length);

// How many changes of the connection's main database were made durable so far: a rollback
// journal that was written, then removed (with its folder synced) without being played back.
// A statement that fails after this count grew had its change made all the same.
unsigned long CipherVfsCommits(sqlite3* db);

// The errno value of the first system call under the VFS that failed in this thread since the
// last CipherVfsClearError (ENOSPC for a full disk), 0 when none did.
void CipherVfsClearError();
int CipherVfsFirstError();

}  // namespace vexmor::obpyx
