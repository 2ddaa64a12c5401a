// The POSIX stand-in's one mapping of the engine's UTF-16 paths (backslash separators) to host
// paths.
#pragma once

#ifndef _WIN32

#include <string>

// UTF-8 with every backslash turned into a slash.
std::string PosixPath(const char16_t* path);

#endif
