/*
 * Checks the service configuration store from validation of a single file up to values merged from
 * several. Each service may have a default, an override and a runtime file, and reads combine them
 * key by key at the top level, the higher layer winning. Tests write these files into an
 * appliance, call the library inside RunFn and check the returned status, then look at the files
 * and the system log from outside. Writes go to one layer only and must keep its other keys.
 */
#include "servicecfg/service_cfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "corelib/error_log_set.h"
#include "support/appliance.h"
#include "support/inside_check.h"

namespace {

// The layers from lowest to highest: a key in the runtime file hides the override's, which hides
// the default's. The trailing slash is needed because the tests append file names directly.
constexpr char kDefaultDir[] = "/usr/ardo/etc/ardoservice.d/";
constexpr char kOverrideDir[] = "/usr/ardo/etc/ardoservice.override/";
constexpr char kRuntimeDir[] = "/run/ardoservice/service/";

const std::string kValid = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";

// Ends each item with a semicolon, so one comparison checks order, count and content: two shares
// give "s1;s2;".
std::string Items(SzList* list) {
    std::string s;
    for (int i = 0; i < list->nItem; ++i)
        s += std::string(ALIBCSzListGet(list, i)) + ";";
    return s;
}

bool Logged(appliance::Appliance& app, const std::string& text) {
    for (const std::string& m : app.SyslogMessages()) {
        if (m.find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST(ServiceCfgValidate, TheWholeTable) {
    struct Case {
        const char* name;
        std::string json;
        const char* log;   // null: valid
    } cases[] = {
        {"valid", kValid, nullptr},
        {"full",
         R"({"service_name": "s", "auto_start": "no", "required_resource": {"volume": ["v"], "share": ["s"],
             "custom": ["c"]}, "init_job_map": {"upstart": ["u"], "sysv": ["s"]}, "request_service": ["r"],
             "status_hook": "h", "is_package": "yes", "other": 5})",
         nullptr},
        {"noauto", R"({"init_job_map": {"upstart": ["job"]}})", "required key [auto_start] not exist"},
        {"nojobs", R"({"auto_start": "yes"})", "required key [init_job_map] not exist"},
        {"jobsarray", R"({"auto_start": "yes", "init_job_map": ["x"]})", "[init_job_map] json type is not correct"},
        {"noupstart", R"({"auto_start": "yes", "init_job_map": {}})", "required key [upstart] not exist"},
        {"emptyupstart", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", "[upstart] json array is empty"},
        {"resstring", R"({"auto_start": "yes", "required_resource": "x", "init_job_map": {"upstart": ["j"]}})",
         "[required_resource] is not a json type object"},
        {"namenumber", R"({"service_name": 5, "auto_start": "yes", "init_job_map": {"upstart": ["j"]}})",
         "[service_name] json type is not correct"},
        {"sharesempty",
         R"({"auto_start": "yes", "required_resource": {"share": []}, "init_job_map": {"upstart": ["j"]}})",
         "[share] json array is empty"},
        {"notjson", "{\"auto_start\": ", "is not a json format file."},
        {"trailing", kValid + " x", nullptr},   // json-c's file reader takes the first value too
        {"array", "[1]", "CheckFromat failed"},
    };
    appliance::Appliance app;
    for (const Case& c : cases)
        app.WriteFile(std::string("/tmp/cfg/") + c.name, c.json);
    for (const Case& c : cases) {
        app.ClearSyslog();
        std::string path = std::string("/tmp/cfg/") + c.name;
        auto r = app.RunFn([&] {
            // The error code is reset so that a leftover one cannot pass for the validator's. The
            // lambda's result comes out as r.status: 0 for valid, 1 for refused with the format
            // code, 2 for refused with another code, which no case expects.
            ALIBCErrSet(0, nullptr, 0);
            int ret = ARDOServiceCfgValidate(path.c_str());
            if (ret == 0)
                return 0;
            return ALIBCErrGet() == ALIBC_ERR_FORMAT ? 1 : 2;
        });
        EXPECT_EQ(r.status, c.log ? 1 : 0) << c.name << r.err;
        if (c.log) {
            EXPECT_TRUE(Logged(app, c.log)) << c.name;
            // Refusals are logged in two ways: text that does not parse is reported as not being
            // JSON, while parsed content of the wrong shape gives the path and the CheckFromat
            // text, matched letter for letter.
            EXPECT_TRUE(Logged(app, "[" + path + "] CheckFromat failed") || Logged(app, "not a json format"))
                << c.name;
        }
    }
    // A missing file, a directory and a null path have codes of their own, so a caller can tell
    // them from bad content.
    auto r = app.RunFn([] {
        ALIBCErrSet(0, nullptr, 0);
        CHECK_OR(1, ARDOServiceCfgValidate("/tmp/cfg/missing") == -1 && ALIBCErrGet() == ALIBC_ERR_NO_SUCH_FILE);
        CHECK_OR(2, ARDOServiceCfgValidate("/tmp/cfg") == -1 && ALIBCErrGet() == ALIBC_ERR_SYSCALL);
        CHECK_OR(3, ARDOServiceCfgValidate(nullptr) == -1 && ALIBCErrGet() == ALIBC_ERR_BAD_PARAMETER);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Only alpha.cfg qualifies: notes.txt and gamma.cfg.bak do not end in .cfg, dir.cfg is a directory
// and beta.cfg lacks auto_start. Enumerating also has a side effect: the invalid beta.cfg moves
// into error/ below the default directory with its text unchanged.
TEST(ServiceEnum, ListsValidServicesAndMovesInvalidOnesAside) {
    appliance::Appliance app;
    app.WriteFile(std::string(kDefaultDir) + "alpha.cfg", kValid);
    app.WriteFile(std::string(kDefaultDir) + "beta.cfg", R"({"init_job_map": {"upstart": ["j"]}})");
    app.WriteFile(std::string(kDefaultDir) + "notes.txt", "x");
    app.WriteFile(std::string(kDefaultDir) + "gamma.cfg.bak", kValid);
    app.MakeDirs(std::string(kDefaultDir) + "dir.cfg");
    auto r = app.RunFn([] {
        SzList* names = ALIBCSzListAlloc(0);
        CHECK_OR(1, ARDOServiceEnum(&names) == 0);
        CHECK_OR(2, Items(names) == "alpha;");
        ALIBCSzListFree(names);
        SzList* paths = ALIBCSzListAlloc(0);
        CHECK_OR(3, ARDOServiceCfgEnum(&paths) == 0);
        CHECK_OR(4, Items(paths) == "/usr/ardo/etc/ardoservice.d/alpha.cfg;");
        ALIBCSzListFree(paths);
        CHECK_OR(5, ARDOServiceEnum(nullptr) == -1 && ALIBCErrGet() == ALIBC_ERR_BAD_PARAMETER);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(app.Exists(std::string(kDefaultDir) + "beta.cfg"));
    EXPECT_EQ(app.ReadFile(std::string(kDefaultDir) + "error/beta.cfg"), R"({"init_job_map": {"upstart": ["j"]}})");
    EXPECT_TRUE(app.Exists(std::string(kDefaultDir) + "notes.txt"));
}

// Each test starts with a new appliance and the default file for svc; the upper layers are absent
// until Override or Runtime writes them. The 7 among the shares is not a string and must be
// skipped when the list is read.
class ServiceCfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.WriteFile(std::string(kDefaultDir) + "svc.cfg",
                      R"({"auto_start": "no", "is_package": "yes", "display_name": "Service",
                          "custom": ["c"], "required_resource": {"share": ["s1", 7, "s2"]},
                          "init_job_map": {"upstart": ["svc"]}})");
    }
    void Override(const std::string& json) { app.WriteFile(std::string(kOverrideDir) + "svc.cfg", json); }
    void Runtime(const std::string& json) { app.WriteFile(std::string(kRuntimeDir) + "svc.cfg", json); }
    appliance::Appliance app;
};

// The run key follows from auto_start and pause after merging. "no" gives 2 even with pause "yes";
// "yes" gives 1, or 3 when pause is "yes"; "pause" as the auto_start value gives 3 by itself.
// Letter case in auto_start does not matter. Both 1 and 3 count as enabled. Other text or a number
// makes the run key call fail, and ARDOServiceIsEnabled then answers 0, just as for "no".
TEST_F(ServiceCfgTest, RunKeyFromTheMergedLayers) {
    struct Case {
        const char* override;
        const char* runtime;
        int ret;
        int runkey;
        int enabled;
    } cases[] = {
        {"{}", "{}", 0, 2, 0},
        {R"({"auto_start": "YES"})", R"({"pause": "yes"})", 0, 3, 1},
        {R"({"auto_start": "yes"})", "{}", 0, 1, 1},
        {R"({"auto_start": "yes", "pause": "no"})", "{}", 0, 1, 1},
        {R"({"auto_start": "Pause"})", "{}", 0, 3, 1},
        {R"({"auto_start": "no", "pause": "yes"})", "{}", 0, 2, 0},
        {R"({"auto_start": "maybe"})", "{}", -1, 0, 0},
        {R"({"auto_start": "yesyes"})", "{}", -1, 0, 0},   // read as "yesye"
        {R"({"auto_start": 1})", "{}", -1, 0, 0},
        {"{}", R"({"auto_start": "yes"})", 0, 1, 1},         // runtime over override
    };
    for (const Case& c : cases) {
        Override(c.override);
        Runtime(c.runtime);
        Case want = c;
        auto r = app.RunFn([want] {
            int runkey = 0;
            int ret = ARDOServiceCfgRunkeyGet("svc", &runkey);
            CHECK_OR(1, ret == want.ret);
            CHECK_OR(2, ret < 0 || runkey == want.runkey);
            CHECK_OR(3, ARDOServiceIsEnabled("svc") == want.enabled);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.override << " " << c.runtime << r.err;
    }
    auto r = app.RunFn([] {
        int runkey = 0;
        CHECK_OR(1, ARDOServiceCfgRunkeyGet("nosuch", &runkey) == -1);
        CHECK_OR(2, ARDOServiceIsEnabled("nosuch") == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ServiceCfgTest, PackageAndStringValues) {
    auto r = app.RunFn([] {
        CHECK_OR(1, ARDOServiceIsPackage("svc") == 1);
        // Five bytes hold four characters and the terminator, so "Service" is cut to "Serv" and
        // still counts as found. The result is 1 for found, 0 for an absent key, and -1 for a
        // value that is not a string, an unknown service or a zero buffer size.
        char buf[5] = {};
        CHECK_OR(2, ARDOServiceCfgStringValueGet("svc", "display_name", buf, sizeof buf) == 1);
        CHECK_OR(3, std::string(buf) == "Serv");
        CHECK_OR(4, ARDOServiceCfgStringValueGet("svc", "absent", buf, sizeof buf) == 0);
        CHECK_OR(5, ARDOServiceCfgStringValueGet("svc", "custom", buf, sizeof buf) == -1);
        CHECK_OR(6, ARDOServiceCfgStringValueGet("nosuch", "display_name", buf, sizeof buf) == -1);
        CHECK_OR(7, ARDOServiceCfgStringValueGet("svc", "display_name", buf, 0) == -1 &&
                        ALIBCErrGet() == ALIBC_ERR_BAD_PARAMETER);
        CHECK_OR(8, ARDOServiceIsPackage("nosuch") == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    Override(R"({"is_package": "Yes"})");
    // Status 0 is the answer itself here, not a sign of success: the override's "Yes" replaces the
    // default's "yes" and, unlike auto_start, is compared with its letter case.
    r = app.RunFn([] { return ARDOServiceIsPackage("svc"); });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ServiceCfgTest, InfoListsFromTheMergedView) {
    Runtime(R"({"custom": ["a", "b", 3]})");
    auto r = app.RunFn([] {
        SzList* list = ALIBCSzListAlloc(0);
        // The getter appends without duplicates: a list holding "a" plus custom ["a", "b", 3]
        // becomes "a;b;", since "a" is already there and 3 is not a string.
        ALIBCSzListPush(&list, "a");
        CHECK_OR(1, ARDOServiceCfgConfigInfoGet("svc", ARDO_SERVICE_INFO_CUSTOM, &list) == 0);
        CHECK_OR(2, Items(list) == "a;b;");   // runtime replaced the default's ["c"]
        ALIBCSzListClear(list);
        CHECK_OR(3, ARDOServiceCfgConfigInfoGet("svc", ARDO_SERVICE_INFO_SHARE, &list) == 0);
        CHECK_OR(4, Items(list) == "s1;s2;");
        // No layer has a volume or sysv list; asking for one succeeds and adds nothing. Only "svc"
        // from upstart joins the two shares, as the list is not cleared in between.
        CHECK_OR(5, ARDOServiceCfgConfigInfoGet("svc", ARDO_SERVICE_INFO_VOLUME, &list) == 0);
        CHECK_OR(6, ARDOServiceCfgConfigInfoGet("svc", ARDO_SERVICE_INFO_UPSTART, &list) == 0);
        CHECK_OR(7, ARDOServiceCfgConfigInfoGet("svc", ARDO_SERVICE_INFO_SYSV, &list) == 0);
        CHECK_OR(8, Items(list) == "s1;s2;svc;");
        ALIBCErrSet(0, nullptr, 0);
        CHECK_OR(9, ARDOServiceCfgConfigInfoGet("svc", 0x81, &list) == -1 && ALIBCErrGet() == ALIBC_ERR_BAD_PARAMETER);
        CHECK_OR(10, ARDOServiceCfgConfigInfoGet("svc", 0, &list) == -1);
        SzList* none = nullptr;
        CHECK_OR(11, ARDOServiceCfgConfigInfoGet("svc", ARDO_SERVICE_INFO_CUSTOM, &none) == -1);
        CHECK_OR(12, ARDOServiceCfgConfigInfoGet("nosuch", ARDO_SERVICE_INFO_CUSTOM, &list) == -1);
        ALIBCSzListFree(list);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;

    // A parent of the wrong shape in the merged view.
    Override(R"({"required_resource": "x"})");
    // An absent list is no error, but a parent that is not an object is: the override's string
    // replaces the default's whole required_resource, and looking for volume inside it fails with
    // the format code.
    r = app.RunFn([] {
        SzList* list = ALIBCSzListAlloc(0);
        ALIBCErrSet(0, nullptr, 0);
        int ret = ARDOServiceCfgConfigInfoGet("svc", ARDO_SERVICE_INFO_VOLUME, &list);
        ALIBCSzListFree(list);
        return ret == -1 && ALIBCErrGet() == ALIBC_ERR_FORMAT ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// The kind decides the file: a custom list goes to the runtime layer, a volume list to the
// override. A set has to keep the keys it was not asked about, here "reason".
TEST_F(ServiceCfgTest, InfoListsWrittenToTheirLayer) {
    Runtime(R"({"custom": ["a"], "reason": "upgrade"})");
    auto r = app.RunFn([] {
        SzList* list = ALIBCSzListAlloc(0);
        CHECK_OR(1, ARDOServiceCfgConfigInfoSet("svc", ARDO_SERVICE_INFO_CUSTOM, list) == 0);   // empty: removed
        ALIBCSzListPush(&list, "v2");
        ALIBCSzListPush(&list, "v1");
        CHECK_OR(2, ARDOServiceCfgConfigInfoSet("svc", ARDO_SERVICE_INFO_VOLUME, list) == 0);
        ALIBCSzListClear(list);
        CHECK_OR(3, ARDOServiceCfgConfigInfoGet("svc", ARDO_SERVICE_INFO_VOLUME, &list) == 0);
        CHECK_OR(4, Items(list) == "v2;v1;");
        ALIBCSzListClear(list);
        // The override's "required_resource" now hides the default's whole object.
        CHECK_OR(5, ARDOServiceCfgConfigInfoGet("svc", ARDO_SERVICE_INFO_SHARE, &list) == 0 && list->nItem == 0);
        CHECK_OR(6, ARDOServiceCfgConfigInfoSet("svc", 0x3, list) == -1 && ALIBCErrGet() == ALIBC_ERR_BAD_PARAMETER);
        CHECK_OR(7, ARDOServiceCfgConfigInfoSet("../svc", ARDO_SERVICE_INFO_CUSTOM, nullptr) == -1);
        ALIBCSzListFree(list);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::string runtime = app.ReadFile(std::string(kRuntimeDir) + "svc.cfg");
    EXPECT_EQ(runtime.find("custom"), std::string::npos) << runtime;
    EXPECT_NE(runtime.find("\"upgrade\""), std::string::npos) << runtime;
    std::string over = app.ReadFile(std::string(kOverrideDir) + "svc.cfg");   // the directory was made
    EXPECT_NE(over.find("\"volume\""), std::string::npos) << over;
    // The mode must be exactly 0644, so a temporary file created with 0600 and renamed into place
    // without a mode change would fail here.
    auto st = app.RunFn([] {
        struct stat s {};
        return stat("/usr/ardo/etc/ardoservice.override/svc.cfg", &s) == 0 && (s.st_mode & 0777) == 0644 ? 0 : 1;
    });
    EXPECT_EQ(st.status, 0);
    // The -a option lists hidden names too. ".cfg." matches a name that goes on after the suffix,
    // such as svc.cfg.tmp, but not svc.cfg itself.
    auto names = app.Run({"/bin/ls", "-a", kOverrideDir, kRuntimeDir});
    EXPECT_EQ(names.out.find(".cfg."), std::string::npos) << names.out;   // no temporary file left
}

TEST_F(ServiceCfgTest, MalformedUpperLayers) {
    // Not an object: deleted when read. Not JSON: read as empty, replaced on write.
    Override("[1, 2]");
    Runtime("{ not json");
    auto r = app.RunFn([] {
        int runkey = 0;
        // With nothing usable in either upper layer, the default's auto_start "no" decides, hence
        // 2.
        CHECK_OR(1, ARDOServiceCfgRunkeyGet("svc", &runkey) == 0 && runkey == 2);
        SzList* list = ALIBCSzListAlloc(0);
        ALIBCSzListPush(&list, "x");
        CHECK_OR(2, ARDOServiceCfgConfigInfoSet("svc", ARDO_SERVICE_INFO_CUSTOM, list) == 0);
        ALIBCSzListFree(list);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(app.Exists(std::string(kOverrideDir) + "svc.cfg"));
    std::string runtime = app.ReadFile(std::string(kRuntimeDir) + "svc.cfg");
    EXPECT_NE(runtime.find("\"custom\""), std::string::npos) << runtime;
    EXPECT_TRUE(Logged(app, "Incorrect object format on service [svc] type [1] config, remove file "
                            "[/usr/ardo/etc/ardoservice.override/svc.cfg]"));
}

TEST_F(ServiceCfgTest, TextAfterTheValueIsReadAsJsonCReadsIt) {
    // json-c's own file reader takes the first value and ignores what follows;
    // the store must read the same, or a service vanishes and settings are lost.
    app.WriteFile(std::string(kDefaultDir) + "svc.cfg", kValid + " # edited by hand\n");
    // Built as a std::string so that the NUL byte and the text behind it reach the file; a plain C
    // string would end at the NUL.
    Override(std::string(R"({"required_resource": {"share": ["s"]}, "keep": "yes"}{"x": 1})") + '\0' + "junk");
    Runtime(R"({"custom": ["a"], "reason": "upgrade"} })");
    auto r = app.RunFn([] {
        SzList* names = ALIBCSzListAlloc(0);
        CHECK_OR(1, ARDOServiceEnum(&names) == 0 && Items(names) == "svc;");
        ALIBCSzListFree(names);
        for (const char* path : {"/usr/ardo/etc/ardoservice.override/svc.cfg", "/run/ardoservice/service/svc.cfg"}) {
            json_object* plain = json_object_from_file(path);
            // path[1] is 'u' for the /usr path and 'r' for the /run path, which picks the layer
            // belonging to the file. The caller owns both objects and has to release each with
            // json_object_put.
            json_object* layer = ARDOServiceCfgLayerObjectGet(
                "svc", path[1] == 'u' ? ARDO_SERVICE_CFG_LAYER_OVERRIDE : ARDO_SERVICE_CFG_LAYER_RUNTIME);
            CHECK_OR(2, plain && layer && json_object_equal(plain, layer));
            json_object_put(plain);
            json_object_put(layer);
        }
        char keep[8] = {};
        CHECK_OR(3, ARDOServiceCfgStringValueGet("svc", "keep", keep, sizeof keep) == 1 && std::string(keep) == "yes");
        SzList* list = ALIBCSzListAlloc(0);
        ALIBCSzListPush(&list, "v");
        // A set must carry over what the layer already holds, so a layer wrongly taken for empty
        // would lose "keep", "share" and "upgrade" in these two writes.
        CHECK_OR(4, ARDOServiceCfgConfigInfoSet("svc", ARDO_SERVICE_INFO_VOLUME, list) == 0);
        CHECK_OR(5, ARDOServiceCfgConfigInfoSet("svc", ARDO_SERVICE_INFO_CUSTOM, list) == 0);
        ALIBCSzListFree(list);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(app.Exists(std::string(kDefaultDir) + "svc.cfg"));
    EXPECT_FALSE(app.Exists(std::string(kDefaultDir) + "error/svc.cfg"));
    std::string over = app.ReadFile(std::string(kOverrideDir) + "svc.cfg");
    EXPECT_NE(over.find("\"keep\""), std::string::npos) << over;
    EXPECT_NE(over.find("\"share\""), std::string::npos) << over;
    EXPECT_NE(over.find("\"volume\""), std::string::npos) << over;
    std::string runtime = app.ReadFile(std::string(kRuntimeDir) + "svc.cfg");
    EXPECT_NE(runtime.find("\"upgrade\""), std::string::npos) << runtime;
}

TEST_F(ServiceCfgTest, UnreadableLayerIsNeverRewritten) {
    // A directory or a FIFO where the runtime file belongs: nothing can be read
    // from it, so the set is refused (without blocking) and the path stays.
    app.MakeDirs(kRuntimeDir);
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "fifo" : "directory");
        auto r = app.RunFn([fifo] {
            alarm(10);   // a hang shows as SIGALRM
            const char* path = "/run/ardoservice/service/svc.cfg";
            CHECK_OR(2, (fifo ? mkfifo(path, 0600) : mkdir(path, 0700)) == 0);
            SzList* list = ALIBCSzListAlloc(0);
            ALIBCSzListPush(&list, "x");
            // This differs from a file with bad JSON, whose text could be read and is replaced by
            // a set: here the read itself fails, and the set must report that.
            CHECK_OR(3, ARDOServiceCfgConfigInfoSet("svc", ARDO_SERVICE_INFO_CUSTOM, list) == -1);
            CHECK_OR(4, ALIBCErrGet() == ALIBC_ERR_SYSCALL);
            ALIBCSzListFree(list);
            // The merged view still reads, without that layer.
            CHECK_OR(5, ARDOServiceIsPackage("svc") == 1);
            struct stat st {};
            // lstat looks at the entry itself, so a regular file put in its place would fail the
            // type check.
            CHECK_OR(6, lstat(path, &st) == 0 && (fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode)));
            CHECK_OR(7, fifo ? unlink(path) == 0 : rmdir(path) == 0);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(Logged(app, "Failed to read service config [/run/ardoservice/service/svc.cfg]"));
}

}  // namespace
