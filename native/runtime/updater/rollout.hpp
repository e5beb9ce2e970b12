// Staged rollouts: a release document may offer a version to a percentage of the
// installations only (release.hpp, "rollout"). Each installation draws a bucket
// 0..99 once and keeps it in its state folder, so that it stays on the same side of
// the line while the maintainer widens the rollout: it is offered the release when
// its bucket is below the rollout.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace rt::updater {

// Who started a check. A check the user asked for (the menu's 检查更新) is offered
// a release whatever the installation's bucket, unless its rollout is 0.
enum class Asked { Automatically, ByUser };

// The file in the state folder that holds the bucket.
inline constexpr const char* kBucketFileName = "rollout-bucket";

// The installation's bucket, 0..99, from <state_folder>/rollout-bucket: decimal
// digits without a leading zero, an optional final newline and nothing else. A
// missing or unreadable file, or one holding anything else, is replaced by a new
// random bucket (written through a temporary file and a rename, so that a reader
// never sees half of it). Something at that name that is not a regular file (a
// FIFO, a link) or holds more than 64 bytes is never waited on or read whole: it
// counts as missing, with one line on stderr (state_file.hpp); when it cannot be written the new bucket serves this
// check only. An empty state folder draws a bucket for this check only.
int installation_bucket(const std::filesystem::path& state_folder);

// Whether a release with `rollout` (absent: 100) is offered to this installation.
// `bucket` is asked only when the answer depends on it.
bool rollout_admits(std::optional<int> rollout, Asked asked, const std::function<int()>& bucket);

}  // namespace rt::updater
