/*
 * Pins the sizes and field offsets of the C records that cross the boundary. Each row's name goes
 * to th_layout, where C code answers with its own sizeof or offsetof, and the answer must equal
 * the number written in the row. The numbers assume eight-byte pointers.
 */
#include <gtest/gtest.h>

#include "test_host.h"

namespace {

// The records as a separately compiled C host lays them out.
TEST(RecordLayout, MatchesTheHostsCompiler) {
  struct Row {
    const char* name;
    long expected;
  };
  // Nested offsets follow from the sizes: a process record takes 80 bytes, so in an exec record
  // the instigator starts at 80 and has_instigator at 160.
  const Row rows[] = {
      {"sizeof velko_start_config", 168},
      {"velko_start_config.signatures", 8},
      {"velko_start_config.sigma", 24},
      {"velko_start_config.backend_url", 40},
      {"velko_start_config.owner", 64},
      {"velko_start_config.ctx", 72},
      {"velko_start_config.cb_move", 80},
      {"velko_start_config.cb_kill", 120},
      {"velko_start_config.cb_prepare_scan_thread", 152},
      {"velko_start_config.os_version", 160},
      {"sizeof velko_start_report", 32},
      {"velko_start_report.yara_rules", 8},
      {"velko_start_report.sigma_rules", 16},
      {"velko_start_report.self_test_ok", 24},
      {"sizeof velko_proc_record", 80},
      {"velko_proc_record.euid", 8},
      {"velko_proc_record.path", 16},
      {"velko_proc_record.argv", 24},
      {"velko_proc_record.argc", 32},
      {"velko_proc_record.signing_id", 40},
      {"velko_proc_record.team_id", 48},
      {"velko_proc_record.platform_binary", 56},
      {"velko_proc_record.cs_flags", 60},
      {"velko_proc_record.start_time", 64},
      {"velko_proc_record.pgid", 72},
      {"sizeof velko_exec_record", 176},
      {"velko_exec_record.instigator", 80},
      {"velko_exec_record.has_instigator", 160},
      {"velko_exec_record.time", 168},
      {"sizeof velko_file_record", 112},
      {"velko_file_record.path", 8},
      {"velko_file_record.path2", 16},
      {"velko_file_record.actor", 24},
      {"velko_file_record.time", 104},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A name th_layout does not know comes back as -1, which equals no row, so a misspelt name
    // fails.
    EXPECT_EQ(th_layout(r.name), r.expected);
  }
}

}  // namespace
