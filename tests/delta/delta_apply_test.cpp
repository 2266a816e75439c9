// The delta file's reader and applier: a delta made by the writer rebuilds
// its target from literal bytes, same files and patches, and every field a
// hostile file can hold is refused with its reason.
#include "delta/delta_apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

#include "delta/delta_base.h"
#include "delta/delta_bytes.h"
#include "delta/delta_write.h"
#include "tests/support/sample_patch.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::ReadText;
using testsupport::SampleContent;
using testsupport::TempDir;
using testsupport::WriteText;

// Viewing the string's bytes as uint8_t gives the pointer type the compressor takes. The result
// points into s, so the string must outlive the call and must not be resized meanwhile.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Size and hash come from the same content, so the entry describes exactly the file a test wrote
// or meant to write. A test that wants a mismatch changes the file on disk afterwards and leaves
// the entry alone.
DELTA_BASE_FILE BaseOf(const std::string& path, const std::string& content) {
    return {path, content.size(), DeltaBaseHash(content)};
}

class StringOutput : public DeltaOutput {
public:
    // Accepts whatever it is given and leaves the error text unset, so a failure seen in a test
    // comes from the reader, the applier or the hash check, not from this sink.
    bool Put(const uint8_t* p, size_t n, std::string*) override {
        text.append(reinterpret_cast<const char*>(p), n);
        return true;
    }
    std::string text;
};

struct Applied {
    bool ok = false;
    std::string output, reason;
};

// Reads the delta at path and applies it over the files under root.
Applied ApplyFile(const std::string& path, const std::string& root) {
    Applied a;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.Get(), &st) != 0) {
        a.reason = "cannot open";
        return a;
    }
    DELTA_HEADER h;
    // The real file size goes in with the descriptor because the header's stated section sizes are
    // checked against it; the cases "truncated" and "trailing byte" below fail on this comparison.
    if (!DeltaReadHeader(fd.Get(), static_cast<uint64_t>(st.st_size), &h, &a.reason)) return a;
    UniqueFd rootFd;
    if (!DeltaBaseDir::OpenPath(root, &rootFd, &a.reason)) return a;
    // The directory object takes over the descriptor, so rootFd must not be used after the move.
    // The paths in the delta's table are relative to this root.
    DeltaBaseDir source(std::move(rootFd));
    StringOutput text;
    // The hashing output forwards to text through a pointer, so text is declared first and is
    // destroyed after it.
    DeltaHashingOutput hashed(h, &text);
    // Finish runs only when DeltaApply succeeded, so the reason of an earlier failure is not
    // replaced by a hash complaint. Both must hold: applying alone does not show that the bytes
    // are the target's.
    a.ok = DeltaApply(fd.Get(), h, source, hashed, &a.reason) && hashed.Finish(&a.reason);
    // Copied on failure too, so output may hold a partial or wrong target; look at ok before
    // relying on it.
    a.output = text.text;
    return a;
}

// The installed files of the tests and a target made of them.
struct Fixture {
    // Must stay the first member: root is initialised from dir, and members are initialised in the
    // order of their declaration.
    TempDir dir;
    std::string root = dir / "root";
    std::string lib = SampleContent("lib", 300000, 1);
    std::string doc = SampleContent("doc", 5000, 1);
    Fixture() {
        std::filesystem::create_directories(root + "/usr/lib");
        WriteText(root + "/usr/lib/libx.so.1", lib);
        WriteText(root + "/usr/lib/doc", doc);
    }
};

// A new version of lib: a few bytes changed in the middle.
std::string NewLib(const std::string& lib) {
    std::string s = lib;
    // Overwrites bytes 150000 to 150063 with the values 0 to 63. The length stays the same, and
    // the whole change falls in the part of the file that the first patch of WriteSample rebuilds.
    for (size_t i = 0; i < 64; i++) s[150000 + i] = static_cast<char>(i);
    return s;
}

