// One viewing copy under observation (one row of OBSERVEDFILES).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace vexmor::obpyx {

// What tells one file in one state apart from every other: the file a viewing copy was decrypted
// from, as it was then. Another file at the same path has another device or inode; the same file
// with other content has another size or another digest of what it holds (its header, which in
// the standard format carries the integrity hash over all of it, and its last bytes; every byte
// of a file without that hash).
struct FileIdentity {
    // False when nothing is known (records of earlier versions, a file whose status was unread).
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    // Modification and status-change times in nanoseconds since the epoch.
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    // SHA-256 of what the file holds, 64 lower-case hexadecimal digits: of its first and last
    // 4096 bytes when its header carries the integrity hash; else of every byte, taken in the
    // order in which a file is digested while it is written (the bytes after the first 4096,
    // then the first 4096), marked by kWholeFileDigestMark before the digits (rows of earlier
    // versions hold such a digest unmarked, taken in file order); empty when the file could not
    // be read (and in rows written before it was stored).
    std::string content;
    // The folder that holds the file (device and inode), when known: a file made anew at the
    // recorded path goes only into that folder. Unknown in rows written before it was stored.
    bool folderKnown = false;
    std::uint64_t folderDevice = 0;
    std::uint64_t folderInode = 0;

    bool SameFile(const FileIdentity& other) const {
        return known && other.known && device == other.device && inode == other.inode;
    }
    // The same file holding the same content. A change of its status alone (permission bits,
    // owner, access list, attributes, times, another name added and removed) does not count; new
    // content does, also when its size and times were put back. Without a digest on both sides
    // only an unchanged status tells that the content is the same.
    bool SameState(const FileIdentity& other) const {
        if (!SameFile(other) || size != other.size) return false;
        if (!content.empty() && !other.content.empty()) return content == other.content;
        return modified == other.modified && changed == other.changed;
    }
    // The same file, neither written nor cut since as far as its size and modification time tell
    // (a change of its status alone, say of its permission bits, does not count).
    bool SameContent(const FileIdentity& other) const {
        return SameFile(other) && size == other.size && modified == other.modified;
    }
};

// What comes before the digits of a digest of every byte of a file (FileIdentity::content).
inline constexpr char kWholeFileDigestMark[] = "whole:";

inline bool IsMarkedWholeFileDigest(const std::string& content) {
    return content.compare(0, sizeof kWholeFileDigestMark - 1, kWholeFileDigestMark) == 0;
}

struct ObservedFile {
    // File name of the plain viewing copy.
    std::string name;
    // Name of the copy's folder under the cache folder: SHA-256 of the encrypted file's absolute
    // path, 64 lower-case hexadecimal digits. The record's key.
    std::string hash;
    // Path of the encrypted file the copy came from and into which changes are written back.
    std::string path;
    // GUID of the stored key that decrypted the copy and re-encrypts it.
    std::string keyGuid;
    // Format of the write-back: 1 the standard format, 0 the client-compatible format.
    int format = 1;
    // Modification time of the copy when it was last recorded, UTC, whole seconds.
    std::tm modificationDate{};
    // The fraction of that second in nanoseconds (0 to 999999999); -1 when the record holds whole
    // seconds only (rows written before fractions were stored).
    long modificationNanoseconds = -1;
    // The encrypted file the copy was decrypted from, as it was when the copy was made or last
    // written back; a write-back replaces only that file in that state. Unknown in rows written
    // before it was stored.
    FileIdentity source;
};

}  // namespace vexmor::obpyx
