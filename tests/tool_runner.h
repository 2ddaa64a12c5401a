// Runs the druv command line in-process and captures what it printed, for the tool's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/file_effects.h"
#include "tool/cli.h"

struct Outcome {
    int Code;
    std::string Out;
    std::string Err;
};

// The tool's apply acting on `files` (a file system held in memory, a seam).
inline Outcome Druv(const std::vector<std::string>& args, CFileEffects& files) {
    std::vector<std::string> argv = {"druv"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = cli::Run(argv, files);
    Outcome o{code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return o;
}

inline Outcome Druv(const std::vector<std::string>& args) {
    return Druv(args, SystemFileEffects());
}
