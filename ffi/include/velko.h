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

/* Moves a file, creating the destination's parent directories. 0 done, 1 failed.
 * Never called: the core moves a detected file into its quarantine store
 * itself, through a walk that follows no link another user planted. The
 * type and its slots in the records below stay for the layout shared with
 * separately compiled hosts; a host may leave them NULL. */
typedef int (*velko_cb_move_fn)(void *ctx, const char *from, const char *to);
/* Moves a quarantined file back to its original path, never replacing a
 * file there and following no link another user planted on the way (the
 * path's owner may change it while the file is away). 0 done, 1 failed. */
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
 * (or, for notify, assessment and scan-thread preparation, does nothing).
 * The core never calls `cb_move` (see its type above). */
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

/* ---- Records ------------------------------------------------------------ */

/* What the host hands to `velko_agent_start`. Strings are strict UTF-8: an
 * invalid optional string counts as absent, an invalid required one makes
 * the start fail. */
typedef struct velko_start_config {
  const char *state_db;    /* path of the SQLite state database; required */
  const char *signatures;  /* signature database, or NULL */
  const char *yara;        /* directory of the YARA rules, or NULL */
  const char *sigma;       /* directory of the Sigma rules; required */
  const char *home;        /* home of the signed-in user, or NULL */
  const char *backend_url; /* fleet backend base URL, or NULL (no backend channel) */
  const char *join_token;  /* enrolment join token, or NULL */
  const char *hostname;    /* the machine's host name, or NULL */
  const char *owner;       /* declared owner of the device, or NULL */
  void *ctx;               /* handed to every callback below */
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
  const char *os_version; /* "major.minor.patch", or NULL */
} velko_start_config;

/* Allocated and zeroed by the host; filled by `velko_agent_start` once the
 * agent is built. */
typedef struct velko_start_report {
  int64_t signatures;   /* signatures loaded; -1 without a signature database */
  uint64_t yara_rules;  /* YARA rules loaded */
  uint64_t sigma_rules; /* Sigma rules loaded */
  int32_t self_test_ok; /* 1 when the Sigma self-test passed */
} velko_start_report;

/* One process. Paths, arguments and signing texts may hold any bytes; the
 * core reads invalid UTF-8 as U+FFFD. As a file record's actor, a `path` of
 * "" (not NULL) stands for a process that had ended before it could be
 * described: only `pid` is known (or 0). */
typedef struct velko_proc_record {
  int32_t pid;
  int32_t ppid;
  uint32_t euid;
  char *path;        /* executable; NULL: the record describes no usable process */
  char **argv;       /* argument vector, or NULL */
  uint64_t argc;     /* entries in argv */
  char *signing_id;  /* or NULL */
  char *team_id;     /* or NULL */
  int32_t platform_binary;
  uint32_t cs_flags;
  int64_t start_time; /* Unix seconds; 0 when unknown */
  int32_t pgid;
} velko_proc_record;

/* One execution: the new image (with its arguments) and who executed it. */
typedef struct velko_exec_record {
  velko_proc_record target;
  velko_proc_record instigator; /* argument vector not filled */
  int32_t has_instigator;
  int64_t time; /* Unix seconds */
} velko_exec_record;

/* File record kinds. */
enum {
  VELKO_FILE_CREATED = 0,
  VELKO_FILE_WRITTEN = 1, /* closed after modification */
  VELKO_FILE_RENAMED = 2,
  VELKO_FILE_UNLINKED = 3,
  VELKO_FILE_OPENED = 4 /* a credential file opened */
};

/* One file operation. Its paths are the file system's bytes, taken as they
 * are (the core acts on them; it shows invalid UTF-8 as U+FFFD). */
typedef struct velko_file_record {
  int32_t kind;
  char *path;  /* the file (the source of a rename); required */
  char *path2; /* destination of a rename, else NULL */
  velko_proc_record actor; /* path NULL: the record is dropped; "": an ended actor */
  int64_t time; /* Unix seconds */
} velko_file_record;

/* The running core; opaque to the host. */
typedef struct velko_agent_handle velko_agent_handle;

/* The host's peer check for the control socket: non-zero admits the
 * connection on `fd`. */
typedef int (*velko_verify_peer_fn)(void *ctx, int fd);

/* ---- Exports -------------------------------------------------------------
 * The handle comes first. A NULL handle, a NULL required argument or a
 * required string that is not valid UTF-8 makes a call do nothing and return
 * its failure value (NULL, 1 or -1). Nothing is thrown across the boundary.
 * Every export may be called from any thread, except that
 * `velko_agent_shutdown` must not overlap another call on the same handle. */

/* Starts the core; NULL when it cannot. `report` may be NULL. */
velko_agent_handle *velko_agent_start(const velko_start_config *config, velko_start_report *report);
/* Binds the control socket at `path` with permission bits `mode` and starts
 * serving it; `verify` (may be NULL: every peer admitted) checks each peer.
 * 0 serving, 1 not (bad arguments, or the socket could not be bound). */
