/*
 * Recognises boot inputs from their headers and refuses the wrong kind before any work is done
 * with them. Each check reads a few fixed places of an open file through ReadAt, decodes them, and
 * either returns silently or throws by way of Refuse. Sizes and offsets found in a header are
 * compared with the real file size before they are followed. The checks hold no state and do not
 * depend on one another.
 */
#include "tools/naos_patch/input_formats.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/naos_patch/cli.h"

namespace naospatch {
namespace {

// Up to n bytes at offset (fewer at the end of the file).
std::string ReadAt(int fd, uint64_t offset, size_t n, const std::string& what) {
    // pread leaves the descriptor's position alone, so the caller can still copy the file from its
    // start. Short reads are continued; at the end of the file the string is cut to what was got,
    // and callers must check its length.
    std::string bytes(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, bytes.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw ToolError(kExitInput, what + ": cannot read: " + std::strerror(errno));
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

uint64_t SizeOf(int fd, const std::string& what) {
    struct stat st {};
    if (fstat(fd, &st) != 0) throw ToolError(kExitInput, what + ": " + std::strerror(errno));
    return static_cast<uint64_t>(st.st_size);
}

// Little-endian fields of a header read into bytes.
uint64_t Le(const std::string& bytes, size_t at, size_t width) {
    // Goes from the highest byte down: bytes 55 AA with width 2 give 0xAA, then 0xAA55. The cast
    // stops bytes above 0x7F from being sign-extended. The caller makes sure that at + width lies
    // within bytes.
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

[[noreturn]] void Refuse(const std::string& what, const std::string& rule) { throw ToolError(kExitInput, what + ": " + rule); }

// Whether the dynamic section carries the PIE flag (DT_FLAGS_1), which a
// static PIE has and a shared library has not.
bool StaticPie(int fd, const Elf64_Phdr* dynamic, uint64_t size, const std::string& what) {
    // Compares by subtraction so that offset plus length cannot overflow: in a file of 1000 bytes,
    // offset 900 with length 200 fails because only 100 remain. A section over 1 MiB counts as
    // having no flag.
    if (!dynamic || dynamic->p_offset > size || dynamic->p_filesz > size - dynamic->p_offset || dynamic->p_filesz > (1u << 20))
        return false;
    const std::string dyn = ReadAt(fd, dynamic->p_offset, dynamic->p_filesz, what);
    for (size_t at = 0; at + sizeof(Elf64_Dyn) <= dyn.size(); at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        // Copied out because the string's bytes need not be aligned for the structure.
        memcpy(&d, dyn.data() + at, sizeof d);
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE)) return true;
    }
    return false;
}

}  // namespace

void CheckKernelImage(int fd, const std::string& what) {
    const uint64_t size = SizeOf(fd, what);
    const std::string h = ReadAt(fd, 0, 0x268, what);
    const char* kRule = "not an x86 Linux kernel image (no boot header \"HdrS\" at 0x202 after the boot sector signature)";
    // The minimum of 0x250 bytes covers the last field used below, four bytes at 0x24C, so the
    // later reads need no length test.
    if (h.size() < 0x250 || Le(h, 0x1FE, 2) != 0xAA55 || h.compare(0x202, 4, "HdrS") != 0) Refuse(what, kRule);
    uint64_t protocol = Le(h, 0x206, 2);
    if (protocol < 0x0200) Refuse(what, "boot protocol older than 2.00");
    if ((h[0x211] & 0x01) == 0) Refuse(what, "not a bzImage (the kernel is not loaded high)");
    uint64_t setupSectors = static_cast<unsigned char>(h[0x1F1]);
    // A count of 0 stands for 4, and the boot sector adds one: 0 gives 5 * 512 = 2560 bytes, 30
    // gives 31 * 512 = 15872.
    uint64_t setupBytes = ((setupSectors == 0 ? 4 : setupSectors) + 1) * 512;
    if (size <= setupBytes) Refuse(what, "no protected-mode kernel after the " + std::to_string(setupBytes) + " bytes of setup");
    // The payload offset counts from the end of the setup part. Two 32-bit values added in 64 bits
    // cannot wrap, and the test above keeps the subtraction from going below zero.
    if (protocol >= 0x0208 && Le(h, 0x248, 4) + Le(h, 0x24C, 4) > size - setupBytes)
        Refuse(what, "the compressed kernel (payload_offset and payload_length of the header) lies past the end of the file");
    // From protocol 2.12 on the header says whether there is a 64-bit entry.
    if (protocol >= 0x020C && (Le(h, 0x236, 2) & 0x01) == 0) Refuse(what, "not a 64-bit kernel (XLF_KERNEL_64 not set)");
}

void CheckRamdisk(int fd, const std::string& what) {
    const std::string h = ReadAt(fd, 0, 8, what);
    // The length is passed and memcmp used because a magic may contain NUL bytes, as that of xz
    // does; a file shorter than the magic does not match.
    auto starts = [&h](const char* magic, size_t n) { return h.size() >= n && memcmp(h.data(), magic, n) == 0; };
    if (h.empty()) Refuse(what, "empty (a ramdisk is a gzip, xz or cpio archive)");
    // gzip: deflate, no reserved flag bits.
    if (starts("\x1f\x8b\x08", 3) && h.size() >= 4 && (h[3] & 0xE0) == 0) return;
    // xz: the stream header's magic and its first flag byte (always 0).
    if (starts("\xfd" "7zXZ\0\0", 7)) return;
    // cpio: the ASCII headers (newc, crc, odc) and the old binary one.
    if (starts("070701", 6) || starts("070702", 6) || starts("070707", 6) || starts("\xc7\x71", 2) || starts("\x71\xc7", 2))
        return;
    Refuse(what, "not a ramdisk (neither a gzip, an xz nor a cpio archive)");
}

void CheckUpdaterProgram(int fd, const std::string& what) {
    const uint64_t size = SizeOf(fd, what);
    const std::string eh = ReadAt(fd, 0, sizeof(Elf64_Ehdr), what);
    if (eh.size() < sizeof(Elf64_Ehdr) || eh.compare(0, SELFMAG, ELFMAG) != 0) Refuse(what, "not an ELF file");
    Elf64_Ehdr e;
    memcpy(&e, eh.data(), sizeof e);
    if (e.e_ident[EI_CLASS] != ELFCLASS64 || e.e_ident[EI_DATA] != ELFDATA2LSB || e.e_machine != EM_X86_64)
        Refuse(what, "not an x86-64 program (ELF class 64, little-endian, machine x86-64), the patch's architecture");
    if (e.e_type != ET_EXEC && e.e_type != ET_DYN) Refuse(what, "not an executable (ELF type " + std::to_string(e.e_type) + ")");
    // PN_XNUM means the real count is stored elsewhere in the file, so it is refused like a
    // missing table. Testing e_phoff against size first keeps the subtraction valid.
    if (e.e_phentsize != sizeof(Elf64_Phdr) || e.e_phnum == 0 || e.e_phnum == PN_XNUM || e.e_phoff > size ||
        size - e.e_phoff < uint64_t{e.e_phnum} * sizeof(Elf64_Phdr))
        Refuse(what, "its ELF program headers are missing or lie past the end of the file");
    const std::string ph = ReadAt(fd, e.e_phoff, size_t{e.e_phnum} * sizeof(Elf64_Phdr), what);
    bool interpreter = false, entryMapped = false;
    const Elf64_Phdr* dynamic = nullptr;
    // dynamic will point into this vector, which must therefore stay unchanged until StaticPie has
    // run. Headers not covered by the bytes read remain zero, which is PT_NULL and matches no
    // test.
    std::vector<Elf64_Phdr> headers(e.e_phnum);
    memcpy(headers.data(), ph.data(), ph.size());
    for (const Elf64_Phdr& p : headers) {
        if (p.p_type == PT_INTERP) interpreter = true;
        if (p.p_type == PT_DYNAMIC) dynamic = &p;
        // The subtraction avoids overflow in the segment's end: with p_vaddr 0x1000 and p_memsz
        // 0x200, entry 0x11FF is inside and 0x1200 is not.
        if (p.p_type == PT_LOAD && (p.p_flags & PF_X) && e.e_entry >= p.p_vaddr && e.e_entry - p.p_vaddr < p.p_memsz)
            entryMapped = true;
    }
    // ET_DYN is the type of shared libraries and position-independent programs alike. An
    // interpreter settles the matter; only without one is the dynamic section read for the flag.
    if (e.e_type == ET_DYN && !interpreter && !StaticPie(fd, dynamic, size, what))
        Refuse(what, "a shared library, not a program (position-independent without an interpreter or the PIE flag)");
    if (!entryMapped) Refuse(what, "its entry point lies in no executable loaded segment");
}

}  // namespace naospatch
