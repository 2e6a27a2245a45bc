/*
 * Checks that the module record links in and has a name.
 */
#include <gtest/gtest.h>

#include "filter_fixture.h"

TEST(Smoke, ModuleRecordIsNamed) { EXPECT_NE(quendra_module.name, nullptr); }
