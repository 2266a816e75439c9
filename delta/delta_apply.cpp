/*
 * Rebuilds a target by running a stream of one-byte commands, with little-endian fields, against
 * base files. Applier pulls commands from CommandStream, which decompresses its zstd frame on
 * demand, and sends output straight to the DeltaOutput or, inside a view, through newView_, whose
 * bytes come back by way of Counted. Patch frames lie in a second section and carry no address, so
 * they are consumed in command order. Output is handed on before the closing checks run, so a
 * failed run may already have delivered bytes. DeltaHashingOutput counts and hashes what passes
 * through it and compares the result with the header in Finish.
 */
#include "delta/delta_apply.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <sodium.h>
#include <zstd.h>

#include "delta/delta_bytes.h"
#include "delta/delta_view.h"

namespace {
constexpr size_t kInChunk = 128 * 1024;
// Also the largest piece of literal bytes taken from the command stream at once.
constexpr size_t kOutChunk = 256 * 1024;
constexpr size_t kCopyChunk = 1 << 20;

// An errno of zero is reported as data that ended early, so this has to run straight after the
// failed read, before another call can change errno.
std::string ReadError(const char* what) {
    return std::string(what) + (errno ? std::string(": ") + strerror(errno) : std::string(" ends early"));
}

struct DctxFree {
    void operator()(ZSTD_DCtx* p) const { ZSTD_freeDCtx(p); }
};
using Dctx = std::unique_ptr<ZSTD_DCtx, DctxFree>;

// A zstd context that refuses windows above windowLog (its memory bound).
Dctx NewDctx(int windowLog) {
    Dctx d(ZSTD_createDCtx());
    // A context whose limit cannot be set is dropped, so callers see null just as for a failed
    // allocation.
    if (d && ZSTD_isError(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, windowLog))) d.reset();
    return d;
}

bool IsZstdFrameStart(const uint8_t* p, size_t n) {
    if (n < 4) return false;
    // Built byte by byte, so neither host byte order nor alignment matters: the bytes 28 B5 2F FD
    // give 0xFD2FB528. The casts come before the shifts because a promoted int could overflow at
    // 24 bits.
    uint32_t magic = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return magic == ZSTD_MAGICNUMBER;
}

// The command stream: one zstd frame read from its section, decompressed
// on demand. Only a complete frame that fills the section exactly, and
// nothing after the end command, is accepted.
class CommandStream {
public:
    CommandStream(int fd, uint64_t offset, uint64_t bytes) : fd_(fd), next_(offset), left_(bytes) {}

    bool Start(std::string* pReason) {
        dctx_ = NewDctx(DELTA_STREAM_WINDOW_LOG);
        if (!dctx_) {
            *pReason = "no memory for the command stream";
            return false;
        }
        in_.resize(kInChunk);
        out_.resize(kOutChunk);
        if (!Fill(pReason)) return false;
        // The decoder would silently pass over a skippable frame, which has a different magic, so
        // the start is checked here. An empty section fails too, having fewer than four bytes. The
        // check consumes nothing; decoding still begins at the first byte.
        if (!IsZstdFrameStart(in_.data(), inEnd_)) {
            *pReason = "the command stream is not a zstd frame";
            return false;
        }
        return true;
    }

    // Exactly n bytes into p.
    bool Read(uint8_t* p, size_t n, std::string* pReason) {
        // A field may straddle two decompressed chunks, and Next returns no more than the current
        // chunk holds, so the pieces are gathered until n bytes are there.
        while (n > 0) {
            const uint8_t* chunk = nullptr;
            size_t got = 0;
            if (!Next(n, &chunk, &got, pReason)) return false;
            if (got == 0) {
                *pReason = "the command stream ends inside a command";
                return false;
            }
            memcpy(p, chunk, got);
            p += got;
            n -= got;
        }
        return true;
    }

    // Up to max bytes as a view into the stream's buffer; got 0 only at the
    // end of the frame.
    bool Next(size_t max, const uint8_t** pChunk, size_t* pGot, std::string* pReason) {
        // A loop, because a decompression step can take input and yield no output yet. The view
        // handed out stays valid until a later call refills out_.
        while (outAt_ == outEnd_) {
            if (frameDone_) {
                *pGot = 0;
                return true;
            }
            if (!Decompress(pReason)) return false;
        }
        *pGot = std::min(max, outEnd_ - outAt_);
        *pChunk = out_.data() + outAt_;
        outAt_ += *pGot;
        return true;
    }

