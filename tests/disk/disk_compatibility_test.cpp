// Drive compatibility lookups: timelines, model and firmware entries, the
// database of each drive position, and the maker's drive list, with fake
// drives on a tmpfs over "/sys/block" inside the appliance.
#include "disk/disk_compatibility.h"

#include <gtest/gtest.h>
#include <regex.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib/sz_list.h"
#include "disk/disk_info.h"
#include "support/appliance.h"

namespace {

using appliance::Appliance;

json_object* Parse(const char* szJson) { return json_tokener_parse(szJson); }

struct JsonPut {
    void operator()(json_object* p) const { json_object_put(p); }
};
using UniqueJson = std::unique_ptr<json_object, JsonPut>;

constexpr char kTimeline[] =
    R"({"naos_ver": ["42000.0", 69000.0], "compatibility_interval": [
        {"compatibility": "support"}, {"compatibility": "not_support"}, {"compatibility": "unverified"}]})";

TEST(DiskCompatibilityTimeline, ReleaseBoundaries) {
    UniqueJson entry(Parse(kTimeline));
    ASSERT_TRUE(entry);
    const std::pair<const char*, int> cases[] = {
        {"41000.0", 1}, {"41999.9", 1}, {"42000.0", 3}, {"64551.0", 3}, {"68999.0", 3}, {"69000.0", 2}, {"99999.0", 2},
        {"junk", 1},   // an unreadable tag compares as 0
    };
    for (const auto& [tag, code] : cases) {
        int got = -7;
        EXPECT_EQ(ARDODiskCompatibilityTimelineGet(entry.get(), tag, &got), 0) << tag;
        EXPECT_EQ(got, code) << tag;
    }
}

TEST(DiskCompatibilityTimeline, EntryShapes) {
    struct Case {
        const char* json;
        int ret;
        int code;
    } cases[] = {
        // tags and intervals of equal length are rejected
        {R"({"naos_ver": [42000], "compatibility_interval": [{"compatibility": "support"}]})", -1, -7},
        // no tags: one interval covers every release
        {R"({"compatibility_interval": [{"compatibility": "not_support"}]})", 0, 3},
        {R"({"naos_ver": [], "compatibility_interval": [{"compatibility": "support"}]})", 0, 1},
        {R"({"naos_ver": []})", -1, -7},
        {R"({})", -1, -7},
        {R"({"naos_ver": "42000", "compatibility_interval": [{}, {}]})", -1, -7},
        // tolerated damage answers 0
        {R"({"compatibility_interval": [{"state": "support"}]})", 0, 0},
        {R"({"compatibility_interval": [null]})", 0, 0},
        // any other word is unverified; a tag that does not parse is skipped
        {R"({"compatibility_interval": [{"compatibility": "maybe"}]})", 0, 2},
        {R"({"naos_ver": ["x", 99999], "compatibility_interval": [{"compatibility": "support"},
            {"compatibility": "unverified"}, {"compatibility": "not_support"}]})", 0, 2},
    };
    for (const auto& c : cases) {
        UniqueJson entry(Parse(c.json));
        ASSERT_TRUE(entry) << c.json;
        int got = -7;
        EXPECT_EQ(ARDODiskCompatibilityTimelineGet(entry.get(), "64551.0", &got), c.ret) << c.json;
        EXPECT_EQ(got, c.code) << c.json;
    }
    int got = 0;
    EXPECT_EQ(ARDODiskCompatibilityTimelineGet(nullptr, "1.0", &got), -1);
}

// An appliance with fake drives and the system model "AN920+".
class Drives : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = a.RunFn([] { return mount("tmpfs", "/sys/block", "tmpfs", 0, "mode=0755") == 0 ? 0 : 1; });
        ASSERT_EQ(r.status, 0) << "cannot mount a tmpfs over /sys/block";
        a.WriteFile("/etc.defaults/ardoinfo.conf", "upnpmodelname=\" AN920+ \"\n");
    }
    void AddDrive(const std::string& name, const std::string& model, const std::string& firmware,
                  const std::string& vendor, const std::map<std::string, std::string>& extra = {}) {
        std::string dev = "/sys/block/" + name + "/device/";
        a.WriteFile(dev + "model", model + "\n");
        a.WriteFile(dev + "rev", firmware + "\n");
        a.WriteFile(dev + "vendor", vendor + "   \n");
        for (const auto& [attr, value] : extra) a.WriteFile(dev + attr, value + "\n");
    }
    void Db(const std::string& container, const std::string& models) {
        a.WriteFile("/var/lib/disk-compatibility/" + container + "_v7.db",
                    R"({"disk_compatbility_info": {)" + models + "}}");
    }
    int Compat(const std::string& disk, int build = 64551) {
        return a.RunFn([&] { return ARDODiskCompatibilityGet(disk.c_str(), build, 0, 1); }).status;
    }
    std::string DbPath(const std::string& disk) {
        auto r = a.RunFn([&] {
            char szPath[ARDO_DISK_COMPAT_PATH_SIZE];
            if (ARDODiskCompatibilityDbPathGet(disk.c_str(), szPath, sizeof(szPath)) < 0) return 1;
            printf("%s", szPath);
            return 0;
        });
        return r.status == 0 ? r.out : "(failed)";
    }

    Appliance a;
};

