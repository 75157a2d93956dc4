#include "lib/block_device_users.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace
{

// The devices whose users matter: the device, its partitions, its disk.
constexpr int MAX_RELATED = 256;

struct related_device {
	dev_t number;
	char name[NAME_MAX + 1];
};

// Writes "FIRST/SECOND" into `path`. Returns whether it fit.
bool join_path(char *path, std::size_t path_size, const char *first, const char *second)
{
	int length = std::snprintf(path, path_size, "%s/%s", first, second);
	return length >= 0 && static_cast<std::size_t>(length) < path_size;
}

// The next entry of `directory` other than "." and "..", or nullptr at its
// end. The program has one thread, so readdir's shared buffer is safe.
const dirent *next_entry(DIR *directory)
{
	for (;;) {
		// cppcheck-suppress readdirCalled
		const dirent *entry = readdir(directory); // NOLINT(concurrency-mt-unsafe)
		if (entry == nullptr ||
		    (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0))
			return entry;
	}
}

// Reads the first line of the file `path` into `text`, without its line end.
// Returns 0, or -1 when the file cannot be read.
int read_line(const char *path, char *text, std::size_t text_size)
{
	std::FILE *file = std::fopen(path, "re");
	if (file == nullptr)
		return -1;
	bool read = std::fgets(text, static_cast<int>(text_size), file) != nullptr;
	std::fclose(file);
	if (!read)
		return -1;
	text[std::strcspn(text, "\n")] = '\0';
	return 0;
}

// Adds the device whose sysfs folder is `folder` to `devices`, reading its
// number from the folder's "dev" file. Returns 0, or -1 when it has none.
int add_device(const char *folder, related_device *devices, int &count)
{
	char path[PATH_MAX];
	if (count >= MAX_RELATED || !join_path(path, sizeof path, folder, "dev") ||
	    read_device_number(path, devices[count].number) != 0)
		return -1;
	const char *slash = std::strrchr(folder, '/');
	std::snprintf(devices[count].name, sizeof devices[count].name, "%s",
		      slash != nullptr ? slash + 1 : folder);
	++count;
	return 0;
}

// Whether the sysfs folder `folder` is that of a partition.
bool is_partition(const char *folder)
{
	char path[PATH_MAX];
	struct stat status;
	return join_path(path, sizeof path, folder, "partition") && stat(path, &status) == 0;
}

// Collects the device of sysfs folder `folder`, its partitions and, when it
// is a partition, its whole disk. Returns the count, or -1 when the folder
// is not a block device's.
int collect_related(const char *folder, related_device *devices)
{
	int count = 0;
	if (add_device(folder, devices, count) != 0)
		return -1;
	DIR *directory = opendir(folder);
	if (directory != nullptr) {
		for (const dirent *entry = next_entry(directory); entry != nullptr;
		     entry = next_entry(directory)) {
			char child[PATH_MAX];
			if (join_path(child, sizeof child, folder, entry->d_name) &&
			    is_partition(child))
				add_device(child, devices, count);
		}
		closedir(directory);
	}
	if (is_partition(folder)) {
		char disk[PATH_MAX];
		int length = std::snprintf(disk, sizeof disk, "%s", folder);
		char *slash = std::strrchr(disk, '/');
		if (length > 0 && static_cast<std::size_t>(length) < sizeof disk &&
		    slash != nullptr) {
			*slash = '\0';
			add_device(disk, devices, count);
		}
	}
	return count;
}

// The first holder of the device named `name` (sysfs holders folder), or
// an empty `holder`. Returns whether there is one.
bool first_holder(const char *name, char *holder, std::size_t holder_size)
{
	char path[PATH_MAX];
	std::snprintf(path, sizeof path, "/sys/class/block/%s/holders", name);
	holder[0] = '\0';
	DIR *directory = opendir(path);
	if (directory == nullptr)
		return false;
	const dirent *entry = next_entry(directory);
	if (entry != nullptr)
		std::snprintf(holder, holder_size, "%s", entry->d_name);
	closedir(directory);
	return holder[0] != '\0';
}

// Looks through every loop device's backing file for one of `devices`.
// Returns 1 and describes it in `user`, or 0.
int find_loop_backing(const related_device *devices, int count, char *user, std::size_t user_size)
{
	DIR *directory = opendir("/sys/block");
	if (directory == nullptr)
		return 0;
	int found = 0;
	for (const dirent *entry = next_entry(directory); found == 0 && entry != nullptr;
	     entry = next_entry(directory)) {
		if (std::strncmp(entry->d_name, "loop", 4) != 0)
			continue;
		char path[PATH_MAX];
		char backing[PATH_MAX];
		struct stat status;
		std::snprintf(path, sizeof path, "/sys/block/%s/loop/backing_file", entry->d_name);
		if (read_line(path, backing, sizeof backing) != 0 || stat(backing, &status) != 0 ||
		    !S_ISBLK(status.st_mode))
			continue;
		for (int i = 0; i < count; ++i) {
			if (devices[i].number == status.st_rdev) {
				std::snprintf(user, user_size, "%s is the backing device of %s",
					      devices[i].name, entry->d_name);
				found = 1;
				break;
			}
		}
	}
	closedir(directory);
	return found;
}

// Sets `folder` to the sysfs folder of the block device `device`. Returns
// 0, or -1 with errno set when sysfs has none.
int sysfs_folder(dev_t device, char (&folder)[PATH_MAX])
{
	char link[64];
	std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
	return realpath(link, folder) == nullptr ? -1 : 0;
}

} // namespace

int read_device_number(const char *path, dev_t &device)
{
	char text[64];
	if (read_line(path, text, sizeof text) != 0)
		return -1;
	// "MAJOR:MINOR"
	char *end = nullptr;
	unsigned long long major_number = std::strtoull(text, &end, 10);
	if (end == text || *end != ':')
		return -1;
	char *minor_start = end + 1;
	unsigned long long minor_number = std::strtoull(minor_start, &end, 10);
	if (end == minor_start || *end != '\0' || major_number > UINT_MAX ||
	    minor_number > UINT_MAX)
		return -1;
	device = makedev(static_cast<unsigned int>(major_number),
			 static_cast<unsigned int>(minor_number));
	return 0;
}

dev_t whole_disk(dev_t device)
{
	char folder[PATH_MAX];
	char dev_file[PATH_MAX];
	dev_t disk = device;
	if (sysfs_folder(device, folder) != 0 || !is_partition(folder))
		return device;
	// A partition's folder lies in its disk's.
	*std::strrchr(folder, '/') = '\0';
	if (!join_path(dev_file, sizeof dev_file, folder, "dev") ||
	    read_device_number(dev_file, disk) != 0)
		return device;
	return disk;
}

int find_block_device_user(dev_t rdev, char *user, std::size_t user_size)
{
	char folder[PATH_MAX];
	if (sysfs_folder(rdev, folder) != 0)
		return -1;

	related_device devices[MAX_RELATED];
	int count = collect_related(folder, devices);
	if (count < 0) {
		errno = ENODEV;
		return -1;
	}
	for (int i = 0; i < count; ++i) {
		char holder[NAME_MAX + 1];
		if (first_holder(devices[i].name, holder, sizeof holder)) {
			std::snprintf(user, user_size, "%s is held by %s", devices[i].name, holder);
			return 1;
		}
	}
	return find_loop_backing(devices, count, user, user_size);
}
