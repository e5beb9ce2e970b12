/*
 * Decides from its headers whether an open file is a complete program that this machine can start.
 * check_program_image looks at the first four bytes and hands over to check_elf or check_macho;
 * the latter picks the matching slice of a universal file and leaves the rest to check_thin_macho.
 * They share one Image, whose byte order they switch as they go, so a number must be read only
 * after the right order is set. Ranges claimed by the headers are compared with the real size,
 * which reveals a file cut short behind an intact start. Judge words the refusals.
 */
#include "runtime/updater/program_file.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace rt::updater {
namespace {

// A header that claims more than this is not one a real program carries; the
// tables are read into memory, so a crafted file must not choose their size.
constexpr std::uint64_t kMaxTableBytes = 16u << 20;

// `length` bytes from `offset` lie inside a file of `size` bytes (without overflow).
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // Testing the offset first keeps size - offset from wrapping. Adding instead would let offset
    // 0xfffffffffffffff8 with length 16 wrap to 8 and pass for a 100-byte file. An empty range at
    // the very end is inside.
    return offset <= size && length <= size - offset;
}

// The second number is the first byte after the range: offset 64 and length 56 give "bytes 64 to
// 120".
std::string range_text(std::uint64_t offset, std::uint64_t length) {
    return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + length);
}

// The file, read at offsets in one byte order.
class Image {
public:
    // The descriptor is borrowed: nothing here closes it, and it must stay open as long as the
    // Image is used.
    Image(int fd, std::uint64_t size, bool little) : fd_(fd), size_(size), little_(little) {}
    std::uint64_t size() const { return size_; }
    void set_little(bool little) { little_ = little; }

    // Exactly `length` bytes at `offset`, or nothing (a read error or the file's end).
    std::optional<std::string> read(std::uint64_t offset, std::uint64_t length) const {
        // Checked before the buffer is made, so a claimed length can never allocate more than the
        // file's size.
        if (!inside(offset, length, size_)) return std::nullopt;
        std::string out(static_cast<std::size_t>(length), '\0');
        std::size_t done = 0;
        while (done < out.size()) {
            // pread may deliver less than asked, so the loop continues from `done`. It leaves the
            // descriptor's own position alone.
            const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file is shorter than the size given to the constructor; a partly
            // filled buffer is never returned.
            if (n <= 0) return std::nullopt;
            done += static_cast<std::size_t>(n);
        }
        return out;
    }

    // Takes the most significant byte first, which is the last one in little-endian data: 3e 00
    // reads as 62 in little-endian order and as 0x3e00 in big-endian. There is no bounds check, so
    // callers must have at + width bytes in the view.
    std::uint64_t number(std::string_view bytes, std::size_t at, int width) const {
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            // The cast to an unsigned byte stops values from 0x80 up from being sign-extended into
            // the higher bits.
            const auto byte = static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(little_ ? width - 1 - i : i)]);
            v = (v << 8) | byte;
        }
        return v;
    }
    std::uint16_t u16(std::string_view b, std::size_t at) const { return static_cast<std::uint16_t>(number(b, at, 2)); }
    std::uint32_t u32(std::string_view b, std::size_t at) const { return static_cast<std::uint32_t>(number(b, at, 4)); }
    std::uint64_t u64(std::string_view b, std::size_t at) const { return number(b, at, 8); }
    // A word of the file's own size: 4 or 8 bytes.
    std::uint64_t word(std::string_view b, std::size_t at, bool wide) const { return wide ? u64(b, at) : u32(b, at); }

private:
    int fd_;
    std::uint64_t size_;
    // Changes during one check: a universal header is big-endian, while the slice inside it is
    // read in the machine's order.
    bool little_;
};

// Holds only a view of the displayed name, so that text must outlive the Judge.
class Judge {
public:
    explicit Judge(std::string_view shown) : shown_(shown) {}
    Error no(std::string_view why) const {
        return error("the new bundle's program " + std::string(shown_) + " is not a program for this machine (" +
                     std::string(why) + ")");
    }
    Error cut(const std::string& what, std::uint64_t size) const {
        return no("cut short: " + what + " ends past the end of the " + std::to_string(size) + "-byte file");
    }

private:
    std::string_view shown_;
};

// ---- ELF ---------------------------------------------------------------------------