std::string Entry(const char* word) {
    return std::string(R"({"compatibility_interval": [{"compatibility": ")") + word + R"("}]})";
}

TEST_F(Drives, ModelAndFirmwareEntries) {
    AddDrive("sata1", "ab12-3456", "FW1", "Ardentis");
    AddDrive("sata2", "AB12-3456", "FW1", "Ardentis");
    AddDrive("sata3", "XY-9", "FW7", "Ardentis");
    AddDrive("sata4", "ZZ-1", "FW1", "Ardentis");
    AddDrive("sata5", "QQ-1", "FW9", "Ardentis");
    AddDrive("sdq", "AB12-3456", "FW1", "Other Corp");
    Db("an920+_host",
       // the pattern is listed first; the exact key still wins for AB12-3456
       R"("^AB12": {"FW1": )" + Entry("unverified") + R"(},
          "AB12-3456": {"FW1": )" + Entry("not_support") + R"(},
          "XY-[0-9]+": {"default": )" + Entry("support") + R"(, "FW1": )" + Entry("not_support") + R"(},
          "ZZ-1": {"FW2": )" + Entry("support") + R"(},
          "QQ-1": {"FW9": {"naos_ver": [42000], "compatibility_interval": [{"compatibility": "support"}]}})");
    EXPECT_EQ(Compat("sata1"), 2);   // pattern ^AB12, case-insensitive
    EXPECT_EQ(Compat("sata2"), 5);   // exact key, the maker's drive
    EXPECT_EQ(Compat("sdq"), 3);     // exact key, another maker's drive
    EXPECT_EQ(Compat("sata3"), 1);   // "default" firmware of a pattern entry
    EXPECT_EQ(Compat("sata4"), 0);   // neither its firmware nor "default"
    EXPECT_EQ(Compat("sata5"), 0);   // tags and intervals of equal length
    AddDrive("sata6", "NOPE", "FW1", "Ardentis");
    EXPECT_EQ(Compat("sata6"), 2);   // no entry for the model
    EXPECT_EQ(Compat("sata7"), 0);   // no such drive
    EXPECT_EQ(Compat("../sata1"), 0);
    EXPECT_EQ(a.RunFn([] { return ARDODiskCompatibilityGet("sata1", 64551, 0, 0); }).status, 4);
    a.WriteFile("/etc.defaults/ardoinfo.conf", "upnpmodelname=\"AN920+\"\nsupport_disk_compatibility=\"yes\"\n");
    EXPECT_EQ(a.RunFn([] { return ARDODiskCompatibilityGet("sata1", 64551, 0, 0); }).status, 2);
}

TEST_F(Drives, BrokenDatabases) {
    AddDrive("sata1", "AB12", "FW1", "Ardentis");
    EXPECT_EQ(Compat("sata1"), 0);   // no database
    a.WriteFile("/var/lib/disk-compatibility/an920+_host_v7.db", "{not json");
    EXPECT_EQ(Compat("sata1"), 0);
    a.WriteFile("/var/lib/disk-compatibility/an920+_host_v7.db", R"({"other": {}})");
    EXPECT_EQ(Compat("sata1"), 0);
    a.WriteFile("/var/lib/disk-compatibility/an920+_host_v7.db", R"({"disk_compatbility_info": []})");
    EXPECT_EQ(Compat("sata1"), 0);
    auto msgs = a.SyslogMessages();
    auto has = [&](const std::string& text) {
        for (const auto& m : msgs)
            if (m.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("Compatibility database /var/lib/disk-compatibility/an920+_host_v7.db is not exist"));
    EXPECT_TRUE(has("Failed to load Compatibility database /var/lib/disk-compatibility/an920+_host_v7.db"));
    EXPECT_TRUE(has("Failed to parse compatibility database /var/lib/disk-compatibility/an920+_host_v7.db"));
}

// One process reads a database once, yet sees a file that was replaced.
TEST_F(Drives, ReplacedDatabaseIsReadAgain) {
    AddDrive("sata1", "AB12", "FW1", "Ardentis");
    Db("an920+_host", R"("AB12": {"FW1": )" + Entry("support") + "}");
    auto r = a.RunFn([] {
        int first = ARDODiskCompatibilityGet("sata1", 64551, 0, 1);
        FILE* fp = fopen("/var/lib/disk-compatibility/new.db", "we");
        fputs(R"({"disk_compatbility_info": {"AB12": {"FW1": {"compatibility_interval": [
              {"compatibility": "unverified"}]}}}})", fp);
        fclose(fp);
        rename("/var/lib/disk-compatibility/new.db", "/var/lib/disk-compatibility/an920+_host_v7.db");
        int second = ARDODiskCompatibilityGet("sata1", 64551, 0, 1);
        return first * 10 + second;
    });
    EXPECT_EQ(r.status, 12);
}

