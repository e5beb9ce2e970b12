#include "runtime/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/updater/platform.hpp"
#include "runtime/updater/state_file.hpp"
#include "runtime/updater/trial.hpp"

namespace rt::updater {
namespace fs = std::filesystem;
namespace {

// An archive path split into its components, without empty and "." ones.
std::vector<std::string> components_of(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

Error refused(std::string_view name, std::string_view why) {
    return error("the update archive was refused: the entry \"" + std::string(name) + "\" " +
                 std::string(why));
}

// Splits an entry path and checks that it stays under the archive's one top-level
// folder. Fills `top` from the first entry. Returns the path below the top folder.
Result<std::vector<std::string>> entry_path(const char* raw, std::optional<std::string>& top) {
    if (!raw) return error("the update archive was refused: an entry has no readable name");
    std::string_view name = raw;
    if (name.empty()) return refused(name, "has an empty name");
    if (name.front() == '/') return refused(name, "has an absolute path");
    auto parts = components_of(name);
    for (const auto& p : parts)
        if (p == "..") return refused(name, "climbs out of its folder with \"..\"");
    if (parts.empty()) return std::vector<std::string>{};
    if (!top) top = parts.front();
    else if (*top != parts.front()) return refused(name, "lies outside the archive's one top-level folder");
    parts.erase(parts.begin());
    return parts;
}

// A symbolic link may climb with leading ".." components, not above the bundle,
// and then only descend: a ".." after a name could climb out through another link.
Status check_link_target(std::string_view name, const char* raw_target, std::size_t depth) {
    if (!raw_target || !*raw_target) return refused(name, "is a link without a target");
    std::string_view target = raw_target;
    if (target.front() == '/') return refused(name, "is a link to an absolute path");
    std::size_t climbs = 0;
    bool descended = false;
    for (const auto& part : components_of(target)) {
        if (part == "..") {
            if (descended) return refused(name, "is a link whose target climbs after descending");
            ++climbs;
        } else {
            descended = true;
        }
    }
    if (climbs > depth) return refused(name, "is a link that points outside the bundle");
    return {};
}

// Where a link at `link_dir` (components below `root`) with `target` leads,
// resolved as the system would: each component in turn, links met on the way
// replaced by their targets. False as soon as the walk stands above `root`.
bool resolves_inside(const fs::path& root, std::vector<std::string> at, const fs::path& target) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit
    if (target.is_absolute()) return false;
    std::vector<std::string> todo = components_of(target.native());
    std::reverse(todo.begin(), todo.end());
    for (int links = 0; !todo.empty();) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(std::move(part));
        std::error_code ec;
        const fs::path here = root / join(at, 0);
        if (!fs::is_symlink(fs::symlink_status(here, ec))) continue;
        const fs::path next = fs::read_symlink(here, ec);
        if (ec || ++links > kMaxLinks || next.is_absolute()) return false;
        at.pop_back();
        auto more = components_of(next.native());
        todo.insert(todo.end(), more.rbegin(), more.rend());
    }
    return true;
}

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a, std::string_view fallback) {
    const char* s = archive_error_string(a);
    return s ? s : std::string(fallback);
}

Status copy_data(archive* in, archive* out, std::string_view name) {
    const void* buf;
    size_t size;
    la_int64_t offset;
    while (true) {
        int r = archive_read_data_block(in, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN)
            return error("cannot read \"" + std::string(name) + "\" from the update archive: " +
                         archive_text(in, "read error"));
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
            return error("cannot write \"" + std::string(name) + "\": " + archive_text(out, "write error"));
    }
}