    // After the end command: the frame must end there, with the section.
    bool AtEnd(std::string* pReason) {
        // Asking for one more byte makes the decoder run on to the end of its frame. Its closing
        // bytes may still be unread although all the content has been handed out.
        const uint8_t* chunk = nullptr;
        size_t got = 0;
        if (!Next(1, &chunk, &got, pReason)) return false;
        if (got != 0) {
            *pReason = "bytes after the end command";
            return false;
        }
        return true;
    }

private:
    bool Fill(std::string* pReason) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in_.size()));
        if (n > 0 && !DeltaReadAt(fd_, in_.data(), n, next_)) {
            *pReason = ReadError("the command stream");
            return false;
        }
        // The section position moves on only after a successful read, and left_ counts bytes not
        // yet loaded into in_, so the section is used up when left_ is zero and inAt_ equals
        // inEnd_.
        next_ += n;
        left_ -= n;
        inAt_ = 0;
        inEnd_ = n;
        return true;
    }

    bool Decompress(std::string* pReason) {
        if (inAt_ == inEnd_) {
            if (left_ == 0) {
                *pReason = "the command stream's frame is cut short";
                return false;
            }
            if (!Fill(pReason)) return false;
        }
        ZSTD_inBuffer in{in_.data(), inEnd_, inAt_};
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        size_t ret = ZSTD_decompressStream(dctx_.get(), &out, &in);
        if (ZSTD_isError(ret)) {
            *pReason = std::string("the command stream: ") + ZSTD_getErrorName(ret);
            return false;
        }
        // The decoder can stop with input left over when out_ is full; keeping the position lets
        // the next call go on from there.
        inAt_ = in.pos;
        outAt_ = 0;
        outEnd_ = out.pos;
        if (ret == 0) {
            // A frame ends here: it must be the section's last byte.
            if (inAt_ != inEnd_ || left_ != 0) {
                *pReason = "bytes after the command stream's frame";
                return false;
            }
            // This last step may have produced output as well, so Next hands out what is in out_
            // before it looks at this flag.
            frameDone_ = true;
        }
        return true;
    }

    int fd_;
    uint64_t next_, left_;
    Dctx dctx_;
    std::vector<uint8_t> in_, out_;
    size_t inAt_ = 0, inEnd_ = 0, outAt_ = 0, outEnd_ = 0;
    bool frameDone_ = false;
};

// Good for one run: the stream, the patch position and the counters only move forward. The header,
// the source and the output are held by reference and must outlive the object.
class Applier {
public:
    Applier(int fd, const DELTA_HEADER& h, DeltaBaseSource& source, DeltaOutput& out)
        : fd_(fd), h_(h), source_(source), out_(out), stream_(fd, h.StreamOffset(), h.streamBytes),
          patchNext_(h.PatchOffset()), patchLeft_(h.patchBytes) {}

    bool Run(std::string* pReason) {
        if (!stream_.Start(pReason)) return false;
        for (;;) {
            uint8_t code = 0;
            if (!stream_.Read(&code, 1, pReason)) return false;
            // Inside a view only its own commands; it ends with its bytes.
            if (newView_.Active() && code != DELTA_CMD_LITERAL && code != DELTA_CMD_VIEW_PATCH) {
                *pReason = At() + "a command that a view does not take";
                return false;
            }
            bool ok = false;
            switch (code) {
            case DELTA_CMD_LITERAL: ok = Literal(pReason); break;
            case DELTA_CMD_SAME: ok = Same(pReason); break;
            case DELTA_CMD_PATCH: ok = Patch(pReason); break;
            case DELTA_CMD_VIEW: ok = View(pReason); break;
            case DELTA_CMD_VIEW_PATCH: ok = ViewPatch(pReason); break;
            case DELTA_CMD_END: return End(pReason);
            default: *pReason = "unknown command " + std::to_string(code); return false;
            }
            if (!ok) return false;
            // A view has no end command of its own. A view of 100 bytes filled by literals of 60
            // and 40 is finished right after the second, and the next command is again one for the
            // plain target.
            if (newView_.Active() && newView_.ViewLeft() == 0 && !EndView(pReason)) return false;
            // Counts completed commands, so the number in an error message starts at zero.
            commands_++;
        }
    }

private:
    std::string At() const { return "command " + std::to_string(commands_) + ": "; }

