#pragma once
// What the system knows of mounts and file systems: the mount table of this moment
// (/proc/self/mountinfo), the mount configuration (/etc/fstab, as fstab(5) writes it), the
// mount a path is on (statx's mount id, which tells a bind mount from its parent) and a file
// system's own identity (its UUID or volume serial and label, read from its device with
// libblkid, else from /dev/disk/by-uuid). The parsers take text and touch nothing; the readers
// block briefly on the file system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fs {

// One line of mountinfo (proc(5)): the fields this code reads, octal escapes undone.
struct MountEntry {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;         // the path within the file system that this mount shows
  std::string mount_point;  // where it is mounted
  std::string fs_type;
  std::string source;
  bool operator==(const MountEntry&) const = default;
};

// Every well-formed line of mountinfo text, in order; a line that is not is left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// The table of this moment; empty when it cannot be read.
std::vector<MountEntry> read_mountinfo(const std::filesystem::path& path = "/proc/self/mountinfo");

// One line of fstab: what is mounted, where, as what, with which options.
struct FstabEntry {
  std::string source;
  std::string file;
  std::string type;
  std::string options;
  bool operator==(const FstabEntry&) const = default;
};

// The lines of fstab text that name a mount (at least the source, mount point and type fields); only a
// line whose first non-blank character is '#' is a comment, so "sshfs#me@host:/srv" names what is mounted.
std::vector<FstabEntry> parse_fstab(std::string_view text);
// The configuration's entries; none when it cannot be read.
std::vector<FstabEntry> read_fstab(const std::filesystem::path& path = "/etc/fstab");

// The id of the mount `path` is on (statx's STATX_MNT_ID, links followed), or none when the
// kernel does not tell it.
std::optional<std::uint64_t> mount_id_of(const std::filesystem::path& path);

// The id of the mount the open file or folder `fd` is on (statx with AT_EMPTY_PATH), or none
// when the kernel does not tell it. A lazily unmounted mount keeps its id for what was opened
// on it, so this is compared with mount_id_of its path to tell whether the path still shows it.
std::optional<std::uint64_t> mount_id_at(int fd);

// The mount with that id in `table`, or none.
const MountEntry* find_mount(const std::vector<MountEntry>& table, std::uint64_t id);

// A file system's own identity as its superblock gives it.
struct VolumeId {
  std::string uuid;   // UUID or volume serial, as blkid spells it
  std::string label;  // empty when it has none
  std::string type;   // as blkid names it (ext4, exfat, vfat, ...)
  bool operator==(const VolumeId&) const = default;
};

// The identity of the file system on `device` (a block device or an image file): read with
// libblkid, else by the /dev/disk/by-uuid link naming that device. None when neither tells
// one (no UUID on that file system, or the device cannot be read).
std::optional<VolumeId> read_volume_id(const std::filesystem::path& device);

}  // namespace qv::fs
