// Sync cycles on a folder whose drive comes and goes, each state of the folder the cycle can
// meet against what it does (core/sync/folder_check.hpp holds the whole table):
//
//  | the folder                                        | the cycle                               | test            |
//  |---------------------------------------------------|-----------------------------------------|-----------------|
//  | as it was; the drive back                         | syncs                                   | every one       |
//  | holding none of its files, nothing else in it     | unavailable (says how to go on); an     | HoldingNone,    |
//  | (a bare mount point, emptied on purpose)          | Upload job goes on                      | StillPresent    |
//  | its bare mount point holding other files          | unavailable, logged                     | BareMountPoint  |
//  | another drive in its place (same loop device,     | unavailable, logged; back: syncs        | AnotherDrive    |
//  | same root inode)                                  |                                         |                 |
//  | its drive unmounted while the cycle runs          | stops, unavailable, nothing placed on   | UnmountedDuring |
//  |                                                   | the disk underneath, no marker          |                 |
//  | a drive mounted inside it away                    | that sub-tree held back, said once      | DriveInside     |
//  | read-only, remounted under other numbers          | syncs (the file system's own id)        | ReadOnly        |
//  | files renamed, moved into a sub-folder, an Upload | syncs, new names sent                   | StillPresent    |
//  | inbox cleared                                     |                                         |                 |
//  | on a mount point the mount configuration names    | unavailable, also at the first cycle    | NotMounted      |
//  | that is not mounted                               |                                         |                 |

#include "core/sync/folder_check.hpp"
#include "core/transfer/grants/grants.hpp"
#include "tests/integration/sync_cycle/fixture.hpp"

namespace qv::core::sync {
namespace {

// The way on that every refusal of a folder in the place of the job's gives.
constexpr std::string_view kPointAgainText =
    "If it is the folder to sync now, point the job at it again (edit the job and choose the folder): it is then "
    "synced as a new folder, and a file on both sides is kept as a conflict copy, never overwritten";

using namespace cycle_testing;

// Runs a shell command; its exit status.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Whole runs of the job "sync-it" through the scheduler: the folder's record, the status and
// the log as the program keeps them.
struct JobRuns {
  SyncEnginePtr engine;
  std::shared_ptr<SyncScheduler> scheduler;
  Fixture* f = nullptr;
  std::shared_ptr<ReportedSet> reported = std::make_shared<ReportedSet>();  // kept from run to run
  SyncJobStatus run() {
    SyncJobMemory memory;
    memory.reported = reported;
    f->run(run_sync_job(scheduler, "sync-it", std::move(memory)));
    return engine->sync_job_status("sync-it", true);
  }
};

std::string error_text(const SyncJobStatus& s) { return s.last_error ? debug_text(*s.last_error) : ""; }

class SyncFolderTest : public SyncCycleTest {
 protected:
  JobRuns job_runs(SyncDirection d = SyncDirection::TwoWay) {
    const stdfs::path data = f.dir.path() / "data";
    state = data / "sync" / "sync-it";
    SyncServices services;
    services.clients = clients;
    services.transfers = port;
    services.account_params = [](const std::string& id) -> std::expected<std::string, CoreError> { return id; };
    JobRuns runs;
    runs.engine = load_sync_jobs(data, data, std::move(services));
    StoredJob saved = job(d);
    saved.enabled = true;
    saved.interval_secs = 300;
    EXPECT_TRUE(runs.engine->store()->write<bool>([&](std::vector<StoredJob>& jobs) -> std::expected<bool, CoreError> {
      jobs.push_back(saved);
      return true;
    }));
    runs.scheduler = std::make_shared<SyncScheduler>(runs.engine);
    runs.f = &f;
    return runs;
  }
  // The messages of the log's CycleFailed entries, oldest first.
  std::vector<std::string> failures_logged() {
    std::vector<std::string> out;
    for (const auto& e : log_of(SyncLogKind::CycleFailed)) out.push_back(e.error ? e.error->message() : "");
    return out;
  }
};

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
            "is back. If you emptied it on purpose, put a file in it and the job will go on from there.");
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
            "place, as when its drive is not connected. " +
                std::string(kPointAgainText) +
                ". Nothing has been changed on either side, and the job will "
                "run again once the folder is back.");
  EXPECT_EQ(remote("a.txt"), "alpha");
  EXPECT_EQ(local_files(), (std::set<std::string>{"a.txt"}));
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  // The refusal is in the job's log as it is in the status.
  const auto failed = log_of(SyncLogKind::CycleFailed);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed[0].error);
  EXPECT_EQ(failed[0].error->message(), away.last_error->message());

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

