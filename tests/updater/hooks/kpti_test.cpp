// KPTI setting synchronisation with the partner node: the local web API and
// the cluster message tool are stand-ins; the message tool plays the partner
// and leaves its answer file as the test says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/cluster.h"
#include "support/syslog_text.h"
#include "updater/hooks/hooks.h"

namespace {

using appliance::Appliance;
using testsupport::LogTexts;

constexpr char kCalls[] = "/tmp/test/calls";
constexpr char kConf[] = "/usr/ardo/etc/packages/DuoCluster/ha.conf";
constexpr char kStatus[] = "/tmp/ha/ha_node_status";
// The setting is a JSON boolean inside "data". The text "true" in quotes is not accepted for it.
const char kEnabled[] = R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})";
const char kDisabled[] = R"({"data":{"enable_spectre_meltdown_mitigation":false},"success":true})";

// The message tool: records its arguments, then (when /tmp/test/answer
// exists) answers for the requesting process after /tmp/test/delay seconds,
// as the user named in /tmp/test/owner when that exists.
const char kMessageTool[] =
    "echo \"$0|$1|$2|$3|$4\" >> /tmp/test/calls\n"
    "pid=$(printf '%s' \"$4\" | cut -b 9-16 | tr -d ' ')\n"
    "[ -f /tmp/test/answer ] || exit 0\n"
    "(sleep $(cat /tmp/test/delay 2>/dev/null || echo 0)\n"
    " cp /tmp/test/answer /tmp/ha/.answer.$pid &&\n"
    " { [ ! -f /tmp/test/owner ] || chown \"$(cat /tmp/test/owner)\" /tmp/ha/.answer.$pid; } &&\n"
    " mv /tmp/ha/.answer.$pid /tmp/ha/ha.webapi.return.$pid) &\n";

// The starting point is a cluster in which the synchronisation succeeds: both nodes online, KPTI
// supported and enabled, and a partner that confirms at once. Each test then alters one of the
// files behind this.
class Kpti : public ::testing::Test {
protected:
    Kpti() {
        testsupport::MakeRunningNode(a, true);
        a.WriteFile(kConf, "host0=nodeA\nhost1=nodeB\n");
        // This node's own name. It matches host0, which leaves nodeB as the partner.
        a.WriteFile("/tmp/.ha.hostname.original", "nodeA\n");
        a.WriteFile(kStatus, "nodeA: ONLINE\nnodeB: ONLINE\n");
        a.WriteFile("/etc.defaults/ardoinfo.conf", "support_spectre_meltdown_mitigation=\"yes\"\n");
        a.MakeDirs("/tmp/test");
        a.InstallScript("/usr/ardo/bin/ardowebapi",
                        "echo \"$0|$*\" >> /tmp/test/calls\ncat /tmp/test/webapi\n");
        a.WriteFile("/tmp/test/webapi", kEnabled);
        // The tools of both layouts are installed and log their own path, so the log shows which
        // layout the hook chose.
        for (const char* tool : {"/usr/ardo/ardoha/sbin/ardoha", "/usr/local/bin/ardoha"})
            a.InstallScript(tool, "echo \"$0|$*\" >> /tmp/test/calls\ncat /tmp/test/remote-name\n");
        a.WriteFile("/tmp/test/remote-name", "nodeB\n");
        // The process id sits in bytes 9 to 16 of the message, after the eight bytes of "API_REQ
        // ". The answer is written under another name and then renamed, so the hook cannot read
        // half of it, and this happens in the background, so the hook is already waiting when a
        // delayed answer comes.
        for (const char* tool : {"/usr/bin/crm_node", "/usr/local/bin/crm_node"}) a.InstallScript(tool, kMessageTool);
        a.WriteFile("/tmp/test/answer", R"({"success":true})");
    }
    // Clears the calls and the log first, so Calls(), Texts() and RequestPid() speak of the latest
    // run only.
    int Run() {
        a.Remove(kCalls);
        a.ClearSyslog();
        return a.RunFn([] { return KptiSyncHook() & 0xff; }).status;
    }
    std::vector<std::string> Texts() { return LogTexts(a.Syslog(), "updater_hook_pre_lib"); }
    std::vector<std::string> Calls() {
        std::vector<std::string> calls;
        std::string text = a.Exists(kCalls) ? a.ReadFile(kCalls) : "";
        // Splits at each newline and steps past it; text after the last newline would be left out,
        // but the scripts end each record with one.
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            calls.push_back(text.substr(at, nl - at));
        return calls;
    }
    // The requesting process of the last message sent, or "".
    std::string RequestPid() {
        std::smatch m;
        std::string last;
        for (const auto& c : Calls())
            if (c.find("crm_node|") != std::string::npos) last = c;
        // The blanks that pad the number are skipped, so "|API_REQ      123--exec" gives "123",
        // the form used in the answer file's name.
        return std::regex_search(last, m, std::regex(R"(\|API_REQ +([0-9]+)--)")) ? m[1].str() : "";
    }
    Appliance a;
};

