// File transfer (files/transfer): copies and moves of files and folders into
// a destination folder with a conflict rule per request. Everything copied
// is staged in ".vorna-transfer-<digits>" beside its target and verified
// against the source before it takes anyone's place; a replaced path is kept
// as ".vorna-backup-<hex>" until the new one is in and is put back when that
// fails. Links inside a tree are copied as links, never followed.
//
// Thread-safety: every transfer of the process runs under one lock, from the
// first item until the reply is ready; the reply is written after the lock is
// released, so a slow client never holds up the next transfer (which waits,
// it is not refused).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::files {

struct TransferResult {
  std::string source, destination, action;
  bool success = false, skipped = false;
  std::string warning, error;
  Json toJson() const;
};

// The two calls a move makes, replaceable in tests. rename never replaces an
// existing target.
struct TransferOps {
  std::function<Status(const std::string& from, const std::string& to)> rename;
  std::function<Status(const std::string& path)> removeAll;
  static TransferOps system();
};

TransferResult fileTransferOne(const std::string& operation, const std::string& conflict, const std::string& source,
                               const std::string& destDir, const TransferOps& ops);

// `ops` null: the system's.
void apiFileTransfer(http::ResponseWriter& w, http::Request& r, const TransferOps* ops = nullptr);

}  // namespace vorna::files
