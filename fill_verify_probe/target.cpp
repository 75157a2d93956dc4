/*
 * Decides whether a device may be probed and whether a journal's place will do, and finds journals
 * left by earlier probes. The stat that check_probe_target fills goes on to open_probe_target,
 * which uses it to confirm that it opened the same device. The checks on a journal's place start
 * from the nearest existing folder, since the journal may not have been made yet. The functions
 * keep no state between calls, and the descriptor open_probe_target returns belongs to the caller.
 */
#include "fill_verify_probe/target.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include "fill_verify_probe/device_identity.h"
#include "fill_verify_probe/journal.h"
#include "lib/block_device_users.h"
#include "lib/error_text.h"
#include "lib/file_kind.h"
#include "lib/paths.h"

int check_probe_target(const char *path, struct stat &status)
{
	// stat follows links, so a link to a block device is accepted and `status` describes the
	// device itself.
	if (stat(path, &status) != 0) {
		print_error("fill_verify_probe", "cannot examine", path, errno);
		return -1;
	}
	if (S_ISBLK(status.st_mode))
		return 0;
	const char *what = file_kind(status, -1);
	std::fprintf(stderr,
		     "fill_verify_probe: '%s' is %s: only a block device (a whole drive or a "
		     "partition) can be probed\n",
		     path, what);
	return -1;
}

namespace
{

// The nearest folder of `journal` that exists, with its stat in `status`
// (the journal and its folder may not exist yet). Returns 0, or -1
// (printed).
int nearest_folder(const char *journal, std::string &folder, struct stat &status)
{
	folder = journal;
	for (;;) {
		// The first step drops the file name, so the journal itself is not examined. For
		// /a/b/c.journal with only /a present, /a/b gives ENOENT and /a is the answer.
		folder = parent_folder(folder);
		if (stat(folder.c_str(), &status) == 0)
			return 0;
		// Only a missing folder is worth climbing from. "/" and "." end the climb, as going on
		// from them would loop for ever.
		if (errno != ENOENT || folder == "/" || folder == ".") {
			print_error("fill_verify_probe", "cannot examine the journal's folder",
				    folder.c_str(), errno);
			return -1;
		}
	}
}

// The type of the file system mounted with device number `device`, from
// /proc/self/mountinfo; empty when not found.
std::string mount_type(dev_t device)
{
	FILE *mounts = std::fopen("/proc/self/mountinfo", "re");
	if (mounts == nullptr)
		return "";
	char line[4096];
	std::string type;
	std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
	while (type.empty() && std::fgets(line, sizeof line, mounts) != nullptr) {
		// ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE ...
		std::string text = line;
		std::size_t first = text.find(' ');
		std::size_t second = text.find(' ', first + 1);
		std::size_t third = text.find(' ', second + 1);
		// The number of tags before the dash varies, so the type is found from the dash and not by
		// counting fields.
		std::size_t dash = text.find(" - ");
		// The whole field is compared, so 8:1 does not match 8:17.
		if (third == std::string::npos || dash == std::string::npos ||
		    text.compare(second + 1, third - second - 1, number) != 0)
			continue;
		// In "- ext4 /dev/sda1", dash + 3 is the "e" and the length comes to 4. Without a further
		// space, npos takes the rest of the line.
		std::size_t end = text.find(' ', dash + 3);
		type = text.substr(dash + 3, end == std::string::npos ? end : end - dash - 3);
	}
	std::fclose(mounts);
	return type;
}

// Whether the file at `path` is a probe journal whose drive is the one of
// `identity` and `device`.
bool journal_of(const std::string &path, const std::string &identity, dev_t device)
{
	// Only regular files are opened: opening a device node may act.
	struct stat before;
	if (lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
		return false;
	// The file may have been replaced since lstat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a
	// FIFO from blocking the open, and the fstat below checks the type again on what was really
	// opened.
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat status;
	journal_header header;
	bool found =
	    fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
	    journal_read_header(fd, header) == 0 &&
	    same_drive(header.identity, static_cast<dev_t>(header.device_number), identity, device);
	close(fd);
	return found;
}

} // namespace

int journal_on_device(const char *journal, const char *device_path, dev_t device)
{
	std::string folder;
	struct stat status;
	if (nearest_folder(journal, folder, status) != 0)
		return -1;
	// Whole disks are compared, so a journal on one partition is refused when another partition of
	// the same disk is probed.
	if (whole_disk(status.st_dev) != whole_disk(device))
		return 0;
	std::fprintf(stderr,
		     "fill_verify_probe: the journal '%s' would be on '%s', the drive probed: "
		     "give --journal a file on another drive\n",
		     journal, device_path);
	return 1;
}

int open_probe_target(const char *path, const struct stat &status, std::uint64_t &size,
		      std::uint64_t &block)
{
	// Exclusive: refused while the device is mounted, holds a mounted
	// partition, is a swap area or is otherwise claimed.
	int fd = open(path, O_RDWR | O_EXCL | O_DIRECT | O_CLOEXEC);
	if (fd < 0) {
		int error = errno;
		if (error == EBUSY)
			std::fprintf(stderr,
				     "fill_verify_probe: '%s' is in use (mounted, holding a "
				     "mounted partition, a swap area or claimed otherwise): "
				     "nothing was written\n",
				     path);
		else
			print_error("fill_verify_probe", "cannot open", path, error);
		return -1;
	}
	struct stat opened;
	// The path may lead to another device by now, so the device number must still be the one
	// examined earlier.
	if (fstat(fd, &opened) != 0 || !S_ISBLK(opened.st_mode) ||
	    opened.st_rdev != status.st_rdev) {
		std::fprintf(stderr, "fill_verify_probe: '%s' changed while it was opened\n", path);
		close(fd);
		return -1;
	}
	char user[256];
	// Looks past the exclusive open at holders and loop devices on this device, its partitions or
	// its disk. A negative answer means this could not be found out, and the device is refused
	// then as well.
	int used = find_block_device_user(opened.st_rdev, user, sizeof user);
	if (used != 0) {
		if (used > 0)
			std::fprintf(stderr,
				     "fill_verify_probe: '%s' is in use one layer down: %s: "
				     "nothing was written\n",
				     path, user);
		else
			print_error("fill_verify_probe", "cannot tell what uses", path, errno);
		close(fd);
		return -1;
	}
	int read_only = 0;
	// A failed query does not refuse the device; only a clear read-only answer does.
	if (ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0) {
		std::fprintf(stderr,
			     "fill_verify_probe: '%s' is a read-only block device: it takes no "
			     "writes, nothing was written\n",
			     path);
		close(fd);
		return -1;
	}
	int sector = 0;
	if (ioctl(fd, BLKGETSIZE64, &size) != 0 || ioctl(fd, BLKSSZGET, &sector) != 0) {
		// Printed before close, which may change errno.
		print_error("fill_verify_probe", "cannot read the size of", path, errno);
		close(fd);
		return -1;
	}
	block = static_cast<std::uint64_t>(sector);
	return fd;
}

int check_journal_file_system(const char *journal)
{
	std::string folder;
	struct stat status;
	if (nearest_folder(journal, folder, status) != 0)
		return -1;
	// The mount table comes first because statfs can report devtmpfs as tmpfs. The statfs fallback
	// below runs only when the table gave no type, and can lead to the warning but not to the
	// refusal.
	std::string type = mount_type(status.st_dev);
	if (type == "devtmpfs") {
		std::fprintf(stderr,
			     "fill_verify_probe: the journal '%s' would be on devtmpfs, in memory "
			     "among the device nodes: a power cut loses it; give --journal a file "
			     "on a disk\n",
			     journal);
		return -1;
	}
	struct statfs file_system;
	if (type.empty() && statfs(folder.c_str(), &file_system) == 0) {
		// The type of f_type differs between platforms. The cast below gives the larger constant
		// that same type, so that a sign does not spoil the comparison.
		if (file_system.f_type == 0x01021994)
			type = "tmpfs";
		else if (file_system.f_type ==
			 static_cast<decltype(file_system.f_type)>(0x858458f6))
			type = "ramfs";
	}
	if (type == "tmpfs" || type == "ramfs")
		std::fprintf(
		    stderr,
		    "fill_verify_probe: warning: the journal '%s' is on %s, in memory: a "
		    "power cut during the probe loses it, and with it the blocks the probe "
		    "wrote over\n",
		    journal, type.c_str());
	return 0;
}

std::string default_journal_path(const char *path, dev_t device, std::uint64_t size)
{
	// The last part of the given path is the fallback name, kept when sysfs cannot resolve the
	// device number.
	std::string name = path;
	std::size_t slash = name.rfind('/');
	if (slash != std::string::npos)
		name = name.substr(slash + 1);
	// The kernel's name, from the link /sys/dev/block/MAJOR:MINOR.
	std::string link =
	    "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
	char resolved[PATH_MAX];
	// For a link that leads to sdb, the resolved sysfs path ends in /sdb, so each path to one
	// device gives the same journal name.
	if (realpath(link.c_str(), resolved) != nullptr) {
		name = resolved;
		name = name.substr(name.rfind('/') + 1);
	}
	// Only letters, digits, '-' and '.' from the device's name.
	std::replace_if(
	    name.begin(), name.end(),
	    [](char c) {
		    // A kernel name such as cciss!c0d0 becomes cciss_c0d0.
		    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
			     (c >= '0' && c <= '9') || c == '-' || c == '.');
	    },
	    '_');
	return std::string(JOURNAL_FOLDER) + "/probe-" + name + "-" + std::to_string(size) +
	       ".journal";
}