// Writes the delta of target = "head" + doc + new lib in two patches + "tail".
std::string WriteSample(const Fixture& f, std::string* pTarget) {
    const std::string newLib = NewLib(f.lib);
    *pTarget = "head" + f.doc + newLib + "tail";
    DeltaWriter w(f.dir.path(), 3);
    // Checks in this function are EXPECT and not ASSERT because gtest's fatal assertions return
    // without a value, which does not compile in a function that returns a string.
    EXPECT_TRUE(w.Open()) << w.Error();
    // The order of the Base calls fixes the table order: doc becomes entry 0 and lib entry 1,
    // which the header test reads back. The returned numbers are what Same and Patch refer to.
    uint32_t doc = w.Base(BaseOf("usr/lib/doc", f.doc));
    uint32_t lib = w.Base(BaseOf("usr/lib/libx.so.1", f.lib));
    DeltaPatchCompressor pc(3);
    std::string first, second;
    // The first patch rebuilds new bytes 0 to 159999 from old bytes 0 to 199999; the second
    // rebuilds the rest from the 200000 old bytes starting at 100000. The base ranges overlap, and
    // each covers the same positions as its output, so the unchanged content is found there and
    // the frames stay small.
    EXPECT_TRUE(pc.Compress(U8(f.lib), 200000, U8(newLib), 160000, &first));
    EXPECT_TRUE(pc.Compress(U8(f.lib) + 100000, 200000, U8(newLib) + 160000, newLib.size() - 160000, &second));
    EXPECT_TRUE(w.Literal(4) && w.Bytes("head", 4));
    EXPECT_TRUE(w.Same(doc));
    // Offset, base length and output length repeat what the frame was compressed with. The applier
    // needs the same base range as prefix, and it refuses a frame whose own output size differs
    // from the stated one.
    EXPECT_TRUE(w.Patch(lib, 0, 200000, 160000, first));
    EXPECT_TRUE(w.Patch(lib, 100000, 200000, static_cast<uint32_t>(newLib.size() - 160000), second));
    EXPECT_TRUE(w.Literal(4) && w.Bytes("tail", 4));
    // The table is not filled in here: the bases were given to the writer, and they are found in
    // the header again when the finished file is read.
    DELTA_HEADER h;
    h.baseMajor = 6;
    h.baseMinor = 2;
    h.baseBuild = 25556;
    h.targetSize = pTarget->size();
    h.targetHash = AuthHashBytes(*pTarget);
    std::string path = f.dir / "hda1.delta";
    UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(w.Finish(h, out.Get())) << w.Error();
    // Both frames together must stay under 2000 bytes although they rebuild the whole library. A
    // compressor that did not use the old bytes as its prefix would be noticed here, while the
    // rebuilt target would still be right.
    EXPECT_LT(w.PatchBytes(), 2000u);
    return path;
}

TEST(DeltaApply, RebuildsTheTargetFromLiteralsSameFilesAndPatches) {
    Fixture f;
    std::string target;
    std::string path = WriteSample(f, &target);
    Applied a = ApplyFile(path, f.root);
    ASSERT_TRUE(a.ok) << a.reason;
    // Compared as a bool so that a failure does not print two very long binary strings.
    EXPECT_TRUE(a.output == target);

    // The header reads back as written.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    DELTA_HEADER h;
    std::string why;
    ASSERT_TRUE(DeltaReadHeader(fd.Get(), ReadText(path).size(), &h, &why)) << why;
    EXPECT_EQ(h.baseMajor, 6u);
    EXPECT_EQ(h.baseMinor, 2u);
    EXPECT_EQ(h.baseBuild, 25556u);
    ASSERT_EQ(h.bases.size(), 2u);
    EXPECT_EQ(h.bases[0].path, "usr/lib/doc");
    EXPECT_EQ(h.bases[1].size, f.lib.size());
}

// An installed file that is not the one the delta was made for gives a
// wrong target: the applier stops at a changed size, the hash check at
// changed bytes.
TEST(DeltaApply, AChangedBaseNeverGivesASilentResult) {
    Fixture f;
    std::string target;
    std::string path = WriteSample(f, &target);
    std::string changed = f.lib;
    // Byte 10 lies in the base range of the first patch and the size stays the same, so the
    // applier has no reason to stop. ApplyFile does not compare the base files' hashes beforehand;
    // the wrong output shows up only in the target's hash.
    changed[10] ^= 1;
    WriteText(f.root + "/usr/lib/libx.so.1", changed);
    Applied a = ApplyFile(path, f.root);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.reason.find("does not match the target"), std::string::npos) << a.reason;
    // One byte more than the table states. This is caught when the base file is used, before the
    // target's hash matters, hence the other reason text.
    WriteText(f.root + "/usr/lib/libx.so.1", f.lib + "x");
    a = ApplyFile(path, f.root);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.reason.find("not the file that was checked"), std::string::npos) << a.reason;
}