Result<fs::path> make_temp_dir(const fs::path& parent, const std::string& stem) {
    std::string pattern = (parent / (stem + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        return error("cannot create a temporary folder in " + parent.string() + ": " +
                     std::error_code(errno, std::generic_category()).message());
    return fs::path(pattern);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

bool is_denied(std::error_code ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// The bundle's folder is not the user's to change: unpack in the temporary folder,
// then swap with administrator rights (install.hpp).
Status install_as_administrator(int archive_fd, const fs::path& target, std::string_view program_name) {
    std::error_code ec;
    auto fresh = make_temp_dir(fs::temp_directory_path(ec), "." + target.filename().string() + ".new");
    if (!fresh) return std::move(fresh).take_error();
    if (auto s = unpack_bundle(archive_fd, *fresh, program_name); !s) {
        remove_quietly(*fresh);
        return s;
    }
    fs::permissions(*fresh, fs::status(target, ec).permissions(), ec);
    auto swapped = swap_as_administrator(*fresh, target);
    if (!swapped) remove_quietly(*fresh);
    return swapped;
}

// Temporary folders beside the bundle `name`: ".old" ones hold a bundle moved
// aside between two renames; ".new" ones an unpacked bundle never swapped in (the
// updater unpacked into such folders before it unpacked where bundles are kept).
// The recovery removes both.
std::string fresh_stem(const std::string& name) { return "." + name + ".new"; }
std::string aside_stem(const std::string& name) { return "." + name + ".old"; }

bool is_temp_of(const std::string& entry, const std::string& stem) {
    // mkdtemp's form: <stem>-XXXXXX
    return entry.size() == stem.size() + 7 && entry.compare(0, stem.size(), stem) == 0 && entry[stem.size()] == '-';
}

}  // namespace

BundleFolderLock::BundleFolderLock(const fs::path& folder, bool wait) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

BundleFolderLock::~BundleFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

Status check_replaceable(const fs::path& bundle) {
    // Whatever stands at the mark's name (also something that is not a file a
    // package manager writes) means the bundle is not the updater's to replace.
    auto marker = read_state_file(bundle / kPackageManagerFile, 4096);
    if (!marker || *marker) {
        std::string manager = marker ? **marker : std::string();
        manager = manager.substr(0, manager.find('\n'));
        if (manager.empty()) manager = "unknown";
        return error("the installation at " + bundle.string() +
                     " is managed by the system's package manager (" + manager +
                     "): install updates through it");
    }
    return check_location(bundle);
}

Result<fs::path> bundle_of_program(const fs::path& program) {
    // Climb the program folder ("bin", or "Contents/MacOS" on macOS) component by component.
    fs::path bundle = program.parent_path();
    const fs::path folder = program_folder();
    std::vector<fs::path> parts(folder.begin(), folder.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (bundle.filename() != *it) return error(std::string(kNoBundleError));
        bundle = bundle.parent_path();
    }
    const std::string bundle_name = bundle.filename().string();
    if (bundle_name.size() <= 4 || bundle_name.compare(bundle_name.size() - 4, 4, ".app") != 0)
        return error(std::string(kNoBundleError));
    return bundle;
}

Result<fs::path> running_program() {
    auto exe = running_program_file();
    if (!exe) return error(std::string(kNoBundleError));
    return exe;
}

std::error_code rename_path(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

std::error_code exchange_paths(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
    if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return {};
    return std::error_code(errno, std::generic_category());
#elif defined(__linux__) && defined(RENAME_EXCHANGE)
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    return std::error_code(errno, std::generic_category());
#else
    (void)a;
    (void)b;
    return std::make_error_code(std::errc::function_not_supported);
#endif
}

Status check_program_file(const fs::path& file, std::string_view shown) {
    // Not blocking: the unpacked tree holds no FIFO, but nothing here may wait on one.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return error("the update archive holds no program file " + std::string(shown));
    }
    Status judged;
    if ((st.st_mode & S_IXUSR) == 0 || ::access(file.c_str(), X_OK) != 0)
        judged = error("the new bundle's program " + std::string(shown) + " is not executable");
    else
        judged = check_program_image(fd, static_cast<std::uint64_t>(st.st_size), running_program_format(), shown);
    ::close(fd);
    return judged;
}

Status check_links_stay_inside(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const fs::path rel = it->path().lexically_relative(root);
        const fs::path target = fs::read_symlink(it->path(), ec);
        if (ec || !resolves_inside(root, components_of(rel.parent_path().native()), target))
            return refused(rel.native(), "is a link that does not resolve inside the bundle");
    }
    if (ec) return error("cannot check the unpacked update: " + ec.message());
    return {};
}

Status unpack_bundle(int archive_fd, const fs::path& dest, std::string_view program_name) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out) return error("cannot set up the archive reader");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (lseek(archive_fd, 0, SEEK_SET) != 0)
        return error("cannot read the downloaded update: " +
                     std::error_code(errno, std::generic_category()).message());
    if (archive_read_open_fd(in.get(), archive_fd, 256 * 1024) != ARCHIVE_OK)
        return error("the update is not a gzip-compressed tar archive: " +
                     archive_text(in.get(), "cannot open"));
    // The secure flags refuse ".." and writing through links; absolute paths are
    // refused before an entry's path is rewritten to lie under `dest`. Owners are
    // not restored: the files belong to the user who installs.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    std::optional<std::string> top;
    std::size_t unpacked = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
            return error("cannot read the update archive: " + archive_text(in.get(), "read error"));
        const char* raw_name = archive_entry_pathname(entry);
        auto rel = entry_path(raw_name, top);
        if (!rel) return std::move(rel).take_error();
        const std::string name = raw_name;
        const char* hardlink = archive_entry_hardlink(entry);
        const auto type = archive_entry_filetype(entry);

        if (rel->empty()) {
            // The top-level folder itself; its contents become the bundle.
            if (!hardlink && type == AE_IFDIR) continue;
            return refused(name, "is not a folder but stands at the top of the archive");
        }
        if (hardlink) {
            auto link_rel = entry_path(hardlink, top);
            if (!link_rel) return std::move(link_rel).take_error();
            if (link_rel->empty()) return refused(name, "is a hard link to the top-level folder");
            const fs::path linked = dest / join(*link_rel, 0);
            // A hard link to a symbolic link is that symbolic link again, here:
            // its target must hold from this entry's place.
            std::error_code ec;
            if (fs::is_symlink(fs::symlink_status(linked, ec))) {
                const std::string target = fs::read_symlink(linked, ec).native();
                if (auto s = check_link_target(name, target.c_str(), rel->size() - 1); !s) return s;
            }
            archive_entry_copy_hardlink(entry, linked.c_str());
        } else if (type == AE_IFLNK) {
            if (auto s = check_link_target(name, archive_entry_symlink(entry), rel->size() - 1); !s)
                return s;
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return refused(name, "is a device, FIFO or socket");
        }
        // No set-user-ID, set-group-ID or sticky bits from a download.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_copy_pathname(entry, (dest / join(*rel, 0)).c_str());

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return error("cannot unpack \"" + name + "\": " + archive_text(out.get(), "write error"));
        if (archive_entry_size(entry) > 0)
            if (auto s = copy_data(in.get(), out.get(), name); !s) return s;
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return error("cannot unpack \"" + name + "\": " + archive_text(out.get(), "write error"));
        ++unpacked;
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        return error("cannot finish unpacking the update: " + archive_text(out.get(), "write error"));
    if (unpacked == 0) return error("the update archive is empty");
    if (auto s = check_links_stay_inside(dest); !s) return s;

    std::error_code ec;
    const fs::path program = dest / program_folder() / program_name;
    if (!fs::is_regular_file(fs::symlink_status(program, ec)))
        return error("the update archive holds no program file " + (program_folder() / program_name).string());
    return {};
}

