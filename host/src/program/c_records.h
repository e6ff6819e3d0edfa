// The C forms of the host's values: the start-up record, and the views of
// the host's records that the push exports take. A view
// points into the record it was made from (texts, argument strings) and owns
// only the pointer arrays of the argument vectors; it is valid while that
// record lives unchanged, so it is built on the caller's stack right before
// the push and dropped after it. The core only reads through the pointers.
//
// Mapping: a missing optional text is NULL; an empty argument vector is
// NULL with argc 0; the other fields are copied.
#pragma once

#include <vector>

#include "daemon/config.h"
#include "daemon/records.h"
#include "velko.h"

namespace velko::host::program {

// One process record with its argument pointer array.
class CProcView {
 public:
  explicit CProcView(const daemon::ProcRecord& record);
  CProcView(const CProcView&) = delete;
  CProcView& operator=(const CProcView&) = delete;

  const velko_proc_record& get() const { return record_; }

 private:
  std::vector<char*> argv_;
  velko_proc_record record_{};
};

class CExecView {
 public:
  explicit CExecView(const daemon::ExecRecord& record);
  CExecView(const CExecView&) = delete;
  CExecView& operator=(const CExecView&) = delete;

  const velko_exec_record& get() const { return record_; }

 private:
  CProcView target_;
  CProcView instigator_;
  velko_exec_record record_{};
};

class CFileView {
 public:
  explicit CFileView(const daemon::FileRecord& record);
  CFileView(const CFileView&) = delete;
  CFileView& operator=(const CFileView&) = delete;

  const velko_file_record& get() const { return record_; }

 private:
  CProcView actor_;
  velko_file_record record_{};
};

// The boundary's start-up record from the configuration and the callback
// table. It points into `config`, which must outlive its use.
velko_start_config make_start_config(const daemon::HostConfig& config, const velko_platform_callbacks& callbacks);

}  // namespace velko::host::program
