/* A small native host in C for the boundary's tests: it fills the start-up
 * configuration and builds records on its stack the way a real host does,
 * then calls the exports. */
#ifndef VELKO_TEST_HOST_H
#define VELKO_TEST_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "velko.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the host's callbacks saw. */
typedef struct th_counters {
  int notifications;
  int kills;
  int verifications;
} th_counters;

/* Fills `config` with the given paths (any may be NULL) and the host's
 * callbacks (kill refuses with 2, notify counts), `counters` as context. */
void th_fill_config(velko_start_config *config, th_counters *counters, const char *state_db, const char *sigma,
                    const char *home, const char *backend_url);

/* One execution of `path` with arguments `arg0` and `arg1` (either may be
 * NULL) by a shell, at Unix second `time`. */
void th_push_exec(velko_agent_handle *handle, const char *path, const char *arg0, const char *arg1, int64_t time);
/* An execution whose target has no path. */
void th_push_exec_without_path(velko_agent_handle *handle, int64_t time);
/* One file operation of `kind` on `path` (`path2` for a rename) by `actor`. */
void th_push_file(velko_agent_handle *handle, int32_t kind, const char *path, const char *path2, const char *actor,
                  int64_t time);

/* Peer checks: one refusing every peer (and counting), one admitting. */
int th_verify_refuse(void *ctx, int fd);
int th_verify_admit(void *ctx, int fd);

/* Sizes and offsets of the records as a C compiler lays them out, by name
 * ("sizeof velko_exec_record", "velko_exec_record.time"); -1 unknown. */
long th_layout(const char *name);

#ifdef __cplusplus
}
#endif

#endif