Status install_bundle(int archive_fd, const fs::path& bundle, std::string_view program_name,
                      const InstallOptions& options) {
    const auto step = [&options](std::string_view name) {
        if (options.at_step) options.at_step(name);
    };
    std::error_code ec;
    const fs::path bundle_abs = fs::absolute(bundle, ec);
    if (ec || !fs::is_directory(fs::symlink_status(bundle_abs, ec)))
        return error("the application bundle " + bundle.string() + " is not a folder");
    // Work in the real folder holding the bundle, so that no link lies on the way
    // (libarchive's link checks look at every component of the paths it writes).
    const fs::path parent = fs::canonical(bundle_abs.parent_path(), ec);
    if (ec) return error("cannot resolve the folder holding the bundle: " + ec.message());
    const std::string name = bundle_abs.filename().string();
    const fs::path target = parent / name;
    // A bundle in a folder the user may not change (macOS: administrator rights).
    if (::access(parent.c_str(), W_OK) != 0 && can_ask_for_administrator())
        return install_as_administrator(archive_fd, target, program_name);

    // One installation at a time in this folder; the start-up recovery leaves a
    // folder alone while this is held.
    BundleFolderLock lock(parent, /*wait=*/true);
    // The new bundle is unpacked where the bundle it replaces will be kept during
    // the new one's trial (trial.hpp). What an earlier update kept there has had
    // its trial: this program runs.
    const fs::path kept = kept_bundle_path(target);
    fs::remove(trial_marker_path(target), ec);
    remove_quietly(kept);
    if (::mkdir(kept.c_str(), 0700) != 0)
        return error("cannot create the folder " + kept.string() + ": " +
                     std::error_code(errno, std::generic_category()).message());
    if (auto s = unpack_bundle(archive_fd, kept, program_name); !s) {
        remove_quietly(kept);
        return s;
    }
    step("unpacked");
    // A program that would not start must not replace one that does.
    const fs::path program_rel = program_folder() / program_name;
    if (auto s = check_program_file(kept / program_rel, program_rel.string()); !s) {
        remove_quietly(kept);
        return s;
    }
    // The new bundle folder takes the old one's permissions (it was made 0700).
    fs::permissions(kept, fs::status(target, ec).permissions(), ec);
    // Named before the swap: a start finding a marker that names another folder
    // than the bundle in place knows the swap never happened.
    if (auto s = write_trial_marker(target, kept); !s) {
        remove_quietly(kept);
        return s;
    }
    step("checked");
    const auto give_up = [&] {
        fs::remove(trial_marker_path(target), ec);
        remove_quietly(kept);
    };

    // One step: the new bundle at its place, the old one kept where the new one was.
    std::error_code swap_err = options.exchange ? options.exchange(kept, target)
                                                : std::make_error_code(std::errc::function_not_supported);
    if (!swap_err) {
        step("swapped");
        // A fresh modification time tells file managers and caches that the bundle changed.
        fs::last_write_time(target, fs::file_time_type::clock::now(), ec);
        return {};
    }
    const bool cannot_swap = swap_err == std::errc::function_not_supported || swap_err == std::errc::invalid_argument ||
                             swap_err == std::errc::not_supported;
    if (!cannot_swap && !(is_denied(swap_err) && can_ask_for_administrator())) {
        give_up();
        return error("cannot swap the new bundle into place: " + swap_err.message());
    }

    // Two renames, where the file system cannot swap: the running bundle into a
    // temporary folder, the new one in, then the old one to where it is kept.
    const RenameFn& rename = options.rename;
    auto aside = make_temp_dir(parent, aside_stem(name));
    if (!aside) {
        give_up();
        return std::move(aside).take_error();
    }
    const fs::path old_bundle = *aside / "current_app";
    if (auto err = rename(target, old_bundle)) {
        remove_quietly(*aside);
        if (is_denied(err) && can_ask_for_administrator()) {
            // With administrator rights the old bundle is removed: going back to it
            // would need the rights again at a start.
            fs::remove(trial_marker_path(target), ec);
            auto swapped = swap_as_administrator(kept, target);
            if (!swapped) remove_quietly(kept);
            return swapped;
        }
        give_up();
        return error("cannot move the running bundle aside: " + err.message());
    }
    step("moved aside");
    if (auto err = rename(kept, target)) {
        // Never leave the application missing: put the old bundle back.
        if (auto back = rename(old_bundle, target)) {
            fs::remove(trial_marker_path(target), ec);
            return error("cannot move the new bundle into place: " + err.message() +
                         "; the previous bundle could not be put back either (" + back.message() +
                         ") and is kept at " + old_bundle.string());
        }
        give_up();
        remove_quietly(*aside);
        return error("cannot move the new bundle into place: " + err.message());
    }
    step("moved in");
    // Without its kept bundle the new one has no way back: its marker goes too.
    if (rename(old_bundle, kept)) fs::remove(trial_marker_path(target), ec);
    remove_quietly(*aside);
    fs::last_write_time(target, fs::file_time_type::clock::now(), ec);
    return {};
}

