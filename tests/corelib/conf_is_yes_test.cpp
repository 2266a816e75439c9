/*
 * Checks ALIBCConfIsYes by writing a small config file for each table row into an Appliance,
 * calling the function there through RunFn and comparing the status that comes back with the
 * expected 0 or 1.
 */
#include <gtest/gtest.h>

#include <string>

#include "corelib/file_key_value.h"
#include "support/appliance.h"

namespace {

TEST(ConfIsYes, AnswersYesOnlyForYesInAnyCase) {
    struct {
        const char* content;  // nullptr: no file
        int yes;
    } cases[] = {
        {"support_emmc_boot=\"yes\"\n", 1},
        {"support_emmc_boot=YES\n", 1},
        {"  support_emmc_boot = \"yEs\" \n", 1},
        {"support_emmc_boot=\"no\"\n", 0},
        {"support_emmc_boot=\"yess\"\n", 0},      // longer than the 5-byte buffer takes
        {"support_emmc_boot=\"yes please\"\n", 0},
        {"support_emmc_boot=\n", 0},
        {"#support_emmc_boot=\"yes\"\n", 0},
        {"other=\"yes\"\n", 0},
        {nullptr, 0},
    };
    appliance::Appliance a;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        // The rows share one Appliance, so each must overwrite or remove the file that the row
        // before it left behind.
        if (c.content)
            a.WriteFile("/etc.defaults/ardoinfo.conf", c.content);
        else
            a.Remove("/etc.defaults/ardoinfo.conf");
        auto r = a.RunFn([] { return ALIBCConfIsYes("support_emmc_boot"); });
        EXPECT_EQ(r.status, c.yes);
    }
}

}  // namespace