constexpr std::uint16_t kEtExec = 2, kEtDyn = 3;
constexpr std::uint32_t kPtLoad = 1, kPtDynamic = 2, kPtInterp = 3;
constexpr std::uint64_t kDtNull = 0, kDtSoname = 14;
// In the file header this count means "too many to fit": the real number of program headers is in
// sh_info of section 0.
constexpr std::uint16_t kPnXnum = 0xffff;
// A section such as .bss, which takes up memory but has no bytes in the file; its offset and size
// must not be tested against the file's end.
constexpr std::uint32_t kShtNobits = 8;
// Includes the terminating zero byte, so the longest path accepted has 4095 characters.
constexpr std::uint64_t kMaxInterpreter = 4096;

// The two ELF classes hold the same fields at different offsets. Keeping the offsets in a table
// lets check_elf serve both with one body of code.
struct ElfLayout {
    std::size_t header, phent, shent;
    // Offsets inside the file header.
    std::size_t phoff, shoff, phentsize, phnum, shentsize, shnum;
    // Offsets inside a program header and a section header.
    std::size_t p_offset, p_filesz, sh_type, sh_offset, sh_size, sh_info;
};
// The values are matched to the fields by position: phoff is the fourth, 32 here and 28 in the
// 32-bit table. Reordering the struct without both tables would make every later read land on the
// wrong field.
constexpr ElfLayout kElf64{64, 56, 64, 32, 40, 54, 56, 58, 60, 8, 32, 4, 24, 32, 44};
constexpr ElfLayout kElf32{52, 32, 40, 28, 32, 42, 44, 46, 48, 4, 16, 4, 16, 20, 28};

// The kernel starts a dynamically linked program through the loader named here. A program built
// for another C library can have flawless headers and still not start because that loader is
// absent.
Status check_interpreter(const Image& image, std::uint64_t offset, std::uint64_t length, const Judge& judge) {
    if (length == 0 || length > kMaxInterpreter) return judge.no("its program interpreter header is not a path");
    auto bytes = image.read(offset, length);
    if (!bytes) return judge.cut("its program interpreter's name", image.size());
    // The name must end inside its own segment; otherwise it would have no defined end.
    const std::size_t end = bytes->find('\0');
    if (end == std::string::npos || end == 0 || (*bytes)[0] != '/')
        return judge.no("its program interpreter header is not a path");
    const std::string path = bytes->substr(0, end);
    struct stat st {};
    // stat follows links, which matters because the loader's usual path is often a symbolic link.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return judge.no("its program interpreter " + path + " is not on this machine");
    return {};
}

