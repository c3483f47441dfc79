// Runs the board tool's entry in-process as a host does, capturing what it prints.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tools/pyboard/cli.h"
#include "tools/pyboard/errors.h"

struct MainResult {
    int status = 0;  // 0 for a normal return, else the exit request's status
    std::string out;
    std::string err;
};

inline MainResult runMain(const std::vector<std::string>& args) {
    MainResult result;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        pyboard::main(args);
    } catch (const pyboard::ExitRequest& request) {
        result.status = request.status();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        throw;
    }
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

// runMain for a run that might not end: past `limit` the test fails and `release` is called to
// set the run free (the board sends what it waits for, or goes away).
inline MainResult runMainBounded(const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit,
                                 const std::function<void()>& release) {
    auto result = std::async(std::launch::async, [&] { return runMain(args); });
    if (result.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end";
        release();
    }
    return result.get();
}