TEST_F(Drives, DatabaseOfEachPosition) {
    AddDrive("sata1", "M", "F", "Ardentis");
    AddDrive("sata2", "M", "F", "Ardentis", {{"ardo_location", "eunit"}, {"ardo_eunit_name", "DX517-2"}});
    AddDrive("sata3", "M", "F", "Ardentis", {{"ardo_location", "eunit"}, {"ardo_eunit_name", "RX-B"}});
    AddDrive("sata4", "M", "F", "Ardentis", {{"ardo_location", "eunit"}, {"ardo_eunit_index", "3"}});
    AddDrive("sata5", "M", "F", "Ardentis", {{"ardo_location", "eunit"}, {"ardo_eunit_name", "DX1215-"}});
    AddDrive("nvme0n1", "M", "F", "Ardentis");
    AddDrive("nvme1n1", "M", "F", "Ardentis", {{"ardo_location", "m2_card"}, {"ardo_m2_card", "AE10M2"}});
    AddDrive("nvme2n1", "M", "F", "Ardentis", {{"ardo_location", "m2_card"}, {"ardo_m2_card", "nonesuch"}});
    const std::string dir = "/var/lib/disk-compatibility/";
    EXPECT_EQ(DbPath("sata1"), dir + "an920+_host_v7.db");
    EXPECT_EQ(DbPath("sata2"), dir + "dx517_v7.db");
    EXPECT_EQ(DbPath("sata3"), dir + "rx-b_v7.db");
    EXPECT_EQ(DbPath("sata4"), dir + "enclosure_v7.db");
    EXPECT_EQ(DbPath("sata5"), dir + "dx1215_v7.db");
    EXPECT_EQ(DbPath("nvme0n1"), dir + "an920+_host_v7.db");
    EXPECT_EQ(DbPath("nvme1n1"), dir + "an920+_ae10m2_v7.db");
    EXPECT_EQ(DbPath("nvme2n1"), dir + "an920+_host_v7.db");
    // Expansion units on a system that handles their drives itself.
    a.WriteFile("/etc.defaults/ardoinfo.conf", "upnpmodelname=AN920+\nsupport_ardodrive_ability=yes\n");
    EXPECT_EQ(DbPath("sata2"), dir + "an920+_host_v7.db");
    a.WriteFile("/etc.defaults/ardoinfo.conf", "other=1\n");
    EXPECT_EQ(DbPath("sata1"), "(failed)");
}

TEST_F(Drives, MakersDrives) {
    AddDrive("sata1", "M", "F", "Ardentis");
    AddDrive("sata2", "M", "F", "Other");
    AddDrive("sata3", "M", "F", "Ardentis", {{"ardo_location", "eunit"}});
    AddDrive("sysd1", "M", "F", "Ardentis");
    AddDrive("usb1", "M", "F", "Ardentis");
    AddDrive("sdz", "M", "F", "Ardentis", {{"ardo_location", "esata"}});
    AddDrive("nvme0n1", "Ardentis SNV3400", "F", "");
    a.Remove("/sys/block/nvme0n1/device/vendor");
    AddDrive("nvme1n1", "M", "F", "ardentis", {{"ardo_location", "m2_card"}});
    a.MakeDirs("/sys/block/loop0");
    a.MakeDirs("/sys/block/sata9/device");   // no vendor and no model: dropped
    auto r = a.RunFn([] {
        SzList* pList = nullptr;
        int n = ARDODriveBundleDiskEnum(&pList, 3);
        for (int i = 0; pList && i < pList->nItem; ++i) printf("%s ", ALIBCSzListGet(pList, i));
        ALIBCSzListFree(pList);
        return n;
    });
    EXPECT_EQ(r.out, "nvme0n1 sata1 sata3 ");
    EXPECT_EQ(r.status, 3);
}

}  // namespace

