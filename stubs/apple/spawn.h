// posix_spawn, macOS form. Beside POSIX: the attribute flags POSIX_SPAWN_SETSID
// (the child starts a session of its own; XNU's sys/spawn.h) and
// POSIX_SPAWN_CLOEXEC_DEFAULT (every descriptor not named by a file action is
// closed in the child) and the file action posix_spawn_file_actions_addinherit_np
// (names a descriptor the child keeps as it is). macOS has no
// posix_spawn_file_actions_addclosefrom_np. Pages: posix_spawn(2),
// posix_spawnattr_setflags(3), posix_spawn_file_actions_addclose(3).
// Shadows the host's <spawn.h>.
#pragma once

#include <signal.h>
#include <sys/types.h>

typedef void* posix_spawnattr_t;
typedef void* posix_spawn_file_actions_t;

#define POSIX_SPAWN_RESETIDS 0x0001
#define POSIX_SPAWN_SETPGROUP 0x0002
#define POSIX_SPAWN_SETSIGDEF 0x0004
#define POSIX_SPAWN_SETSIGMASK 0x0008
#define POSIX_SPAWN_SETEXEC 0x0040
#define POSIX_SPAWN_START_SUSPENDED 0x0080
#define POSIX_SPAWN_SETSID 0x0400
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000

#ifdef __cplusplus
extern "C" {
#endif

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* file_actions,
                const posix_spawnattr_t* attrp, char* const argv[], char* const envp[]);
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* file_actions,
                 const posix_spawnattr_t* attrp, char* const argv[], char* const envp[]);

int posix_spawn_file_actions_init(posix_spawn_file_actions_t* file_actions);
int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t* file_actions);
int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t* file_actions, int filedes);
int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* file_actions, int filedes,
                                     const char* path, int oflag, mode_t mode);
int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* file_actions, int filedes,
                                     int newfiledes);
int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t* file_actions, int filedes);

int posix_spawnattr_init(posix_spawnattr_t* attr);
int posix_spawnattr_destroy(posix_spawnattr_t* attr);
int posix_spawnattr_setflags(posix_spawnattr_t* attr, short flags);
int posix_spawnattr_getflags(const posix_spawnattr_t* attr, short* flags);
int posix_spawnattr_setsigmask(posix_spawnattr_t* attr, const sigset_t* sigmask);
int posix_spawnattr_setsigdefault(posix_spawnattr_t* attr, const sigset_t* sigdefault);
int posix_spawnattr_setpgroup(posix_spawnattr_t* attr, pid_t pgroup);

#ifdef __cplusplus
}
#endif
