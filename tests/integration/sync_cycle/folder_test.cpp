// Sync cycles on a folder whose drive comes and goes: the folder holding none of its files,
// and a job whose folder is the mount point of a drive that is away, then back.

#include "tests/integration/sync_cycle/fixture.hpp"

namespace qv::core::sync {
namespace {

using namespace cycle_testing;

// The folder as the drive leaves it: every file the job synced gone at once (a share not
// connected, a drive whose mount point is empty), while another client changed one of them.
TEST_P(SyncCycleTest, AFolderHoldingNoneOfItsFilesIsUnavailableAndNothingIsReportedDeletedOrFetchedIntoIt) {
  write_local("a.txt", "alpha");
  write_local("sub/b.txt", "bravo");
  ok_cycle(SyncDirection::TwoWay);
  const stdfs::path drive = f.dir.path() / "drive";
  stdfs::rename(folder, drive);
  stdfs::create_directories(folder);
  put("a.txt", "theirs");

  auto away = cycle(SyncDirection::TwoWay);
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().kind(), ErrorKind::PathRejected);
  EXPECT_EQ(away.error().message(),
            "This sync job's folder is unavailable: none of the files this job synced are in it, as when its drive "
            "is not connected. Nothing has been changed on either side, and the job will run again once the folder "
            "is back.");
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_TRUE(log_of(SyncLogKind::Downloaded).empty());
  EXPECT_TRUE(local_files().empty());
  EXPECT_EQ(baseline().size(), 2u);

  // The drive back: the other client's change comes down, and nothing goes up over it.
  stdfs::remove(folder);
  stdfs::rename(drive, folder);
  SyncCycleOutcome back = ok_cycle(SyncDirection::TwoWay);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(back.counts.downloaded, 1u);
  EXPECT_EQ(back.counts.uploaded, 0u);
  EXPECT_EQ(back.counts.conflicts, 0u);
  EXPECT_EQ(local("a.txt"), "theirs");
  EXPECT_EQ(remote("a.txt"), "theirs");
  EXPECT_EQ(remote("sub/b.txt"), "bravo");
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
}

// Unmounts the bind mount at `at` when it goes, whatever the test did meanwhile.
struct BindMount {
  stdfs::path at;
  bool mounted = false;
  bool mount(const stdfs::path& from) {
    mounted = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return mounted;
  }
  void unmount() {
    if (mounted && ::umount2(at.c_str(), MNT_DETACH) == 0) mounted = false;
  }
  ~BindMount() { unmount(); }
};

// Whole runs of a job whose folder is a mount point: the drive bound onto it, then taken away
// (the bare mount point, holding a stale copy of one of the drive's files), then back.
TEST_P(SyncCycleTest, ARunOnTheBareMountPointOfADriveThatIsAwayIsRefusedAndTheDriveBackSyncsAsBefore) {
  const stdfs::path drive = f.dir.path() / "drive";
  stdfs::create_directories(drive);
  folder = stdfs::canonical(folder);
  BindMount bound{folder};
  if (!bound.mount(drive)) GTEST_SKIP() << "bind mounts need root: " << std::strerror(errno);
  write_local("a.txt", "alpha");
  write_local("b.txt", "bravo");

  const stdfs::path data = f.dir.path() / "data";
  state = data / "sync" / "sync-it";
  SyncServices services;
  services.clients = clients;
  services.transfers = port;
  services.account_params = [](const std::string& id) -> std::expected<std::string, CoreError> { return id; };
  SyncEnginePtr engine_of_jobs = load_sync_jobs(data, data, std::move(services));
  StoredJob saved = job(SyncDirection::TwoWay);
  saved.enabled = true;
  saved.interval_secs = 300;
  ASSERT_TRUE(engine_of_jobs->store()->write<bool>([&](std::vector<StoredJob>& jobs) -> std::expected<bool, CoreError> {
    jobs.push_back(saved);
    return true;
  }));
  auto scheduler = std::make_shared<SyncScheduler>(engine_of_jobs);
  const auto run = [&] {
    f.run(run_sync_job(scheduler, "sync-it", SyncJobMemory{}));
    return engine_of_jobs->sync_job_status("sync-it", true);
  };

  SyncJobStatus first = run();
  ASSERT_EQ(first.state, SyncState::Idle) << (first.last_error ? debug_text(*first.last_error) : "");
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.txt", "b.txt"}));

  // The drive away: a stale a.txt on the bare mount point, a change of b.txt by another client.
  bound.unmount();
  ASSERT_FALSE(bound.mounted);
  write_local("a.txt", "stale");
  put("b.txt", "theirs");
  SyncJobStatus away = run();
  EXPECT_EQ(away.state, SyncState::Waiting);
  EXPECT_EQ(away.waiting_reason, WaitingReason::FolderUnavailable);
  ASSERT_TRUE(away.last_error);
  EXPECT_EQ(away.last_error->message(),
            "This sync job's folder is unavailable: it is not the folder this job synced but another one in its "
            "place, as when its drive is not connected. Nothing has been changed on either side, and the job will "
            "run again once the folder is back.");
  EXPECT_EQ(remote("a.txt"), "alpha");
  EXPECT_EQ(local_files(), (std::set<std::string>{"a.txt"}));
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());

  // The drive back: b.txt's change comes down, a.txt stays as the drive has it.
  ASSERT_TRUE(bound.mount(drive));
  SyncJobStatus back = run();
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(back.state, SyncState::Idle) << (back.last_error ? debug_text(*back.last_error) : "");
  EXPECT_EQ(local("b.txt"), "theirs");
  EXPECT_EQ(remote("b.txt"), "theirs");
  EXPECT_EQ(local("a.txt"), "alpha");
  EXPECT_EQ(remote("a.txt"), "alpha");
  EXPECT_TRUE(log_of(SyncLogKind::Conflict).empty());
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_EQ(log_of(SyncLogKind::Uploaded).size(), 2u);

  // The job's marker in the drive goes with the job.
  EXPECT_TRUE(stdfs::is_regular_file(folder / ".qv-sync-folder-sync-it"));
  ASSERT_TRUE(f.run(sync_jobs_remove(engine_of_jobs, "sync-it")).has_value());
  EXPECT_FALSE(stdfs::exists(folder / ".qv-sync-folder-sync-it"));
  EXPECT_EQ(local_files(), (std::set<std::string>{"a.txt", "b.txt"}));
}

}  // namespace
}  // namespace qv::core::sync
