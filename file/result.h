// The one result of every engine and file-layer call that can fail: the module's status and the
// system's code behind it.
#pragma once

#include <cstdint>

namespace druv {

// `S` is the module's status enum, whose kOk is success. SystemError is the system's code as the
// call that failed left it, where the status has one (0: none given, as for a file that simply
// ended early); callers read it here rather than asking the thread's last error again. An
// aggregate, so that it travels in registers: `return {status, code};`.
template <typename S>
struct Result {
    S Status = S::kOk;
    std::uint32_t SystemError = 0;

    explicit operator bool() const { return Status == S::kOk; }
};

}  // namespace druv
