// Whether a file is a whole program that a machine can start: the judgement an
// update's new program must pass before it may replace the running one. A wrong
// file there (a shared library, a program for another processor, a download cut
// short) would be installed and then never start again, so the file is read as the
// system's loader reads it, not by its first bytes alone.
//
// ELF (Linux): the machine's word size, byte order and processor; a program
// (ET_EXEC), or a position-independent one (ET_DYN) that names a program
// interpreter (PT_INTERP) and does not name itself as a library (DT_SONAME):
// shared libraries are ET_DYN too, and name no interpreter or (the C library,
// which can also be run) name themselves; at least one loadable segment; every program header's bytes and the section header table
// (and each section's bytes) inside the file; the interpreter present on this
// machine.
//
// Mach-O (macOS): a program (MH_EXECUTE) of the machine's processor, or a universal
// file holding one; its load commands inside the file (or its slice of a universal
// file), every segment's file range inside it, and an entry point (LC_MAIN or
// LC_UNIXTHREAD).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace rt::updater {

// What a program of a machine looks like.
struct ProgramFormat {
    enum class Container { Elf, MachO };
    Container container = Container::Elf;
    bool wide = true;           // 64-bit
    bool little_endian = true;  // byte order
    int elf_machine = -1;       // ELF e_machine; -1: not known here, any is taken
    std::uint32_t macho_cpu = 0;  // Mach-O cputype; 0: not known here, any is taken
    std::string name;           // the processor, for messages
};

// Judges the open file `fd` (of `size` bytes) against `format`; `shown` names it in
// the error: "the new bundle's program <shown> is not a program for this machine
// (<why>)". Reads only the headers and tables the loader reads.
Status check_program_image(int fd, std::uint64_t size, const ProgramFormat& format, std::string_view shown);

}  // namespace rt::updater
