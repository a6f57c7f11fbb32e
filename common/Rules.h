// Name and password rules shared by both programs: the display name of a stored key, the
// strength rule for new pass-phrases and the output name of a decrypted file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexmor::obpyx {

// True for a name a key may be given (created or renamed): not empty, and without control
// characters (C0, DEL and C1), which would act on a terminal that shows the name, format
// characters (direction controls such as U+202E, which shows "a<U+202E>gnp.exe" as "aexe.png",
// zero-width characters, the byte order mark) and line and paragraph separators, which hide
// or disguise what a name says.
bool IsValidKeyName(std::string_view name);

// The text with each character that IsValidKeyName refuses shown as an escape: "\x1B" (C0 and
// DEL), "\u0085", "\u202E" (up to U+FFFF) or "\U000E0001"; everything else unchanged. Names
// stored before the rule, or taken from the headers of files made by others, may hold them;
// they are shown only in this form.
std::string EscapeControlCharacters(std::string_view text);

// The number of terminal columns text takes: a character is one column, an East Asian wide or
// full-width one two, a combining mark none; a byte that is not UTF-8 counts as one.
std::size_t DisplayWidth(std::string_view text);

// The display name of a stored key name (ExtractKeyName) in the form it is shown in.
std::string DisplayKeyName(const std::string& storedName);

// The stored name the core derives for a key that the user names name, at the current UTC time
// ("Derived_<name>@<UTC time>"). Throws std::runtime_error when it cannot be derived (a name
// that IsValidKeyName refuses, a name of more than 98 UTF-16 units, text that is not UTF-8).
std::string DerivedKeyName(const std::string& name);

// The longest name a key may be given, in UTF-16 code units as the core counts a name (a
// character outside the Basic Multilingual Plane takes two): its derived name must fit the
// core's bound. DerivedKeyName refuses longer names.
int MaxKeyNameUnits();

// The display name of a stored key name: the text strictly between the first "_" and the last
// "@" when there is at least one byte between them, else the whole name. Inverse of the derived
// name "Derived_<name>@<UTC time>".
std::string ExtractKeyName(const std::string& storedName);

// True for a pass-phrase of at least 8 bytes, without line feed or carriage return, holding an
// upper-case ASCII letter, a lower-case ASCII letter, an ASCII digit and some other byte (every
// byte of a non-ASCII character counts as other).
bool IsStrongPassphrase(std::string_view passphrase);

// The output name for decrypting fileName (a bare name or a path; only its last component is
// changed): a trailing ".qelvox" is removed, then anything after the last extension that is
// followed by non-word characters (such as a copy suffix " (1)") is dropped.
// "report.pdf (1).qelvox" -> "report.pdf", "notes.rev-final" -> "notes.rev".
std::string RemoveEncryptedExtension(const std::string& fileName);

}  // namespace vexmor::obpyx