    bool Field(size_t n, uint64_t* pValue, std::string* pReason) {
        // n may be at most 8, the size of this buffer. The loop below starts at the highest byte:
        // 10 02 00 00 gives 0, 0, 2 and then 2 * 256 + 16 = 528.
        uint8_t b[8] = {};
        if (!stream_.Read(b, n, pReason)) return false;
        uint64_t v = 0;
        for (size_t i = n; i-- > 0;) v = v << 8 | b[i];
        *pValue = v;
        return true;
    }

    // Room for n more bytes of output (of the view, inside one).
    bool Fits(uint64_t n, std::string* pReason) {
        // n is compared with the room left instead of being added to written_, so a huge 64-bit n
        // cannot wrap around and appear to fit.
        uint64_t room = newView_.Active() ? newView_.ViewLeft() : h_.targetSize - written_;
        if (n == 0 || n > room) {
            *pReason = At() + (n == 0 ? "an empty piece" : "output beyond the target size");
            return false;
        }
        return true;
    }

    bool Emit(const uint8_t* p, size_t n, std::string* pReason) {
        // Bytes put into a view do not count towards the target here; written_ grows when the view
        // passes its own output to Counted, and the two amounts may differ.
        if (newView_.Active()) return newView_.Put(p, n, pReason);
        written_ += n;
        return out_.Put(p, n, pReason);
    }

    // The regions of a 'V' command.
    bool Regions(bool old, std::vector<DELTA_VIEW_REGION>* pOut, std::string* pReason) {
        uint64_t count = 0;
        if (!Field(4, &count, pReason)) return false;
        // Checked before the loop, so the count read from the stream cannot make the vector grow
        // without bound.
        if (count > DELTA_MAX_VIEW_REGIONS) {
            *pReason = At() + "a view of too many regions";
            return false;
        }
        pOut->clear();
        for (uint64_t i = 0; i < count; i++) {
            DELTA_VIEW_REGION r;
            uint64_t a = 0, b = 0, level = 0, memLevel = 0;
            if (!Field(8, &r.offset, pReason) || !Field(4, &a, pReason) || !Field(4, &b, pReason)) return false;
            // The two sizes swap places between the kinds: an old region is 16 bytes with the
            // compressed size first, a new one 18 bytes with the plain size first and two level
            // bytes at the end.
            if (old) {
                r.compressed = static_cast<uint32_t>(a);
                r.plain = static_cast<uint32_t>(b);
            } else {
                r.plain = static_cast<uint32_t>(a);
                r.compressed = static_cast<uint32_t>(b);
                if (!Field(1, &level, pReason) || !Field(1, &memLevel, pReason)) return false;
                r.level = static_cast<uint8_t>(level);
                r.memLevel = static_cast<uint8_t>(memLevel);
            }
            pOut->push_back(r);
        }
        return true;
    }

    bool View(std::string* pReason) {
        uint64_t index = 0, viewBytes = 0, fileBytes = 0;
        std::vector<DELTA_VIEW_REGION> oldRegions, newRegions;
        // The || chain evaluates from left to right, so the order of these calls is the field
        // order in the stream and must not be changed.
        if (!Field(4, &index, pReason) || !Regions(true, &oldRegions, pReason) || !Regions(false, &newRegions, pReason) ||
            !Field(8, &viewBytes, pReason) || !Field(8, &fileBytes, pReason))
            return false;
        // A view without a base file can be filled by literals alone, since ViewPatch refuses to
        // run while this is false.
        viewBase_ = index != DELTA_NO_BASE;
        if (!viewBase_ && !oldRegions.empty()) {
            *pReason = At() + "old regions without a base file";
            return false;
        }
        // Base has to come first: it checks the index before h_.bases is subscripted and opens the
        // descriptor that oldView_ reads.
        if (viewBase_ && (!Base(index, pReason) ||
                          !oldView_.Begin(baseFd_.Get(), h_.bases[index].size, std::move(oldRegions), pReason)))
            return false;
        // newView_ is not active yet, so fileBytes is measured against the room left in the
        // target. viewBytes is a different amount, what the commands inside the view must supply,
        // and zero is refused because no command could then fill the view.
        if (viewBytes == 0 || !Fits(fileBytes, pReason)) {
            if (viewBytes == 0) *pReason = At() + "an empty view";
            return false;
        }
        // Holds DELTA_NO_BASE for a view without a base file; ViewPatch returns before it would
        // use that as an index.
        viewBaseIndex_ = index;
        return newView_.Begin(std::move(newRegions), viewBytes, fileBytes, &counted_, pReason);
    }

