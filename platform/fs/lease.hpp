#pragma once
// Whether any descriptor of a regular file is open for writing, by this process or another, and
// a read lease held across a step that must not race a writer. A read lease is refused while
// the file is open for writing anywhere; while one is held, a program opening the file for
// writing waits (up to the system's lease-break time) until the lease is given back, and the
// kernel sends the holder SIGIO, whose default action ends the process. Before the first lease
// the process therefore gets a handler for SIGIO that does nothing, installed only where none
// was set (a handler, or SIG_IGN, set earlier is kept); a handler, unlike SIG_IGN, is not
// inherited by the programs a child executes.

namespace qv::fs {

enum class LeaseTest {
  NoWriter,     // the lease was granted: no descriptor is open for writing
  Writer,       // refused because a descriptor is open for writing
  Unavailable,  // leases are not to be had here (another owner, a file system without them)
};

// A read lease on a file, held from construction until release() or destruction. `fd`: a
// read-only descriptor of the file, which must outlive the lease. Blocks for no longer than an
// fcntl call.
class ReadLease {
 public:
  explicit ReadLease(int fd) noexcept;
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  ~ReadLease();

  // What the request for the lease answered; NoWriter: it was granted.
  LeaseTest result() const noexcept { return result_; }
  // Held, and since it was taken a program has opened the file for writing (or cut its length):
  // that program is kept waiting until the lease is given back. False when it is not held.
  bool broken() const noexcept;
  // Gives the lease back (a waiting writer goes on); nothing when it is not held.
  void release() noexcept;

 private:
  int fd_;
  LeaseTest result_;
  bool held_ = false;
};

// Takes a read lease and gives it back at once.
LeaseTest test_read_lease(int fd);

// "Is this file open for writing": true when a descriptor of the file behind the read-only `fd`
// is open for writing anywhere. A read lease tells it; where leases are not to be had, a write
// lock on the file is the only sign. Blocks for no longer than three fcntl calls.
bool open_for_writing(int fd);

// The same answer from a lease already asked for on `fd` (kept by the caller when granted).
bool open_for_writing(const ReadLease& lease, int fd);

}  // namespace qv::fs