// The output of a shell command, its last line feed dropped.
std::string sh_out(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A mount that is undone when it goes (lazily, whatever the test did meanwhile).
struct Mounted {
  stdfs::path at;
  bool mounted = false;
  bool mount(const std::string& source, const char* type, unsigned long flags, const char* data = nullptr) {
    mounted = ::mount(source.c_str(), at.c_str(), type, flags, data) == 0;
    return mounted;
  }
  void unmount() {
    if (mounted && ::umount2(at.c_str(), MNT_DETACH) == 0) mounted = false;
  }
  ~Mounted() { unmount(); }
};

// A loop device over an image file, detached when it goes.
struct LoopDevice {
  std::string dev;
  bool attach(const stdfs::path& image) {
    dev = sh_out("losetup --find --show " + image.string());
    return dev.starts_with("/dev/loop");
  }
  void detach() {
    if (!dev.empty()) sh("losetup -d " + dev);
    dev.clear();
  }
  ~LoopDevice() { detach(); }
};

// An empty ext4 image of 16 MiB, or false when this machine cannot make one.
bool make_ext4_image(const stdfs::path& image) {
  return sh("truncate -s 16M " + image.string()) == 0 && sh("mkfs.ext4 -q -F " + image.string()) == 0;
}

// Files a job's folder still holds after its synced ones went from it (renamed, moved into a
// sub-folder, cleared from an Upload job's inbox, swapped with a folder): the folder is there,
// so each cycle syncs the new file and brings nothing removed back.
TEST_P(SyncFolderTest, AFolderStillPresentAfterItsFilesWereRenamedMovedOrClearedSyncsItsNewFile) {
  struct Case {
    std::string name;
    SyncDirection direction;
    std::vector<std::string> before;
    std::function<void(const stdfs::path&)> change;
    std::string sent;
    std::vector<std::string> gone;  // not brought back
  };
  const std::vector<Case> cases = {
      {"inbox",
       SyncDirection::Upload,
       {"a.txt", "b.txt"},
       [this](const stdfs::path& d) {
         stdfs::remove(d / "a.txt");
         stdfs::remove(d / "b.txt");
         write_local("c.txt", "new");
       },
       "c.txt",
       {"a.txt", "b.txt"}},
      {"renamed",
       SyncDirection::TwoWay,
       {"a.txt"},
       [](const stdfs::path& d) { stdfs::rename(d / "a.txt", d / "b.txt"); },
       "b.txt",
       {"a.txt"}},
      {"case",
       SyncDirection::TwoWay,
       {"a.txt"},
       [](const stdfs::path& d) { stdfs::rename(d / "a.txt", d / "A.txt"); },
       "A.txt",
       {"a.txt"}},
      {"subfolder",
       SyncDirection::TwoWay,
       {"sub/a.txt"},
       [](const stdfs::path& d) { stdfs::rename(d / "sub", d / "sub2"); },
       "sub2/a.txt",
       {"sub/a.txt"}},
      {"moved",
       SyncDirection::TwoWay,
       {"a.txt", "b.txt"},
       [](const stdfs::path& d) {
         stdfs::create_directories(d / "into");
         stdfs::rename(d / "a.txt", d / "into" / "a.txt");
         stdfs::rename(d / "b.txt", d / "into" / "b.txt");
       },
       "into/a.txt",
       {"a.txt", "b.txt"}},
      {"swapped",
       SyncDirection::TwoWay,
       {"x"},
       [this](const stdfs::path& d) {
         stdfs::remove(d / "x");
         write_local("x/y.txt", "new");
       },
       "x/y.txt",
       {"x"}},
  };
  const stdfs::path root = folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder = root / c.name;
    state = f.dir.path() / "state" / c.name;
    prefix = std::string(kPrefix) + c.name + "/";
    stdfs::create_directories(folder);
    for (const std::string& p : c.before) write_local(p, "old " + p);
    ok_cycle(c.direction);
    c.change(folder);
    auto after = cycle(c.direction);
    ASSERT_TRUE(after.has_value()) << debug_text(after.error());
    SCOPED_TRACE(cycle_record());
    EXPECT_GE(after->counts.uploaded, 1u);
    EXPECT_EQ(after->counts.downloaded, 0u);
    EXPECT_TRUE(remote(c.name + "/" + c.sent).has_value());
    for (const std::string& p : c.gone) EXPECT_FALSE(stdfs::is_regular_file(folder / p)) << p;
    // And the next cycle is quiet.
    auto quiet = cycle(c.direction);
    ASSERT_TRUE(quiet.has_value()) << debug_text(quiet.error());
    EXPECT_EQ(quiet->counts, SyncCycleCounts{});
  }
}

// A drive mounted inside the folder (a tmpfs bound on a sub-folder: another device than its
// parent) away for one cycle, while another client changes a file on it: the bare mount point
// gets nothing, the drive's tree is held back and said once, and the drive back takes the change
// and sends nothing stale over it.
TEST_P(SyncFolderTest, ADriveMountedInsideTheFolderThatIsAwayIsHeldBackAndTakesTheOtherClientsChangeWhenBack) {
  const stdfs::path store = f.dir.path() / "store";
  stdfs::create_directories(store);
  Mounted disk{store};
  if (!disk.mount("tmpfs", "tmpfs", 0, "size=16m")) GTEST_SKIP() << "mounts need root: " << std::strerror(errno);
  stdfs::create_directories(folder / "drive");
  Mounted inside{folder / "drive"};
  ASSERT_TRUE(inside.mount(store.string(), nullptr, MS_BIND));
  write_local("top.txt", "top");
  write_local("drive/a.txt", "alpha");
  JobRuns runs = job_runs();
  SyncJobStatus first = runs.run();
  ASSERT_EQ(first.state, SyncState::Idle) << error_text(first);
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"top.txt", "drive/a.txt"}));

  // The drive away: its bare mount point is a folder of the parent's device, empty.
  inside.unmount();
  ASSERT_FALSE(inside.mounted);
  put("drive/a.txt", "theirs");
  write_local("top.txt", "top, changed");
  for (int i = 0; i < 2; ++i) {
    SyncJobStatus away = runs.run();
    EXPECT_EQ(away.state, SyncState::Idle) << error_text(away);
  }
  SCOPED_TRACE(cycle_record());
  EXPECT_FALSE(stdfs::exists(folder / "drive" / "a.txt")) << "nothing is placed on the bare mount point";
  EXPECT_EQ(remote("top.txt"), "top, changed") << "the rest of the folder syncs";
  const auto skipped = log_of(SyncLogKind::Skipped);
  ASSERT_EQ(skipped.size(), 1u) << "said once";
  EXPECT_EQ(skipped[0].path, "drive");
  ASSERT_TRUE(skipped[0].error);
  EXPECT_EQ(skipped[0].error->message(),
            "Another drive was mounted on this folder when the job last synced it, and it is not there now, so sync "
            "leaves everything in the folder alone until that drive is back.");
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());

  // The drive back: the other client's change comes down into it, nothing goes up over it.
  ASSERT_TRUE(inside.mount(store.string(), nullptr, MS_BIND));
  SyncJobStatus back = runs.run();
  EXPECT_EQ(back.state, SyncState::Idle) << error_text(back);
  EXPECT_EQ(local("drive/a.txt"), "theirs");
  EXPECT_EQ(remote("drive/a.txt"), "theirs");
  EXPECT_TRUE(log_of(SyncLogKind::Conflict).empty());
}

