// Helpers of the ZiDezavo engine tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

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
