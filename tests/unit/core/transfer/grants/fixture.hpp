/*
 * Gives each grant test real files to pick and a way to wait for coroutines from plain test code.
 * SetUp() makes an empty folder named after the process and the test, file() and folder() fill it,
 * run() blocks until a task is done, and TearDown() deletes the folder.
 */
#pragma once
// A temporary folder per test and a runtime to drive the grant operations on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace qv::testing {

class GrantsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    install_test_logger();
    dir_ = std::filesystem::temp_directory_path() / ("qv-grants-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Grants report canonical paths, so the folder is resolved here, after it exists. Otherwise a
    // temporary directory reached through a symlink would make path comparisons fail.
    dir_ = std::filesystem::canonical(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path file(const std::string& name, std::string_view bytes = "12345") {
    const auto p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::filesystem::path folder(const std::string& name) {
    const auto p = dir_ / name;
    std::filesystem::create_directories(p);
    return p;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  std::filesystem::path dir_;
  qv::rt::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
};

}  // namespace qv::testing