// Two drives used in turn on one loop device (two ext4 images: the same device, the same root
// inode 2): the other drive's files are never sent, the refusal is in the status and the log,
// and the job's drive back syncs the other client's change.
TEST_P(SyncFolderTest, AnotherDriveOnTheSameDeviceWithTheSameRootInodeIsRefusedAndItsFilesAreNeverSent) {
  const stdfs::path a = f.dir.path() / "a.img";
  const stdfs::path b = f.dir.path() / "b.img";
  if (!make_ext4_image(a) || !make_ext4_image(b)) GTEST_SKIP() << "no mkfs.ext4";
  // The other drive holds a file of the same name, with other bytes.
  {
    LoopDevice other;
    if (!other.attach(b)) GTEST_SKIP() << "no loop device";
    const stdfs::path at = f.dir.path() / "b-mnt";
    stdfs::create_directories(at);
    Mounted m{at};
    ASSERT_TRUE(m.mount(other.dev, "ext4", 0));
    std::ofstream(at / "a.txt") << "other drive";
    stdfs::last_write_time(at / "a.txt", stdfs::file_time_type::clock::now() - 3h);
  }
  LoopDevice loop;
  ASSERT_TRUE(loop.attach(a));
  Mounted drive{stdfs::canonical(folder)};
  folder = drive.at;
  ASSERT_TRUE(drive.mount(loop.dev, "ext4", 0));
  write_local("a.txt", "alpha");
  write_local("b.txt", "bravo");
  JobRuns runs = job_runs();
  SyncJobStatus first = runs.run();
  ASSERT_EQ(first.state, SyncState::Idle) << error_text(first);
  struct stat mine {};
  ASSERT_EQ(::stat(folder.c_str(), &mine), 0);

  // The swap: the job's drive saved aside, the other one written onto the same loop device.
  drive.unmount();
  const stdfs::path saved = f.dir.path() / "a.saved";
  ASSERT_EQ(sh("dd if=" + loop.dev + " of=" + saved.string() + " bs=1M"), 0);
  ASSERT_EQ(sh("dd if=" + b.string() + " of=" + loop.dev + " bs=1M conv=fsync"), 0);
  ASSERT_TRUE(drive.mount(loop.dev, "ext4", 0));
  struct stat theirs {};
  ASSERT_EQ(::stat(folder.c_str(), &theirs), 0);
  ASSERT_EQ(theirs.st_dev, mine.st_dev);
  ASSERT_EQ(theirs.st_ino, mine.st_ino);
  put("b.txt", "theirs");
  SyncJobStatus swapped = runs.run();
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(remote("a.txt"), "alpha");
  EXPECT_EQ(remote("b.txt"), "theirs");
  EXPECT_FALSE(stdfs::exists(folder / "b.txt"));
  EXPECT_EQ(swapped.state, SyncState::Waiting);
  EXPECT_EQ(swapped.waiting_reason, WaitingReason::FolderUnavailable);
  ASSERT_TRUE(swapped.last_error);
  EXPECT_EQ(swapped.last_error->message(),
            "This sync job's folder is unavailable: another drive is mounted where this job's drive was. " +
                std::string(kPointAgainText) +
                ". Nothing has been changed on either side, and the job will run again once the folder is back.");
  EXPECT_EQ(remote("a.txt"), "alpha");
  EXPECT_EQ(remote("b.txt"), "theirs");
  EXPECT_FALSE(stdfs::exists(folder / "b.txt"));
  EXPECT_FALSE(stdfs::exists(folder / ".qv-sync-folder-sync-it")) << "the other drive is not marked";
  const auto failed = log_of(SyncLogKind::CycleFailed);
  ASSERT_FALSE(failed.empty());
  ASSERT_TRUE(failed.back().error);
  EXPECT_EQ(failed.back().error->message(), swapped.last_error->message());

  // The job's drive back.
  drive.unmount();
  ASSERT_EQ(sh("dd if=" + saved.string() + " of=" + loop.dev + " bs=1M conv=fsync"), 0);
  ASSERT_TRUE(drive.mount(loop.dev, "ext4", 0));
  SyncJobStatus back = runs.run();
  EXPECT_EQ(back.state, SyncState::Idle) << error_text(back);
  EXPECT_EQ(local("a.txt"), "alpha");
  EXPECT_EQ(local("b.txt"), "theirs");
  EXPECT_EQ(remote("a.txt"), "alpha");
}

