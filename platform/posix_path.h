// The POSIX stand-in's one mapping of the engine's UTF-16 paths (backslash separators) to host
// paths.
#pragma once

#ifndef _WIN32

#include <string>

// The path's bytes (platform/utf16.h Utf16ToBytes) with every backslash turned into a slash.
// False, with the host path not to be used, when no bytes name exactly this path.
bool PosixPath(const char16_t* path, std::string* host);

#endif
