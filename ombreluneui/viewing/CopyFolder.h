// Where the viewing copies lie: each copy in a private folder of the cache folder, named by the
// lower-case hexadecimal SHA-256 digest of the encrypted file's absolute path, so that viewing
// one file again meets its earlier copy. Names the folder and the copy, and makes the folders.
#pragma once

#include "ObservedFile.h"

#include <string>

namespace vexmor::obpyx {

// path with the current folder put in front when it is relative, nothing normalised and no link
// resolved; "" when the current folder cannot be read.
std::string AbsolutePath(const std::string& path);

// The path of the viewing copy of the encrypted file filePath (resolved by the caller), in its
// folder, which is made here: the cache folder and the copy's folder are created 0700, and an
// existing one of ours is tightened to 0700. The copy's name is the file's own without the
// encrypted extension when passphraseDerived is 1, else the file's own. folderName receives the
// folder's name. Throws std::filesystem::filesystem_error naming the folder when either folder
// cannot be made, is a link, is not a folder or belongs to another user (never with EPERM, which
// callers read as a wrong pass-phrase), std::system_error when there is no name for the copy or
// the digest cannot be computed.
std::string PrepareCopyFolder(const std::string& filePath, int passphraseDerived, std::string& folderName);

// True when a record names a copy only through its folder (64 lower-case hexadecimal digits)
// and a plain file name; anything else, as from a damaged database, must not lead to a path
// outside the cache folder.
bool NamesACopy(const ObservedFile& record);

// The folder of the record's copy, and the copy itself.
std::string CopyFolderOf(const ObservedFile& record);
std::string CopyPathOf(const ObservedFile& record);

}  // namespace vexmor::obpyx