const std::vector<std::string> kStartLines = {"Start synchronizing KPTI setting", "Retrieving KPTI setting"};

// The head is taken by value, so the shared start lines are not changed by adding to them.
std::vector<std::string> Lines(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// A partner in state ONFAIL is still sent the setting, and a disabled setting is carried over like
// an enabled one: false is a value, not a failure to read it.
TEST_F(Kpti, CarriesTheSettingToThePartner) {
    struct {
        const char* name;
        const char* status;
        const char* webapi;
        const char* value;
    } cases[] = {
        {"both online", "nodeA: ONLINE\nnodeB: ONLINE\n", kEnabled, "true"},
        {"partner onfail", "nodeA: ONLINE\nnodeB: ONFAIL\n", kDisabled, "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.WriteFile(kStatus, c.status);
        a.WriteFile("/tmp/test/webapi", c.webapi);
        EXPECT_EQ(Run(), 0);
        std::string setting = std::string(c.value) == "true" ? "enabled" : "disabled";
        EXPECT_EQ(Texts(), Lines(kStartLines, {"KPTI setting: " + setting, "Setting remote KPTI",
                                               "Succeeded in synchronizing KPTI setting"}));
        std::string pid = RequestPid();
        ASSERT_FALSE(pid.empty());
        char request[512];
        // The number is padded on the left to eight places, so the command always starts at byte
        // 17. Process 123 gives five blanks and "123".
        snprintf(request, sizeof(request),
                 "API_REQ %8d--exec api=ARDO.Core.Hardware.SpectreMeltdown method=set version=1 "
                 "enable_spectre_meltdown_mitigation=%s",
                 std::stoi(pid), c.value);
        // The order matters: the local setting is read first, then the partner's name, and only
        // then is the message sent. The name and the message are single arguments, though the
        // message contains blanks.
        EXPECT_EQ(Calls(), (std::vector<std::string>{
                               "/usr/ardo/bin/ardowebapi|--exec api=ARDO.Core.Hardware.SpectreMeltdown method=get "
                               "version=1",
                               "/usr/ardo/ardoha/sbin/ardoha|--remote-name",
                               std::string("/usr/bin/crm_node|--node|nodeB|--mesg|") + request,
                           }));
        // The answer stays.
        EXPECT_TRUE(a.Exists("/tmp/ha/ha.webapi.return." + pid));
    }

    // The package layout uses its own tools.
    a.WriteFile("/var/packages/DuoCluster/INFO", "");
    // An empty INFO file is enough to select the layout. The web API is called as before, so only
    // the second and third calls are checked for their path.
    EXPECT_EQ(Run(), 0);
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "/usr/local/bin/ardoha|--remote-name");
    // rfind with position 0 looks only at the start of the text, which makes this a test for the
    // prefix; the process id after it varies.
    EXPECT_EQ(calls[2].rfind("/usr/local/bin/crm_node|--node|nodeB|--mesg|API_REQ ", 0), 0u) << calls[2];
}

// Three reasons to do nothing, each with result 0 and no tool called. The first two are logged
// after the start line; a node that is not active logs nothing at all.
TEST_F(Kpti, NotNeeded) {
    // No passive server: the second host has no name.
    a.WriteFile(kConf, "host0=nodeA\nhost1=\n");
    a.WriteFile(kStatus, "nodeA: ONLINE\n");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Start synchronizing KPTI setting",
                                                 "Cluster without passive server, skip synchronizing KPTI setting"}));
    EXPECT_EQ(Calls(), std::vector<std::string>{});

    a.Remove("/tmp/.ha.conf");
    a.WriteFile(kConf, "host0=nodeA\nhost1=nodeB\n");
    a.WriteFile("/etc.defaults/ardoinfo.conf", "support_spectre_meltdown_mitigation=\"no\"\n");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Start synchronizing KPTI setting", "Do not support KPTI"}));
    EXPECT_EQ(Calls(), std::vector<std::string>{});

    // Not the active node.
    testsupport::MakeRunningNode(a, false);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Texts(), std::vector<std::string>{});
}

TEST_F(Kpti, LocalSettingUnreadable) {
    // In turn: no JSON, a text in place of the boolean, "data" that is no object, an array at the
    // top, and no output. None of them may be taken for "disabled".
    for (const char* answer : {"not json", R"({"data":{"enable_spectre_meltdown_mitigation":"true"}})",
                               R"({"data":true})", "[1]", ""}) {
        SCOPED_TRACE(answer);
        a.WriteFile("/tmp/test/webapi", answer);
        EXPECT_EQ(Run(), 255);
        // The texts are compared letter by letter, so the spelling here has to follow the hook's
        // message.
        EXPECT_EQ(Texts(), Lines(kStartLines, {"Failed to check KPTI resposne", "Failed to get local KPTI setting"}));
        EXPECT_EQ(Calls().size(), 1u);   // the web API only
    }
}