Status check_elf(Image& image, const ProgramFormat& format, const Judge& judge) {
    const std::uint64_t size = image.size();
    // These 16 bytes are laid out alike in both classes and hold single-byte fields, so they can
    // be judged before word size and byte order are known.
    auto ident = image.read(0, 16);
    if (!ident) return judge.no("a cut ELF header");
    const int word = format.wide ? 2 : 1;  // ELFCLASS64 / ELFCLASS32
    if ((*ident)[4] != word) return judge.no(format.wide ? "not 64-bit" : "not 32-bit");
    if ((*ident)[5] != (format.little_endian ? 1 : 2)) return judge.no("the other byte order");
    if ((*ident)[6] != 1) return judge.no("an ELF file of an unknown version");
    // check_program_image leaves the image reading big-endian, so this must come before the first
    // multi-byte field.
    image.set_little(format.little_endian);
    const ElfLayout& l = format.wide ? kElf64 : kElf32;
    auto head = image.read(0, l.header);
    if (!head) return judge.no("a cut ELF header");
    const std::string_view h = *head;

    const std::uint16_t type = image.u16(h, 16);
    // Position-independent programs carry the same type as shared libraries, so kEtDyn is let
    // through here and the two are told apart further down.
    if (type != kEtExec && type != kEtDyn) return judge.no("an ELF file that is not a program");
    if (format.elf_machine >= 0 && image.u16(h, 18) != format.elf_machine)
        return judge.no("ELF for another processor than " + format.name);

    const std::uint64_t phoff = image.word(h, l.phoff, format.wide);
    const std::uint64_t shoff = image.word(h, l.shoff, format.wide);
    // Not const: section 0 may supply the real counts below, which is why the section table is
    // read before the program headers.
    std::uint64_t phnum = image.u16(h, l.phnum);
    std::uint64_t shnum = image.u16(h, l.shnum);

    // The section header table: where counts too large for the file header live.
    std::optional<std::string> sections;
    if (shoff != 0 || shnum != 0) {
        if (image.u16(h, l.shentsize) != l.shent) return judge.no("its section headers are not of this ELF class");
        // Serves the message only. With a count of 0 at least section 0 is claimed, since it holds
        // the real count.
        const std::uint64_t claimed = std::max<std::uint64_t>(shnum, 1) * l.shent;
        if (!inside(shoff, l.shent, size))
            return judge.cut("its section header table (" + range_text(shoff, claimed) + ")", size);
        auto first = image.read(shoff, l.shent);
        if (!first) return judge.cut("its section header table", size);
        // For 70000 sections the file header says 0 and sh_size of section 0 says 70000.
        if (shnum == 0) shnum = image.word(*first, l.sh_size, format.wide);
        if (phnum == kPnXnum) phnum = image.u32(*first, l.sh_info);
        // Dividing the limit keeps the product below from overflowing and bounds the memory used:
        // 16 MiB allows 262144 headers of 64 bytes.
        if (shnum > kMaxTableBytes / l.shent) return judge.no("more section headers than a program has");
        if (!inside(shoff, shnum * l.shent, size))
            return judge.cut("its section header table (" + range_text(shoff, shnum * l.shent) + ")", size);
        sections = image.read(shoff, shnum * l.shent);
        if (!sections) return judge.cut("its section header table", size);
    }

    if (phnum == 0) return judge.no("an ELF file with nothing to load");
    if (image.u16(h, l.phentsize) != l.phent) return judge.no("its program headers are not of this ELF class");
    if (phnum > kMaxTableBytes / l.phent) return judge.no("more program headers than a program has");
    if (!inside(phoff, phnum * l.phent, size))
        return judge.cut("its program header table (" + range_text(phoff, phnum * l.phent) + ")", size);
    auto programs = image.read(phoff, phnum * l.phent);
    if (!programs) return judge.cut("its program header table", size);

    bool loads = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> interpreter, dynamic;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::string_view p = std::string_view(*programs).substr(i * l.phent, l.phent);
        const std::uint32_t p_type = image.u32(p, 0);
        const std::uint64_t offset = image.word(p, l.p_offset, format.wide);
        const std::uint64_t length = image.word(p, l.p_filesz, format.wide);
        // Applies to every program header whatever its type, so the ranges remembered below are
        // already known to lie in the file.
        if (!inside(offset, length, size))
            return judge.cut("program header " + std::to_string(i) + " (" + range_text(offset, length) + ")", size);
        if (p_type == kPtLoad) loads = true;
        // Only remembered here; the path is looked up at the end, so a damaged file is reported as
        // such before a missing loader is.
        if (p_type == kPtInterp) interpreter = {offset, length};
        if (p_type == kPtDynamic) dynamic = {offset, length};
    }
    if (!loads) return judge.no("an ELF file with nothing to load");
    if (type == kEtDyn && !interpreter)
        return judge.no("a shared library, not a program: it names no program interpreter");
    // A library may name an interpreter too, to be runnable (the C library prints
    // its version): a library names itself (DT_SONAME), a program does not.
    if (type == kEtDyn && dynamic && dynamic->second <= kMaxTableBytes) {
        auto entries = image.read(dynamic->first, dynamic->second);
        if (!entries) return judge.cut("its dynamic section", size);
        // A dynamic entry is two words, a tag and its value.
        const std::size_t entry = format.wide ? 16 : 8;
        for (std::size_t at = 0; at + entry <= entries->size(); at += entry) {
            const std::uint64_t tag = image.word(*entries, at, format.wide);
            // The null tag ends the list; whatever follows it in the section is not an entry.
            if (tag == kDtNull) break;
            if (tag == kDtSoname) return judge.no("a shared library, not a program: it names itself as a library");
        }
    }

    if (sections) {
        for (std::uint64_t i = 0; i < shnum; ++i) {
            const std::string_view s = std::string_view(*sections).substr(i * l.shent, l.shent);
            // Section 0 holds counts, not bytes; empty and NOBITS sections have none in the file.
            const std::uint32_t sh_type = image.u32(s, l.sh_type);
            if (i == 0 || sh_type == 0 || sh_type == kShtNobits) continue;
            const std::uint64_t offset = image.word(s, l.sh_offset, format.wide);
            const std::uint64_t length = image.word(s, l.sh_size, format.wide);
            if (!inside(offset, length, size))
                return judge.cut("section " + std::to_string(i) + " (" + range_text(offset, length) + ")", size);
        }
    }
    if (interpreter) return check_interpreter(image, interpreter->first, interpreter->second, judge);
    // Reached by a kEtExec program without an interpreter: it is statically linked and needs no
    // loader.
    return {};
}

// ---- Mach-O ------------------------------------------------------------------------

