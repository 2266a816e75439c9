// The formats that create recognises in its boot inputs before it begins:
// the kernel is an x86 Linux bzImage, the ramdisk a gzip, xz or cpio
// archive, the program "updater" an x86-64 ELF executable. Each check reads
// the open regular file fd (the descriptor the file is then copied from)
// and throws ToolError(kExitInput) with "<what>: <the rule it breaks>",
// where what names the input ("--kernel zImage").
#pragma once

#include <string>

namespace naospatch {

// The x86 boot protocol header: the boot sector signature 0xAA55 at 0x1FE,
// "HdrS" at 0x202, protocol 2.00 or later, loaded high (a bzImage), a
// protected-mode kernel after the setup sectors, the payload inside the
// file, and the 64-bit entry point where the protocol can say so (2.12).
void CheckKernelImage(int fd, const std::string& what);

// A gzip member (deflate), an xz stream or a cpio archive (newc, crc, odc
// or binary), by its first bytes.
void CheckRamdisk(int fd, const std::string& what);

// An ELF file of class 64, little-endian, for x86-64, that is a program: an
// executable, or a position-independent one (a program interpreter, or the
// PIE flag of a static one), not a shared library; its entry point lies in
// an executable loaded segment.
void CheckUpdaterProgram(int fd, const std::string& what);

}  // namespace naospatch
