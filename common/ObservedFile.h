// One viewing copy under observation (one row of OBSERVEDFILES).
#pragma once

#include <ctime>
#include <string>

namespace vexmor::obpyx {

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
};

}  // namespace vexmor::obpyx
