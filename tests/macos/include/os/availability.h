// Apple's availability macros (<os/availability.h>) for the macOS platform, as the
// SDK expands them: API_AVAILABLE(macos(12.0)) marks a declaration introduced in
// macOS 12, so that -Wunguarded-availability reports a use that is not inside
// `if (@available(macOS 12.0, *))` while the deployment target is older.
#pragma once
#define ZV_AVAILABILITY_macos(version) __attribute__((availability(macos, introduced = version)))
#define ZV_UNAVAILABILITY_macos __attribute__((availability(macos, unavailable)))
#define API_AVAILABLE(platform) ZV_AVAILABILITY_##platform
#define API_UNAVAILABLE(platform) ZV_UNAVAILABILITY_##platform
