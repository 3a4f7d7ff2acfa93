// The per-process limit that setrlimit(2) of macOS holds RLIMIT_NOFILE's soft
// limit to. Page: setrlimit(2) ("OPEN_MAX"), getrlimit(2). The host has no
// <sys/syslimits.h>.
#pragma once

#define OPEN_MAX 10240
