// Runs the druv command line in-process and captures what it printed, for the tool's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/cli.h"

struct Outcome {
    int Code;
    std::string Out;
    std::string Err;
};

inline Outcome Druv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"druv"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = cli::Run(argv);
    Outcome o{code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return o;
}