// Another drive in the place of the job's is refused with the way on, and that way works: the
// job pointed at the same folder again (an update naming it) takes the drive there afresh, and
// its next cycle is a first contact: a file on both sides with other bytes is kept as a conflict
// copy, neither side overwritten, nothing deleted, and the rest goes both ways.
TEST_P(SyncFolderTest, PointingTheJobAtTheFolderAgainAfterARefusalSyncsTheDriveThereAsANewFolder) {
  const stdfs::path a = f.dir.path() / "a.img";
  const stdfs::path b = f.dir.path() / "b.img";
  if (!make_ext4_image(a) || !make_ext4_image(b)) GTEST_SKIP() << "no mkfs.ext4";
  {
    LoopDevice other;
    if (!other.attach(b)) GTEST_SKIP() << "no loop device";
    const stdfs::path at = f.dir.path() / "b-mnt";
    stdfs::create_directories(at);
    Mounted m{at};
    ASSERT_TRUE(m.mount(other.dev, "ext4", 0));
    std::ofstream(at / "a.txt") << "other drive";
    std::ofstream(at / "c.txt") << "charlie";
    for (const char* name : {"a.txt", "c.txt"})
      stdfs::last_write_time(at / name, stdfs::file_time_type::clock::now() - 3h);
  }
  LoopDevice loop;
  ASSERT_TRUE(loop.attach(a));
  Mounted drive{stdfs::canonical(folder)};
  folder = drive.at;
  ASSERT_TRUE(drive.mount(loop.dev, "ext4", 0));
  write_local("a.txt", "alpha");
  write_local("b.txt", "bravo");
  JobRuns runs = job_runs();
  SyncJobStatus first = runs.run();
  ASSERT_EQ(first.state, SyncState::Idle) << error_text(first);

  drive.unmount();
  ASSERT_EQ(sh("dd if=" + b.string() + " of=" + loop.dev + " bs=1M conv=fsync"), 0);
  ASSERT_TRUE(drive.mount(loop.dev, "ext4", 0));
  SyncJobStatus refused = runs.run();
  ASSERT_EQ(refused.state, SyncState::Waiting) << error_text(refused);
  ASSERT_TRUE(refused.last_error);
  EXPECT_NE(refused.last_error->message().find(kPointAgainText), std::string::npos) << error_text(refused);

  // The way on: the job pointed at the folder again.
  auto grants = std::make_shared<transfer::GrantStore>();
  auto granted = f.run(transfer::issue_grants(grants, folder, transfer::GrantAccess::Sync));
  ASSERT_TRUE(granted.has_value()) << debug_text(granted.error());
  UpdateSyncJobRequest again;
  again.job_id = "sync-it";
  again.folder = granted->id;
  auto updated = f.run(sync_jobs_update(runs.engine, grants, again));
  ASSERT_TRUE(updated.has_value()) << debug_text(updated.error());

  SyncJobStatus fresh = runs.run();
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(fresh.state, SyncState::Idle) << error_text(fresh);
  EXPECT_FALSE(fresh.last_error) << error_text(fresh);
  EXPECT_EQ(local("a.txt"), "other drive") << "the drive's file is not overwritten";
  EXPECT_EQ(remote("a.txt"), "alpha") << "the bucket's object is not overwritten";
  // The other side's bytes kept as a conflict copy, on one side or the other.
  bool kept = false;
  for (const std::string& name : local_files())
    if (name != "a.txt" && local(name) == "alpha") kept = true;
  for (const std::string& key : remote_keys())
    if (key != "a.txt" && remote(key) == "other drive") kept = true;
  EXPECT_TRUE(kept) << "no conflict copy of a.txt";
  EXPECT_FALSE(log_of(SyncLogKind::Conflict).empty());
  EXPECT_EQ(local("b.txt"), "bravo") << "the bucket's other file comes down";
  EXPECT_EQ(remote("b.txt"), "bravo") << "nothing deleted in the bucket";
  EXPECT_EQ(remote("c.txt"), "charlie") << "the drive's own file goes up";
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_TRUE(stdfs::is_regular_file(folder / ".qv-sync-folder-sync-it")) << "the drive there is the job's now";
}

// The job's drive unmounted (lazily, as an eject that does not wait does) while the cycle waits
// for its listing: nothing the listing brings is placed on the disk underneath, no marker goes
// there, and the cycle ends unavailable; the drive back takes the new object.
TEST_P(SyncFolderTest, ADriveUnmountedDuringTheListingGetsNothingPlacedUnderneathAndTheCycleEndsUnavailable) {
  through_proxy();
  const stdfs::path disk = f.dir.path() / "disk";
  stdfs::create_directories(disk);
  folder = stdfs::canonical(folder);
  Mounted drive{folder};
  if (!drive.mount(disk.string(), nullptr, MS_BIND)) GTEST_SKIP() << "mounts need root: " << std::strerror(errno);
  write_local("a.txt", "alpha");
  JobRuns runs = job_runs();
  SyncJobStatus first = runs.run();
  ASSERT_EQ(first.state, SyncState::Idle) << error_text(first);

  put("b.txt", "bravo");
  const int held = proxy->add_rule(
      nlohmann::json{{"match", {{"method", "GET"}, {"path", "^/" + bucket + "/?$"}, {"query", "list-type=2"}}},
                     {"times", 1},
                     {"action", {{"delay_headers", 3}}}});
  auto running = std::async(std::launch::async, [&] { return runs.run(); });
  ASSERT_TRUE(wait_for_held(held));
  drive.unmount();
  ASSERT_FALSE(drive.mounted);
  SyncJobStatus during = running.get();
  SCOPED_TRACE(cycle_record());
  EXPECT_TRUE(local_files().empty()) << "nothing on the disk underneath";
  EXPECT_FALSE(stdfs::exists(folder / ".qv-sync-folder-sync-it"));
  EXPECT_EQ(during.state, SyncState::Waiting);
  EXPECT_EQ(during.waiting_reason, WaitingReason::FolderUnavailable);
  ASSERT_TRUE(during.last_error);
  EXPECT_EQ(during.last_error->message(),
            "This sync job's folder is unavailable: it went away while this job was syncing it, as when its drive is "
            "disconnected. Nothing has been changed on either side, and the job will run again once the folder is "
            "back.");
  EXPECT_TRUE(local_files().empty()) << "nothing on the disk underneath";
  EXPECT_FALSE(stdfs::exists(folder / ".qv-sync-folder-sync-it"));

  // The drive back.
  ASSERT_TRUE(drive.mount(disk.string(), nullptr, MS_BIND));
  SyncJobStatus back = runs.run();
  EXPECT_EQ(back.state, SyncState::Idle) << error_text(back);
  EXPECT_EQ(local("b.txt"), "bravo");
  EXPECT_EQ(local("a.txt"), "alpha");
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
}