int velko_ipc_start(velko_agent_handle *handle, const char *path, int mode, velko_verify_peer_fn verify,
                    void *verify_ctx);
/* Feed the running core; none of them waits for the event's handling. */
void velko_push_exec(velko_agent_handle *handle, const velko_exec_record *record);
void velko_push_file(velko_agent_handle *handle, const velko_file_record *record);
void velko_push_control(velko_agent_handle *handle, const char *name, const char *value, int flag);
void velko_set_es_active(velko_agent_handle *handle, int active);
/* Back-pressure of the event intake: waits, at most `timeout_ms`
 * milliseconds, until the agent's event road can take more events. 0: it
 * can; 1: it stayed full for the whole wait (the host refuses the event);
 * -1: bad handle. Only the host's intake threads call it, before they read
 * or deliver the next event; the push exports themselves never wait. */
int velko_intake_wait(velko_agent_handle *handle, int64_t timeout_ms);
/* Alerts that could not be stored since the start (a write of the state
 * database failed); 0 for a NULL handle. The host reports its growth. */
uint64_t velko_alert_write_failures(velko_agent_handle *handle);
/* Runs an on-demand scan of a profile on the calling thread; the number of
 * verdicts, or -1. */
int64_t velko_scan_profile(velko_agent_handle *handle, const char *profile);
/* Restore or delete a quarantined file by its UUID; 0 done, 1 failed. */
int velko_quarantine_restore(velko_agent_handle *handle, const char *id);
int velko_quarantine_delete(velko_agent_handle *handle, const char *id);
/* Frees a string the core handed out (none does in this version). */
void velko_string_free(char *s);
/* Stops the core: every task is cancelled; waits at most about two seconds
 * for blocking work still running. The handle is gone afterwards. */
void velko_agent_shutdown(velko_agent_handle *handle);

/* The records are shared byte for byte with separately compiled hosts. */
#ifdef __cplusplus
#define VELKO_STATIC_ASSERT static_assert
#else
#define VELKO_STATIC_ASSERT _Static_assert
#endif
VELKO_STATIC_ASSERT(sizeof(velko_platform_callbacks) == 88, "velko_platform_callbacks layout");
VELKO_STATIC_ASSERT(sizeof(velko_start_config) == 168, "velko_start_config layout");
VELKO_STATIC_ASSERT(offsetof(velko_start_config, ctx) == 72, "velko_start_config layout");
VELKO_STATIC_ASSERT(offsetof(velko_start_config, cb_prepare_scan_thread) == 152, "velko_start_config layout");
VELKO_STATIC_ASSERT(offsetof(velko_start_config, os_version) == 160, "velko_start_config layout");
VELKO_STATIC_ASSERT(sizeof(velko_start_report) == 32, "velko_start_report layout");
VELKO_STATIC_ASSERT(offsetof(velko_start_report, self_test_ok) == 24, "velko_start_report layout");
VELKO_STATIC_ASSERT(sizeof(velko_proc_record) == 80, "velko_proc_record layout");
VELKO_STATIC_ASSERT(offsetof(velko_proc_record, path) == 16, "velko_proc_record layout");
VELKO_STATIC_ASSERT(offsetof(velko_proc_record, argc) == 32, "velko_proc_record layout");
VELKO_STATIC_ASSERT(offsetof(velko_proc_record, platform_binary) == 56, "velko_proc_record layout");
VELKO_STATIC_ASSERT(offsetof(velko_proc_record, start_time) == 64, "velko_proc_record layout");
VELKO_STATIC_ASSERT(offsetof(velko_proc_record, pgid) == 72, "velko_proc_record layout");
VELKO_STATIC_ASSERT(sizeof(velko_exec_record) == 176, "velko_exec_record layout");
VELKO_STATIC_ASSERT(offsetof(velko_exec_record, instigator) == 80, "velko_exec_record layout");
VELKO_STATIC_ASSERT(offsetof(velko_exec_record, has_instigator) == 160, "velko_exec_record layout");
VELKO_STATIC_ASSERT(offsetof(velko_exec_record, time) == 168, "velko_exec_record layout");
VELKO_STATIC_ASSERT(sizeof(velko_file_record) == 112, "velko_file_record layout");
VELKO_STATIC_ASSERT(offsetof(velko_file_record, path) == 8, "velko_file_record layout");
VELKO_STATIC_ASSERT(offsetof(velko_file_record, path2) == 16, "velko_file_record layout");
VELKO_STATIC_ASSERT(offsetof(velko_file_record, actor) == 24, "velko_file_record layout");
VELKO_STATIC_ASSERT(offsetof(velko_file_record, time) == 104, "velko_file_record layout");
#undef VELKO_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* VELKO_H */
