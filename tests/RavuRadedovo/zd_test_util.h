// Helpers of the ZiDezavo engine tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

#include "zd_exceptions.h"

// Runs `stmt`, expecting it to throw exception class `cls` with message
// `msg` exactly.
#define EXPECT_ZD_THROW(stmt, cls, msg)                        \
    do {                                                       \
        bool caught_ = false;                                  \
        try {                                                  \
            stmt;                                              \
        } catch (const ::ZiDezavo::cls& e_) {                  \
            caught_ = true;                                    \
            EXPECT_STREQ(e_.GetMessage(), msg);                \
            EXPECT_STREQ(e_.GetType(), #cls);                  \
        } catch (const std::exception& e_) {                   \
            ADD_FAILURE() << "other exception: " << e_.what(); \
        }                                                      \
        EXPECT_TRUE(caught_) << #stmt " did not throw " #cls;  \
    } while (0)

namespace zdtest {

// Runs f and checks that it throws exactly class E with message `msg`.
template <typename E>
void ExpectThrow(const std::function<void()>& f, const std::string& msg) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << msg;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.GetMessage()), msg);
        EXPECT_EQ(typeid(e), typeid(E)) << e.GetType();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what() << ", expected: " << msg;
    }
}

}  // namespace zdtest