// A delta file assembled field by field, for the hostile cases.
struct Raw {
    std::vector<DELTA_BASE_FILE> bases = {};
    std::string commands = {};  // the command stream's content
    std::string patches = {};   // the patch section
    std::string target = "x";
    std::function<void(std::string&)> edit = {};  // applied to the finished file
    int streamFrames = 1;
};

std::string Zstd(const std::string& s) {
    // ZSTD_compressBound is the worst case for this input, so the compression cannot run out of
    // room; the resize then cuts the string to the real frame length.
    std::string out(ZSTD_compressBound(s.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
    return out;
}

std::string Build(const Raw& r) {
    DELTA_HEADER h;
    h.baseMajor = 6;
    h.baseMinor = 2;
    h.baseBuild = 25556;
    h.targetSize = r.target.size();
    h.targetHash = AuthHashBytes(r.target);
    h.bases = r.bases;
    std::string stream;
    // With streamFrames at 2 the same frame is written twice and streamBytes counts both. The
    // sections still add up to the file size, so the refusal has to come from the rule of one
    // frame per command stream.
    for (int i = 0; i < r.streamFrames; i++) stream += Zstd(r.commands);
    h.streamBytes = stream.size();
    h.patchBytes = r.patches.size();
    std::string raw = DeltaTableBytes(r.bases);
    // Without base files the table section is left empty rather than holding a frame of nothing,
    // and the raw size is then 0 as well.
    std::string table = raw.empty() ? std::string() : Zstd(raw);
    h.tableRawBytes = static_cast<uint32_t>(raw.size());
    std::string file = DeltaHeaderBytes(h, table) + table + stream + r.patches;
    // The edit works on the finished bytes and nothing is recomputed after it. A changed table
    // byte therefore no longer fits the hash in the header, and an added or removed byte no longer
    // fits the section sizes.
    if (r.edit) r.edit(file);
    return file;
}

// Each pair is a value and its width in bytes, appended in order after the code. Cmd('L', {{1,
// 8}}) gives 9 bytes: the letter and an eight-byte length of 1, after which the caller adds the
// literal byte itself.
std::string Cmd(char code, std::initializer_list<std::pair<uint64_t, size_t>> fields) {
    std::string s(1, code);
    for (auto [v, n] : fields) DeltaPutLe(s, v, n);
    return s;
}

// Each case goes through Build, a file on disk and ApplyFile, so it passes the same steps as a
// good delta. The reason is checked as well as the failure, since a file refused for some other
// fault would otherwise look like a pass.
TEST(DeltaApply, RefusesEveryMalformedField) {
    Fixture f;
    const DELTA_BASE_FILE doc = BaseOf("usr/lib/doc", f.doc);
    DeltaPatchCompressor pc(3);
    std::string frame;
    const std::string head = f.doc.substr(0, 100);  // not the prefix's own bytes
    // The frame rebuilds the first 100 bytes of doc with the whole of doc as its prefix. The patch
    // cases share it and vary the numbers in the command or the bytes of the section around it.
    ASSERT_TRUE(pc.Compress(U8(f.doc), f.doc.size(), U8(head), head.size(), &frame));
    ASSERT_LT(frame.size(), 50u);
    const std::string lit = Cmd('L', {{1, 8}}) + "x";
    const std::string end = "E";
    struct Case {
        const char* name;
        Raw raw;
        // A null reason marks a case that must succeed and give raw.target; otherwise this is a
        // part of the expected message.
        const char* reason;
    };
    // Makes an edit that overwrites n bytes at a header offset. The replacement has the same width
    // as the field, so the file length and the other fields keep their values. The captures are by
    // value because the edit runs long after this call has returned.
    auto header = [](size_t at, uint64_t v, size_t n) {
        return [at, v, n](std::string& s) {
            std::string b;
            DeltaPutLe(b, v, n);
            s.replace(at, n, b);
        };
    };
    // "valid" shows that the common parts are accepted, so the refused cases fail by their own
    // change. Neighbouring cases move one step further: a frame length one too large is outside
    // the section when the section holds just the frame, but with an extra "x" in the section it
    // fits, and the leftover byte is what gets refused. In "patch with another prefix" all the
    // numbers are in range, so only the target's hash can tell. "Z" is reported as 90, its ASCII
    // code.
    const std::vector<Case> cases = {
        {"valid", {{}, lit + end}, nullptr},
        {"bad magic", {{}, lit + end, "", "x", [](std::string& s) { s[0] = 'X'; }}, "not a delta file"},
        {"version 2", {{}, lit + end, "", "x", header(8, 2, 4)}, "unknown delta format version 2"},
        {"flags", {{}, lit + end, "", "x", header(12, 1, 4)}, "unknown flags"},
        {"base build 0", {{}, lit + end, "", "x", header(20, 0, 4)}, "bad base version"},
        {"target 0", {{}, lit + end, "", "x", header(24, 0, 8)}, "bad target size"},
        {"huge table", {{}, lit + end, "", "x", header(72, 1ull << 40, 8)}, "base table too large"},
        {"table of another size", {{doc}, lit + end, "", "x", header(68, 1, 4)}, "one zstd frame of its stated size"},
        {"table without its files", {{}, lit + end, "", "x", header(64, 1, 4)}, "does not hold its files"},
        {"truncated", {{}, lit + end, "", "x", [](std::string& s) { s.pop_back(); }}, "its sections"},
        {"trailing byte", {{}, lit + end, "", "x", [](std::string& s) { s += '\0'; }}, "its sections"},
        {"table changed", {{doc}, lit + end, "", "x", [](std::string& s) { s[DELTA_HEADER_BYTES] ^= 1; }},
         "does not match its hash"},
        {"user path", {{BaseOf("etc/passwd", "root")}, lit + end}, "may not be referenced"},
        {"dot-dot path", {{BaseOf("usr/../etc/shadow", "x")}, lit + end}, "may not be referenced"},
        {"absolute path", {{BaseOf("/usr/bin/sh", "x")}, lit + end}, "may not be referenced"},
        {"path twice", {{doc, doc}, lit + end}, "listed twice"},
        {"empty base file", {{BaseOf("usr/empty", "")}, lit + end}, "bad size"},
        {"unknown command", {{}, "Z" + lit + end}, "unknown command 90"},
        {"no end", {{}, lit}, "ends inside a command"},
        {"bytes after end", {{}, lit + end + "L"}, "bytes after the end command"},
        {"second frame", {{}, lit + end, "", "x", {}, 2}, "bytes after the command stream's frame"},
        {"literal beyond target", {{}, Cmd('L', {{2, 8}}) + "xx" + end}, "beyond the target size"},
        {"empty literal", {{}, Cmd('L', {{0, 8}}) + lit + end}, "an empty piece"},
        {"literal cut", {{}, Cmd('L', {{5, 8}}) + "x", "", "xxxxx"}, "inside literal bytes"},
        {"short output", {{}, lit + end, "", "xy"}, "the output has 1 bytes"},
        {"no such base", {{}, Cmd('S', {{0, 4}}) + end, "", f.doc}, "no base file 0"},
        {"same", {{doc}, Cmd('S', {{0, 4}}) + end, "", f.doc}, nullptr},
        {"same beyond target", {{doc}, Cmd('S', {{0, 4}}) + end, "", "x"}, "beyond the target size"},
        {"patch", {{doc}, Cmd('P', {{0, 4}, {0, 8}, {f.doc.size(), 4}, {100, 4}, {frame.size(), 4}}) + end, frame,
                   f.doc.substr(0, 100)},
         nullptr},
        {"patch range outside",
         {{doc}, Cmd('P', {{0, 4}, {1, 8}, {f.doc.size(), 4}, {100, 4}, {frame.size(), 4}}) + end, frame,
          f.doc.substr(0, 100)},
         "base range outside"},
        {"patch base too large",
         {{doc}, Cmd('P', {{0, 4}, {0, 8}, {DELTA_MAX_PATCH_BASE + 1ull, 4}, {100, 4}, {frame.size(), 4}}) + end,
          frame, f.doc.substr(0, 100)},
         "base range outside"},
        {"patch states other size",
         {{doc}, Cmd('P', {{0, 4}, {0, 8}, {f.doc.size(), 4}, {99, 4}, {frame.size(), 4}}) + end, frame,
          f.doc.substr(0, 99)},
         "does not state its output size"},
        {"patch frame beyond section",
         {{doc}, Cmd('P', {{0, 4}, {0, 8}, {f.doc.size(), 4}, {100, 4}, {frame.size() + 1, 4}}) + end, frame,
          f.doc.substr(0, 100)},
         "outside the patch section"},
        {"patch frame with a byte more",
         {{doc}, Cmd('P', {{0, 4}, {0, 8}, {f.doc.size(), 4}, {100, 4}, {frame.size() + 1, 4}}) + end, frame + "x",
          f.doc.substr(0, 100)},
         "bytes after a patch frame"},
        {"patch frame cut",
         {{doc}, Cmd('P', {{0, 4}, {0, 8}, {f.doc.size(), 4}, {100, 4}, {frame.size() - 1, 4}}) + end,
          frame.substr(0, frame.size() - 1), f.doc.substr(0, 100)},
         "cut short"},
        {"patch frames left", {{}, lit + end, frame}, "patch frames left"},
        {"patch with another prefix",
         {{BaseOf("usr/lib/libx.so.1", f.lib)},
          Cmd('P', {{0, 4}, {0, 8}, {f.doc.size(), 4}, {100, 4}, {frame.size(), 4}}) + end, frame,
          f.doc.substr(0, 100)},
         "does not match the target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(f.dir / "raw.delta", Build(c.raw));
        Applied a = ApplyFile(f.dir / "raw.delta", f.root);
        if (!c.reason) {
            EXPECT_TRUE(a.ok) << a.reason;
            EXPECT_TRUE(a.output == c.raw.target);
            continue;
        }
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.reason.find(c.reason), std::string::npos) << a.reason;
    }
}

// Raw deflate of plain at a level, as zlib gives it.
std::string Deflated(const std::string& plain, int level) {
    z_stream z{};
    // Negative window bits select raw deflate with a 32 KiB window and no zlib or gzip wrapper.
    // The memory level 8 must agree with the 8 that TwoStreams writes into its view regions, or
    // deflating again would not be sure to give these bytes.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is asked after deflateInit2 so that it knows the stream's settings. With that
    // much room a single deflate call with Z_FINISH reaches the end of the stream.
    std::string out(deflateBound(&z, plain.size()), '\0');
    // The cast only satisfies the type of next_in; deflate reads its input and does not write to
    // it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A file of two deflate streams between plain bytes, and its regions both
// ways (where they lie in the file, and in the view).
struct Streams {
    std::string file, view;
    std::vector<DELTA_VIEW_REGION> inFile, inView;
};

Streams TwoStreams(const std::string& head, const std::string& a, const std::string& b, int levelA, int levelB) {
    Streams s;
    std::string da = Deflated(a, levelA), db = Deflated(b, levelB);
    s.file = head + da + "MID" + db + "TAIL";
    s.view = head + a + "MID" + b + "TAIL";
    // A region's offset depends on which form is counted. With a head of 4 bytes and a first
    // stream of 300000 plain bytes deflated to 40000, the second region starts at 4 + 40000 + 3 =
    // 40007 in the file and at 4 + 300000 + 3 = 300007 in the view; the 3 is "MID". Level and
    // memory level are 0 here because old streams are only inflated.
    s.inFile = {{head.size(), static_cast<uint32_t>(da.size()), static_cast<uint32_t>(a.size()), 0, 0},
                {head.size() + da.size() + 3, static_cast<uint32_t>(db.size()), static_cast<uint32_t>(b.size()), 0, 0}};
    s.inView = {{head.size(), static_cast<uint32_t>(da.size()), static_cast<uint32_t>(a.size()),
                 static_cast<uint8_t>(levelA), 8},
                {head.size() + a.size() + 3, static_cast<uint32_t>(db.size()), static_cast<uint32_t>(b.size()),
                 static_cast<uint8_t>(levelB), 8}};
    return s;
}

// A compressed file whose plain content changed a little: given as its view
// and patched against the installed file's view, it costs what the change
// costs, and the applier deflates it back byte for byte.
TEST(DeltaApply, RebuildsAFileGivenAsItsInflatedView) {
    Fixture f;
    const std::string textA = SampleContent("a", 200000, 2) + std::string(100000, 'a');
    const std::string textB = std::string(50000, 'b') + SampleContent("b", 30000, 2);
    // The two streams have different levels, so each region must carry its own for the file to
    // come back byte for byte.
    Streams old = TwoStreams("HEAD", textA, textB, 9, 6);
    std::string newA = textA, newB = textB;
    // One flipped bit and an insertion of 8 bytes, together with the longer "HEAD2", make the new
    // view 9 bytes longer than the old one. The content behind each change is shifted but
    // otherwise equal, which a patch between the views can use; the deflated bytes would differ
    // far more widely.
    newA[1000] ^= 1;
    newB.insert(100, "inserted");
    Streams now = TwoStreams("HEAD2", newA, newB, 9, 6);
    WriteText(f.root + "/usr/lib/data.gz", old.file);

    DeltaWriter w(f.dir.path(), 3);
    ASSERT_TRUE(w.Open()) << w.Error();
    // Size and hash are those of the file as installed, not of its view. The applier gets the old
    // view by inflating the regions listed in old.inFile.
    uint32_t base = w.Base(BaseOf("usr/lib/data.gz", old.file));
    DeltaPatchCompressor pc(3);
    std::string frame;
    ASSERT_TRUE(pc.Compress(U8(old.view), old.view.size(), U8(now.view), now.view.size(), &frame));
    EXPECT_LT(frame.size(), 200u);
    ASSERT_TRUE(w.Literal(3) && w.Bytes("tar", 3));
    // For the newInfile regions the writer needs the view offsets.
    ASSERT_TRUE(w.View(base, old.inFile, now.inView, now.view.size(), now.file.size()));
    // Offset and lengths count bytes of the two views, not of the compressed files. This one patch
    // fills the whole new view.
    ASSERT_TRUE(w.ViewPatch(0, static_cast<uint32_t>(old.view.size()), static_cast<uint32_t>(now.view.size()), frame));
    // And one without a base, its view sent whole.
    ASSERT_TRUE(w.View(DELTA_NO_BASE, {}, now.inView, now.view.size(), now.file.size()));
    // Inside a view a literal counts towards the view, so its length is the view's size even
    // though the output receives the shorter deflated file.
    ASSERT_TRUE(w.Literal(now.view.size()) && w.Bytes(now.view.data(), now.view.size()));
    // The target holds the deflated file twice, once for each view command, and its size and hash
    // are taken over that, not over the views.
    const std::string target = "tar" + now.file + now.file;
    DELTA_HEADER h;
    h.baseMajor = 6;
    h.baseMinor = 2;
    h.baseBuild = 25556;
    h.targetSize = target.size();
    h.targetHash = AuthHashBytes(target);
    {
        // The block closes the written file before ApplyFile opens it again by path.
        UniqueFd out(open((f.dir / "view.delta").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(w.Finish(h, out.Get())) << w.Error();
    }
    Applied a = ApplyFile(f.dir / "view.delta", f.root);
    ASSERT_TRUE(a.ok) << a.reason;
    EXPECT_TRUE(a.output == target);
}

// Every field of a view that a hostile file can get wrong.
TEST(DeltaApply, RefusesEveryMalformedView) {
    Fixture f;
    std::string text;   // compressible: each level gives other bytes
    for (int i = 0; text.size() < 20000; i++) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    Streams s = TwoStreams("H", text, text, 6, 6);
    WriteText(f.root + "/usr/lib/data.gz", s.file);
    const DELTA_BASE_FILE base = BaseOf("usr/lib/data.gz", s.file);
    // The two lists differ in layout. An old region gives the compressed length before the plain
    // one; a new region gives the plain length first and ends with one byte each for level and
    // memory level. The length that comes first is the one counted in the data where the region's
    // offset lies.
    auto regions = [](const std::vector<DELTA_VIEW_REGION>& rs, bool old) {
        std::string out;
        DeltaPut32(out, static_cast<uint32_t>(rs.size()));
        for (const auto& r : rs) {
            DeltaPut64(out, r.offset);
            DeltaPut32(out, old ? r.compressed : r.plain);
            DeltaPut32(out, old ? r.plain : r.compressed);
            if (!old) out += std::string{static_cast<char>(r.level), static_cast<char>(r.memLevel)};
        }
        return out;
    };
    // Puts the command together without checking any value, so wrong offsets, levels and sizes
    // reach the applier as they are.
    auto view = [&](uint32_t b, const std::vector<DELTA_VIEW_REGION>& oldR, const std::vector<DELTA_VIEW_REGION>& newR,
                    uint64_t viewBytes, uint64_t fileBytes) {
        std::string cmd(1, 'V');
        DeltaPut32(cmd, b);
        cmd += regions(oldR, true) + regions(newR, false);
        DeltaPut64(cmd, viewBytes);
        DeltaPut64(cmd, fileBytes);
        return cmd;
    };
    auto lit = [](const std::string& bytes) { return Cmd('L', {{bytes.size(), 8}}) + bytes; };
    const uint64_t v = s.view.size(), fb = s.file.size();
    // Each copy spoils one value of a good list: level 10 is above zlib's highest, 9; level 1 is
    // allowed but gives other bytes than the level 6 the file was made with; the second region
    // starts one byte after the first one's start; and the old region begins where the base file
    // ends.
    std::vector<DELTA_VIEW_REGION> badLevel = s.inView;
    badLevel[0].level = 10;
    std::vector<DELTA_VIEW_REGION> otherLevel = s.inView;
    otherLevel[0].level = 1;
    std::vector<DELTA_VIEW_REGION> overlapping = s.inView;
    overlapping[1].offset = overlapping[0].offset + 1;
    std::vector<DELTA_VIEW_REGION> oldOutside = s.inFile;
    oldOutside[1].offset = fb;
    struct Case {
        const char* name;
        std::string commands;
        std::string target;
        const char* reason;
    };
    // Targets are chosen so that the intended check is the one that answers. For a file size of fb
    // + 1 the target gets an extra "x", so the size still fits and the region sums must object;
    // for "view beyond the target" the first byte is dropped, so fb is one too many. "end inside a
    // view" sends 10 bytes of the view and then "E", which counts as a command the unfinished view
    // does not take.
    const std::vector<Case> cases = {
        {"valid", view(DELTA_NO_BASE, {}, s.inView, v, fb) + lit(s.view) + "E", s.file, nullptr},
        {"a level zlib has not", view(DELTA_NO_BASE, {}, badLevel, v, fb) + lit(s.view) + "E", s.file,
         "cannot be deflated again"},
        {"another level than the file's", view(DELTA_NO_BASE, {}, otherLevel, v, fb) + lit(s.view) + "E", s.file,
         "deflates to"},
        {"regions overlapping", view(DELTA_NO_BASE, {}, overlapping, v, fb) + lit(s.view) + "E", s.file,
         "do not add up"},
        {"file size that does not add up", view(DELTA_NO_BASE, {}, s.inView, v, fb + 1) + lit(s.view) + "E",
         s.file + "x", "do not add up"},
        {"old regions without a base", view(DELTA_NO_BASE, s.inFile, s.inView, v, fb) + lit(s.view) + "E", s.file,
         "without a base file"},
        {"old region outside the base", view(0, oldOutside, s.inView, v, fb) + lit(s.view) + "E", s.file,
         "outside its base file"},
        {"view patch outside a view", Cmd('W', {{0, 8}, {10, 4}, {10, 4}, {10, 4}}) + "E", s.file, "outside a view"},
        {"same inside a view", view(0, s.inFile, s.inView, v, fb) + Cmd('S', {{0, 4}}) + "E", s.file,
         "a view does not take"},
        {"end inside a view", view(0, s.inFile, s.inView, v, fb) + lit(s.view.substr(0, 10)) + "E", s.file,
         "a command that a view does not take"},
        {"literal beyond the view", view(DELTA_NO_BASE, {}, s.inView, v, fb) + lit(s.view + "x") + "E", s.file,
         "beyond the target size"},
        {"view beyond the target", view(DELTA_NO_BASE, {}, s.inView, v, fb) + lit(s.view) + "E", s.file.substr(1),
         "beyond the target size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raw raw;
        // The base is listed in all cases, also in those with DELTA_NO_BASE, so index 0 exists and
        // a refusal cannot come from a missing table entry.
        raw.bases = {base};
        raw.commands = c.commands;
        raw.target = c.target;
        WriteText(f.dir / "raw.delta", Build(raw));
        Applied a = ApplyFile(f.dir / "raw.delta", f.root);
        if (!c.reason) {
            EXPECT_TRUE(a.ok) << a.reason;
            EXPECT_TRUE(a.output == c.target);
            continue;
        }
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.reason.find(c.reason), std::string::npos) << a.reason;
    }
}

}  // namespace
