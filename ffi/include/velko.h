/* The C boundary of the velko core: what a native host includes to start,
 * feed and stop the core, and the shapes of the callbacks through which the
 * core asks the host for system actions.
 *
 * Conventions: every callback gets the host's context pointer first; paths
 * are the file system's bytes and other texts UTF-8, each NUL-terminated and
 * alive only for the duration of the call; callbacks returning int return 0
 * on success. Callbacks are called from
 * several core threads at once and must be safe for that.
 */
#ifndef VELKO_H
#define VELKO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Platform callbacks ------------------------------------------------ */

/* Moves a file, creating the destination's parent directories. 0 done, 1 failed. */
typedef int (*velko_cb_move_fn)(void *ctx, const char *from, const char *to);
/* Moves a quarantined file back to its original path. 0 done, 1 failed. */
typedef int (*velko_cb_restore_fn)(void *ctx, const char *from, const char *to);
/* Removes a file. 0 done, 1 failed. */
typedef int (*velko_cb_delete_fn)(void *ctx, const char *path);
/* Sets an extended attribute to `size` bytes at `value`. 0 done, 1 failed. */
typedef int (*velko_cb_setxattr_fn)(void *ctx, const char *path, const char *name, const void *value,
                                    size_t size);
/* Clears the three execute bits of a file. 0 done, 1 failed. */
typedef int (*velko_cb_strip_exec_fn)(void *ctx, const char *path);
/* Kills a process. `expected_start` is the process's start in Unix seconds,
 * or 0 (or less) when unknown. 0 killed, 1 the kill call failed, 2 refused
 * (pid reused or protected), 3 process information unavailable. */
typedef int (*velko_cb_kill_fn)(void *ctx, int pid, int64_t expected_start);
/* Isolates (1) or releases (0) the host's network. Always 0. */
typedef int (*velko_cb_isolate_fn)(void *ctx, int isolate);
/* Shows a notice to the signed-in user; the result is ignored. */
typedef void (*velko_cb_notify_fn)(void *ctx, const char *title, const char *body);
/* Assesses an executable's code signature into `out` (capacity `cap`,
 * NUL-terminated). 0 with a verdict in `out`, -1 otherwise. */
typedef int (*velko_cb_assess_signature_fn)(void *ctx, const char *path, char *out, size_t cap);
/* Lowers the calling thread's priority for a long scan. */
typedef void (*velko_cb_prepare_scan_thread_fn)(void *ctx);

/* The host context and the ten platform callbacks, in the order and layout
 * in which they follow each other in the start-up configuration. Any
 * callback may be NULL: the core then reports the operation as not provided
 * (or, for notify, assessment and scan-thread preparation, does nothing). */
typedef struct velko_platform_callbacks {
  void *ctx;
  velko_cb_move_fn cb_move;
  velko_cb_restore_fn cb_restore;
  velko_cb_delete_fn cb_delete;
  velko_cb_setxattr_fn cb_setxattr;
  velko_cb_strip_exec_fn cb_strip_exec;
  velko_cb_kill_fn cb_kill;
  velko_cb_isolate_fn cb_isolate;
  velko_cb_notify_fn cb_notify;
  velko_cb_assess_signature_fn cb_assess_signature;
  velko_cb_prepare_scan_thread_fn cb_prepare_scan_thread;
} velko_platform_callbacks;

#ifdef __cplusplus
}
#endif

#endif /* VELKO_H */
