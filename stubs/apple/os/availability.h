// Availability markup as the SDK's declarations carry it:
// API_AVAILABLE(macos(13.0)) marks a declaration introduced in macOS 13.0,
// so a call from code whose deployment target is older fails under -Werror
// (-Wunguarded-availability-new), and a Linux target ignores it.
#pragma once

#define QM_AVAILABLE_macos(version) __attribute__((availability(macos, introduced = version)))
#define API_AVAILABLE(platform) QM_AVAILABLE_##platform