std::vector<std::string> recover_interrupted_install(const fs::path& bundle) {
    std::vector<std::string> done;
    std::error_code ec;
    const fs::path bundle_abs = fs::absolute(bundle, ec);
    const fs::path parent = fs::canonical(bundle_abs.parent_path(), ec);
    if (ec) return done;
    const std::string name = bundle_abs.filename().string();
    const fs::path target = parent / name;
    BundleFolderLock lock(parent, /*wait=*/false);
    if (!lock.held()) return done;  // an installation is running there

    std::vector<fs::path> fresh, aside;
    for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (is_temp_of(entry, fresh_stem(name))) fresh.push_back(it->path());
        else if (is_temp_of(entry, aside_stem(name))) aside.push_back(it->path());
    }
    const fs::path kept = kept_bundle_path(target);
    if (!fs::exists(fs::symlink_status(target, ec))) {
        // Killed between two renames: the bundle moved away waits in its folder
        // aside; without one, the kept bundle (trial.hpp) takes the place.
        bool back = false;
        for (const auto& folder : aside) {
            const fs::path old_bundle = folder / "current_app";
            if (fs::is_directory(fs::symlink_status(old_bundle, ec)) && !rename_path(old_bundle, target)) {
                done.push_back("moved the previous bundle back from " + old_bundle.string());
                back = true;
                break;
            }
        }
        if (!back && fs::is_directory(fs::symlink_status(kept, ec)) && !rename_path(kept, target))
            done.push_back("moved the previous bundle back from " + kept.string());
    }
    // Leftovers: unpacked bundles that were never swapped in, old bundles swapped
    // out but not yet removed, a trial's marker that does not name the bundle in
    // place and a kept bundle without a trial (trial.hpp). Never the bundle itself.
    if (fs::exists(fs::symlink_status(target, ec))) {
        if (auto why = void_trial_marker(target)) done.push_back(*why);
        for (const auto* list : {&fresh, &aside})
            for (const auto& folder : *list) {
                remove_quietly(folder);
                done.push_back("removed " + folder.string());
            }
        if (fs::exists(fs::symlink_status(kept, ec)) && !fs::exists(fs::symlink_status(trial_marker_path(target), ec))) {
            remove_quietly(kept);
            done.push_back("removed " + kept.string());
        }
    }
    return done;
}

}  // namespace rt::updater
