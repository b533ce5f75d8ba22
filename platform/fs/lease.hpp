#pragma once
// Whether any descriptor of a regular file is open for writing, by this process or another.
// A read lease is refused while the file is open for writing anywhere; a lease taken is given
// back at once. While it is held, a writer opening the file makes the kernel send the lease
// holder SIGIO, whose default action ends the process: the first test therefore sets SIGIO to
// be ignored for the whole process (nothing in the program asks for that signal).

namespace qv::fs {

enum class LeaseTest {
  NoWriter,     // the lease was granted: no descriptor is open for writing
  Writer,       // refused because a descriptor is open for writing
  Unavailable,  // leases are not to be had here (another owner, a file system without them)
};

// `fd`: a read-only descriptor of the file. Blocks for no longer than two fcntl calls.
LeaseTest test_read_lease(int fd);

}  // namespace qv::fs
