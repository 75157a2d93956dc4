#include "lib/mounts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "lib/block_device_users.h"

namespace
{

// One line of /proc/self/mountinfo, cut into the fields used here.
struct mount_entry {
	dev_t device;
	const char *mount_point; // escaped as the kernel lists it (\040 for a space)
	const char *source;
};

// Cuts `line` (changed in place) into `entry`: "ID PARENT MAJOR:MINOR ROOT
// MOUNT_POINT OPTIONS ... - TYPE SOURCE ...". Returns whether it could.
bool parse_mount_line(char *line, mount_entry &entry)
{
	char *end = nullptr;
	std::strtoul(line, &end, 10);
	std::strtoul(end, &end, 10);
	unsigned long major_number = std::strtoul(end, &end, 10);
	if (*end != ':')
		return false;
	unsigned long minor_number = std::strtoul(end + 1, &end, 10);
	entry.device = makedev(static_cast<unsigned int>(major_number),
			       static_cast<unsigned int>(minor_number));
	char *root = std::strchr(end, ' ');
	char *point = root != nullptr ? std::strchr(root + 1, ' ') : nullptr;
	char *point_end = point != nullptr ? std::strchr(point + 1, ' ') : nullptr;
	char *separator = point_end != nullptr ? std::strstr(point_end, " - ") : nullptr;
	if (separator == nullptr)
		return false;
	*point_end = '\0';
	entry.mount_point = point + 1;
	char *type_end = std::strchr(separator + 3, ' ');
	entry.source = "";
	if (type_end != nullptr) {
		entry.source = type_end + 1;
		*(type_end + std::strcspn(type_end + 1, " \n") + 1) = '\0';
	}
	return true;
}

// Copies the kernel's escaped text (\040 for a space, \011, \012, \134) into
// `out` as the bytes it stands for. Returns whether it fit.
bool unescape(const char *text, char *out, std::size_t size)
{
	std::size_t length = 0;
	for (const char *c = text; *c != '\0'; ++c) {
		if (length + 1 >= size)
			return false;
		if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' && c[2] <= '7' &&
		    c[3] >= '0' && c[3] <= '7') {
			out[length++] =
			    static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
			c += 3;
		} else {
			out[length++] = *c;
		}
	}
	out[length] = '\0';
	return true;
}

// Calls `matches(entry)` for each mount listed until it returns true; then
// writes its mount point and source. Returns 1 when one matched, 0 otherwise.
template <typename Match>
int find_mount(Match matches, char *mount_point, std::size_t mount_point_size, char *source,
	       std::size_t source_size)
{
	std::FILE *mounts = std::fopen("/proc/self/mountinfo", "re");
	if (mounts == nullptr)
		return 0;
	int found = 0;
	bool line_start = true;
	char line[4096];
	while (found == 0 && std::fgets(line, sizeof line, mounts) != nullptr) {
		// The rest of a line longer than the buffer is not a line of its own.
		bool whole = line_start;
		line_start = std::strchr(line, '\n') != nullptr;
		mount_entry entry{};
		if (!whole || !line_start || !parse_mount_line(line, entry) || !matches(entry))
			continue;
		if (!unescape(entry.mount_point, mount_point, mount_point_size))
			continue;
		if (source != nullptr && !unescape(entry.source, source, source_size))
			continue;
		found = 1;
	}
	std::fclose(mounts);
	return found;
}

} // namespace

int find_mount_point(dev_t device, char *mount_point, std::size_t size)
{
	return find_mount([device](const mount_entry &entry) { return entry.device == device; },
			  mount_point, size, nullptr, 0) == 1
		   ? 0
		   : -1;
}

int find_block_device_mount(dev_t rdev, char *mount_point, std::size_t mount_point_size,
			    char *source, std::size_t source_size)
{
	// The device itself first, then its partitions.
	int found = find_mount([rdev](const mount_entry &entry) { return entry.device == rdev; },
			       mount_point, mount_point_size, source, source_size);
	if (found == 0)
		found = find_mount(
		    [rdev](const mount_entry &entry) {
			    return major(entry.device) != 0 && whole_disk(entry.device) == rdev;
		    },
		    mount_point, mount_point_size, source, source_size);
	return found;
}

bool is_active_swap(dev_t rdev)
{
	std::FILE *swaps = std::fopen("/proc/swaps", "re");
	if (swaps == nullptr)
		return false;
	bool found = false;
	char line[4096];
	// "Filename Type Size Used Priority", a heading line first.
	while (!found && std::fgets(line, sizeof line, swaps) != nullptr) {
		line[std::strcspn(line, " \t\n")] = '\0';
		char name[4096];
		struct stat status;
		found = unescape(line, name, sizeof name) && stat(name, &status) == 0 &&
			S_ISBLK(status.st_mode) && status.st_rdev == rdev;
	}
	std::fclose(swaps);
	return found;
}
