// Reading the kernel's block-device attributes of a drive.
#include <dirent.h>
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "corelib/file_stream.h"
#include "corelib/log.h"
#include "corelib/str_util.h"
#include "disk/disk_info.h"

namespace {
constexpr char kUnit[] = "disk_sysfs";

constexpr char kSysBlock[] = "/sys/block";

// The null test has to come first, since strchr and strcmp need a real string.
bool ValidDiskName(const char* szDisk) {
    if (!szDisk || !*szDisk) return false;
    if (strchr(szDisk, '/')) return false;
    return strcmp(szDisk, ".") != 0 && strcmp(szDisk, "..") != 0;
}

void CopyCut(char* szDst, int cbDst, const std::string& text) {
    snprintf(szDst, static_cast<size_t>(cbDst), "%s", text.c_str());
}

bool StartsWith(const char* szText, const char* szPrefix) {
    return strncmp(szText, szPrefix, strlen(szPrefix)) == 0;
}

// The serial number from the unit serial number page: a 4-byte header whose
// last two bytes give the length, then the text.
bool SerialFromVpd(const char* szDisk, std::string& serial) {
    // The path is built from szDisk unchecked, so callers must have passed it through
    // ValidDiskName, as a successful or failed ARDODiskSysAttrGet alone does not tell.
    std::string path = std::string(kSysBlock) + "/" + szDisk + "/device/vpd_pg80";
    UniqueFile fp(fopen(path.c_str(), "rbe"));
    if (!fp) return false;
    unsigned char page[256];
    size_t n = fread(page, 1, sizeof(page), fp.get());
    // Also keeps the unsigned n - 4 below from wrapping around.
    if (n < 4) return false;
    // The stated length is capped by what was read. Length bytes 0x00 0x14 announce 20 characters,
    // but a read of 16 bytes in total leaves 12.
    size_t len = std::min<size_t>((static_cast<size_t>(page[2]) << 8) | page[3], n - 4);
    std::string text(reinterpret_cast<const char*>(page + 4), len);
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    // ALIBCStrTrim works on a char buffer in place, hence the terminated copy.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    ALIBCStrTrim(buf.data(), nullptr, nullptr);
    serial = buf.data();
    return true;
}

// The type of a drive without the appliance kernel's location attribute.
unsigned int TypeFromKernelName(const char* szDisk) {
    char target[PATH_MAX] = {};
    std::string link = std::string(kSysBlock) + "/" + szDisk;
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    // Tested before the name prefixes, because a USB drive is usually named "sd*" too and would
    // otherwise count as a bay of the system.
    if (n > 0 && strstr(target, "/usb")) return ARDO_DISK_TYPE_USB;
    if (StartsWith(szDisk, "usb")) return ARDO_DISK_TYPE_USB;
    if (StartsWith(szDisk, "nvme")) return ARDO_DISK_TYPE_M2;
    static const char* const kBayPrefixes[] = {"sd", "sata", "sas", "hd", "vd"};
    for (const char* prefix : kBayPrefixes)
        if (StartsWith(szDisk, prefix)) return ARDO_DISK_TYPE_INTERNAL;
    return 0;
}

struct LocationWord {
    const char* word;
    unsigned int type;
};
// Compared as whole words, so "m2" does not catch "m2_card" and the order of the rows is free.
constexpr LocationWord kLocations[] = {
    {"internal", ARDO_DISK_TYPE_INTERNAL}, {"eunit", ARDO_DISK_TYPE_EUNIT},   {"m2", ARDO_DISK_TYPE_M2},
    {"m2_card", ARDO_DISK_TYPE_M2_CARD},   {"usb", ARDO_DISK_TYPE_USB},       {"esata", ARDO_DISK_TYPE_ESATA},
    {"remote", ARDO_DISK_TYPE_REMOTE},
};

// The platform's table of M.2 adapter card models, indexed by card id.
constexpr const char* kCardModels[] = {"AMC2010", "AMC2020", "AE10M2", "AMC1010"};
}  // namespace

// The length returned is that of the cut text. An empty attribute gives 0, so callers that need a
// value must test for more than 0, not just for no failure.
int ARDODiskSysAttrGet(const char* szDisk, const char* szAttr, char* szBuf, int cbBuf) {
    if (!ValidDiskName(szDisk) || !szAttr || !szBuf || cbBuf <= 0) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // From here on a failed read leaves an empty text rather than old contents.
    szBuf[0] = '\0';
    std::string path = std::string(kSysBlock) + "/" + szDisk + "/" + szAttr;
    UniqueFile fp = OpenForReading(path.c_str(), ALIBC_ERR_OPEN, kUnit);
    if (!fp) return -1;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&line, &cap, fp.get());
    // getline may allocate even when it fails, so the buffer gets its owner before n is looked at.
    std::unique_ptr<char, decltype(&free)> owner(line, &free);
    if (n < 0) {
        // getline answers -1 at end of file as well as on an error; only ferror tells them apart.
        if (ferror(fp.get())) {
            ALIBC_ERR(ALIBC_ERR_READ);
            return -1;
        }
        return 0;   // an empty attribute
    }
    line[strcspn(line, "\n")] = '\0';
    ALIBCStrTrim(line, nullptr, nullptr);
    CopyCut(szBuf, cbBuf, line);
    return static_cast<int>(strlen(szBuf));
}

int ARDODiskModelGet(const char* szDisk, char* szModel, int cbModel) {
    return ARDODiskSysAttrGet(szDisk, "device/model", szModel, cbModel) < 0 ? -1 : 0;
}

