// KPTI setting synchronisation: both nodes of a cluster must agree on the
// page-table isolation setting. The active node reads its own through the
// local web API and asks the partner, through a cluster message, to apply it.
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "corelib/file_key_value.h"
#include "corelib/file_stream.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/proc_exec.h"
#include "corelib/proc_io.h"
#include "corelib/proc_popen.h"
#include "corelib/remove_tree.h"
#include "corelib/root_owned.h"
#include "ha/ha.h"
#include "ha/node.h"
#include "updater/hooks/hooks.h"

namespace {
constexpr char kUnit[] = "updater_hook_pre_lib";

constexpr char kPackageInfo[] = "/var/packages/DuoCluster/INFO";
constexpr char kWebApi[] = "/usr/ardo/bin/ardowebapi";
constexpr char kAnswerDir[] = "/tmp/ha";
constexpr char kKptiMember[] = "enable_spectre_meltdown_mitigation";
constexpr int kLineSize = 1024;
constexpr int kRequestSize = 512;
// Forty-two tests have 41 pauses of 250 ms between them, so the wait for the partner's answer ends
// after about 10.25 s, plus the time of the tests.
constexpr int kAnswerTests = 42;
constexpr long kAnswerPauseNs = 250L * 1000 * 1000;
constexpr size_t kReadBlock = 1024;

// Drops the one reference held on a parsed root. Members fetched from the root are borrowed from
// it, so they must not be put themselves and must not outlive it.
struct JsonPut {
    void operator()(json_object* p) const { json_object_put(p); }
};
using UniqueJson = std::unique_ptr<json_object, JsonPut>;

struct FreeText {
    void operator()(char* p) const { free(p); }
};
using UniqueText = std::unique_ptr<char, FreeText>;

// 1 or 0 for the local setting, -1 when it cannot be obtained.
int GetLocalSetting() {
    PopenStream out(ALIBCPopen(kWebApi, "r", "--exec", "api=ARDO.Core.Hardware.SpectreMeltdown", "method=get",
                                 "version=1", nullptr));
    if (!out.get()) {
        LOG_E("Failed to get KPTI setting");
        return -1;
    }
    char* szText = nullptr;
    if (ReadStreamAll(out.get(), &szText) == 0) {
        LOG_E("Failed to read process output");
        return -1;
    }
    UniqueText text(szText);
    // An empty answer reaches this point as an empty string, because ReadStreamAll counts the
    // terminator; it does not parse, so it gives -1.
    int setting = KptiParseLocalSetting(text.get());
    if (setting < 0) LOG_E("Failed to check KPTI resposne");
    return setting;
}

// Reads the partner's node name (its first output line) from the cluster
// tool. False when it cannot be read, is empty, or does not fit.
bool ReadPartnerName(const char* szTool, char* szName, int cbName) {
    PopenStream out(ALIBCPopen(szTool, "r", "--remote-name", nullptr));
    if (!out.get() || !ALIBCProcFgets(szName, cbName, out.get()) || szName[0] == '\0' || szName[0] == '\n') {
        LOG_E("Failed to get remote host name");
        return false;
    }
    size_t len = strlen(szName);
    // A last line without a line end is accepted as long as it does not fill the buffer: with 1024
    // bytes, up to 1022 characters.
    if (szName[len - 1] == '\n') {
        szName[len - 1] = '\0';
    } else if (len == static_cast<size_t>(cbName - 1)) {
        // No line end within the buffer: the name goes on, and a cut one
        // would address another node.
        LOG_E("Buffer too small");
        return false;
    }
    return true;
}

bool IsRegularFile(const char* szPath) {
    // stat follows links, so a true result only means that something has arrived at the path;
    // KptiSendToRemote decides separately whether to believe it.
    struct stat st;
    return stat(szPath, &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

// Walks from the root object through "data" to the setting and checks the type at each step.
// {"data":{"enable_spectre_meltdown_mitigation":true}} gives 1 and false gives 0, while the string
// "true", a missing member or text that is not JSON gives -1, so an unclear answer is not taken
// for "disabled".
int KptiParseLocalSetting(const char* szAnswer) {
    UniqueJson root(json_tokener_parse(szAnswer));
    json_object* pData = nullptr;
    json_object* pValue = nullptr;
    if (!root || !json_object_is_type(root.get(), json_type_object) ||
        !json_object_object_get_ex(root.get(), "data", &pData) || !json_object_is_type(pData, json_type_object) ||
        !json_object_object_get_ex(pData, kKptiMember, &pValue) || !json_object_is_type(pValue, json_type_boolean))
        return -1;
    return json_object_get_boolean(pValue) ? 1 : 0;
}

// Only a JSON boolean true under "success" counts; 1, "true" or an unparsable answer is a failure.
// The type check matters because json_object_get_boolean would also turn numbers and strings into
// a truth value.
bool KptiAnswerSucceeded(const char* szAnswer) {
    UniqueJson root(json_tokener_parse(szAnswer));
    json_object* pSuccess = nullptr;
    return root && json_object_is_type(root.get(), json_type_object) &&
           json_object_object_get_ex(root.get(), "success", &pSuccess) &&
           json_object_is_type(pSuccess, json_type_boolean) && json_object_get_boolean(pSuccess);
}

// Returns the byte count including the terminator, so an empty stream gives 1 and 0 is left for
// failures alone. For 1500 bytes the buffer grows once to 2048, the second read brings 476, and
// the result is cut to 1501 bytes. The caller owns *ppszOut and frees it; on failure it stays
// untouched.
size_t ReadStreamAll(FILE* pStream, char** ppszOut) {
    if (!pStream || !ppszOut || *ppszOut) {
        LOG_E("Bad parameters");
        return 0;
    }
    char* pBuf = static_cast<char*>(calloc(kReadBlock, 1));
    if (!pBuf) {
        LOG_E("Can't calloc: %m");
        return 0;
    }
    size_t cbData = 0;
    size_t cbBuf = kReadBlock;
    for (;;) {
        size_t n = fread(pBuf + cbData, 1, kReadBlock, pStream);
        cbData += n;
        // A short count means end of stream or an error; ferror after the loop tells them apart.
        // It also leaves at least one byte of the buffer free for the terminator.
        if (n < kReadBlock) break;
        char* pNew = static_cast<char*>(realloc(pBuf, cbBuf + kReadBlock));
        // realloc leaves the old block allocated when it fails, so pBuf is overwritten only after
        // this check and can still be freed.
        if (!pNew) {
            LOG_E("Can't realloc: %m");
            free(pBuf);
            return 0;
        }
        pBuf = pNew;
        cbBuf += kReadBlock;
    }
    if (ferror(pStream)) {
        LOG_E("Can't read from pipe: %m");
        free(pBuf);
        return 0;
    }
    pBuf[cbData] = '\0';
    char* pFit = static_cast<char*>(realloc(pBuf, cbData + 1));
    if (!pFit) {
        LOG_E("Can't realloc: %m");
        free(pBuf);
        return 0;
    }
    *ppszOut = pFit;
    return cbData + 1;
}

// Returns 1 only when the partner's answer reports success, else 0. Request and answer are tied by
// this process id: the request carries it and the answer file's name ends in it, so process 4321
// waits for /tmp/ha/ha.webapi.return.4321.
int KptiSendToRemote(bool blEnable) {
    const bool blPackage = access(kPackageInfo, F_OK) == 0;
    const char* szTool = blPackage ? "/usr/local/bin/ardoha" : "/usr/ardo/ardoha/sbin/ardoha";
    const char* szMessageTool = blPackage ? "/usr/local/bin/crm_node" : "/usr/bin/crm_node";

    char szName[kLineSize] = {};
    if (!ReadPartnerName(szTool, szName, sizeof(szName))) {
        LOG_E("Failed to get remote hostname");
        return 0;
    }
    char szAnswer[kRequestSize];
    int n = snprintf(szAnswer, sizeof(szAnswer), "/tmp/ha/ha.webapi.return.%d", static_cast<int>(getpid()));
    if (n < 0 || n >= static_cast<int>(sizeof(szAnswer))) {
        LOG_E("Buffer too small");
        return 0;
    }
    // An answer left by an earlier run with this process id is not the
    // partner's answer to this request.
    if (ALIBCRemoveTree(szAnswer) != 0) {
        LOG_E("Failed to remove %s, errno=%m", szAnswer);
        return 0;
    }
    char szRequest[kRequestSize];
    n = snprintf(szRequest, sizeof(szRequest),
                     "API_REQ %8d--exec api=ARDO.Core.Hardware.SpectreMeltdown method=set version=1 "
                     "enable_spectre_meltdown_mitigation=%s",
                     static_cast<int>(getpid()), blEnable ? "true" : "false");
    if (n < 0 || n >= static_cast<int>(sizeof(szRequest))) {
        LOG_E("Buffer too small");
        return 0;
    }
    // The old answer has to be gone before the message leaves; a removal after this point could
    // delete the partner's fresh answer.
    if (ALIBCExec(szMessageTool, "--node", szName, "--mesg", szRequest) < 0) {
        LOG_E("Command failure");
        return 0;
    }
    bool blArrived = false;
    for (int i = 0; i < kAnswerTests && !blArrived; ++i) {
        blArrived = IsRegularFile(szAnswer);
        if (!blArrived && i + 1 < kAnswerTests) {
            struct timespec pause = {0, kAnswerPauseNs};
            // nanosleep writes the time left back into pause, so a signal does not restart the
            // full 250 ms.
            while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
            }
        }
    }
    if (!blArrived) {
        LOG_E("No response: %s", szAnswer);
        return 0;
    }
    // The answer decides whether the upgrade may go on: only one the
    // cluster software (root) placed in its own "/tmp/ha" is believed, never
    // another user's file, a link or a FIFO.
    UniqueFile fp;
    if (IsRootOnlyDir(kAnswerDir)) fp = OpenRootOnlyFile(szAnswer);
    if (!fp) {
        LOG_E("Can't open remote response file: %s", szAnswer);
        return 0;
    }
    char* szText = nullptr;
    size_t cbText = ReadStreamAll(fp.get(), &szText);
    fp.reset();
    if (cbText == 0) {
        LOG_E("Can't read remote response: %s", szAnswer);
        return 0;
    }
    UniqueText text(szText);
    if (!KptiAnswerSucceeded(text.get())) {
        LOG_E("WebAPI failure: %s", szAnswer);
        return 0;
    }
    return 1;
}

// Cases with nothing to synchronise return 0 and let the upgrade go on: no running cluster, a node
// that is not active, no passive server, no support. A setting that cannot be read or applied
// returns -1, which stops the upgrade because the pre-update table lists this hook as hard.
int32_t KptiSyncHook() {
    if (!HAIsRunning() || !HAIsActive()) return 0;
    LOG_E("Start synchronizing KPTI setting");
    if (HAHasPassiveServer() == 0) {
        LOG_E("Cluster without passive server, skip synchronizing KPTI setting");
        return 0;
    }
    if (ALIBCFileCheckKeyValue("/etc.defaults/ardoinfo.conf", "support_spectre_meltdown_mitigation", "yes", 0) !=
        1) {
        LOG_E("Do not support KPTI");
        return 0;
    }
    LOG_E("Retrieving KPTI setting");
    int setting = GetLocalSetting();
    if (setting < 0) {
        LOG_E("Failed to get local KPTI setting");
        return -1;
    }
    LOG_E("KPTI setting: %s", setting ? "enabled" : "disabled");
    LOG_E("Setting remote KPTI");
    if (!KptiSendToRemote(setting == 1)) {
        LOG_E("Failed to set remote KPTI");
        return -1;
    }
    LOG_E("Succeeded in synchronizing KPTI setting");
    return 0;
}
