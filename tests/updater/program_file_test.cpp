// Whether a file is a whole program this machine can start: real programs and
// libraries of this machine, copies of them cut or changed where a broken release
// would differ, and Mach-O files built here from their header layout (judged as a
// Mac of that processor would judge them).
#include "runtime/updater/program_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include "harness.hpp"
#include "runtime/updater/platform.hpp"

namespace {

using namespace rt::updater;
using namespace updater_test;

// Judges `bytes` as the file they would be.
rt::Status judge(const fs::path& dir, const std::string& bytes, const ProgramFormat& format) {
    const fs::path file = dir / "program";
    write_file(file, bytes);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto judged = check_program_image(fd, bytes.size(), format, "bin/zelvora");
    ::close(fd);
    return judged;
}

void put16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xff);
    b[at + 1] = static_cast<char>(v >> 8);
}

const std::string kRefused = "the new bundle's program bin/zelvora is not a program for this machine (";

TEST(ProgramFile, OnlyWholeProgramsOfThisMachinePass) {
    const ProgramFormat format = running_program_format();
    ASSERT_EQ(format.container, ProgramFormat::Container::Elf);
    ASSERT_TRUE(format.little_endian) << "the crafted changes below assume a little-endian ELF";
    const std::string self = read_file("/proc/self/exe");
    const fs::path sodium = loaded_library("libsodium.so");
    const fs::path libc = loaded_library("libc.so.6");
    ASSERT_FALSE(sodium.empty());
    ASSERT_FALSE(libc.empty());

    std::string other_machine = self;
    put16(other_machine, 18, format.elf_machine == 62 ? 183 : 62);
    std::string relocatable = self;
    put16(relocatable, 16, 1);
    std::string missing_interpreter = self;
    const auto ld = missing_interpreter.find("/ld-linux");
    ASSERT_NE(ld, std::string::npos);
    missing_interpreter.replace(ld, 9, "/ld-gone-");
    std::string no_program_headers = self;
    put16(no_program_headers, 56, 0);  // e_phnum
    std::string mach_o(4096, '\0');
    std::memcpy(mach_o.data(), "\xcf\xfa\xed\xfe", 4);

    struct Case {
        const char* what;
        std::string bytes;
        const char* why;  // nullptr: accepted
    };
    const Case cases[] = {
        {"this test program", self, nullptr},
        {"a shared library", read_file(sodium), "a shared library, not a program: it names no program interpreter)"},
        {"the C library, which can also be run", read_file(libc),
         "a shared library, not a program: it names itself as a library)"},
        {"this program cut to 4 KiB", self.substr(0, 4096), "cut short: its section header table (bytes "},
        {"this program without its last byte", self.substr(0, self.size() - 1), "cut short: "},
        {"another processor", other_machine, "ELF for another processor than "},
        {"an object file", relocatable, "an ELF file that is not a program)"},
        {"an interpreter this machine lacks", missing_interpreter, "its program interpreter /"},
        {"nothing to load", no_program_headers, "an ELF file with nothing to load)"},
        {"a Mach-O program", mach_o, "a Mach-O file, not an ELF program)"},
        {"a script", "#!/bin/sh\nexec true\n", "a script, not an ELF program)"},
        {"an empty file", "", "not an ELF program)"},
        {"the ELF magic alone", "\x7f" "ELF", "a cut ELF header)"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto judged = judge(dir.path(), c.bytes, format);
        if (!c.why) {
            EXPECT_TRUE(judged.ok()) << judged.error();
            continue;
        }
        ASSERT_FALSE(judged.ok());
        EXPECT_EQ(judged.error().rfind(kRefused + c.why, 0), 0u) << judged.error();
    }
}

// ---- Mach-O, built from the header layout ------------------------------------------

constexpr std::uint32_t kArm64 = 0x0100000c, kX86_64 = 0x01000007;

void le32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}
void le64(std::string& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}
void be32(std::string& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct ThinProgram {
    std::uint32_t cpu = kArm64;
    std::uint32_t filetype = 2;  // MH_EXECUTE
    bool entry = true;           // LC_MAIN
    std::uint64_t text_bytes = 0x4000;
    std::uint64_t file_bytes = 0x4000;
    std::optional<std::uint32_t> sizeofcmds;  // else the commands' own size
    std::optional<std::uint32_t> first_cmdsize;

    std::string bytes() const {
        std::string cmds;
        auto segment = [&](const char* name, std::uint64_t vmaddr, std::uint64_t vmsize, std::uint64_t fileoff,
                           std::uint64_t filesize) {
            le32(cmds, 0x19);  // LC_SEGMENT_64
            le32(cmds, 72);
            std::string segname(name);
            segname.resize(16, '\0');
            cmds += segname;
            le64(cmds, vmaddr);
            le64(cmds, vmsize);
            le64(cmds, fileoff);
            le64(cmds, filesize);
            le32(cmds, 0), le32(cmds, 5), le32(cmds, 0), le32(cmds, 0);  // maxprot, initprot, nsects, flags
        };
        segment("__PAGEZERO", 0, 0x100000000, 0, 0);
        segment("__TEXT", 0x100000000, 0x4000, 0, text_bytes);
        std::uint32_t ncmds = 2;
        if (entry) {
            le32(cmds, 0x80000028);  // LC_MAIN
            le32(cmds, 24);
            le64(cmds, 0x3f00);
            le64(cmds, 0);
            ++ncmds;
        }
        if (first_cmdsize) {
            std::string size;
            le32(size, *first_cmdsize);
            cmds.replace(4, 4, size);
        }
        std::string out;
        le32(out, 0xfeedfacf);  // MH_MAGIC_64
        le32(out, cpu);
        le32(out, 0);
        le32(out, filetype);
        le32(out, ncmds);
        le32(out, sizeofcmds.value_or(static_cast<std::uint32_t>(cmds.size())));
        le32(out, 0), le32(out, 0);  // flags, reserved
        out += cmds;
        out.resize(file_bytes, '\0');
        return out;
    }
};

// A program of this processor with `change` made to it.
std::string thin(const std::function<void(ThinProgram&)>& change = {}) {
    ThinProgram p;
    if (change) change(p);
    return p.bytes();
}

// A universal file: its big-endian table, then each slice at a 16 KiB boundary.
std::string universal(const std::vector<std::pair<std::uint32_t, std::string>>& slices,
                      std::optional<std::uint32_t> claimed_size = std::nullopt) {
    std::string out;
    be32(out, 0xcafebabe);
    be32(out, static_cast<std::uint32_t>(slices.size()));
    std::uint32_t offset = 0x4000;
    for (const auto& [cpu, bytes] : slices) {
        be32(out, cpu);
        be32(out, 0);
        be32(out, offset);
        be32(out, claimed_size.value_or(static_cast<std::uint32_t>(bytes.size())));
        be32(out, 14);
        offset += static_cast<std::uint32_t>((bytes.size() + 0x3fff) & ~std::size_t{0x3fff});
    }
    for (const auto& [cpu, bytes] : slices) {
        out.resize((out.size() + 0x3fff) & ~std::size_t{0x3fff}, '\0');
        out += bytes;
    }
    return out;
}

TEST(ProgramFile, OnAMacOnlyWholeProgramsOfItsProcessorPass) {
    ProgramFormat mac;
    mac.container = ProgramFormat::Container::MachO;
    mac.macho_cpu = kArm64;
    mac.name = "aarch64";

    const std::string good = thin();
    std::string big_endian = good;
    std::memcpy(big_endian.data(), "\xfe\xed\xfa\xcf", 4);
    struct Case {
        const char* what;
        std::string bytes;
        const char* why;  // nullptr: accepted
    };
    const Case cases[] = {
        {"a program of this processor", good, nullptr},
        {"a universal file holding one", universal({{kX86_64, thin([](ThinProgram& p) { p.cpu = kX86_64; })}, {kArm64, good}}), nullptr},
        {"a program of another processor", thin([](ThinProgram& p) { p.cpu = kX86_64; }), "Mach-O for another processor than aarch64)"},
        {"a universal file without this processor",
         universal({{kX86_64, thin([](ThinProgram& p) { p.cpu = kX86_64; })}}), "a universal file without aarch64)"},
        {"a library", thin([](ThinProgram& p) { p.filetype = 6; }), "a Mach-O file that is not a program)"},
        {"a bundle", thin([](ThinProgram& p) { p.filetype = 8; }), "a Mach-O file that is not a program)"},
        {"no entry point", thin([](ThinProgram& p) { p.entry = false; }), "a Mach-O file without an entry point)"},
        {"cut inside a segment", good.substr(0, 0x2000), "cut short: segment __TEXT (bytes 0 to 16384) ends past the end of the 8192-byte file)"},
        {"a segment beyond the file", thin([](ThinProgram& p) { p.text_bytes = 0x8000; }), "cut short: segment __TEXT "},
        {"load commands beyond the file", thin([](ThinProgram& p) { p.sizeofcmds = 0x10000; }),
         "cut short: its load commands (bytes 32 to 65568)"},
        {"a load command of size 0", thin([](ThinProgram& p) { p.first_cmdsize = 0; }),
         "its load commands run past their table)"},
        {"a universal file whose slice is cut", universal({{kArm64, good}}, 0x10000).substr(0, 0x8000),
         "cut short: its aarch64 slice (bytes 16384 to 81920)"},
        {"the other byte order", big_endian, "the other byte order)"},
        {"a cut header", good.substr(0, 16), "a cut Mach-O header)"},
        {"an ELF program", read_file("/proc/self/exe"), "an ELF file, not a Mach-O program)"},
        {"a script", "#!/bin/sh\n", "a script, not a Mach-O program)"},
        {"an empty file", "", "not a Mach-O program)"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto judged = judge(dir.path(), c.bytes, mac);
        if (!c.why) {
            EXPECT_TRUE(judged.ok()) << judged.error();
            continue;
        }
        ASSERT_FALSE(judged.ok());
        EXPECT_EQ(judged.error().rfind(kRefused + c.why, 0), 0u) << judged.error();
    }
}

}  // namespace
