// Forced into every translation unit of the macOS checks: Linux-only calls,
// flags and headers' names become compile errors, so code that builds here
// with the host's headers cannot use what macOS lacks.
//
// The host headers that declare these names are read first, so the poison
// applies to the code under check and never to the declarations themselves
// (include guards keep later includes from reading them again).
//
// MSG_NOSIGNAL exists only in recent macOS SDKs: it stays usable behind
// "#ifdef MSG_NOSIGNAL", which is false here, and is an undeclared name
// elsewhere. A poisoned name would fail in the #ifdef too, so the header's
// enumerator is renamed as it is read and the macro removed.
#pragma once

#define MSG_NOSIGNAL quillmere_unguarded_MSG_NOSIGNAL
#include <sys/socket.h>
#undef MSG_NOSIGNAL

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#if __has_include(<sys/epoll.h>)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#endif

#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef O_PATH
#undef O_TMPFILE

#pragma GCC poison pipe2 dup3 accept4 SOCK_CLOEXEC SOCK_NONBLOCK O_PATH O_TMPFILE
#pragma GCC poison posix_spawn_file_actions_addclosefrom_np close_range
#pragma GCC poison prctl unshare setns
#pragma GCC poison epoll_create epoll_create1 epoll_ctl epoll_wait
#pragma GCC poison inotify_init inotify_init1 inotify_add_watch
#pragma GCC poison signalfd eventfd timerfd_create memfd_create getrandom
