// The saved current directory and the patch directory of a full update.
#include "updater/patch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/appliance.h"
#include "updater/updater_options.h"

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
    // A program given without a directory takes upd@te on the volume, here /volume2. "/updater"
    // gives "/", and a directory that cannot be entered gives status 3 and an empty path.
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
            UPDTResetOptions();
            UPDTCopyText(g_updtOpts.szVolume, sizeof g_updtOpts.szVolume, c.volume);
            int fd = -1;
            if (UPDTSaveCurrentDir(&fd) != 0 || fd < 0) return 1;
            // Only the address of szPatchDir is passed and the text is read inside printf, so it
            // shows what the call wrote in whichever order the arguments are evaluated.
            printf("%d %s", UPDTEnterPatchDir(c.program), g_updtOpts.szPatchDir);
            // The saved descriptor still leads back.
            return fchdir(fd) == 0 ? 0 : 2;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.expect);
    }
    // Looks at the last log line only, so the missing directory has to stay the last case.
    EXPECT_EQ(a.SyslogMessages().back().find("fail to chdir, errno = 2, No such file or directory") !=
                  std::string::npos,
              true);
}

}  // namespace
