#include "core/error/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qv::core {
namespace {

using namespace errors;

TEST(IoErrorMessage, MapsErrnoToTheFourSentences) {
  const CoreError gone = PathRejected{"downloads/", PathRejectReason::Empty, "That folder no longer exists."};
  const CoreError denied = AccessDenied{"The app is not allowed to write to that folder."};
  const CoreError bad_name =
      PathRejected{"downloads/", PathRejectReason::InvalidCharacter, "That name is not valid on this system."};
  const CoreError full = Internal{"There is not enough free disk space."};
  const CoreError other = Internal{"A local file could not be written."};
  const std::vector<std::pair<int, CoreError>> cases = {
      {ENOENT, gone},  {ENOTDIR, gone},    {EACCES, denied},   {EPERM, denied},
      {EROFS, denied}, {EINVAL, bad_name}, {EILSEQ, bad_name}, {ENAMETOOLONG, bad_name},
      {ENOSPC, full},  {EDQUOT, full},     {EEXIST, other},    {EBUSY, other},
      {EIO, other},    {EMFILE, other},
  };
  for (const auto& [err, expected] : cases) {
    EXPECT_EQ(io_error_message(qv::fs::IoError::from_errno(err), "downloads/"), expected) << err;
    EXPECT_EQ(io_error_message(std::error_code(err, std::system_category()), "downloads/"), expected) << err;
  }
}

TEST(IoErrorMessage, OwnTextsDecideDiskFullButTheKindComesFirst) {
  EXPECT_EQ(io_error_message(qv::fs::IoError::custom(std::errc::io_error, "No space left for parts"), "f"),
            CoreError(Internal{"There is not enough free disk space."}));
  EXPECT_EQ(io_error_message(qv::fs::IoError::custom(std::errc::io_error, "not enough space"), "f"),
            CoreError(Internal{"There is not enough free disk space."}));
  EXPECT_EQ(io_error_message(qv::fs::IoError::custom(std::errc::io_error, "no space left"), "f"),
            CoreError(Internal{"A local file could not be written."}));
  // A not-found error whose text mentions space is still not found.
  EXPECT_EQ(
      io_error_message(qv::fs::IoError::custom(std::errc::no_such_file_or_directory, "No space left"), "f").kind(),
      ErrorKind::PathRejected);
}

TEST(IoErrorMessage, AnEmptyNameIsCopiedAsIs) {
  const CoreError e = io_error_message(qv::fs::IoError::from_errno(ENOENT), "");
  ASSERT_TRUE(e.is<PathRejected>());
  EXPECT_EQ(e.get_if<PathRejected>()->key, "");
}

}  // namespace
}  // namespace qv::core
