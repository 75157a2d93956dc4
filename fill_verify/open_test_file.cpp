#include "fill_verify/open_test_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/error_text.h"
#include "lib/mounts.h"
#include "lib/paths.h"

namespace
{

// Whether the folder `directory` lies on a devtmpfs, the RAM file system
// that holds /dev: a mount whose device number is the folder's and whose
// type is devtmpfs (which fstatfs cannot tell from tmpfs).
bool on_devtmpfs(const char *directory)
{
	struct stat status;
	if (stat(directory, &status) != 0)
		return false;
	std::FILE *mounts = std::fopen("/proc/self/mountinfo", "re");
	if (mounts == nullptr)
		return false;

	bool found = false;
	bool line_start = true;
	char line[4096];
	while (!found && std::fgets(line, sizeof line, mounts) != nullptr) {
		// The rest of a line longer than the buffer is not a line of its own.
		bool whole = line_start;
		line_start = std::strchr(line, '\n') != nullptr;
		if (!whole)
			continue;
		// "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS ... - TYPE SOURCE ..."
		char *end = nullptr;
		std::strtoul(line, &end, 10);
		std::strtoul(end, &end, 10);
		unsigned long major_number = std::strtoul(end, &end, 10);
		if (*end != ':')
			continue;
		unsigned long minor_number = std::strtoul(end + 1, &end, 10);
		const char *separator = std::strstr(end, " - ");
		found = separator != nullptr && std::strncmp(separator + 3, "devtmpfs ", 9) == 0 &&
			major(status.st_dev) == major_number &&
			minor(status.st_dev) == minor_number;
	}
	std::fclose(mounts);
	return found;
}

// How many links are followed before the path is taken as a loop (the
// kernel's own limit, which the open then meets with ELOOP).
constexpr int MAX_LINKS = 40;

// Sets `target` to where `path` leads once every symbolic link along its last
// component is followed, a dangling one included: the name the open would
// create. A relative link target counts from the link's folder. Returns 0,
// or -1 when the path is too long or a link cannot be read.
int follow_links(const char *path, char (&target)[PATH_MAX])
{
	std::size_t path_length = std::strlen(path);
	if (path_length >= sizeof target)
		return -1;
	std::memcpy(target, path, path_length + 1);
	for (int links = 0; links < MAX_LINKS; links++) {
		struct stat status;
		if (lstat(target, &status) != 0 || !S_ISLNK(status.st_mode))
			return 0;
		char link[PATH_MAX];
		ssize_t length = readlink(target, link, sizeof link - 1);
		if (length < 0)
			return -1;
		link[length] = '\0';
		const char *slash = std::strrchr(target, '/');
		if (link[0] == '/' || slash == nullptr) {
			std::memcpy(target, link, static_cast<std::size_t>(length) + 1);
			continue;
		}
		auto folder = static_cast<std::size_t>(slash - target) + 1;
		if (folder + static_cast<std::size_t>(length) >= sizeof target)
			return -1;
		std::memcpy(target + folder, link, static_cast<std::size_t>(length) + 1);
	}
	return 0;
}

// Whether a new file named `path` (which does not exist) would be a file in
// RAM where a device was meant: its folder, links and all resolved, is /dev
// or lies under it (whatever is mounted there: a container mounts a tmpfs),
// or lies on a devtmpfs (mounted or bound anywhere).
bool creates_in_dev(const char *path)
{
	char target[PATH_MAX];
	if (follow_links(path, target) != 0)
		return false;
	std::string folder = parent_folder(target);
	char resolved[PATH_MAX];
	if (realpath(folder.c_str(), resolved) == nullptr)
		return false;
	return std::strcmp(resolved, "/dev") == 0 || std::strncmp(resolved, "/dev/", 5) == 0 ||
	       on_devtmpfs(resolved);
}

// The flags that choose how the open treats what is at `path`. A block
// device is claimed (O_EXCL without O_CREAT), so that the kernel refuses one
// that is mounted, holds a mounted partition, is an active swap area or is
// claimed otherwise (EBUSY). A missing path, or a link to one, that would be
// created in /dev or on a devtmpfs is a device that is not there: creating
// it would test RAM. Anything else is created when missing.
int open_flags(const char *path)
{
	struct stat status;
	if (stat(path, &status) == 0)
		return S_ISBLK(status.st_mode) ? O_EXCL : O_CREAT;
	if (errno == ENOENT && creates_in_dev(path))
		return 0;
	return O_CREAT;
}

// Says on standard error, in one sentence, why the block device `path`
// (number `rdev`) was busy and what to do.
void explain_busy_device(const char *path, dev_t rdev, const char *error_text)
{
	char mount_point[PATH_MAX];
	char source[PATH_MAX];
	if (find_block_device_mount(rdev, mount_point, sizeof mount_point, source, sizeof source) ==
	    1) {
		struct stat status;
		if (stat(source, &status) == 0 && S_ISBLK(status.st_mode) && status.st_rdev == rdev)
			std::fprintf(stderr,
				     "fill_verify: '%s' is mounted on %s: unmount it first\n", path,
				     mount_point);
		else
			std::fprintf(
			    stderr,
			    "fill_verify: '%s' holds %s, which is mounted on %s: unmount it "
			    "first\n",
			    path, source, mount_point);
		return;
	}
	if (is_active_swap(rdev)) {
		std::fprintf(stderr,
			     "fill_verify: '%s' is an active swap area: run swapoff on it first\n",
			     path);
		return;
	}
	std::fprintf(stderr,
		     "fill_verify: '%s' is in use (%s): something holds it open exclusively "
		     "(LVM, md, a file system in another mount namespace); stop that first\n",
		     path, error_text);
}

// Says on standard error, in one sentence, why the open of `path` with
// `flags` failed with `open_errno`, and what to do.
void explain_open_failure(const char *path, int flags, int open_errno)
{
	char error_text[ERROR_TEXT_BYTES];
	fill_error_text(error_text, open_errno);
	struct stat status;
	bool exists = stat(path, &status) == 0;
	if (open_errno == ENOENT && (flags & O_CREAT) == 0) {
		std::fprintf(stderr,
			     "fill_verify: no such device '%s': check the name with lsblk (was it "
			     "unplugged?); nothing was created\n",
			     path);
	} else if (open_errno == ENOENT) {
		std::fprintf(stderr,
			     "fill_verify: cannot create '%s' (%s): its folder does not exist; "
			     "create it or correct the path\n",
			     path, error_text);
	} else if (open_errno == EBUSY && exists && S_ISBLK(status.st_mode)) {
		explain_busy_device(path, status.st_rdev, error_text);
	} else if (open_errno == EACCES || open_errno == EPERM) {
		std::fprintf(
		    stderr,
		    "fill_verify: cannot open '%s' for writing (%s): run as a user who may "
		    "write it, with sudo for a device\n",
		    path, error_text);
	} else if (open_errno == EISDIR) {
		std::fprintf(stderr,
			     "fill_verify: '%s' is a directory (%s): give a file in it, such as "
			     "'%s/fill_verify.test'\n",
			     path, error_text, path);
	} else if (open_errno == EROFS) {
		std::fprintf(
		    stderr,
		    "fill_verify: cannot open '%s' for writing (%s): remount it read-write "
		    "or choose another place\n",
		    path, error_text);
	} else if (open_errno == ENXIO) {
		std::fprintf(stderr,
			     "fill_verify: cannot open '%s' (%s): it is a socket or a device that "
			     "is not there, not storage\n",
			     path, error_text);
	} else {
		std::fprintf(stderr, "fill_verify: cannot open '%s' (%s): correct the path\n", path,
			     error_text);
	}
}

} // namespace

int open_test_file(const char *path)
{
	int flags = O_RDWR | open_flags(path);
	int fd = open(path, flags | O_DIRECT, 0666);
	if (fd >= 0)
		return fd;

	int open_errno = errno;
	if (open_errno != EINVAL) {
		explain_open_failure(path, flags, open_errno);
		std::printf("start_tests: error %d opening file descriptor for '%s'", open_errno,
			    path);
		return -1;
	}

	// EINVAL: this file system does not do direct I/O.
	std::printf("start_tests: retry opening '%s' without O_DIRECT", path);
	fd = open(path, flags | O_DSYNC, 0666);
	if (fd < 0) {
		int retry_errno = errno;
		char error_text[ERROR_TEXT_BYTES];
		std::fprintf(stderr,
			     "fill_verify: cannot open '%s' (%s), not even without direct I/O: "
			     "correct the path or choose another file system\n",
			     path, fill_error_text(error_text, retry_errno));
		std::printf("start_tests: can't open any file descriptor for '%s'", path);
	}
	return fd;
}
