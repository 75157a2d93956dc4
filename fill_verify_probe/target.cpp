#include "fill_verify_probe/target.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lib/block_device_users.h"
#include "lib/error_text.h"
#include "lib/file_kind.h"
#include "lib/paths.h"

int check_probe_target(const char *path, struct stat &status)
{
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

int journal_on_device(const char *journal, const char *device_path, dev_t device)
{
	// The nearest folder that exists: the journal and its folder may not
	// exist yet.
	std::string folder = journal;
	struct stat status;
	for (;;) {
		folder = parent_folder(folder);
		if (stat(folder.c_str(), &status) == 0)
			break;
		if (errno != ENOENT || folder == "/" || folder == ".") {
			print_error("fill_verify_probe", "cannot examine the journal's folder",
				    folder.c_str(), errno);
			return -1;
		}
	}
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
	if (fstat(fd, &opened) != 0 || !S_ISBLK(opened.st_mode) ||
	    opened.st_rdev != status.st_rdev) {
		std::fprintf(stderr, "fill_verify_probe: '%s' changed while it was opened\n", path);
		close(fd);
		return -1;
	}
	char user[256];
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
		print_error("fill_verify_probe", "cannot read the size of", path, errno);
		close(fd);
		return -1;
	}
	block = static_cast<std::uint64_t>(sector);
	return fd;
}

std::string default_journal_path(const char *path, std::uint64_t size)
{
	std::string name = path;
	std::size_t slash = name.rfind('/');
	if (slash != std::string::npos)
		name = name.substr(slash + 1);
	// Only letters, digits, '-' and '.' from the device's name.
	std::replace_if(
	    name.begin(), name.end(),
	    [](char c) {
		    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
			     (c >= '0' && c <= '9') || c == '-' || c == '.');
	    },
	    '_');
	return std::string(JOURNAL_FOLDER) + "/probe-" + name + "-" + std::to_string(size) +
	       ".journal";
}

int make_journal_folder()
{
	if (mkdir(JOURNAL_FOLDER, 0700) == 0 || errno == EEXIST)
		return 0;
	print_error("fill_verify_probe", "cannot make the journal folder", JOURNAL_FOLDER, errno);
	return -1;
}
