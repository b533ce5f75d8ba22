#pragma once
// The MD5s of a ranged download's partial file that its evidence asks for (a plain MD5 ETag's,
// or the part MD5s of a multipart ETag on the layouts to try: a ReadDigest), taken in file order
// behind the ranges as they land. MD5 runs in one sequence over the bytes, while the ranges
// finish in any order: each
// range is read back from the file and hashed on the blocking pool once it is on disk and every
// range before it is hashed, so the hashing goes on while later ranges still arrive and only its
// last stretch is left when the fetch ends. One task of its own does it; the driver tells it
// which ranges are on disk (also the ones a resumed download already had, all at once).
//
// The task hashes in bounded steps, one job each: the rest of one range, at most 16 MiB. A stop
// (stop(), an abort of the task, the runtime's shutdown) is taken between two steps, so it waits
// for the step in flight only, also when gigabytes are on disk waiting to be hashed. The jobs
// read the partial file: its owner awaits stop() on every way out, its own cancel included,
// before it places, removes or lets go of the file; no job runs on after the owner.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/transfer/download/partial.hpp"
#include "core/transfer/evidence/evidence.hpp"
#include "core/transfer/plan/plan.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer::detail {

class OrderedMd5 {
 public:
  // Starts the hashing task on the current runtime; it waits for the first range. `evidence`
  // names what is hashed (its checksum, if any, is not: the file is checked against that whole).
  OrderedMd5(std::shared_ptr<const PartialFile> partial, PartPlan plan, ObjectEvidence evidence);
  // Aborts the task without waiting for it (a stop() should have come first): its jobs hold the
  // file and the state they touch.
  ~OrderedMd5();
  OrderedMd5(const OrderedMd5&) = delete;
  OrderedMd5& operator=(const OrderedMd5&) = delete;

  // Part `number` (from 1) is written in full. Any thread; a number outside the plan is ignored.
  void on_disk(std::uint32_t number);

  // Once every part was reported: waits until all are hashed and gives the verdict of the
  // evidence on the whole file, or the failure that read it. At most once.
  boost::asio::awaitable<std::expected<ReadVerdict, CoreError>> digest();

  // Stops the hashing after the step in flight and waits until the task has ended; at once when
  // it has. Waits also under a cancel of the caller (see JoinHandle::outlive), which is then
  // delivered after the wait unless the caller lowered its flag.
  boost::asio::awaitable<void> stop();

 private:
  struct Shared;
  static boost::asio::awaitable<std::expected<ReadVerdict, CoreError>> hash_in_order(
      std::shared_ptr<Shared> shared, std::shared_ptr<const PartialFile> partial, ObjectEvidence evidence);
  std::shared_ptr<Shared> shared_;
  qv::rt::JoinHandle<std::expected<ReadVerdict, CoreError>> task_;
};

}  // namespace qv::core::transfer::detail