int make_journal_folder()
{
	// Trying first and accepting EEXIST needs no separate check. mkdir makes only the last folder,
	// so its parent must exist, and the mode applies only to a folder made here.
	if (mkdir(JOURNAL_FOLDER, 0700) == 0 || errno == EEXIST)
		return 0;
	print_error("fill_verify_probe", "cannot make the journal folder", JOURNAL_FOLDER, errno);
	return -1;
}

int find_pending_journal(const char *journal, const std::string &identity, dev_t device)
{
	// The second place stays empty, and is skipped, when no journal was named.
	std::string folders[2] = {JOURNAL_FOLDER, ""};
	if (journal != nullptr)
		folders[1] = parent_folder(journal);
	for (const std::string &folder : folders) {
		if (folder.empty())
			continue;
		DIR *listing = opendir(folder.c_str());
		// A folder that cannot be opened, for example one not made yet, counts as holding no
		// journal.
		if (listing == nullptr)
			continue;
		std::string found;
		// One thread: readdir's own buffer is safe here.
		// cppcheck-suppress readdirCalled
		while (const dirent *entry = readdir(listing)) { // NOLINT(concurrency-mt-unsafe)
			std::string path = folder + "/" + entry->d_name;
			// Names with a leading dot are passed over, which also leaves out "." and "..".
			if (entry->d_name[0] != '.' && journal_of(path, identity, device)) {
				found = path;
				break;
			}
		}
		closedir(listing);
		if (found.empty())
			continue;
		std::fprintf(stderr,
			     "fill_verify_probe: a journal of an earlier probe of this drive is "
			     "pending at '%s': run 'fill_verify_probe --undo %s' first\n",
			     found.c_str(), found.c_str());
		return 1;
	}
	return 0;
}
