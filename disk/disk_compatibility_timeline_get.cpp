// The compatibility of one release in a firmware entry's timeline.
#include <cstdio>
#include <cstring>

#include "corelib/log.h"
#include "disk/disk_compatibility.h"

namespace {
constexpr char kUnit[] = "disk_compatibility_timeline_get";

constexpr char kTagsKey[] = "naos_ver";
constexpr char kIntervalsKey[] = "compatibility_interval";
constexpr char kCompatibilityKey[] = "compatibility";

// Items of an array member; a missing member or one that is not an array
// counts as none.
size_t ArrayCount(json_object* pObj, const char* szKey, bool* pPresent) {
    // A member holding JSON null counts as present but leaves pArray null, which the type test
    // turns into a count of 0.
    json_object* pArray = nullptr;
    *pPresent = json_object_object_get_ex(pObj, szKey, &pArray);
    if (!*pPresent || !json_object_is_type(pArray, json_type_array)) return 0;
    return json_object_array_length(pArray);
}

const char* JsonText(json_object* pObj) { return json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PLAIN); }

// A release tag read as a float, the way "%f" reads it.
bool ReadTag(const char* szText, float* pValue) {
    if (szText && sscanf(szText, "%f", pValue) == 1) return true;
    LOG_E("unexpected input string: %s", szText ? szText : "(null)");
    LOG_E("Failed to transform timetag: %s from char to float", szText ? szText : "(null)");
    return false;
}

int CodeOfWord(const char* szWord) {
    if (strcmp(szWord, "support") == 0) return ARDO_DISK_COMPAT_SUPPORT;
    if (strcmp(szWord, "not_support") == 0) return ARDO_DISK_COMPAT_NOT_SUPPORT;
    return ARDO_DISK_COMPAT_UNVERIFIED;   // "unverified" and any other word
}
}  // namespace

int ARDODiskCompatibilityTimelineGet(json_object* pFirmware, const char* szVersionTag, int* pCode) {
    if (!pFirmware || !szVersionTag || !pCode) {
        LOG_E("Invalid Input");
        return -1;
    }
    bool hasTags = false;
    bool hasIntervals = false;
    size_t nTag = ArrayCount(pFirmware, kTagsKey, &hasTags);
    size_t nInterval = ArrayCount(pFirmware, kIntervalsKey, &hasIntervals);
    // Must come before the length check, which an entry without a timeline would fail and log.
    if ((!hasTags && !hasIntervals) || (nTag == 0 && nInterval == 0)) return -1;
    // No tags and one interval is valid: that interval then covers every version.
    if (nInterval != nTag + 1) {
        LOG_E("length does not match: %s", JsonText(pFirmware));
        return -1;
    }
    json_object* pTags = nullptr;
    json_object* pIntervals = nullptr;
    // Both pointers are borrowed from pFirmware. pTags may stay null when nTag is 0, as the loop
    // below then never runs.
    json_object_object_get_ex(pFirmware, kTagsKey, &pTags);
    json_object_object_get_ex(pFirmware, kIntervalsKey, &pIntervals);

    float version = 0;
    // An unreadable version compares as 0, so the first positive tag ends the search.
    if (!ReadTag(szVersionTag, &version)) version = 0;

    // When no tag is above the version, the last interval applies.
    size_t index = nTag;
    for (size_t i = 0; i < nTag; ++i) {
        json_object* pTag = json_object_array_get_idx(pTags, i);
        if (!pTag) {
            LOG_E("Failed to get array's index %d from %s", static_cast<int>(i), JsonText(pTags));
            continue;
        }
        float tag = 0;
        // A skipped tag still uses up its position, so later tags keep their matching interval.
        if (!ReadTag(json_object_get_string(pTag), &tag)) continue;
        // Strictly greater: a version equal to a tag belongs to the interval that starts there.
        if (tag > version) {
            index = i;
            break;
        }
    }

    json_object* pInterval = json_object_array_get_idx(pIntervals, index);
    if (!pInterval) {
        LOG_E("Failed to get array's index %d from %s", static_cast<int>(index), JsonText(pIntervals));
        *pCode = ARDO_DISK_COMPAT_UNKNOWN;
        return 0;
    }
    json_object* pWord = nullptr;
    if (!json_object_object_get_ex(pInterval, kCompatibilityKey, &pWord)) {
        LOG_E("Failed to get compatibility From Node %s", JsonText(pInterval));
        *pCode = ARDO_DISK_COMPAT_UNKNOWN;
        return 0;
    }
    // JSON null yields a null pointer, which strcmp must not get; it ends up as unverified.
    const char* szWord = json_object_get_string(pWord);
    *pCode = CodeOfWord(szWord ? szWord : "");
    return 0;
}
