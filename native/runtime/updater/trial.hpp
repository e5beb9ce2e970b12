// A newly installed bundle on trial. A release is signed by its maker, but it can
// still be broken: a program that crashes at its start would be installed, and
// every later start would crash the same way, with no shell left to update from.
// So an installation keeps the bundle it replaced beside the new one, with a
// marker, until the new program has reached its event loop:
//
//   <parent>/Zelvora.app              the new bundle
//   <parent>/.Zelvora.app.previous    the bundle it replaced
//   <parent>/.Zelvora.app.trial       "waiting <device> <inode>\n": the new bundle
//                                     folder's identity, written before the swap
//
// Every start first judges its bundle (judge_start, from main, before anything that
// may fail):
//   - "waiting", the bundle in place is the one named: this start is the trial. It
//     writes "started" in place and holds a lock on the marker while it runs; once
//     its event loop runs (the application's ready hook) it passes: the marker goes,
//     then the kept bundle.
//   - "started" and nobody holds the lock: the trial's process ended before its
//     loop ran (it crashed, was killed, or its set-up failed). The kept bundle is
//     swapped back in one step, the marker and the failed bundle removed, one line
//     says so, and the previous program is started in this process's place.
//   - "started" and the lock is held: the trial is starting in another process;
//     this start leaves everything alone.
//   - a marker that names another folder than the bundle in place (an update killed
//     before its swap, a bundle replaced by hand), with nothing kept to go back to,
//     or that cannot be read: void, removed (the kept bundle is then a leftover
//     that the start-up recovery removes, install.hpp).
// A missing bundle is left to the recovery, which puts the kept one back.
//
// The trial guards against a broken release, not an attacker: both bundles are
// the maker's. What cannot run any code of its own (a program the loader cannot
// start at all) is what the program check at installation refuses
// (program_file.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/updater/state_file.hpp"

namespace rt::updater {

// Where an installation of `bundle` keeps the bundle it replaced, and its marker.
std::filesystem::path kept_bundle_path(const std::filesystem::path& bundle);
std::filesystem::path trial_marker_path(const std::filesystem::path& bundle);

// Writes the marker for `bundle` naming the folder `incoming` (the new bundle,
// before it is swapped in) as waiting for its trial. Replaces an earlier marker.
Status write_trial_marker(const std::filesystem::path& bundle, const std::filesystem::path& incoming);

// This process runs a new bundle on its trial; empty otherwise. Holds the marker's
// lock while it lives.
class Trial {
public:
    Trial() = default;
    Trial(StateFile marker, std::filesystem::path bundle) : marker_(std::move(marker)), bundle_(std::move(bundle)) {}

    bool active() const { return marker_.fd() >= 0; }
    const std::filesystem::path& bundle() const { return bundle_; }
    // The program has reached its event loop: the marker goes, and with it the way
    // back. The kept bundle is then a leftover: remove it with remove_passed_bundle,
    // off the main thread (its size is the release's).
    void pass();

private:
    StateFile marker_;
    std::filesystem::path bundle_;
};

// Removes the bundle kept beside `bundle` when no trial marker stands beside it
// (after pass(); a newer installation's kept bundle has its own marker).
void remove_passed_bundle(const std::filesystem::path& bundle);

// Removes the marker beside `bundle` (which is in place) when it cannot stand for
// a trial of it (see the top); says what it did, or nothing.
std::optional<std::string> void_trial_marker(const std::filesystem::path& bundle);

struct StartVerdict {
    Trial trial;  // this start is the trial
    // The kept bundle is back in place: start this program instead of the running one.
    std::optional<std::filesystem::path> start_instead;
    std::vector<std::string> lines;  // what was done, one line each, for stderr
};

// Judges a start of the program `program_name` in `bundle` (see the top).
StartVerdict judge_start(const std::filesystem::path& bundle, std::string_view program_name);

// judge_start for the running program's bundle, for main(): prints the lines
// ("updater: ..."), and when the previous bundle is back, starts its program in
// this process's place (does not return then; when that fails, says so and ends
// the process with status 1). A program outside a bundle is never on trial.
Trial start_of_running_program();

}  // namespace rt::updater