// A read-only drive (no marker can be written) mounted again under other numbers (another loop
// device): its file system's own id and the baseline's files tell it, so it syncs.
TEST_P(SyncFolderTest, AReadOnlyDriveMountedAgainUnderOtherNumbersIsTheJobsFolder) {
  const stdfs::path image = f.dir.path() / "card.img";
  if (!make_ext4_image(image)) GTEST_SKIP() << "no mkfs.ext4";
  folder = stdfs::canonical(folder);
  {
    LoopDevice loop;
    if (!loop.attach(image)) GTEST_SKIP() << "no loop device";
    Mounted rw{folder};
    ASSERT_TRUE(rw.mount(loop.dev, "ext4", 0));
    write_local("a.txt", "alpha");
  }
  LoopDevice first_loop;
  ASSERT_TRUE(first_loop.attach(image));
  Mounted card{folder};
  ASSERT_TRUE(card.mount(first_loop.dev, "ext4", MS_RDONLY));
  JobRuns runs = job_runs(SyncDirection::Upload);
  SyncJobStatus first = runs.run();
  ASSERT_EQ(first.state, SyncState::Idle) << error_text(first);
  EXPECT_EQ(remote("a.txt"), "alpha");
  EXPECT_FALSE(stdfs::exists(folder / ".qv-sync-folder-sync-it"));
  struct stat before {};
  ASSERT_EQ(::stat(folder.c_str(), &before), 0);

  // Mounted again through another loop device: another st_dev.
  LoopDevice second_loop;
  ASSERT_TRUE(second_loop.attach(image));  // while the first holds it: another device
  card.unmount();
  first_loop.detach();
  ASSERT_TRUE(card.mount(second_loop.dev, "ext4", MS_RDONLY));
  struct stat after {};
  ASSERT_EQ(::stat(folder.c_str(), &after), 0);
  ASSERT_NE(after.st_dev, before.st_dev);
  SyncJobStatus again = runs.run();
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(again.state, SyncState::Idle) << error_text(again);
  EXPECT_TRUE(log_of(SyncLogKind::CycleFailed).empty());
  EXPECT_EQ(remote("a.txt"), "alpha");
}

// A locked camera card: an exFAT drive through FUSE (this kernel has no exFAT), mounted
// read-only so no marker can be written, then mounted again from another reader (another loop
// device: another device number). FUSE gives no file system id, so the baseline's files, there
// and unchanged, tell it: it syncs.
TEST_P(SyncFolderTest, AReadOnlyExfatCardMountedAgainUnderANewDeviceNumberIsTheJobsFolder) {
  const stdfs::path image = f.dir.path() / "card.img";
  if (sh("truncate -s 16M " + image.string()) != 0 || sh("mkfs.exfat " + image.string()) != 0)
    GTEST_SKIP() << "no mkfs.exfat (exfatprogs)";
  LoopDevice first_reader;
  if (!first_reader.attach(image)) GTEST_SKIP() << "no loop device";
  folder = stdfs::canonical(folder);
  const auto fuse_mount = [](const std::string& dev, const stdfs::path& at, bool read_only) {
    return sh("mount.exfat-fuse " + std::string(read_only ? "-o ro " : "") + dev + " " + at.string()) == 0;
  };
  const auto fuse_unmount = [](const stdfs::path& at) { sh("umount " + at.string()); };
  if (!fuse_mount(first_reader.dev, folder, false)) GTEST_SKIP() << "no mount.exfat-fuse (exfat-fuse)";
  write_local("DCIM/a.jpg", "alpha");
  fuse_unmount(folder);
  ASSERT_TRUE(fuse_mount(first_reader.dev, folder, true));
  struct Unmount {
    stdfs::path at;
    ~Unmount() { sh("umount " + at.string()); }
  } card_mounted{folder};
  JobRuns runs = job_runs(SyncDirection::Upload);
  SyncJobStatus first = runs.run();
  ASSERT_EQ(first.state, SyncState::Idle) << error_text(first);
  EXPECT_EQ(remote("DCIM/a.jpg"), "alpha");
  EXPECT_FALSE(stdfs::exists(folder / ".qv-sync-folder-sync-it")) << "a read-only card takes no marker";
  struct stat before {};
  ASSERT_EQ(::stat(folder.c_str(), &before), 0);

  // Out, and in again through another reader.
  LoopDevice second_reader;
  ASSERT_TRUE(second_reader.attach(image));  // while the first holds it: another device
  fuse_unmount(folder);
  first_reader.detach();
  ASSERT_TRUE(fuse_mount(second_reader.dev, folder, true));
  struct stat after {};
  ASSERT_EQ(::stat(folder.c_str(), &after), 0);
  ASSERT_NE(after.st_dev, before.st_dev);
  SyncJobStatus again = runs.run();
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(again.state, SyncState::Idle) << error_text(again);
  EXPECT_TRUE(log_of(SyncLogKind::CycleFailed).empty());
  EXPECT_EQ(remote("DCIM/a.jpg"), "alpha");
}

// A folder on a mount point the system's mount configuration names while nothing is mounted
// there: unavailable from the first cycle on, nothing fetched into it; mounted, it syncs.
TEST_P(SyncFolderTest, AFolderOnAConfiguredMountPointThatIsNotMountedIsUnavailableFromTheFirstCycle) {
  put("a.txt", "alpha");
  const stdfs::path tables = f.dir.path() / "tables";
  stdfs::create_directories(tables);
  const stdfs::path point = folder.parent_path();
  std::ofstream(tables / "fstab") << "# the system's drives\nUUID=1234 / ext4 defaults 0 1\n"
                                  << "UUID=abcd " << point.string() << " ext4 noauto,nofail 0 2\n"
                                  << "/swapfile none swap sw 0 0\n";
  std::ofstream(tables / "away") << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  std::ofstream(tables / "there") << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                  << "40 22 8:17 / " << point.string() << " rw,relatime shared:9 - ext4 /dev/sdb1 rw\n";
  SyncCycleSeams seams;
  seams.mounts = MountTables{tables / "fstab", tables / "away"};
  for (SyncDirection d : {SyncDirection::Download, SyncDirection::TwoWay}) {
    auto away = cycle(d, seams);
    ASSERT_FALSE(away.has_value());
    EXPECT_EQ(away.error().kind(), ErrorKind::PathRejected);
    EXPECT_EQ(away.error().message(),
              fmt::format("This sync job's folder is unavailable: the drive that is mounted at {} is not there, as "
                          "when it is not connected. Nothing has been changed on either side, and the job will run "
                          "again once the folder is back.",
                          point.string()));
    EXPECT_TRUE(local_files().empty());
  }
  seams.mounts = MountTables{tables / "fstab", tables / "there"};
  SyncCycleOutcome there = ok_cycle(SyncDirection::TwoWay, seams);
  EXPECT_EQ(there.counts.downloaded, 1u);
  EXPECT_EQ(local("a.txt"), "alpha");
}

