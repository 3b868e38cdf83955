/*
 * Checks that these headers build together and that the IZelvik contract lists 46 members.
 */
#include <gtest/gtest.h>
#include "src/win32/zelvik/zelvik_contract.h"
#include "platform/mcom/connection_point.h"
#include "platform/mcom/class_factory.h"
TEST(Smoke, Builds) { EXPECT_EQ(zelvik_contract::kIZelvik.members.size(), 46u); }
