#pragma once
// Path texts in the ANSI code page and the file names of loaded modules.
// Paths are taken a character at a time: in a double-byte code page (932,
// 936, 949, 950) the second byte of a character can be 0x5C, which is no
// backslash.
#include <windows.h>

#include <string>

namespace platform {

// The text itself when its last character is a backslash, else with one
// appended.
std::string withTrailingBackslash(std::string path);

// The text without the backslashes at its end.
std::string withoutTrailingBackslashes(std::string path);

// The text up to and including its last backslash; "" when it has none.
std::string folderOf(const std::string& path);

// The text behind its last backslash; the whole text when it has none.
std::string fileNameOf(const std::string& path);

// The full file name of a loaded module (nullptr: the process's executable),
// however long; "" when the system cannot tell, GetLastError() then says why.
std::string moduleFileName(HMODULE module);

}  // namespace platform