// Two exFAT cards used in turn in one reader (through FUSE: the same device, the same root
// inode, no file system id), each read-only so no marker is ever written: card B holds an
// IMG_0001.JPG of its own. Its volume serial tells it from card A: nothing is sent from it, and
// card A back syncs as before.
TEST_P(SyncFolderTest, AnotherExfatCardInTheSameReaderIsNeverTakenForTheJobsCard) {
  const stdfs::path a = f.dir.path() / "a.img";
  const stdfs::path b = f.dir.path() / "b.img";
  for (const auto& [image, label] : {std::pair{a, "CARD_A"}, std::pair{b, "CARD_B"}}) {
    if (sh("truncate -s 16M " + image.string()) != 0 ||
        sh("mkfs.exfat -L " + std::string(label) + " " + image.string()) != 0)
      GTEST_SKIP() << "no mkfs.exfat (exfatprogs)";
  }
  // The reader: one loop device over a slot image; a card goes in as its bytes written onto the
  // device, and out as the device's bytes saved back, so the device stays the same.
  const stdfs::path slot = f.dir.path() / "slot.img";
  ASSERT_EQ(sh("truncate -s 16M " + slot.string()), 0);
  LoopDevice reader;
  if (!reader.attach(slot)) GTEST_SKIP() << "no loop device";
  folder = stdfs::canonical(folder);
  const auto fuse_mount = [&](bool read_only) {
    return sh("mount.exfat-fuse " + std::string(read_only ? "-o ro " : "") + reader.dev + " " + folder.string()) == 0;
  };
  const auto fuse_unmount = [&] { sh("umount " + folder.string()); };
  struct Unmount {
    stdfs::path at;
    ~Unmount() { sh("umount " + at.string()); }
  } unmount_at_end{folder};
  const auto insert = [&](const stdfs::path& image) {
    return sh("dd if=" + image.string() + " of=" + reader.dev + " bs=1M conv=fsync") == 0;
  };
  const auto eject = [&](const stdfs::path& image) {
    fuse_unmount();
    return sh("dd if=" + reader.dev + " of=" + image.string() + " bs=1M conv=fsync") == 0;
  };
  const auto swap_card = [&](const stdfs::path& out, const stdfs::path& in) {
    return eject(out) && insert(in) && fuse_mount(true);
  };
  // Each card's own picture.
  ASSERT_TRUE(insert(b));
  if (!fuse_mount(false)) GTEST_SKIP() << "no mount.exfat-fuse (exfat-fuse)";
  write_local("DCIM/IMG_0001.JPG", "card B's picture");
  ASSERT_TRUE(eject(b));
  ASSERT_TRUE(insert(a));
  ASSERT_TRUE(fuse_mount(false));
  write_local("DCIM/IMG_0001.JPG", "card A's picture");
  fuse_unmount();
  ASSERT_TRUE(fuse_mount(true));

  JobRuns runs = job_runs(SyncDirection::Upload);
  SyncJobStatus first = runs.run();
  ASSERT_EQ(first.state, SyncState::Idle) << error_text(first);
  EXPECT_EQ(remote("DCIM/IMG_0001.JPG"), "card A's picture");
  struct stat mine {};
  ASSERT_EQ(::stat(folder.c_str(), &mine), 0);

  ASSERT_TRUE(swap_card(a, b));
  struct stat theirs {};
  ASSERT_EQ(::stat(folder.c_str(), &theirs), 0);
  ASSERT_EQ(theirs.st_dev, mine.st_dev) << "the same reader";
  ASSERT_EQ(theirs.st_ino, mine.st_ino);
  for (int i = 0; i < 2; ++i) {
    SyncJobStatus other = runs.run();
    SCOPED_TRACE(cycle_record());
    EXPECT_EQ(other.state, SyncState::Waiting);
    EXPECT_EQ(other.waiting_reason, WaitingReason::FolderUnavailable);
    EXPECT_EQ(error_text(other).find("another drive, labelled CARD_B, is mounted where this job's drive was") ==
                  std::string::npos,
              false)
        << error_text(other);
    EXPECT_EQ(remote("DCIM/IMG_0001.JPG"), "card A's picture") << "nothing sent from card B";
  }
  EXPECT_TRUE(log_of(SyncLogKind::Uploaded).size() == 1u);

  ASSERT_TRUE(swap_card(b, a));
  SyncJobStatus back = runs.run();
  EXPECT_EQ(back.state, SyncState::Idle) << error_text(back);
  EXPECT_EQ(remote("DCIM/IMG_0001.JPG"), "card A's picture");
}

// A folder of the same file system bound on F/photos (the parent's device: only the mount
// table tells it) is a drive: away, its bare mount point gets nothing and its tree is held
// back; back, the other client's change comes down and nothing stale goes up over it.
TEST_P(SyncFolderTest, ABindMountOfTheSameFileSystemInsideTheFolderIsADriveHeldBackWhileAway) {
  const stdfs::path store = f.dir.path() / "store";
  stdfs::create_directories(store);
  stdfs::create_directories(folder / "photos");
  Mounted photos{stdfs::canonical(folder / "photos")};
  if (!photos.mount(store.string(), nullptr, MS_BIND))
    GTEST_SKIP() << "bind mounts need root: " << std::strerror(errno);
  struct stat parent {};
  struct stat inside {};
  ASSERT_EQ(::stat(folder.c_str(), &parent), 0);
  ASSERT_EQ(::stat((folder / "photos").c_str(), &inside), 0);
  ASSERT_EQ(parent.st_dev, inside.st_dev) << "the same file system";
  write_local("top.txt", "top");
  write_local("photos/a.txt", "alpha");
  JobRuns runs = job_runs();
  SyncJobStatus first = runs.run();
  ASSERT_EQ(first.state, SyncState::Idle) << error_text(first);
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"top.txt", "photos/a.txt"}));

  photos.unmount();
  ASSERT_FALSE(photos.mounted);
  put("photos/a.txt", "theirs");
  for (int i = 0; i < 2; ++i) {
    SyncJobStatus away = runs.run();
    EXPECT_EQ(away.state, SyncState::Idle) << error_text(away);
  }
  SCOPED_TRACE(cycle_record());
  EXPECT_FALSE(stdfs::exists(folder / "photos" / "a.txt")) << "nothing is placed on the bare mount point";
  EXPECT_TRUE(log_of(SyncLogKind::Downloaded).empty());
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  const auto skipped = log_of(SyncLogKind::Skipped);
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped[0].path, "photos");

  ASSERT_TRUE(photos.mount(store.string(), nullptr, MS_BIND));
  SyncJobStatus back = runs.run();
  EXPECT_EQ(back.state, SyncState::Idle) << error_text(back);
  EXPECT_EQ(local("photos/a.txt"), "theirs");
  EXPECT_EQ(remote("photos/a.txt"), "theirs");
  EXPECT_TRUE(log_of(SyncLogKind::Conflict).empty());
}