constexpr std::uint32_t kMhMagic = 0xfeedface, kMhMagic64 = 0xfeedfacf;
// The same magics with their bytes reversed, as seen when a file is read in the opposite order to
// the one it was written in.
constexpr std::uint32_t kMhCigam = 0xcefaedfe, kMhCigam64 = 0xcffaedfe;
constexpr std::uint32_t kFatMagic = 0xcafebabe, kFatMagic64 = 0xcafebabf;
constexpr std::uint32_t kMhExecute = 2;
constexpr std::uint32_t kLcSegment = 0x1, kLcSegment64 = 0x19, kLcUnixThread = 0x5, kLcMain = 0x80000028;
// More architectures than any universal file holds: a Java class file shares the
// universal magic and has its version where the count would be.
constexpr std::uint32_t kMaxFatArchitectures = 32;

// The caller reads the magic big-endian, so a little-endian 64-bit file, starting cf fa ed fe,
// appears as kMhCigam64. Both orders therefore count as Mach-O here, and check_thin_macho decides
// which one fits.
bool is_macho_magic(std::uint32_t big_endian_magic) {
    for (std::uint32_t m : {kMhMagic, kMhMagic64, kMhCigam, kMhCigam64, kFatMagic, kFatMagic64})
        if (big_endian_magic == m) return true;
    return false;
}

// One Mach-O program: the whole file, or one slice of a universal file.
Status check_thin_macho(Image& image, std::uint64_t base, std::uint64_t length, const ProgramFormat& format,
                        const Judge& judge) {
    image.set_little(format.little_endian);
    auto magic_bytes = image.read(base, 4);
    // Image knows only the end of the whole file, so the slice's own length has to be tested
    // separately.
    if (!magic_bytes || length < 4) return judge.no("a cut Mach-O header");
    const std::uint32_t magic = image.u32(*magic_bytes, 0);
    if (magic == kMhCigam || magic == kMhCigam64) return judge.no("the other byte order");
    if (magic != kMhMagic && magic != kMhMagic64) return judge.no("not a Mach-O program");
    const bool wide = magic == kMhMagic64;
    if (wide != format.wide) return judge.no("the other word size");
    // The 64-bit header has one more word at its end; the fields read below have the same offsets
    // in both.
    const std::uint64_t header_size = wide ? 32 : 28;
    if (length < header_size) return judge.no("a cut Mach-O header");
    auto head = image.read(base, header_size);
    if (!head) return judge.no("a cut Mach-O header");
    const std::string_view h = *head;
    if (format.macho_cpu != 0 && image.u32(h, 4) != format.macho_cpu)
        return judge.no("Mach-O for another processor than " + format.name);
    if (image.u32(h, 12) != kMhExecute) return judge.no("a Mach-O file that is not a program");
    const std::uint32_t ncmds = image.u32(h, 16);
    const std::uint64_t sizeofcmds = image.u32(h, 20);
    if (sizeofcmds > kMaxTableBytes) return judge.no("more load commands than a program has");
    // Offsets within a slice count from its start, so they are compared with `length`, and `base`
    // is added only for the read.
    if (!inside(header_size, sizeofcmds, length))
        return judge.cut("its load commands (" + range_text(header_size, sizeofcmds) + ")", length);
    auto table = image.read(base + header_size, sizeofcmds);
    if (!table) return judge.cut("its load commands", length);

    const std::uint64_t align = wide ? 8 : 4;
    bool entry = false;
    std::uint64_t at = 0;
    for (std::uint32_t i = 0; i < ncmds; ++i) {
        // The command's type and size take 8 bytes, which must be present before either is read.
        if (!inside(at, 8, sizeofcmds)) return judge.no("its load commands run past their table");
        const std::uint32_t cmd = image.u32(*table, static_cast<std::size_t>(at));
        const std::uint64_t cmdsize = image.u32(*table, static_cast<std::size_t>(at + 4));
        // A size of 0 would leave `at` standing still. With at least 8 bytes consumed per command,
        // a huge ncmds ends at the table's end, after at most 2097152 commands for 16 MiB.
        if (cmdsize < 8 || cmdsize % align != 0 || !inside(at, cmdsize, sizeofcmds))
            return judge.no("its load commands run past their table");
        const std::string_view c = std::string_view(*table).substr(static_cast<std::size_t>(at), cmdsize);
        if (cmd == kLcSegment64 || cmd == kLcSegment) {
            const bool seg64 = cmd == kLcSegment64;
            // Makes sure the segment's fixed fields lie inside this command before they are read.
            if (cmdsize < (seg64 ? 72u : 56u)) return judge.no("its load commands run past their table");
            const std::uint64_t fileoff = seg64 ? image.u64(c, 40) : image.u32(c, 32);
            const std::uint64_t filesize = seg64 ? image.u64(c, 48) : image.u32(c, 36);
            std::string name(c.substr(8, 16));
            // A name shorter than 16 bytes is padded with zeros, but one of exactly 16 has no
            // terminator; find then returns npos and min keeps the full length.
            name.resize(std::min(name.find('\0'), name.size()));
            if (!inside(fileoff, filesize, length))
                return judge.cut("segment " + name + " (" + range_text(fileoff, filesize) + ")", length);
        } else if (cmd == kLcMain || cmd == kLcUnixThread) {
            // Either command gives the starting point: kLcMain in programs started by the dynamic
            // loader, kLcUnixThread in older or static ones.
            entry = true;
        }
        at += cmdsize;
    }
    if (!entry) return judge.no("a Mach-O file without an entry point");
    return {};
}

