/*
 * Builds zeroed records on the stack, sets the fields the tests rely on and passes their addresses
 * to the velko exports. The callbacks and peer checks receive a th_counters through the context
 * pointer and count their calls there, so the counters must live for as long as a callback can
 * still run. The layout lookup at the end stands apart from this and only reports what the C
 * compiler chose.
 */
#include "test_host.h"

#include <stddef.h>
#include <string.h>

static int cb_kill(void *ctx, int pid, int64_t expected_start) {
  (void)pid;
  (void)expected_start;
  /* A null context skips the count but not the refusal below. */
  if (ctx) ((th_counters *)ctx)->kills++;
  return 2;
}

static void cb_notify(void *ctx, const char *title, const char *body) {
  (void)title;
  (void)body;
  if (ctx) ((th_counters *)ctx)->notifications++;
}

void th_fill_config(velko_start_config *config, th_counters *counters, const char *state_db, const char *sigma,
                    const char *home, const char *backend_url) {
  /* Clearing first leaves every field not set below null or zero, cb_move and signatures among
     them. The strings are stored as pointers and not copied, so they must outlive each use of the
     configuration. */
  memset(config, 0, sizeof *config);
  config->state_db = state_db;
  config->sigma = sigma;
  config->home = home;
  config->backend_url = backend_url;
  config->hostname = "test-host";
  config->os_version = "14.4.1";
  config->ctx = counters;
  config->cb_kill = cb_kill;
  config->cb_notify = cb_notify;
}

/* Shared by targets, instigators and actors. The memset leaves signing_id, team_id and
   platform_binary unset, and path and argv are borrowed from the caller. The pid doubles as the
   process group, which makes each process the leader of its own group. */
static void fill_proc(velko_proc_record *p, char *path, char **argv, uint64_t argc, int32_t pid) {
  memset(p, 0, sizeof *p);
  p->pid = pid;
  p->ppid = 1;
  p->euid = 501;
  p->path = path;
  p->argv = argv;
  p->argc = argc;
  p->cs_flags = 0x1;
  p->start_time = 1767000000;
  p->pgid = pid;
}

void th_push_exec(velko_agent_handle *handle, const char *path, const char *arg0, const char *arg1, int64_t time) {
  char *argv[2];
  uint64_t argc = 0;
  /* Only arguments that are present take a slot, so a NULL arg0 with arg1 "x" gives argv[0] = "x"
     and argc = 1. Slots from argc on stay uninitialised, and no NULL ends the vector, so argc is
     the only bound for a reader. */
  if (arg0) argv[argc++] = (char *)arg0;
  if (arg1) argv[argc++] = (char *)arg1;
  velko_exec_record r;
  memset(&r, 0, sizeof r);
  fill_proc(&r.target, (char *)path, argv, argc, 4242);
  fill_proc(&r.instigator, "/bin/zsh", NULL, 0, 4000);
  r.has_instigator = 1;
  r.time = time;
  /* The record and argv are locals of this function, so their addresses are valid only until it
     returns. */
  velko_push_exec(handle, &r);
}

void th_push_exec_without_path(velko_agent_handle *handle, int64_t time) {
  velko_exec_record r;
  memset(&r, 0, sizeof r);
  /* The count of 3 with no vector is deliberate: it pairs the missing path with an argc that must
     not be followed into argv. has_instigator stays 0 from the memset. */
  fill_proc(&r.target, NULL, NULL, 3, 4243);
  r.time = time;
  velko_push_exec(handle, &r);
}

void th_push_file(velko_agent_handle *handle, int32_t kind, const char *path, const char *path2, const char *actor,
                  int64_t time) {
  velko_file_record r;
  memset(&r, 0, sizeof r);
  r.kind = kind;
  r.path = (char *)path;
  r.path2 = (char *)path2;
  /* A NULL actor is passed on as a NULL path in the actor record, with the other process fields
     still filled. */
  fill_proc(&r.actor, (char *)actor, NULL, 0, 4300);
  r.time = time;
  velko_push_file(handle, &r);
}

