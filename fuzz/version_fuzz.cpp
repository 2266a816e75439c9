// Version records and upgrade rules: what the readers accept holds the
// values the file gives, sizes are never negative, and the rules decide as
// the plain reading of them here does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <climits>

#include "corelib/file_key_value.h"
#include "fuzz/fuzz_support.h"
#include "updater/common/update_log.h"
#include "updater/version/upgrade_rule.h"
#include "updater/version/version_info.h"

namespace {

// A missing key and an empty value both give "", so the numeric checks below expect 0 for either.
std::string Value(const std::string& file, const char* key) {
    char sz[512];
    return ALIBCFileGetKeyValue(file.c_str(), key, sz, sizeof sz, 0) > 0 ? std::string(sz) : std::string();
}

// Clamps to the 32-bit range instead of wrapping: "99999999999999999999" gives 2147483647, while
// "" and "x" give 0.
int32_t Int32(const std::string& text) {
    long v = strtol(text.c_str(), nullptr, 10);
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// A file of key lines chosen by the input, each value either one of a few
// typical ones or raw bytes.
std::string Record(FuzzedDataProvider& in, std::initializer_list<const char*> keys) {
    // The draw below runs from 0 to 14 for these 15 values; a value added here is not picked until
    // that range grows too.
    static const char* const kValues[] = {"7",  "6",  "2",     "1",       "0", "-1", "42218", "7320", "7321",
                                          "99999999999999999999", "9223372036854775800", "-5", "", "\"3\"", "x"};
    std::string text;
    for (const char* key : keys) {
        // About one key in 16 is left out, and all remaining ones once the input is used up, as
        // the draw then gives 0.
        if (in.ConsumeIntegralInRange(0, 15) == 0) continue;   // key left out
        std::string value = in.ConsumeBool() ? std::string(kValues[in.ConsumeIntegralInRange<size_t>(0, 14)])
                                             : in.ConsumeRandomLengthString(24);
        // A raw value may hold a newline and so start further lines. The checks therefore ask the
        // written file through Value instead of remembering what was put in here.
        text += std::string(key) + "=" + value + "\n";
    }
    return text;
}

}  // namespace

FUZZ_INITIALIZE_WITH_PRIVATE_PATHS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string dir = fuzz::ScratchDir();
    const std::string root = dir + "/root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/etc.defaults").c_str(), 0755);
    // Each run starts without the log and the message file of the one before.
    unlink(UPDT_UPDATE_LOG);
    unlink(UPDT_MESSAGE_FILE);

    const bool raw = in.ConsumeBool();
    const int net = in.ConsumeBool(), onDisk = in.ConsumeBool();
    std::string info = raw ? in.ConsumeRandomLengthString(512) : Record(in, {"unique", "os_name"});
    std::string sysVersion = raw ? in.ConsumeRandomLengthString(1024)
                                 : Record(in, {"majorversion", "minorversion", "buildphase", "productversion",
                                               "buildnumber"});
    // Must be drawn last: in raw mode it takes all the bytes that are left.
    std::string patchVersion = raw ? in.ConsumeRemainingBytesAsString()
                                   : Record(in, {"unique", "majorversion", "minorversion", "buildphase",
                                                 "productversion", "buildnumber", "extractsize",
                                                 "packageextractsize", "indexdbextractsize",
                                                 "ardohdpackimgextractsize"});
    const std::string infoFile = root + "/etc.defaults/ardoinfo.conf";
    const std::string sysFile = root + "/etc.defaults/VERSION";
    // Both version files are called VERSION: the patch's lies in the scratch directory itself, the
    // system's under root/etc.defaults.
    const std::string patchFile = dir + "/VERSION";
    fuzz::WriteFile(infoFile, info);
    fuzz::WriteFile(sysFile, sysVersion);
    fuzz::WriteFile(patchFile, patchVersion);

    UPDT_PATCH_INFO patch{};
    int patchErr = 0;
    int patchRet = UPDTGetPatchInfo(dir.c_str(), &patch, &patchErr);
    if (patchRet == 0) {
        // A present "unique" is taken as it is, an empty one too (the model
        // match refuses it later).
        FUZZ_CHECK(Value(patchFile, "unique") == patch.szUnique);
        FUZZ_CHECK(patch.major == Int32(Value(patchFile, "majorversion")));
        FUZZ_CHECK(patch.minor == Int32(Value(patchFile, "minorversion")));
        // A build number that is missing, "0" or without digits reads as 0, so an accepted patch
        // cannot have one.
        FUZZ_CHECK(patch.buildNumber == Int32(Value(patchFile, "buildnumber")) && patch.buildNumber != 0);
        // Major 7 and minor 2 give 702; a minor of 7321 counts only as 21 and gives 721. The lower
        // bound rules out major 0, which reaches 99 at most.
        FUZZ_CHECK(patch.versionNumber == patch.major * 100 + patch.minor % 100 && patch.versionNumber > 99);
        const struct {
            const char* key;
            int64_t got;
        } sizes[] = {{"extractsize", patch.extractSizeKB},
                     {"packageextractsize", patch.packageExtractSizeKB},
                     {"indexdbextractsize", patch.indexdbExtractSizeKB},
                     {"ardohdpackimgextractsize", patch.hdpackImgExtractSizeKB}};
        for (const auto& s : sizes) {
            // Since the size must equal the parsed text and not be negative, a record with "-5"
            // has to be refused as a whole. Too large a number stays at the 64-bit maximum.
            std::string text = Value(patchFile, s.key);
            // A present value without digits ("" included) is 0.
            FUZZ_CHECK(s.got >= 0 && s.got == strtoll(text.c_str(), nullptr, 10));
        }
    } else {
        FUZZ_CHECK(patchErr == UPDT_ERR_PATCH_VERSION || patchErr == UPDT_ERR_PATCH_UNIQUE);
    }

    UPDT_SYS_INFO sys{};
    int sysErr = 0;
    int sysRet = UPDTGetSysInfo(root.c_str(), &sys, &sysErr);
    // The rules need both records, so a refused system record ends the run here, with only its
    // error code checked.
    if (sysRet != 0) {
        FUZZ_CHECK(sysErr == UPDT_ERR_SYS_VERSION || sysErr == UPDT_ERR_SYS_UNIQUE);
        return 0;
    }
    FUZZ_CHECK(Value(infoFile, "unique") == sys.szUnique);
    FUZZ_CHECK(sys.versionNumber == sys.major * 100 + sys.minor % 100);
    // The system record is checked before this return, so it is tested even when the patch was
    // refused.
    if (patchRet != 0) return 0;

    int err = 0;
    int ret = UPDTCheckUpgradeRule(&sys, &patch, net, onDisk, &err);
    int want = 0;
    // The order matters, as the first rule that applies names the error: a patch of major 1 with
    // an older build is UPDT_ERR_MAJOR. The net flag lifts the too-old limit and allows an equal
    // build, as onDisk does for the latter, but neither allows going back: 7320 over 7321 is
    // refused either way.
    if (sys.major <= 1 || patch.major <= 1)
        want = UPDT_ERR_MAJOR;
    else if (!net && sys.buildNumber <= UPDT_LAST_TOO_OLD_BUILD)
        want = UPDT_ERR_TOO_OLD;
    else if (patch.buildNumber < sys.buildNumber || (patch.buildNumber == sys.buildNumber && !net && !onDisk))
        want = UPDT_ERR_BUILD_ORDER;
    // On success only the return value is checked; a refusal must return -1 and carry the expected
    // code.
    FUZZ_CHECK(want == 0 ? ret == 0 : (ret == -1 && err == want));
    (void)UPDTIsSameModel(sys.szUnique, patch.szUnique);
    return 0;
}