    bool EndView(std::string* pReason) { return newView_.Finish(pReason); }

    bool ViewPatch(std::string* pReason) {
        uint64_t offset = 0, length = 0, outBytes = 0, frame = 0;
        if (!Field(8, &offset, pReason) || !Field(4, &length, pReason) || !Field(4, &outBytes, pReason) ||
            !Field(4, &frame, pReason))
            return false;
        // Run lets this command through outside a view as well, so the refusal has to happen here.
        if (!newView_.Active() || !viewBase_) {
            *pReason = At() + "a view patch outside a view of a base file";
            return false;
        }
        // The view's base file stays open: nothing else is read inside it.
        if (length == 0 || length > DELTA_MAX_PATCH_BASE || offset > oldView_.Size() || length > oldView_.Size() - offset) {
            *pReason = At() + "a base range outside the base file's view";
            return false;
        }
        // Inside a view the output is measured against the view bytes still missing, not against
        // the target.
        if (!FitsPatch(outBytes, frame, pReason)) return false;
        prefix_.resize(static_cast<size_t>(length));
        if (!oldView_.Fill(offset, prefix_.data(), prefix_.size(), pReason)) return false;
        return Frame(outBytes, frame, h_.bases[viewBaseIndex_].path, pReason);
    }

    // Counts what leaves a view towards the target.
    class Counted : public DeltaOutput {
    public:
        explicit Counted(Applier& a) : a_(a) {}
        bool Put(const uint8_t* p, size_t n, std::string* pReason) override {
            // The bytes go to out_ directly: Emit would feed them back into the view while it is
            // still active.
            a_.written_ += n;
            return a_.out_.Put(p, n, pReason);
        }

    private:
        Applier& a_;
    };

    bool Literal(std::string* pReason) {
        uint64_t n = 0;
        if (!Field(8, &n, pReason) || !Fits(n, pReason)) return false;
        while (n > 0) {
            const uint8_t* chunk = nullptr;
            size_t got = 0;
            // The minimum is taken in 64 bits before the cast, so a long literal is not truncated
            // where size_t is narrower. The chunk points into the stream's buffer and is emitted
            // before the next call can overwrite it.
            if (!stream_.Next(static_cast<size_t>(std::min<uint64_t>(n, kOutChunk)), &chunk, &got, pReason)) return false;
            if (got == 0) {
                *pReason = At() + "the command stream ends inside literal bytes";
                return false;
            }
            if (!Emit(chunk, got, pReason)) return false;
            n -= got;
        }
        return true;
    }

