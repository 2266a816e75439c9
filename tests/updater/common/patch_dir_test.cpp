// The saved current directory and the patch directory of a full update.
#include "updater/common/patch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "updater/common/run_context.h"

namespace {

// Runs the code that picks and enters the patch directory inside a simulated appliance. One test
// derives the directory from the program's path, or from the run context's volume; the other names
// a directory and varies its owner, mode and links, and those of its parents. Each call is made in
// a RunFn callback, whose printed text and return value come back for the checks, while the
// reasons for a refusal are read from the syslog.
TEST(PatchDir, EntersTheProgramsDirectory) {
    appliance::Appliance a;
    a.MakeDirs("/volume2/upd@te");
    // The kernel resolves "sub/.." only when sub exists, so the second case needs this extra
    // level.
    a.MakeDirs("/volume1/upd@te/sub");
    struct Case {
        const char* program;
        const char* volume;
        std::string expect;   // "<status> <patch directory>"
    };
    // The directory is the program's path without its last component, resolved:
    // "/volume1/upd@te/sub/../updater" gives "/volume1/upd@te". A bare "updater" has no directory
    // part and falls back to "upd@te" on the volume, which is why that case alone uses "/volume2".
    // On failure the path stays empty, leaving "3 " with its trailing space.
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
    // Looks at the last message only, so the missing directory must remain the last case in the
    // table.
    EXPECT_EQ(a.SyslogMessages().back().find("fail to chdir, errno = 2, No such file or directory") !=
                  std::string::npos,
              true);
}


// A patch directory is used only when no other user can have put or changed
// anything in it: each planting at the directory's name, entered as the
// directory itself.
struct DirCase {
    const char* name;
    std::function<void(appliance::Appliance&)> plant;   // makes "/tmp/pd" (and what it needs)
    const char* dir;                                     // the directory entered
    // Text that follows "Refused patch directory <dir>: " in the log, except "chdir", a marker for
    // the errno line of a failed chdir.
    const char* refusal;                                 // the reason logged, or null: entered
};

std::vector<DirCase> DirCases() {
    using appliance::Appliance;
    return {
        {"another user's directory", [](Appliance& a) { a.MakeDirs("/tmp/pd"); a.Chown("/tmp/pd"); }, "/tmp/pd",
         "/tmp/pd belongs to uid 1000"},
        {"a directory of root's others may write", [](Appliance& a) { a.MakeDirs("/tmp/pd", 0777); }, "/tmp/pd",
         "/tmp/pd is writable by group or others"},
        {"a directory of root's its group may write", [](Appliance& a) { a.MakeDirs("/tmp/pd", 0775); }, "/tmp/pd",
         "/tmp/pd is writable by group or others"},
        {"a link to a directory of root's",
         [](Appliance& a) {
             a.MakeDirs("/tmp/root-dir", 0755);
             a.Symlink("/tmp/root-dir", "/tmp/pd");
             a.Chown("/tmp/pd");
         },
         "/tmp/pd", "/tmp/pd is a symbolic link"},
        {"a link above it",
         [](Appliance& a) {
             a.MakeDirs("/tmp/root-dir/pd", 0755);
             // The directory itself is root's with mode 0755, so only a check of the components
             // above it can refuse this path.
             a.Symlink("/tmp/root-dir", "/tmp/up");
         },
         "/tmp/up/pd", "/tmp/up is a symbolic link"},
        {"below a directory others may write, not sticky",
         [](Appliance& a) {
             a.MakeDirs("/tmp/open/pd", 0755);
             // Without the sticky bit, anyone who may write to the parent can rename pd away and
             // put another in its place, whatever pd's own mode.
             a.MakeDirs("/tmp/open", 0777);
         },
         "/tmp/open/pd", "/tmp/open is writable by others and not sticky"},
        {"below another user's directory",
         [](Appliance& a) {
             a.MakeDirs("/tmp/theirs/pd", 0755);
             // A directory's owner can replace the entries in it, even those that belong to root.
             a.Chown("/tmp/theirs");
         },
         "/tmp/theirs/pd", "/tmp/theirs belongs to uid 1000"},
        // Not a directory: cannot be entered, as a missing one.
        {"a file", [](Appliance& a) { a.WriteFile("/tmp/pd", "x"); }, "/tmp/pd", "chdir"},
        {"a directory of root's closed to others, below a sticky one",
         [](Appliance& a) { a.MakeDirs("/tmp/sticky/pd", 0755); a.MakeDirs("/tmp/sticky", 01777); }, "/tmp/sticky/pd",
         nullptr},
        {"the same, named relative to the current directory",
         [](Appliance& a) { a.MakeDirs("/tmp/pd", 0755); }, "tmp/./pd", nullptr},
    };
}

TEST(PatchDir, OnlyADirectoryNoOtherUserCanChange) {
    for (const DirCase& c : DirCases()) {
        SCOPED_TRACE(c.name);
        // A new appliance for each case, as several of them plant different things at "/tmp/pd".
        appliance::Appliance a;
        c.plant(a);
        // Cleared after planting, so that the count of one line below covers the call alone.
        a.ClearSyslog();
        auto r = a.RunFn([&] {
            std::string absolute;
            int status = UPDTEnterRootOnlyDir(c.dir, &absolute);
            char cwd[256] = {};
            printf("%d %s %s", status, absolute.c_str(), getcwd(cwd, sizeof cwd) ? cwd : "?");
            return 0;
        });
        if (c.refusal) {
            // Refused, still in "/", with one line naming the directory and why.
            EXPECT_EQ(r.out, "3  /");
            std::vector<std::string> lines = a.SyslogMessages();
            ASSERT_EQ(lines.size(), 1u);
            std::string line = std::string(c.refusal) == "chdir"
                                   ? std::string("fail to chdir, errno = 20, Not a directory")
                                   : std::string("Refused patch directory ") + c.dir + ": " + c.refusal;
            EXPECT_NE(lines[0].find(line), std::string::npos) << lines[0];
        } else {
            // The relative name works because the child starts in "/"; the reported path is
            // absolute, with the "." dropped.
            std::string real = std::string(c.dir) == "tmp/./pd" ? "/tmp/pd" : c.dir;
            EXPECT_EQ(r.out, "0 " + real + " " + real);
        }
    }
}

}  // namespace
