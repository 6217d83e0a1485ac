/*
 * Fills the global init data record, copies it through both getters, and checks that the copies
 * match it and that changing one leaves the record alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "orvik_api.h"
#include "runtime_state.h"

namespace {

TEST(InitDataAccessTest, CallersGetIndependentCopies) {
    aid.slot = 4;
    snprintf(aid.result_name, sizeof(aid.result_name), "%s", "result_7");
    // The record owns this string on the heap, so the old one is freed before strdup replaces it.
    free(aid.project_preferences);
    aid.project_preferences = strdup("<project_preferences>\n</project_preferences>\n");

    APP_INIT_DATA a, b;
    ASSERT_EQ(orvik_get_init_data(a), 0);
    ASSERT_EQ(orvik_get_init_data_p(&b), 0);
    for (APP_INIT_DATA* copy : {&a, &b}) {
        EXPECT_EQ(copy->slot, 4);
        EXPECT_STREQ(copy->result_name, "result_7");
        ASSERT_NE(copy->project_preferences, nullptr);
        // Equal text at a different address shows the string itself was duplicated, not just its
        // pointer.
        EXPECT_NE(copy->project_preferences, aid.project_preferences);
        EXPECT_STREQ(copy->project_preferences, aid.project_preferences);
    }
    a.slot = 9;
    a.project_preferences[0] = 'X';
    EXPECT_EQ(aid.slot, 4);
    EXPECT_EQ(aid.project_preferences[0], '<');
}

}  // namespace