    // The base file of an index, open (the last one is kept: a large file
    // comes in several patches in a row).
    bool Base(uint64_t index, std::string* pReason) {
        if (index >= h_.bases.size()) {
            *pReason = At() + "no base file " + std::to_string(index);
            return false;
        }
        // The descriptor is tested together with the index, because baseIndex_ keeps its old value
        // after a failed open and starts at 0, itself a valid index.
        if (baseFd_ && baseIndex_ == index) return true;
        baseFd_.Reset();
        const DELTA_BASE_FILE& f = h_.bases[index];
        std::string why;
        UniqueFd fd = source_.Open(f, &why);
        if (!fd) {
            *pReason = "base file " + f.path + ": " + why;
            return false;
        }
        struct stat st {};
        // The open descriptor is examined, not the path, so the answer concerns the very file that
        // will be read. Its size must equal f.size because the range checks and the copy loop rely
        // on that number.
        if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.size) {
            *pReason = "base file " + f.path + " is not the file that was checked";
            return false;
        }
        baseFd_ = std::move(fd);
        baseIndex_ = index;
        return true;
    }

    bool Same(std::string* pReason) {
        uint64_t index = 0;
        if (!Field(4, &index, pReason) || !Base(index, pReason)) return false;
        const DELTA_BASE_FILE& f = h_.bases[index];
        // An empty base file is refused here, since Fits does not accept a piece of zero bytes.
        if (!Fits(f.size, pReason)) return false;
        if (copy_.size() < kCopyChunk) copy_.resize(kCopyChunk);
        for (uint64_t at = 0; at < f.size;) {
            // A file of 2.5 MiB is read in pieces of 1, 1 and 0.5 MiB.
            size_t n = static_cast<size_t>(std::min<uint64_t>(f.size - at, copy_.size()));
            if (!DeltaReadAt(baseFd_.Get(), copy_.data(), n, at)) {
                *pReason = ReadError(("base file " + f.path).c_str());
                return false;
            }
            if (!Emit(copy_.data(), n, pReason)) return false;
            at += n;
        }
        return true;
    }

    bool Patch(std::string* pReason) {
        uint64_t index = 0, offset = 0, length = 0, outBytes = 0, frame = 0;
        if (!Field(4, &index, pReason) || !Field(8, &offset, pReason) || !Field(4, &length, pReason) ||
            !Field(4, &outBytes, pReason) || !Field(4, &frame, pReason) || !Base(index, pReason))
            return false;
        const DELTA_BASE_FILE& f = h_.bases[index];
        // Subtracting avoids the overflow that offset + length could have. With a file of 1000
        // bytes and offset 900, a length of 200 exceeds the remaining 100 and is refused; the test
        // of offset before it keeps the subtraction from wrapping.
        if (length == 0 || length > DELTA_MAX_PATCH_BASE || offset > f.size || length > f.size - offset) {
            *pReason = At() + "a base range outside base file " + f.path;
            return false;
        }
        if (!FitsPatch(outBytes, frame, pReason)) return false;
        prefix_.resize(static_cast<size_t>(length));
        if (!DeltaReadAt(baseFd_.Get(), prefix_.data(), prefix_.size(), offset)) {
            *pReason = ReadError(("base file " + f.path).c_str());
            return false;
        }
        return Frame(outBytes, frame, f.path, pReason);
    }

    bool FitsPatch(uint64_t outBytes, uint64_t frame, std::string* pReason) {
        if (outBytes > DELTA_MAX_PATCH_OUT) {
            *pReason = At() + "a patch's output is too large";
            return false;
        }
        if (!Fits(outBytes, pReason)) return false;
        // Four bytes is the least that can hold the zstd magic, and the upper bound keeps the
        // reads in Frame inside the patch section.
        if (frame < 4 || frame > patchLeft_) {
            *pReason = At() + "a patch frame outside the patch section";
            return false;
        }
        return true;
    }

    // The next frame of the patch section, decompressed with prefix_.
    bool Frame(uint64_t outBytes, uint64_t frame, const std::string& what, std::string* pReason) {
        if (!dctx_) dctx_ = NewDctx(DELTA_PATCH_WINDOW_LOG);
        // Resetting the session alone keeps the window limit. The prefix serves a single frame, so
        // it is set again for each patch, and zstd refers to it without copying: prefix_ must not
        // change until the frame is done.
        if (!dctx_ || ZSTD_isError(ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only)) ||
            ZSTD_isError(ZSTD_DCtx_refPrefix(dctx_.get(), prefix_.data(), prefix_.size()))) {
            *pReason = "no memory for a patch";
            return false;
        }
        if (in_.size() < kInChunk) in_.resize(kInChunk);
        if (out_buf_.size() < kOutChunk) out_buf_.resize(kOutChunk);
        uint64_t inLeft = frame, produced = 0;
        ZSTD_inBuffer in{in_.data(), 0, 0};
        bool ended = false, outputFull = false;
        while (!ended) {
            // More input only once the frame has given all it could.
            if (in.pos == in.size && !outputFull) {
                if (inLeft == 0) {
                    *pReason = At() + "a patch frame is cut short";
                    return false;
                }
                // On the first read inLeft still equals frame, so the header check below runs once
                // per frame. A size that is unknown or unreadable is reported as a value near
                // 2^64, which outBytes, read from four bytes, cannot equal.
                size_t n = static_cast<size_t>(std::min<uint64_t>(inLeft, in_.size()));
                if (!DeltaReadAt(fd_, in_.data(), n, patchNext_)) {
                    *pReason = ReadError("the patch section");
                    return false;
                }
                // One plain zstd frame that states its size.
                if (inLeft == frame &&
                    (!IsZstdFrameStart(in_.data(), n) || ZSTD_getFrameContentSize(in_.data(), n) != outBytes)) {
                    *pReason = At() + "a patch frame that does not state its output size";
                    return false;
                }
                // The next patch starts where this frame ends, so these members move with the
                // reads.
                patchNext_ += n;
                patchLeft_ -= n;
                inLeft -= n;
                in = ZSTD_inBuffer{in_.data(), n, 0};
            }
            ZSTD_outBuffer out{out_buf_.data(), out_buf_.size(), 0};
            size_t ret = ZSTD_decompressStream(dctx_.get(), &out, &in);
            if (ZSTD_isError(ret)) {
                *pReason = At() + "patch of " + what + ": " + ZSTD_getErrorName(ret);
                return false;
            }
            // Tested before anything is emitted, so surplus bytes do not reach the output.
            // produced stays at or below outBytes, which keeps the subtraction from wrapping.
            if (out.pos > outBytes - produced) {
                *pReason = At() + "a patch gives more than it states";
                return false;
            }
            produced += out.pos;
            if (out.pos > 0 && !Emit(out_buf_.data(), out.pos, pReason)) return false;
            // After a full buffer the decoder may still hold decoded bytes, so the next round
            // drains it without asking for input. Otherwise a frame whose input is used up could
            // be reported as cut short while output is still pending.
            outputFull = out.pos == out.size;
            ended = ret == 0;
        }
        // The decoder stops at the end of the zstd frame, which may come before the length the
        // command gave; the leftover may sit in the buffer or still be unread in the file.
        if (in.pos != in.size || inLeft != 0) {
            *pReason = At() + "bytes after a patch frame";
            return false;
        }
        if (produced != outBytes) {
            *pReason = At() + "a patch gives less than it states";
            return false;
        }
        return true;
    }

    bool End(std::string* pReason) {
        if (newView_.Active()) {
            *pReason = "the end command inside a view";
            return false;
        }
        if (!stream_.AtEnd(pReason)) return false;
        if (patchLeft_ != 0) {
            *pReason = "patch frames left after the end command";
            return false;
        }
        // Fits guards against too much output as commands run; too little can be seen only here,
        // once no more commands can follow.
        if (written_ != h_.targetSize) {
            *pReason = "the output has " + std::to_string(written_) + " bytes, the target " +
                       std::to_string(h_.targetSize);
            return false;
        }
        return true;
    }

    int fd_;
    const DELTA_HEADER& h_;
    DeltaBaseSource& source_;
    DeltaOutput& out_;
    CommandStream stream_;
    uint64_t patchNext_, patchLeft_;
    uint64_t written_ = 0;
    uint64_t commands_ = 0;
    UniqueFd baseFd_;
    uint64_t baseIndex_ = 0;
    Dctx dctx_;
    std::vector<uint8_t> prefix_, in_, out_buf_, copy_;
    // Holds a reference to this very object, so an Applier must not be copied or moved.
    Counted counted_{*this};
    DeltaOldView oldView_;
    DeltaNewView newView_;
    bool viewBase_ = false;
    uint64_t viewBaseIndex_ = 0;
};
}  // namespace

// Success means that the end command was reached and the sizes add up. The content is not compared
// with targetHash here; that is the work of DeltaHashingOutput::Finish.
bool DeltaApply(int deltaFd, const DELTA_HEADER& header, DeltaBaseSource& source, DeltaOutput& out,
                std::string* pReason) {
    Applier applier(deltaFd, header, source, out);
    return applier.Run(pReason);
}

bool DeltaHashingOutput::Put(const uint8_t* pData, size_t cbData, std::string* pReason) {
    hasher_.Update(pData, cbData);
    bytes_ += cbData;
    // Without a next output the bytes are just hashed and counted, which checks a delta without
    // storing its result.
    return next_ ? next_->Put(pData, cbData, pReason) : true;
}

bool DeltaHashingOutput::Finish(std::string* pReason) {
    AuthDigest got = hasher_.Final();
    // The size is compared first, and sodium_memcmp returns 0 for equal digests, taking the same
    // time wherever they differ.
    if (bytes_ != header_.targetSize || sodium_memcmp(got.data(), header_.targetHash.data(), got.size()) != 0) {
        *pReason = "the rebuilt tar does not match the target's size and hash";
        return false;
    }
    return true;
}
