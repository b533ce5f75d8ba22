/*
 * Turns mount tables, fstab text and kernel answers into plain values. The two parsers cut the
 * text into views of lines and fields and copy only what goes into an entry, so the text need not
 * outlive the call; the readers load a whole file and hand it to the matching parser. A mount id
 * obtained from statx can be looked up in a parsed table. Volume identity takes a separate path:
 * the device's superblock is probed first, the by-uuid links second.
 */
#include "platform/fs/mounts.hpp"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qv::fs {

namespace {

// A field with its octal escapes ("\040" for a space) undone.
std::string unescape_octal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  const auto digit = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands. "\040" gives 0*64 +
    // 4*8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() && digit(field[i + 1]) && digit(field[i + 2]) && digit(field[i + 3])) {
      out.push_back(
          static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Blanks at the end of a line leave an empty run, dropped here, so no field is empty and
    // parse_fstab may call front() on the first.
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j;
  }
  return fields;
}

template <typename T>
bool number(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be consumed: "12x" stops after 12 and is refused, as is a value too large
  // for T.
  return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // With no newline left this takes the rest; text that ends in a newline yields no extra empty
    // line.
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> blkid_value(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  std::size_t len = 0;
  // The value is copied out because its memory belongs to the probe, which the caller frees;
  // trailing NULs counted in the length are cut off.
  if (blkid_probe_lookup_value(probe, name, &value, &len) != 0 || value == nullptr) return std::nullopt;
  std::string out(value, len);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::optional<VolumeId> probe_device(const std::filesystem::path& device) {
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (probe == nullptr) return std::nullopt;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
  std::optional<VolumeId> id;
  // Zero means one clear result; nothing found, conflicting signatures and errors give other
  // values and leave `id` empty.
  if (blkid_do_safeprobe(probe) == 0) {
    if (auto uuid = blkid_value(probe, "UUID"); uuid && !uuid->empty()) {
      id = VolumeId{*uuid, blkid_value(probe, "LABEL").value_or(""), blkid_value(probe, "TYPE").value_or("")};
    }
  }
  blkid_free_probe(probe);
  return id;
}

// The by-uuid link whose target is `device` (compared by the device number it names).
std::optional<VolumeId> by_uuid_link(const std::filesystem::path& device) {
  struct stat dev {};
  if (::stat(device.c_str(), &dev) != 0 || !S_ISBLK(dev.st_mode)) return std::nullopt;
  std::error_code ec;
  // With `ec` given, a missing folder yields an empty range instead of an exception.
  for (const auto& link : std::filesystem::directory_iterator("/dev/disk/by-uuid", ec)) {
    struct stat st {};
    if (::stat(link.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev.st_rdev)
      return VolumeId{link.path().filename().string(), "", ""};
  }
  return std::nullopt;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> table;
  for (std::string_view line : lines_of(text)) {
    const auto f = split_blanks(line);
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    if (f.size() < 10) continue;
    MountEntry e;
    const auto colon = f[2].find(':');
    if (!number(f[0], e.id) || !number(f[1], e.parent) || colon == std::string_view::npos ||
        !number(f[2].substr(0, colon), e.major) || !number(f[2].substr(colon + 1), e.minor))
      continue;
    // The optional fields vary in number, so the dash is searched for from index 6: after a single
    // "shared:1" it stands at 7, the type at 8 and the source at 9.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    // Escapes are undone only after splitting; done earlier, a space in a path would cut it into
    // two fields.
    e.root = unescape_octal(f[3]);
    e.mount_point = unescape_octal(f[4]);
    e.fs_type = unescape_octal(f[dash + 1]);
    e.source = unescape_octal(f[dash + 2]);
    table.push_back(std::move(e));
  }
  return table;
}

std::vector<MountEntry> read_mountinfo(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return {};
  return parse_mountinfo(*text);
}

std::vector<FstabEntry> parse_fstab(std::string_view text) {
  std::vector<FstabEntry> entries;
  for (std::string_view line : lines_of(text)) {
    const auto f = split_blanks(line);
    if (f.empty() || f[0].front() == '#') continue;
    if (f.size() < 3) continue;
    entries.push_back(FstabEntry{unescape_octal(f[0]), unescape_octal(f[1]), unescape_octal(f[2]),
                                 f.size() > 3 ? unescape_octal(f[3]) : std::string("defaults")});
  }
  return entries;
}

std::vector<FstabEntry> read_fstab(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return {};
  return parse_fstab(*text);
}

std::optional<std::uint64_t> mount_id_of(const std::filesystem::path& path) {
  struct statx sx {};
  // statx can succeed without supplying the id, so the returned mask is checked as well.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0)
    return std::nullopt;
  return sx.stx_mnt_id;
}

std::optional<std::uint64_t> mount_id_at(int fd) {
  struct statx sx {};
  // AT_FDCWD is itself negative and with an empty path would answer for the current folder, so
  // negative descriptors are refused first.
  if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0)
    return std::nullopt;
  return sx.stx_mnt_id;
}

// The result points into `table` and lasts only until that vector is changed or destroyed.
const MountEntry* find_mount(const std::vector<MountEntry>& table, std::uint64_t id) {
  for (const MountEntry& e : table)
    if (e.id == id) return &e;
  return nullptr;
}

std::optional<VolumeId> read_volume_id(const std::filesystem::path& device) {
  if (auto id = probe_device(device)) return id;
  // A link tells only the UUID; label and type stay empty.
  return by_uuid_link(device);
}

}  // namespace qv::fs
