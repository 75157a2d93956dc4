/*
 * Decides from an already open descriptor whether a test can run on it, going from the file's type
 * to its users, its write protection and the file system that holds it. The first check that
 * objects ends the function with -1, after advice on standard error and a shorter record on
 * standard output. Questions the kernel cannot answer are not all treated alike: a failed fstat or
 * an unknown block device user refuses the target, while a failed BLKROGET or fstatfs lets it
 * pass.
 */
#include "fill_verify/target_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "lib/block_device_users.h"
#include "lib/error_text.h"
#include "lib/file_kind.h"

namespace
{

// The kernel's pseudo file systems: their files show or set kernel state,
// keep no data, and some take writes without end.
struct pseudo_file_system {
	unsigned long magic;
	// (cppcheck does not see the use through std::find_if)
	// cppcheck-suppress unusedStructMember
	const char *name;
};

// Searched from the top by magic number, so the order of rows does not matter and another file
// system needs just one more row. One that is not listed, such as tmpfs, passes the check.
const pseudo_file_system PSEUDO_FILE_SYSTEMS[] = {
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {SECURITYFS_MAGIC, "securityfs"},
    {0x62656570UL, "configfs"}, // the kernel's CONFIGFS_MAGIC
    {0x65735543UL, "fusectl"},  // the kernel's FUSECTL_SUPER_MAGIC
    {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},
    {EFIVARFS_MAGIC, "efivarfs"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
    {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},
    {RDTGROUP_SUPER_MAGIC, "resctrl"},
    {NSFS_MAGIC, "nsfs"},
};

// The name of the pseudo file system that holds `fd`, or nullptr for any
// other file system (or when fstatfs fails: the run then goes on).
const char *pseudo_file_system_of(int fd)
{
	struct statfs file_system;
	if (fstatfs(fd, &file_system) != 0)
		return nullptr;
	// Converted to the unsigned type of the table, so the comparison does not mix signed and
	// unsigned values.
	auto magic = static_cast<unsigned long>(file_system.f_type);
	const auto *known =
	    std::find_if(std::begin(PSEUDO_FILE_SYSTEMS), std::end(PSEUDO_FILE_SYSTEMS),
			 [magic](const pseudo_file_system &entry) { return entry.magic == magic; });
	return known == std::end(PSEUDO_FILE_SYSTEMS) ? nullptr : known->name;
}

} // namespace

int check_test_target(int fd, const char *path, bool fill_mode)
{
	struct stat status;
	if (fstat(fd, &status) != 0) {
		// Saved at once, since the printing that follows may change errno; it is put back before
		// the second message reads it.
		int stat_errno = errno;
		char error_text[ERROR_TEXT_BYTES];
		std::fprintf(stderr, "fill_verify: cannot examine '%s' (%s): correct the path\n",
			     path, fill_error_text(error_text, stat_errno));
		errno = stat_errno;
		std::printf("start_tests: error %d examining '%s'\n", errno, path);
		return -1;
	}

	// The terminal question is asked only of character devices. One that is not a terminal, such
	// as /dev/null, gets past this test and is refused below only in fill mode; with a given size
	// it can go on.
	if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) ||
	    (S_ISCHR(status.st_mode) && isatty(fd) == 1)) {
		std::fprintf(
		    stderr, "fill_verify: '%s' is %s, not storage: give a file or a block device\n",
		    path, file_kind(status, fd));
		std::printf("start_tests: '%s' is %s, not storage\n", path, file_kind(status, fd));
		return -1;
	}
	if (S_ISCHR(status.st_mode) && fill_mode) {
		std::fprintf(stderr,
			     "fill_verify: '%s' is %s, which never fills up: give a number of "
			     "megabytes instead of 0\n",
			     path, file_kind(status, fd));
		std::printf("start_tests: '%s' is %s, which fill mode cannot fill: give a number "
			    "of megabytes\n",
			    path, file_kind(status, fd));
		return -1;
	}
	if (S_ISBLK(status.st_mode)) {
		// Beyond what the exclusive open saw: a loop device or a
		// device-mapper target stacked on it, its partitions or its disk.
		char user[256];
		// st_rdev is the device that the node stands for; st_dev would name the file system
		// holding the node. A positive result means a user was found and described in the buffer,
		// a negative one that the search failed, and zero lets the checks go on.
		int used = find_block_device_user(status.st_rdev, user, sizeof user);
		if (used > 0) {
			std::fprintf(
			    stderr,
			    "fill_verify: '%s' is in use one layer down (%s): detach or stop "
			    "that user first\n",
			    path, user);
			std::printf("start_tests: '%s' is in use: %s\n", path, user);
			return -1;
		}
		// An unanswered question counts as a refusal here, because a wrong guess would overwrite
		// someone's data.
		if (used < 0) {
			int find_errno = errno;
			char error_text[ERROR_TEXT_BYTES];
			std::fprintf(
			    stderr,
			    "fill_verify: cannot tell whether '%s' is in use (%s): sysfs has "
			    "no entry for it; refused rather than risked\n",
			    path, fill_error_text(error_text, find_errno));
			std::printf("start_tests: cannot tell whether '%s' is in use: %d %s\n",
				    path, find_errno, fill_error_text(error_text, find_errno));
			return -1;
		}
	}
	int read_only = 0;
	// If the ioctl fails, the device is not taken as read-only and the run goes on.
	if (S_ISBLK(status.st_mode) && ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0) {
		std::fprintf(stderr,
			     "fill_verify: '%s' is a read-only block device: make it writable "
			     "(blockdev --setrw, the card's lock switch) first\n",
			     path);
		std::printf("start_tests: '%s' is a read-only block device: it takes no writes\n",
			    path);
		return -1;
	}
	// Asked for every kind of target that got this far. For a device node the answer concerns the
	// file system where the node lies, not the contents of the device.
	const char *pseudo = pseudo_file_system_of(fd);
	if (pseudo != nullptr) {
		std::fprintf(stderr,
			     "fill_verify: '%s' is on the kernel's pseudo file system %s, which "
			     "keeps no data: give a file on storage\n",
			     path, pseudo);
		std::printf("start_tests: '%s' is on the pseudo file system %s, not storage\n",
			    path, pseudo);
		return -1;
	}
	return 0;
}