// Only a JSON boolean true under "success" confirms the change. A negative or unreadable answer is
// reported as a failure of the web API, and silence as no response; both name the answer file.
TEST_F(Kpti, PartnerAnswers) {
    struct {
        const char* name;
        const char* answer;   // null: the partner never answers
        const char* delay;
        const char* failure;  // text before the path, or null for success
    } cases[] = {
        {"after 3 seconds", R"({"success":true})", "3", nullptr},
        {"failure", R"({"success":false,"error":{"code":105}})", "0", "WebAPI failure: "},
        {"not JSON", "<html>", "0", "WebAPI failure: "},
        {"success not boolean", R"({"success":"true"})", "0", "WebAPI failure: "},
        {"never", nullptr, "0", "No response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer)
            a.WriteFile("/tmp/test/answer", c.answer);
        else
            a.Remove("/tmp/test/answer");
        // Written in each case, since the delay of 3 seconds would otherwise carry over to the
        // later ones.
        a.WriteFile("/tmp/test/delay", c.delay);
        auto start = std::chrono::steady_clock::now();
        int status = Run();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The hook's process id is known only after the run, from the message it sent.
        std::string path = "/tmp/ha/ha.webapi.return." + RequestPid();
        std::vector<std::string> tail = {"KPTI setting: enabled", "Setting remote KPTI"};
        if (c.failure) {
            EXPECT_EQ(status, 255);
            // Two lines follow each other on failure: the cause with its path, then the general
            // result.
            tail.push_back(c.failure + path);
            tail.push_back("Failed to set remote KPTI");
        } else {
            EXPECT_EQ(status, 0);
            tail.push_back("Succeeded in synchronizing KPTI setting");
            // The answer appears only after 3 seconds, so a faster success would mean that the
            // hook had not waited for it.
            EXPECT_GE(seconds, 3.0);
        }
        EXPECT_EQ(Texts(), Lines(kStartLines, tail));
        if (!c.answer) {
            // 42 times 250 ms is 10.5 seconds. The upper limit leaves room for starting the tools
            // and still shows that the waiting ends.
            EXPECT_GE(seconds, 10.0);   // 42 looks, 250 ms apart
            EXPECT_LT(seconds, 13.0);
        }
    }
}

// A confirmation another user could have placed is no confirmation: an
// answer file of another user's, or one in another user's "/tmp/ha".
TEST_F(Kpti, AnswerOthersCouldWriteIsNotBelieved) {
    struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"another user's answer", [&] { a.WriteFile("/tmp/test/owner", "1000:1000"); }},
        {"another user's directory", [&] { a.Chown("/tmp/ha"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.Remove("/tmp/test/owner");
        // The node status file lies in this directory and goes with it, so it has to be written
        // again before the next run.
        a.Remove("/tmp/ha");
        a.WriteFile(kStatus, "nodeA: ONLINE\nnodeB: ONLINE\n");
        c.plant();
        EXPECT_EQ(Run(), 255);
        std::string path = "/tmp/ha/ha.webapi.return." + RequestPid();
        // The file did arrive, so the hook failed because it refused the answer and not because it
        // waited in vain.
        EXPECT_TRUE(a.Exists(path));
        EXPECT_EQ(Texts(), Lines(kStartLines, {"KPTI setting: enabled", "Setting remote KPTI",
                                               "Can't open remote response file: " + path,
                                               "Failed to set remote KPTI"}));
    }
}

// An answer an earlier run left under this process id (as a run of root's
// would have) is no answer to this request: with a partner that stays
// silent the hook fails.
TEST_F(Kpti, StaleAnswerOfAnEarlierRunDoesNotCount) {
    // With no answer prepared, the message tool records the call and stops. A success could then
    // come only from a file that was there before.
    a.Remove("/tmp/test/answer");
    // The next process ids: answers of success for every one of them.
    std::string first = a.RunFn([] { return printf("%d", static_cast<int>(getpid())), 0; }).out;
    // The hook will run under a later process id that cannot be known in advance, so a whole range
    // is covered: from 1000, the files 1000 to 1399 are written.
    int from = std::stoi(first);
    a.RunFn([from] {
        for (int pid = from; pid < from + 400; ++pid) {
            std::string path = "/tmp/ha/ha.webapi.return." + std::to_string(pid);
            FILE* f = fopen(path.c_str(), "we");
            if (!f) return 1;
            fputs(R"({"success":true})", f);
            fclose(f);
        }
        return 0;
    });
    EXPECT_EQ(Run(), 255);
    std::string pid = RequestPid();
    ASSERT_FALSE(pid.empty());
    // Shows that the hook's id did not go past the prepared files. Beyond them there would be no
    // old answer to meet, and the result would prove nothing.
    ASSERT_LT(std::stoi(pid), from + 400);
    EXPECT_EQ(Texts(), Lines(kStartLines, {"KPTI setting: enabled", "Setting remote KPTI",
                                           "No response: /tmp/ha/ha.webapi.return." + pid,
                                           "Failed to set remote KPTI"}));
}

// Only the first line of the tool's output counts, with or without a newline, so "\nnodeB\n" gives
// no name. Blanks inside a name are kept. The longest name has 1022 letters, which with the
// newline and a closing NUL make 1024 bytes; one of 1500 is refused, not cut short.
TEST_F(Kpti, PartnerName) {
    struct {
        const char* name;
        std::string output;
        const char* node;        // the node addressed, or null
        std::vector<std::string> failure;
    } cases[] = {
        {"bare name", "nodeB", "nodeB", {}},
        {"name with blanks", "node B\n", "node B", {}},
        {"longest name", std::string(1022, 'n') + "\n", nullptr, {}},
        {"over-long name", std::string(1500, 'n') + "\n", nullptr, {"Buffer too small"}},
        {"empty line", "\nnodeB\n", nullptr, {"Failed to get remote host name"}},
        {"no output", "", nullptr, {"Failed to get remote host name"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.WriteFile("/tmp/test/remote-name", c.output);
        int status = Run();
        std::vector<std::string> tail = {"KPTI setting: enabled", "Setting remote KPTI"};
        auto calls = Calls();
        if (c.failure.empty()) {
            EXPECT_EQ(status, 0);
            ASSERT_EQ(calls.size(), 3u);
            // The longest name is not written out in the table; it is the output without its
            // newline.
            std::string node = c.node ? c.node : c.output.substr(0, c.output.size() - 1);
            EXPECT_EQ(calls[2].rfind("/usr/bin/crm_node|--node|" + node + "|--mesg|API_REQ ", 0), 0u);
            tail.push_back("Succeeded in synchronizing KPTI setting");
        } else {
            EXPECT_EQ(status, 255);
            // The web API and the question for the name. Without a name there is nobody to
            // address, so the hook stops there.
            EXPECT_EQ(calls.size(), 2u);   // no message sent
            tail.insert(tail.end(), c.failure.begin(), c.failure.end());
            tail.push_back("Failed to get remote hostname");
            tail.push_back("Failed to set remote KPTI");
        }
        EXPECT_EQ(Texts(), Lines(kStartLines, tail));
    }
}

TEST(ReadStreamAll, WholeStreamInOneText) {
    Appliance a;
    // The sizes lie on and next to multiples of 1024, and one well beyond, to catch errors where a
    // buffer is filled exactly or has to grow.
    for (size_t size : {0ul, 1ul, 1023ul, 1024ul, 1025ul, 2048ul, 5000ul}) {
        SCOPED_TRACE(size);
        std::string content;
        // The letters repeat every 26, which does not divide 1024, so a block lost, doubled or out
        // of place would show in the comparison.
        for (size_t i = 0; i < size; ++i) content += static_cast<char>('a' + i % 26);
        a.WriteFile("/tmp/stream", content);
        auto r = a.RunFn([] {
            FILE* fp = fopen("/tmp/stream", "re");
            char* text = nullptr;
            // The count includes the closing NUL: an empty stream gives 1, and 0 is left to mean
            // failure. The pointer must be null on entry, the text belongs to the caller, who
            // frees it, and the stream stays open for the caller to close.
            size_t n = ReadStreamAll(fp, &text);
            fclose(fp);
            if (n == 0 || !text || text[n - 1] != '\0') return 1;
            fwrite(text, 1, n - 1, stdout);
            free(text);
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, content);
    }
    // The out pointer must be empty, the stream present.
    a.ClearSyslog();
    auto r = a.RunFn([] {
        char held[] = "held";
        char* text = held;
        FILE* fp = fopen("/tmp/stream", "re");
        // A refused call must leave the caller's pointer as it was. The && stops at the first call
        // that is not refused, so the three log lines expected below also show that all three were
        // made.
        int bad = ReadStreamAll(fp, &text) == 0 && text == held && ReadStreamAll(nullptr, &text) == 0 &&
                  ReadStreamAll(fp, nullptr) == 0;
        fclose(fp);
        return bad ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(LogTexts(a.Syslog(), "updater_hook_pre_lib"),
              (std::vector<std::string>{"Bad parameters", "Bad parameters", "Bad parameters"}));
}

}  // namespace