int th_verify_refuse(void *ctx, int fd) {
  (void)fd;
  if (ctx) ((th_counters *)ctx)->verifications++;
  return 0;
}

/* Counts too, so a test can tell an admitted peer from one that was never checked. */
int th_verify_admit(void *ctx, int fd) {
  (void)fd;
  if (ctx) ((th_counters *)ctx)->verifications++;
  return 1;
}

/* Expands to an if that returns from the enclosing function, so it needs a variable called name in
   scope. The semicolon comes from the place of use. */
#define TH_ROW(expr, text) \
  if (strcmp(name, text) == 0) return (long)(expr)

long th_layout(const char *name) {
  TH_ROW(sizeof(velko_start_config), "sizeof velko_start_config");
  TH_ROW(offsetof(velko_start_config, signatures), "velko_start_config.signatures");
  TH_ROW(offsetof(velko_start_config, sigma), "velko_start_config.sigma");
  TH_ROW(offsetof(velko_start_config, backend_url), "velko_start_config.backend_url");
  TH_ROW(offsetof(velko_start_config, owner), "velko_start_config.owner");
  TH_ROW(offsetof(velko_start_config, ctx), "velko_start_config.ctx");
  TH_ROW(offsetof(velko_start_config, cb_move), "velko_start_config.cb_move");
  TH_ROW(offsetof(velko_start_config, cb_kill), "velko_start_config.cb_kill");
  TH_ROW(offsetof(velko_start_config, cb_prepare_scan_thread), "velko_start_config.cb_prepare_scan_thread");
  TH_ROW(offsetof(velko_start_config, os_version), "velko_start_config.os_version");
  TH_ROW(sizeof(velko_start_report), "sizeof velko_start_report");
  TH_ROW(offsetof(velko_start_report, yara_rules), "velko_start_report.yara_rules");
  TH_ROW(offsetof(velko_start_report, sigma_rules), "velko_start_report.sigma_rules");
  TH_ROW(offsetof(velko_start_report, self_test_ok), "velko_start_report.self_test_ok");
  TH_ROW(sizeof(velko_proc_record), "sizeof velko_proc_record");
  TH_ROW(offsetof(velko_proc_record, euid), "velko_proc_record.euid");
  TH_ROW(offsetof(velko_proc_record, path), "velko_proc_record.path");
  TH_ROW(offsetof(velko_proc_record, argv), "velko_proc_record.argv");
  TH_ROW(offsetof(velko_proc_record, argc), "velko_proc_record.argc");
  TH_ROW(offsetof(velko_proc_record, signing_id), "velko_proc_record.signing_id");
  TH_ROW(offsetof(velko_proc_record, team_id), "velko_proc_record.team_id");
  TH_ROW(offsetof(velko_proc_record, platform_binary), "velko_proc_record.platform_binary");
  TH_ROW(offsetof(velko_proc_record, cs_flags), "velko_proc_record.cs_flags");
  TH_ROW(offsetof(velko_proc_record, start_time), "velko_proc_record.start_time");
  TH_ROW(offsetof(velko_proc_record, pgid), "velko_proc_record.pgid");
  TH_ROW(sizeof(velko_exec_record), "sizeof velko_exec_record");
  TH_ROW(offsetof(velko_exec_record, instigator), "velko_exec_record.instigator");
  TH_ROW(offsetof(velko_exec_record, has_instigator), "velko_exec_record.has_instigator");
  TH_ROW(offsetof(velko_exec_record, time), "velko_exec_record.time");
  TH_ROW(sizeof(velko_file_record), "sizeof velko_file_record");
  TH_ROW(offsetof(velko_file_record, path), "velko_file_record.path");
  TH_ROW(offsetof(velko_file_record, path2), "velko_file_record.path2");
  TH_ROW(offsetof(velko_file_record, actor), "velko_file_record.actor");
  TH_ROW(offsetof(velko_file_record, time), "velko_file_record.time");
  /* No size or offset can be negative, so -1 cannot be mistaken for an answer. */
  return -1;
}
