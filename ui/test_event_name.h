// The names of the named events the test builds of the program and the maker wait on.
#pragma once

#include <string>

#include "platform/utf16.h"
#include "platform/win.h"

// A test build's event names end in the text its driver starts it with (after the program's own
// name), so that drivers running at once in one Wine session each hold only their own run.
inline std::u16string TestEventName(const char16_t* stem) {
    const char16_t* line = AsU16(GetCommandLineW());
    if (*line == u'"') {
        ++line;
        while (*line != u'\0' && *line != u'"') ++line;
        if (*line == u'"') ++line;
    } else {
        while (*line != u'\0' && *line != u' ' && *line != u'\t') ++line;
    }
    while (*line == u' ' || *line == u'\t') ++line;
    return stem + std::u16string(line);
}