// A tree held back for a drive that is away says so in the status of every cycle that holds it
// back, with the way on, not only once in the log; the cycle after the drive is back carries
// nothing. The rest of the folder syncs meanwhile (Idle).
TEST_P(SyncFolderTest, ATreeHeldBackSaysSoInEveryCyclesStatusUntilItsDriveIsBack) {
  const stdfs::path store = f.dir.path() / "store";
  stdfs::create_directories(store);
  stdfs::create_directories(folder / "photos");
  Mounted photos{stdfs::canonical(folder / "photos")};
  if (!photos.mount(store.string(), nullptr, MS_BIND))
    GTEST_SKIP() << "bind mounts need root: " << std::strerror(errno);
  write_local("top.txt", "top");
  write_local("photos/a.txt", "alpha");
  JobRuns runs = job_runs();
  SyncJobStatus first = runs.run();
  ASSERT_EQ(first.state, SyncState::Idle) << error_text(first);
  EXPECT_FALSE(first.last_error) << error_text(first);

  photos.unmount();
  ASSERT_FALSE(photos.mounted);
  const std::string held =
      "photos is held back: its drive is not connected. Connect it, or point the job at the folder again (edit the "
      "job and choose the folder) to sync it without that drive. The rest of the folder is synced.";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    write_local("top.txt", "top, changed " + std::to_string(i));
    SyncJobStatus away = runs.run();
    EXPECT_EQ(away.state, SyncState::Idle) << error_text(away);
    EXPECT_FALSE(away.waiting_reason);
    ASSERT_TRUE(away.last_error) << "cycle " << i << " says nothing of the tree held back";
    EXPECT_EQ(away.last_error->kind(), ErrorKind::PathRejected);
    EXPECT_EQ(away.last_error->message(), held);
    EXPECT_EQ(remote("top.txt"), "top, changed " + std::to_string(i)) << "the rest of the folder syncs";
  }
  EXPECT_EQ(log_of(SyncLogKind::Skipped).size(), 1u) << "the log says it once";

  ASSERT_TRUE(photos.mount(store.string(), nullptr, MS_BIND));
  SyncJobStatus back = runs.run();
  EXPECT_EQ(back.state, SyncState::Idle) << error_text(back);
  EXPECT_FALSE(back.last_error) << error_text(back);
  EXPECT_EQ(remote("photos/a.txt"), "alpha");
}

// The job's folder on a drive of its own, its marker deleted (by hand, a clean-up tool, a
// restore without dot files) and one file edited: the same file system at the same path
// within it is the job's folder, so it syncs the edit and is marked again.
TEST_P(SyncFolderTest, APresentFolderThatLostItsMarkerAndHasAnEditedFileIsSyncedAndMarkedAgain) {
  const stdfs::path image = f.dir.path() / "disk.img";
  if (!make_ext4_image(image)) GTEST_SKIP() << "no mkfs.ext4";
  LoopDevice loop;
  if (!loop.attach(image)) GTEST_SKIP() << "no loop device";
  Mounted drive{stdfs::canonical(folder)};
  folder = drive.at;
  ASSERT_TRUE(drive.mount(loop.dev, "ext4", 0));
  write_local("a.txt", "alpha");
  write_local("b.txt", "bravo");
  JobRuns runs = job_runs();
  SyncJobStatus first = runs.run();
  ASSERT_EQ(first.state, SyncState::Idle) << error_text(first);
  const stdfs::path marker = folder / ".qv-sync-folder-sync-it";
  ASSERT_TRUE(stdfs::is_regular_file(marker));

  stdfs::remove(marker);
  write_local("a.txt", "alpha, edited");
  stdfs::last_write_time(folder / "a.txt", stdfs::file_time_type::clock::now() - 1h);
  for (int i = 0; i < 2; ++i) {
    SyncJobStatus again = runs.run();
    SCOPED_TRACE(cycle_record());
    EXPECT_EQ(again.state, SyncState::Idle) << error_text(again);
  }
  EXPECT_EQ(remote("a.txt"), "alpha, edited");
  EXPECT_EQ(remote("b.txt"), "bravo");
  EXPECT_TRUE(stdfs::is_regular_file(marker)) << "marked again";
  EXPECT_TRUE(log_of(SyncLogKind::CycleFailed).empty());
}

// The engine's sync port with a step of the test's own around the download of one key: before
// it starts (what happens while another job holds the transfer permits after the cycle looked
// at its folder) or after its file is placed, before the cycle reads it back.
struct AroundDownload final : transfer::SyncTransfers {
  transfer::SyncTransfersPtr inner;
  std::string key;
  std::function<void()> before;
  std::function<void()> after;
  AroundDownload(transfer::SyncTransfersPtr i, std::string k, std::function<void()> b, std::function<void()> a)
      : inner(std::move(i)), key(std::move(k)), before(std::move(b)), after(std::move(a)) {}
  boost::asio::awaitable<std::expected<transfer::SyncUploadResult, CoreError>> upload(
      transfer::SyncUploadRequest request) override {
    return inner->upload(std::move(request));
  }
  boost::asio::awaitable<std::expected<transfer::SyncDownloadResult, CoreError>> download(
      transfer::SyncDownloadRequest request) override {
    const bool mine = request.key == key;
    if (mine && before) std::exchange(before, {})();
    std::expected<transfer::SyncDownloadResult, CoreError> done;
    auto downloading = inner->download(std::move(request));
    done = co_await std::move(downloading);
    if (mine && after) std::exchange(after, {})();
    co_return done;
  }
  boost::asio::awaitable<void> drop_left_downloads(transfer::SyncDownloadLeftovers leftovers) override {
    return inner->drop_left_downloads(std::move(leftovers));
  }
  boost::asio::awaitable<void> drop_left_upload(transfer::SyncUploadLeftover leftover) override {
    return inner->drop_left_upload(std::move(leftover));
  }
};

