#include "fill_verify/open_test_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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

// Whether the folder that holds `path` (everything before its last slash)
// lies on a devtmpfs.
bool parent_on_devtmpfs(const char *path)
{
	char folder[PATH_MAX];
	const char *slash = std::strrchr(path, '/');
	if (slash == nullptr)
		return on_devtmpfs(".");
	if (slash == path)
		return on_devtmpfs("/");
	auto length = static_cast<std::size_t>(slash - path);
	if (length >= sizeof folder)
		return false;
	std::memcpy(folder, path, length);
	folder[length] = '\0';
	return on_devtmpfs(folder);
}

// The flags that choose how the open treats what is at `path`. A block
// device is claimed (O_EXCL without O_CREAT), so that the kernel refuses one
// that is mounted, holds a mounted partition, is an active swap area or is
// claimed otherwise (EBUSY). A missing path on a devtmpfs is a device that is
// not there: creating it would test RAM. Anything else is created when
// missing.
int open_flags(const char *path)
{
	struct stat status;
	if (stat(path, &status) == 0)
		return S_ISBLK(status.st_mode) ? O_EXCL : O_CREAT;
	if (errno == ENOENT && parent_on_devtmpfs(path))
		return 0;
	return O_CREAT;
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
		std::printf("start_tests: error %d opening file descriptor for '%s'", open_errno,
			    path);
		return -1;
	}

	// EINVAL: this file system does not do direct I/O.
	std::printf("start_tests: retry opening '%s' without O_DIRECT", path);
	fd = open(path, flags | O_DSYNC, 0666);
	if (fd < 0)
		std::printf("start_tests: can't open any file descriptor for '%s'", path);
	return fd;
}
