// Looking up the drives of a full system against a drive compatibility
// database, compared with one json-c parse of the same database file: 5,000
// models (half of them patterns), 24 drives (exact models, models found by
// a pattern early, midway and late in the file, and models found nowhere).
// The lookups start from a process that has not read the database yet, so
// they include reading it. Both are timed in the same run, best of several
// repetitions.
#include <json-c/json.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "disk/disk_compatibility.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr double kTarget = 2.00;
constexpr int kRepetitions = 7;
constexpr int kModels = 5000;
constexpr int kBuild = 64551;

struct Drive {
    std::string model;
    std::string firmware;
    int expected;
};

std::string FirmwareEntries() {
    return R"({"FW100": {"naos_ver": ["42000.0", "69000.0"], "compatibility_interval": [)"
           R"({"compatibility": "support"}, {"compatibility": "not_support"}, {"compatibility": "unverified"}]},)"
           R"( "FW200": {"naos_ver": [41000, 60000, 70000], "compatibility_interval": [)"
           R"({"compatibility": "unverified"}, {"compatibility": "support"}, {"compatibility": "support"},)"
           R"( {"compatibility": "not_support"}]},)"
           R"( "default": {"naos_ver": ["50000.0"], "fw_buildnumber": 123, "firm_bin": "fw.bin",)"
           R"( "compatibility_interval": [{"compatibility": "unverified"}, {"compatibility": "support"}]}})";
}

// Even entries are models, odd ones patterns such as "^PT00001-[0-9]{3}$".
std::string Database() {
    std::string text = R"({"disk_compatbility_info": {)";
    char key[64];
    for (int i = 0; i < kModels; ++i) {
        if (i % 2 == 0)
            snprintf(key, sizeof(key), "HDD%05d-4T", i);
        else
            snprintf(key, sizeof(key), "^PT%05d-[0-9]{3}$", i);
        text += std::string(i ? "," : "") + "\"" + key + "\": " + FirmwareEntries();
    }
    return text + "}}";
}

std::vector<Drive> Drives() {
    std::vector<Drive> drives;
    char model[64];
    for (int i : {0, 500, 1000, 2000, 2500, 3000, 4000, 4998}) {   // exact models
        snprintf(model, sizeof(model), "HDD%05d-4T", i);
        drives.push_back({model, "FW100", 3});
    }
    for (int i : {1, 501, 1999, 2501, 3333, 4001, 4997, 4999}) {   // found by a pattern
        snprintf(model, sizeof(model), "pt%05d-123", i);
        drives.push_back({model, "FW200", 1});
    }
    for (int i = 0; i < 8; ++i) {   // found nowhere: every key is tried
        snprintf(model, sizeof(model), "OTHER-%d", i);
        drives.push_back({model, "FW100", 2});
    }
    return drives;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
    std::optional<testsupport::TempDir> dir;
    try {
        dir.emplace();
    } catch (const std::exception&) {
        perror("mkdtemp");
        return 1;
    }
    std::string path = dir->path() + "/an920+_host_v7.db";
    std::string text = Database();
    FILE* fp = fopen(path.c_str(), "we");
    bool written = fp && fwrite(text.data(), 1, text.size(), fp) == text.size();
    if (fp) written = fclose(fp) == 0 && written;
    int status = 1;
    if (!written) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
    } else {
        std::vector<Drive> drives = Drives();
        double bestParse = 1e9;
        double bestLookup = 1e9;
        bool correct = true;
        for (int rep = 0; rep < kRepetitions; ++rep) {
            // Both start on a heap that has just given back one parsed
            // database, so neither pays more for fresh pages than the other.
            ARDODiskCompatibilityCacheClear();
            auto t0 = std::chrono::steady_clock::now();
            json_object* root = json_object_from_file(path.c_str());
            auto t1 = std::chrono::steady_clock::now();
            if (!root) {
                fprintf(stderr, "json-c cannot parse %s\n", path.c_str());
                correct = false;
                break;
            }
            json_object_put(root);
            bestParse = std::min(bestParse, Seconds(t1 - t0));

            auto t2 = std::chrono::steady_clock::now();
            for (const Drive& d : drives) {
                int code = ARDODiskCompatibilityLookup(path.c_str(), d.model.c_str(), d.firmware.c_str(), kBuild, 0, 0);
                if (code != d.expected) {
                    fprintf(stderr, "%s: %d, expected %d\n", d.model.c_str(), code, d.expected);
                    correct = false;
                }
            }
            auto t3 = std::chrono::steady_clock::now();
            bestLookup = std::min(bestLookup, Seconds(t3 - t2));
        }
        ARDODiskCompatibilityCacheClear();
        if (correct) {
            double ratio = bestLookup / bestParse;
            printf("database: %zu bytes, %d models; json parse %.2f ms, %zu drive lookups %.2f ms\n", text.size(),
                   kModels, bestParse * 1e3, drives.size(), bestLookup * 1e3);
            printf("disk lookup/json parse ratio: %.2f (target <= %.2f)\n", ratio, kTarget);
            status = ratio <= kTarget ? 0 : 1;
        }
    }
    return status;
}