Status check_macho(Image& image, const ProgramFormat& format, const Judge& judge) {
    const std::uint64_t size = image.size();
    image.set_little(false);  // the universal header is big-endian
    auto head = image.read(0, 8);
    if (!head) return judge.no("a cut Mach-O header");
    const std::uint32_t magic = image.u32(*head, 0);
    if (magic != kFatMagic && magic != kFatMagic64) return check_thin_macho(image, 0, size, format, judge);

    const bool fat64 = magic == kFatMagic64;
    const std::uint32_t count = image.u32(*head, 4);
    if (count == 0 || count > kMaxFatArchitectures) return judge.no("not a Mach-O program");
    const std::uint64_t entry = fat64 ? 32 : 20;
    // At most 32 entries of 32 bytes, so the table never exceeds 1024 bytes.
    auto table = image.read(8, count * entry);
    if (!table) return judge.cut("its table of architectures", size);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string_view a = std::string_view(*table).substr(i * entry, entry);
        image.set_little(false);
        // The first slice for this processor decides the result, and the others are not examined.
        // When macho_cpu is 0, that is simply the first slice.
        if (format.macho_cpu != 0 && image.u32(a, 0) != format.macho_cpu) continue;
        const std::uint64_t offset = fat64 ? image.u64(a, 8) : image.u32(a, 8);
        const std::uint64_t length = fat64 ? image.u64(a, 16) : image.u32(a, 12);
        if (!inside(offset, length, size))
            return judge.cut("its " + format.name + " slice (" + range_text(offset, length) + ")", size);
        return check_thin_macho(image, offset, length, format, judge);
    }
    return judge.no("a universal file without " + format.name);
}

}  // namespace

// `size` must be the file's real length, since the range checks rely on it; `shown` appears only
// in messages.
Status check_program_image(int fd, std::uint64_t size, const ProgramFormat& format, std::string_view shown) {
    const Judge judge(shown);
    Image image(fd, size, true);
    const std::string_view kind = format.container == ProgramFormat::Container::Elf ? "an ELF" : "a Mach-O";
    // Asking for no more than the file holds lets an empty or tiny file get a verdict on its
    // content instead of a read error.
    auto start = image.read(0, std::min<std::uint64_t>(size, 4));
    if (!start) return judge.no("the file cannot be read");
    const std::string_view s = *start;
    // The literal is split because E is a hex digit and would otherwise be taken into the \x
    // escape.
    const bool elf = s.size() == 4 && s == std::string_view("\x7f" "ELF", 4);
    image.set_little(false);
    const bool macho = s.size() == 4 && is_macho_magic(image.u32(s, 0));
    if (format.container == ProgramFormat::Container::Elf) {
        if (elf) return check_elf(image, format, judge);
        if (macho) return judge.no("a Mach-O file, not an ELF program");
    } else {
        if (macho) return check_macho(image, format, judge);
        if (elf) return judge.no("an ELF file, not a Mach-O program");
    }
    // From here on the file is refused; the tests only choose the most telling reason.
    if (s.substr(0, 2) == "#!") return judge.no("a script, not " + std::string(kind) + " program");
    if (s.size() < 4 && s.size() > 0 && std::string_view("\x7f" "ELF", 4).substr(0, s.size()) == s &&
        format.container == ProgramFormat::Container::Elf)
        return judge.no("a cut ELF header");
    // An empty file ends here as well.
    return judge.no("not " + std::string(kind) + " program");
}

}  // namespace rt::updater
