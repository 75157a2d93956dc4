#include "fill_verify_probe/device_identity.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/full_io.h"

namespace
{

constexpr const char *const KEYS[] = {"wwid", "serial", "vendor", "model", "loop", "start"};
// The keys that tell one drive from another of the same kind.
constexpr const char *const UNIQUE_KEYS[] = {"wwid", "serial", "loop"};

// The text of the sysfs attribute `path`, trimmed of spaces and line ends,
// with bytes that are not printable shown as '?'; empty when missing.
std::string attribute(const std::string &path, std::size_t skip = 0)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	char text[512];
	ssize_t got = read(fd, text, sizeof text);
	close(fd);
	std::string value;
	for (ssize_t i = static_cast<ssize_t>(skip); i < got; i++) {
		auto c = static_cast<unsigned char>(text[i]);
		if (c == 0 && value.empty())
			continue;
		value += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
	}
	std::size_t first = value.find_first_not_of(" ?");
	std::size_t last = value.find_last_not_of(" ?");
	return first == std::string::npos ? "" : value.substr(first, last - first + 1);
}

bool exists(const std::string &path)
{
	struct stat status;
	return stat(path.c_str(), &status) == 0;
}

// The serial of the USB device a disk hangs from: the nearest folder above
// its SCSI device with idVendor and serial.
std::string usb_serial(const std::string &disk)
{
	char resolved[PATH_MAX];
	if (realpath((disk + "/device").c_str(), resolved) == nullptr)
		return "";
	std::string at = resolved;
	while (at.size() > 1) {
		if (exists(at + "/idVendor"))
			return attribute(at + "/serial");
		at.resize(at.rfind('/'));
	}
	return "";
}

void add(std::string &identity, const char *key, const std::string &value)
{
	if (!value.empty() && identity_value(identity, key).empty())
		identity += std::string(key) + "=" + value + "\n";
}

} // namespace

std::string device_identity(dev_t device)
{
	std::string base =
	    "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
	char resolved[PATH_MAX];
	if (realpath(base.c_str(), resolved) == nullptr)
		return "";
	std::string disk = resolved;
	std::string start;
	if (exists(disk + "/partition")) {
		start = attribute(disk + "/start");
		disk.resize(disk.rfind('/'));
	}
	std::string identity;
	add(identity, "wwid", attribute(disk + "/wwid"));
	add(identity, "wwid", attribute(disk + "/device/wwid"));
	// VPD page 0x80: four bytes of header, then the serial.
	add(identity, "serial", attribute(disk + "/device/vpd_pg80", 4));
	add(identity, "serial", attribute(disk + "/device/serial"));
	add(identity, "serial", attribute(disk + "/serial"));
	add(identity, "serial", usb_serial(disk));
	add(identity, "vendor", attribute(disk + "/device/vendor"));
	add(identity, "model", attribute(disk + "/device/model"));
	std::string backing = attribute(disk + "/loop/backing_file");
	if (!backing.empty())
		add(identity, "loop", backing + "@" + attribute(disk + "/loop/offset"));
	add(identity, "start", start);
	return identity;
}

std::string identity_value(const std::string &identity, const char *key)
{
	std::string prefix = std::string(key) + "=";
	for (std::size_t at = 0; at < identity.size();) {
		std::size_t end = identity.find('\n', at);
		if (end == std::string::npos)
			end = identity.size();
		if (identity.compare(at, prefix.size(), prefix) == 0)
			return identity.substr(at + prefix.size(), end - at - prefix.size());
		at = end + 1;
	}
	return "";
}

std::string identity_difference(const std::string &kept, const std::string &now)
{
	for (const char *key : KEYS) {
		std::string a = identity_value(now, key);
		std::string b = identity_value(kept, key);
		if (a != b && (!a.empty() || !b.empty()))
			return std::string("its ") + key + " is '" + (a.empty() ? "(none)" : a) +
			       "', the journal's drive had '" + (b.empty() ? "(none)" : b) + "'";
	}
	return "";
}

bool same_drive(const std::string &kept, dev_t kept_device, const std::string &now, dev_t device)
{
	for (const char *key : UNIQUE_KEYS) {
		std::string a = identity_value(now, key);
		// A partition and its disk share it: one drive all the same.
		if (!a.empty() && a == identity_value(kept, key))
			return true;
	}
	return kept_device == device;
}