// A drive mounted inside the folder unmounted lazily after the cycle looked at the folder, when
// the download into it is about to start: nothing goes into its bare mount point, the cycle ends
// unavailable, and with the drive back the other client's version comes down into it (its
// stale file never goes up over it).
TEST_P(SyncFolderTest, AnInnerDriveUnmountedBeforeItsDownloadStartsGetsNothingInItsBareMountPoint) {
  const stdfs::path store = f.dir.path() / "store";
  stdfs::create_directories(store);
  stdfs::create_directories(folder / "photos");
  Mounted photos{stdfs::canonical(folder / "photos")};
  if (!photos.mount(store.string(), nullptr, MS_BIND))
    GTEST_SKIP() << "bind mounts need root: " << std::strerror(errno);
  write_local("top.txt", "top");
  write_local("photos/a.txt", "alpha");
  port = std::make_shared<AroundDownload>(
      port, prefix + "photos/a.txt", [&] { photos.unmount(); }, nullptr);
  JobRuns runs = job_runs();
  SyncJobStatus first = runs.run();
  ASSERT_EQ(first.state, SyncState::Idle) << error_text(first);

  put("photos/a.txt", "theirs, newer");
  put("photos/b.txt", "bravo");
  SyncJobStatus during = runs.run();
  SCOPED_TRACE(cycle_record());
  ASSERT_FALSE(photos.mounted);
  EXPECT_TRUE(stdfs::is_empty(folder / "photos")) << "nothing in the bare mount point";
  EXPECT_TRUE(log_of(SyncLogKind::Downloaded).empty());
  EXPECT_EQ(during.state, SyncState::Waiting) << error_text(during);
  EXPECT_EQ(during.waiting_reason, WaitingReason::FolderUnavailable);
  EXPECT_EQ(read_file(store / "a.txt"), "alpha") << "the drive as it was";

  ASSERT_TRUE(photos.mount(store.string(), nullptr, MS_BIND));
  SyncJobStatus back = runs.run();
  EXPECT_EQ(back.state, SyncState::Idle) << error_text(back);
  EXPECT_EQ(local("photos/a.txt"), "theirs, newer");
  EXPECT_EQ(local("photos/b.txt"), "bravo");
  EXPECT_EQ(remote("photos/a.txt"), "theirs, newer");
  EXPECT_TRUE(log_of(SyncLogKind::Conflict).empty());
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
}

// The job's drive pulled while an action waits for the permit another job holds (the two are
// shared): the download that came before it was placed on the drive and is recorded, not
// reported failed; nothing goes onto the disk underneath; the cycle does not say that nothing
// changed; and with the drive back nothing is reported deleted and the rest comes down.
TEST_P(SyncFolderTest, TheDrivePulledWhileAnActionWaitsForAPermitGetsNothingOnTheDiskUnderneath) {
  const stdfs::path disk = f.dir.path() / "disk";
  stdfs::create_directories(disk);
  folder = stdfs::canonical(folder);
  Mounted drive{folder};
  if (!drive.mount(disk.string(), nullptr, MS_BIND)) GTEST_SKIP() << "mounts need root: " << std::strerror(errno);
  write_local("keep.txt", "kept");
  port = std::make_shared<AroundDownload>(port, prefix + "a.txt", nullptr, [&] { drive.unmount(); });
  JobRuns runs = job_runs();
  SyncJobStatus first = runs.run();
  ASSERT_EQ(first.state, SyncState::Idle) << error_text(first);

  put("a.txt", "alpha");
  put("b.txt", "bravo");
  // Another job holds one permit: b.txt's action waits for a.txt's, which pulls the drive.
  std::optional<rt::Permit> other = runs.scheduler->settings.action_permits.try_acquire();
  ASSERT_TRUE(other);
  SyncJobStatus during = runs.run();
  other.reset();
  SCOPED_TRACE(cycle_record());
  ASSERT_FALSE(drive.mounted);
  EXPECT_TRUE(local_files().empty()) << "nothing on the disk underneath";
  EXPECT_EQ(read_file(disk / "a.txt"), "alpha") << "placed on the drive";
  EXPECT_FALSE(stdfs::exists(disk / "b.txt"));
  EXPECT_EQ(during.state, SyncState::Waiting) << error_text(during);
  ASSERT_TRUE(during.last_error);
  EXPECT_EQ(during.last_error->message().find("Nothing has been changed"), std::string::npos)
      << during.last_error->message();
  const auto downloaded = log_of(SyncLogKind::Downloaded);
  ASSERT_EQ(downloaded.size(), 1u);
  EXPECT_EQ(downloaded[0].path, "a.txt");
  EXPECT_TRUE(log_of(SyncLogKind::Failed).empty());

  ASSERT_TRUE(drive.mount(disk.string(), nullptr, MS_BIND));
  SyncJobStatus back = runs.run();
  EXPECT_EQ(back.state, SyncState::Idle) << error_text(back);
  EXPECT_EQ(local("a.txt"), "alpha");
  EXPECT_EQ(local("b.txt"), "bravo");
  EXPECT_EQ(remote("a.txt"), "alpha");
  EXPECT_EQ(remote("keep.txt"), "kept");
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_TRUE(log_of(SyncLogKind::Conflict).empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncFolderTest, ::testing::Values("moto", "rgw"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::core::sync
