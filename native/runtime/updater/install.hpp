// Installing a verified release (Linux layout below; macOS differs where noted).
//
// Bundle layout: an application is one folder whose name ends in ".app", for
// example /opt/Zelvora.app, holding everything it runs from:
//
//   Zelvora.app/
//     bin/zelvora        the program (the file /proc/self/exe points at)
//     lib/, share/, ...  anything else the release carries
//
// A release archive is a gzip-compressed tar archive of that folder, made with
// `tar -czf Zelvora.app.tar.gz -C <dist> Zelvora.app`: every entry lies under one
// top-level folder, which is dropped on unpacking. The platform words the update
// endpoint sees for this layout are target "linux" and bundle type "app" (the same
// kind of package as the macOS application bundle: one folder replaced as a whole).
//
// Installation unpacks into the folder where the replaced bundle will be kept,
// beside the bundle (same file system, so that renames are atomic), checks that the
// new program is a whole program for this machine (program_file.hpp), writes the
// trial marker, then swaps the two folders in one step (Linux: renameat2 with
// RENAME_EXCHANGE; macOS: renamex_np with RENAME_SWAP): the old bundle is now kept
// beside the new one until the new one has started (trial.hpp). A kill at any point
// leaves a whole bundle, old or new, at its place. Only where the file system cannot
// swap are there more renames: the running bundle is moved aside into a temporary
// folder as "current_app", the new bundle is moved in, the old one moved to where it
// is kept; if the new one cannot be moved in, the old one is moved back. A kill
// between the first two renames leaves no bundle: the next start of the updater for
// that bundle (recover_interrupted_install) moves the old one back, and removes
// whatever an interrupted installation left beside the bundle.
// There is no administrator prompt on Linux: a bundle the user may not replace
// fails with the file system's error.
//
// On macOS the bundle is the application bundle Zelvora.app holding the program as
// Contents/MacOS/zelvora (platform.hpp names the folder), and the target word is
// "darwin". When the folder holding the bundle, or the bundle itself, may not be
// changed by the user, the new bundle is unpacked in the temporary folder and
// swapped in by a shell command run with administrator rights through the system's
// prompt; refusing the prompt fails with "Failed to move the new app into place".
// Such an installation keeps no old bundle: going back to it would need the rights
// again, at a start.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/result.hpp"

namespace rt::updater {

// An exclusive lock on the folder holding a bundle, for one installation at a time
// there (also between processes): the start's judgement of a trial and the
// recovery leave the folder alone while an installation holds it. Released when
// destroyed, also when the process is killed.
class BundleFolderLock {
public:
    BundleFolderLock(const std::filesystem::path& folder, bool wait);
    ~BundleFolderLock();
    BundleFolderLock(const BundleFolderLock&) = delete;
    BundleFolderLock& operator=(const BundleFolderLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The text used when the running program does not sit in a bundle.
inline constexpr std::string_view kNoBundleError = "Failed to determine updater package extract path.";

// A system package that installs a bundle puts this file into it, holding the
// package manager's name ("dpkg"): such a bundle is updated through that manager.
inline constexpr std::string_view kPackageManagerFile = "share/package-manager";

// Fails, before anything is downloaded, when the updater may not replace `bundle`:
// a package manager owns it, or the platform says no (check_location: on Linux this
// user may not write it or the folder it is in; on macOS it is translocated).
Status check_replaceable(const std::filesystem::path& bundle);

// The bundle holding `program` (<bundle>/bin/<program>; on macOS
// <bundle>/Contents/MacOS/<program>), or kNoBundleError.
Result<std::filesystem::path> bundle_of_program(const std::filesystem::path& program);

// The running program's file (platform.hpp), or kNoBundleError.
Result<std::filesystem::path> running_program();

// Unpacks the bundle archive read from `archive_fd` (from its start) into `dest`
// (an existing, empty folder), dropping the top-level folder of every entry.
// Refuses, with nothing written outside `dest`: entries with absolute paths or ".."
// components, entries under more than one top-level folder, symbolic links whose
// target is absolute or leaves the bundle, hard links outside the bundle, device,
// FIFO and socket entries. A hard link is judged by what it ends up as: a hard link
// to a symbolic link is a symbolic link with that target, at the hard link's place.
// Then the unpacked tree is walked once more (check_links_stay_inside). The
// unpacked bundle must hold <program folder>/<program_name> as a regular file.
Status unpack_bundle(int archive_fd, const std::filesystem::path& dest, std::string_view program_name);

// Every symbolic link under `root`, resolved through the links it meets as the
// system would resolve it, stays inside `root` (climbing above `root` on the way
// counts as leaving it). Fails naming the first link that does not.
Status check_links_stay_inside(const std::filesystem::path& root);

// The new bundle's program must be a regular file this user may execute, and a
// whole program this machine can start (program_file.hpp): ELF of this processor,
// word size and byte order on Linux, a program and not a shared library, nothing
// of it cut off; on macOS a Mach-O program (or a universal file) holding this
// processor's code, whole. `shown` names the file in the error.
Status check_program_file(const std::filesystem::path& file, std::string_view shown);

// The file-system steps of the two-rename path; replaceable so that tests can make
// them fail.
using RenameFn = std::function<std::error_code(const std::filesystem::path& from,
                                               const std::filesystem::path& to)>;
std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// Swaps two folders in one step; std::errc::function_not_supported where the system
// or the file system cannot.
std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

struct InstallOptions {
    RenameFn rename = rename_path;
    // The one-step swap; an empty function takes the two-rename path.
    RenameFn exchange = exchange_paths;
    // Called with the name of each step as it is reached ("unpacked", "checked",
    // then "swapped" or "moved aside" and "moved in"), so that tests can stop the
    // installation there.
    std::function<void(std::string_view step)> at_step;
};

// Replaces `bundle` with the bundle in the archive read from `archive_fd` as
// described at the top.
Status install_bundle(int archive_fd, const std::filesystem::path& bundle,
                      std::string_view program_name, const InstallOptions& options = {});

// Finishes what an installation of `bundle` killed half-way left: when the bundle
// is missing and an old one was moved aside (or kept), it is moved back; temporary
// folders of earlier installations beside the bundle are removed, and so are a
// trial marker that does not stand for the bundle in place and a kept bundle
// without a marker (trial.hpp). Leaves everything alone while another process is
// installing there. Returns what it did, one line each.
std::vector<std::string> recover_interrupted_install(const std::filesystem::path& bundle);

}  // namespace rt::updater
