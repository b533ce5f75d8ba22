#pragma once
// The sink that writes records to standard error (or another descriptor), each one whole.

#include <string>
#include <string_view>

#include "platform/log/log.hpp"

namespace qv::log {

// Rewrites a record's text before it is written (the program installs its secret redaction
// here). Must be callable from any thread and never fail.
using Redactor = std::string (*)(std::string_view text);

class StderrSink final : public Sink {
 public:
  // `redactor` may be null (no rewriting). `fd` is the descriptor written to (2 by default).
  explicit StderrSink(Redactor redactor, int fd = 2) : redactor_(redactor), fd_(fd) {}

  // For each record: bytes that are not valid UTF-8 become U+FFFD, the redactor runs, and the
  // text is written under one process-wide re-entrant lock, so records of different threads
  // never mix. An interrupted write is retried; a missing descriptor drops the record
  // silently; any other failure writes a one-line notice and drops the record.
  void write(std::string_view record) override;

 private:
  Redactor redactor_;
  int fd_;
};

}  // namespace qv::log