namespace {

// Model keys give the answer of the extended pattern, case-insensitive and
// found anywhere, whatever shortcut the lookup takes.
TEST(DiskCompatibilityModelKeys, SameAnswerAsThePattern) {
    const char* keys[] = {"^AB12", "AB12", "ab12-3456", "^AB12$", "3456$", "^AB1?2", "^AB1*2", "^A|XY", "^AB[0-9]+",
                          "^(AB)12", "^AB{2}", "^$", "B1.-", "^ab 12", "^AB12-3456$",
                          // repetition a database may use, below the bounds on pattern size
                          "^AB[0-9]{2}-", "(AB|XY)[0-9]+", "^A.{1,4}2", "B1+2", "[[:digit:]]{4}$", "^(ab)?12",
                          "^(AB|XY)[0-9]*-[0-9]{1,64}$", "A{0,64}B", "AB\\+", "^[]a-z[]+1", "x{,3}AB", "(A)(B)+1",
                          "(A|B){2}1", "^A[B]{1}1*2+-?"};
    const char* models[] = {"AB12-3456", "ab12", "xab12", "A2", "AB112", "ABB", "XY-1", "AB12-3456x", "AB 12", "",
                            "AB"};
    char dir[] = "/tmp/naos-keys.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string db = std::string(dir) + "/keys_v7.db";
    for (const char* key : keys) {
        UniqueJson root(Parse(R"({"disk_compatbility_info": {}})"));
        json_object* info = json_object_object_get(root.get(), "disk_compatbility_info");
        json_object_object_add(info, key, Parse(R"({"default": {"compatibility_interval": [
                                                    {"compatibility": "support"}]}})"));
        ASSERT_EQ(json_object_to_file(db.c_str(), root.get()), 0);
        ARDODiskCompatibilityCacheClear();
        for (const char* model : models) {
            bool expected = ARDODiskRegexMatch(model, key, REG_EXTENDED | REG_ICASE, 0, 0) == 1 &&
                            std::string(model) != key;   // an equal text is the exact key anyway
            int code = ARDODiskCompatibilityLookup(db.c_str(), model, "FW", 64551, 0, 0);
            if (std::string(model) == key) continue;
            EXPECT_EQ(code, expected ? 1 : 2) << "key " << key << " model " << model;
        }
    }
    unlink(db.c_str());
    rmdir(dir);
}

// A key that would make the pattern compiler grow without bound (stacked
// repetition, large bounds, long keys, empty branches copied many times) is
// skipped like a key that does not compile; the lookup stays small and fast
// and goes on to the next key.
TEST(DiskCompatibilityModelKeys, HostileKeysAreSkipped) {
    const std::string keys[] = {
        "a" + std::string(30, '+'),
        "(a+)+",
        "^(A*)*B",
        "(a|b+){64}",
        "a{1,1000}",
        "(a{9}){9}",
        "A?*+",
        "(" + std::string(120, '|') + "){64}",
        "(" + std::string(60, '|') + "){17}" + std::string(60, 'x'),   // small bound, many copies
        std::string(300, 'a') + "|A",                                   // too long
    };
    char dir[] = "/tmp/naos-hostile.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string db = std::string(dir) + "/keys_v7.db";
    for (const std::string& key : keys) {
        SCOPED_TRACE(key.substr(0, 40));
        UniqueJson root(Parse(R"({"disk_compatbility_info": {}})"));
        json_object* info = json_object_object_get(root.get(), "disk_compatbility_info");
        // Were the hostile key used, it would match first and say not_support.
        json_object_object_add(info, key.c_str(), Parse(R"({"default": {"compatibility_interval": [
                                                          {"compatibility": "not_support"}]}})"));
        json_object_object_add(info, "B12$", Parse(R"({"default": {"compatibility_interval": [
                                                     {"compatibility": "support"}]}})"));
        ASSERT_EQ(json_object_to_file(db.c_str(), root.get()), 0);
        // In a child: a room of 256 MiB above what it has so that a runaway
        // compile ends instead of taking the host, growth measured against
        // 64 MiB, and 10 s for the answer.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);
            long pages = 0;
            if (FILE* f = fopen("/proc/self/statm", "r")) {
                if (fscanf(f, "%ld", &pages) != 1) pages = 0;
                fclose(f);
            }
            rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
            rlimit lim{room, room};
            setrlimit(RLIMIT_AS, &lim);
            rusage before{};
            rusage after{};
            getrusage(RUSAGE_SELF, &before);
            ARDODiskCompatibilityCacheClear();
            int code = ARDODiskCompatibilityLookup(db.c_str(), "AAB12", "FW", 64551, 0, 0);
            getrusage(RUSAGE_SELF, &after);
            _exit(after.ru_maxrss - before.ru_maxrss > 64 * 1024 ? 100 : code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_NE(WEXITSTATUS(status), 100) << "more than 64 MiB";
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    unlink(db.c_str());
    rmdir(dir);
}

}  // namespace