int ARDODiskFirmwareSerialGet(const char* szDisk, char* szFirmware, int cbFirmware, char* szSerial, int cbSerial) {
    // The serial buffer is checked here because CopyCut writes to it without checks; the firmware
    // size is checked by ARDODiskSysAttrGet.
    if (!szFirmware || !szSerial || cbSerial <= 0) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The NVMe name is tried only when "rev" cannot be read; an empty "rev" counts as read.
    if (ARDODiskSysAttrGet(szDisk, "device/rev", szFirmware, cbFirmware) < 0 &&
        ARDODiskSysAttrGet(szDisk, "device/firmware_rev", szFirmware, cbFirmware) < 0)
        return -1;
    if (ARDODiskSysAttrGet(szDisk, "device/serial", szSerial, cbSerial) >= 0) return 0;
    std::string serial;
    // A missing serial is no failure: the text becomes empty and the result stays 0.
    CopyCut(szSerial, cbSerial, SerialFromVpd(szDisk, serial) ? serial : "");
    return 0;
}

int ARDODiskVendorGet(const char* szDisk, char* szVendor, int cbVendor) {
    if (ARDODiskSysAttrGet(szDisk, "device/vendor", szVendor, cbVendor) >= 0) return 0;
    char szModel[ARDO_DISK_INFO_SIZE];
    if (ARDODiskModelGet(szDisk, szModel, sizeof(szModel)) < 0) return -1;
    // Keeps the first word only: a model "ABC 100" gives the vendor "ABC".
    szModel[strcspn(szModel, " \t")] = '\0';
    CopyCut(szVendor, cbVendor, szModel);
    return 0;
}

unsigned int ARDODiskTypeGet(const char* szDisk) {
    if (!ValidDiskName(szDisk)) return 0;
    char szWord[32];
    // Only an unreadable attribute falls back to the kernel name. A word that is not in the table,
    // or an empty one, gives 0, and ARDODiskEnum then leaves the device out.
    if (ARDODiskSysAttrGet(szDisk, "device/ardo_location", szWord, sizeof(szWord)) < 0)
        return TypeFromKernelName(szDisk);
    for (const LocationWord& loc : kLocations)
        if (strcmp(szWord, loc.word) == 0) return loc.type;
    return 0;
}

// *ppList must already hold a list; names are added to it. The type is a single bit, so a mask of
// 0x03 selects system bays and expansion units.
int ARDODiskEnum(SzList** ppList, unsigned int uTypeMask) {
    if (!ppList || !*ppList) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueDir dir(opendir(kSysBlock));
    if (!dir) {
        LOG_E("Failed to open %s, errno=%m", kSysBlock);
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    std::vector<std::string> names;
    while (const dirent* ent = readdir(dir.get())) {
        // Skips "." and "..", which readdir also reports.
        if (ent->d_name[0] == '.') continue;
        if (ARDODiskTypeGet(ent->d_name) & uTypeMask) names.emplace_back(ent->d_name);
    }
    // readdir promises no order. The sort is by bytes, so "sata10" comes before "sata2".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Names pushed before a failure are not taken back here.
        if (ALIBCSzListPush(ppList, name.c_str()) < 0) return -1;
    }
    return static_cast<int>(names.size());
}

int ARDOM2AdapterCardModelGet(const char* szDisk) {
    unsigned int type = ARDODiskTypeGet(szDisk);
    // On-board slots are answered from the type alone; the card attribute is read only for drives
    // on an adapter card.
    if (type == ARDO_DISK_TYPE_M2) return ARDO_M2_CARD_ONBOARD;
    if (type != ARDO_DISK_TYPE_M2_CARD) return ARDO_M2_CARD_NONE;
    char szCard[ARDO_DISK_INFO_SIZE];
    if (ARDODiskSysAttrGet(szDisk, "device/ardo_m2_card", szCard, sizeof(szCard)) < 0) return ARDO_M2_CARD_NONE;
    // The position in kCardModels is the card id, so reordering that table changes the ids. Case
    // is ignored: "amc2020" gives 1.
    for (int id = 0; id < static_cast<int>(std::size(kCardModels)); ++id)
        if (strcasecmp(szCard, kCardModels[id]) == 0) return id;
    return ARDO_M2_CARD_NONE;
}

const char* ARDOM2AdapterCardModelName(int cardId) {
    // ARDO_M2_CARD_ONBOARD and ARDO_M2_CARD_NONE lie past the table and get null.
    if (cardId < 0 || cardId >= static_cast<int>(std::size(kCardModels))) return nullptr;
    return kCardModels[cardId];
}

int ARDODiskLocateHostGet(const char* szDisk, char* szHost, int cbHost) {
    if (!ValidDiskName(szDisk) || !szHost || cbHost <= 0) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    szHost[0] = '\0';
    // A drive elsewhere is a success with the empty text set above.
    if (ARDODiskTypeGet(szDisk) != ARDO_DISK_TYPE_EUNIT) return 0;
    // Tests for more than 0 so that an empty name also moves on to the numbered one.
    if (ARDODiskSysAttrGet(szDisk, "device/ardo_eunit_name", szHost, cbHost) > 0) return 0;
    char szIndex[16];
    int index = 0;
    // An index of "2" gives "Enclosure-2"; an unreadable or empty one leaves 0 and gives
    // "Enclosure-0".
    if (ARDODiskSysAttrGet(szDisk, "device/ardo_eunit_index", szIndex, sizeof(szIndex)) > 0) index = atoi(szIndex);
    snprintf(szHost, static_cast<size_t>(cbHost), "Enclosure-%d", index);
    return 0;
}
