// Why a file operation failed, in the user's language.
#pragma once

#include <string>

namespace vexmor::obpyx {

// The translation key of the reason an errno value gives, for the reasons users meet (no space,
// quota, read-only file system, permission denied, name too long, file not found, input/output
// error); nullptr for every other value. Both programs' tables carry these keys.
const char* ErrorReasonKey(int error);

// The reason in the user's language: the text of ErrorReasonKey, else the system's own text in
// the language of the program's texts (English when the system has no German texts).
std::string ErrorReason(int error);

}  // namespace vexmor::obpyx
