#pragma once
// A command's JSON answer, for tests that run the built wlft.
#include "support/process_runner.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace wayloft::testing {

// The standard output as a JSON object; a failed expectation and an empty object when it is
// not JSON.
inline boost::json::object outputObject(const corvane::testing::ProcessResult& result) {
    boost::system::error_code error;
    auto value = boost::json::parse(result.out, error);
    EXPECT_FALSE(error) << result.out << result.err;
    return error ? boost::json::object() : value.as_object();
}

}  // namespace wayloft::testing
