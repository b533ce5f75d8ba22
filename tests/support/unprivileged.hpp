#pragma once
// qv::test::Unprivileged: while one is alive, the whole test process acts as an ordinary user,
// so a folder without write permission or a file without read permission refuses it even when
// the tests run as root (as CI does). Root passes every permission check, which would leave a
// test of such a refusal nothing to refuse.
//
//   qv::test::Unprivileged user(dir);   // dir: the test's own temporary folder
//   ::chmod((dir / "locked").c_str(), 0);
//   ... the step that must be refused ...
//
// As root, the constructor gives `tree` and everything in it to the user (uid and gid 65534,
// "nobody"), so the owner's permission bits are the ones that count, exactly as for a user
// running the tests from their home; then it switches the real and effective user and group of
// every thread (glibc applies setresuid/setresgid/setgroups to all threads; access(2) checks the
// real ones) and drops the supplementary groups. The destructor switches back: the saved user
// stays root, which lets the process return to it. Under any other user both do nothing: the
// permissions already apply.
//
// The folders above `tree` must let the user pass (a folder made by mkdtemp in /tmp does);
// anything the step touches outside `tree` must be readable by anyone. A process started by
// the step keeps the effective user it was started with.
//
// without_file_privileges(step) runs one step with the file-system rights of an ordinary user. The tests run as root,
// who may write into any folder whatever its mode: on a thread of its own the step takes the file-system user and group
// "nobody", which drops the rights that pass over the mode bits for that thread alone (the rest of the process keeps
// root's). Run as an ordinary user the step runs as it is.

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/fatal.hpp"

namespace qv::test {

class Unprivileged {
 public:
  static constexpr uid_t kUid = 65534;
  static constexpr gid_t kGid = 65534;

  explicit Unprivileged(const std::filesystem::path& tree) {
    if (::geteuid() != 0) return;
    give(tree);
    for (std::filesystem::path up = tree.parent_path(); !up.empty() && up != up.parent_path(); up = up.parent_path())
      if (::access(up.c_str(), X_OK) != 0) fatal("the folder " + up.string() + " cannot be passed");
    groups_.resize(static_cast<std::size_t>(::getgroups(0, nullptr)));
    if (::getgroups(static_cast<int>(groups_.size()), groups_.data()) < 0) fatal(failure("getgroups"));
    if (::setgroups(0, nullptr) != 0) fatal(failure("setgroups"));
    if (::setresgid(kGid, kGid, 0) != 0) fatal(failure("setresgid"));
    if (::setresuid(kUid, kUid, 0) != 0) fatal(failure("setresuid"));
    switched_ = true;
  }

  ~Unprivileged() {
    if (!switched_) return;
    // The user first: setting the group and the groups back needs root's privilege again.
    if (::setresuid(0, 0, 0) != 0) fatal(failure("setresuid back"));
    if (::setresgid(0, 0, 0) != 0) fatal(failure("setresgid back"));
    if (::setgroups(groups_.size(), groups_.data()) != 0) fatal(failure("setgroups back"));
  }

  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;

  // True when the process really switched (it ran as root).
  bool switched() const { return switched_; }

 private:
  static std::string failure(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

  static void give(const std::filesystem::path& tree) {
    auto one = [](const std::filesystem::path& p) {
      if (::lchown(p.c_str(), kUid, kGid) != 0) fatal("lchown " + p.string() + ": " + std::strerror(errno));
    };
    one(tree);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec))
      one(it->path());
    if (ec) fatal("listing " + tree.string() + ": " + ec.message());
  }

  std::vector<gid_t> groups_;
  bool switched_ = false;
};

inline constexpr uid_t kNobodyId = 65534;

template <class F>
std::invoke_result_t<F&> without_file_privileges(F step) {
  using Result = std::invoke_result_t<F&>;
  std::optional<Result> result;
  std::exception_ptr failure;
  std::thread runner([&] {
    if (::geteuid() == 0) {
      ::setfsgid(kNobodyId);
      ::setfsuid(kNobodyId);
    }
    try {
      result.emplace(step());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  runner.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace qv::test
