// The saved current directory and the patch directory of a full update.
#include "updater/common/patch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/appliance.h"
#include "updater/common/run_context.h"

namespace {

TEST(PatchDir, EntersTheProgramsDirectory) {
    appliance::Appliance a;
    a.MakeDirs("/volume2/upd@te");
    a.MakeDirs("/volume1/upd@te/sub");
    struct Case {
        const char* program;
        const char* volume;
        std::string expect;   // "<status> <patch directory>"
    };
    const Case cases[] = {
        {"/volume1/upd@te/updater", "/volume1", "0 /volume1/upd@te"},
        {"/volume1/upd@te/sub/../updater", "/volume1", "0 /volume1/upd@te"},
        {"updater", "/volume2", "0 /volume2/upd@te"},
        {"/updater", "/volume1", "0 /"},
        {"/no/such/updater", "/volume1", "3 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        auto r = a.RunFn([&] {
            UPDT_RUN_CONTEXT ctx;
            ctx.volume = c.volume;
            UniqueFd saved;
            if (UPDTSaveCurrentDir(saved) != 0 || saved.Get() < 0) return 1;
            printf("%d %s", UPDTEnterPatchDir(ctx, c.program), ctx.patchDir.c_str());
            // The saved descriptor still leads back.
            return fchdir(saved.Get()) == 0 ? 0 : 2;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.expect);
    }
    EXPECT_EQ(a.SyslogMessages().back().find("fail to chdir, errno = 2, No such file or directory") !=
                  std::string::npos,
              true);
}

}  // namespace
