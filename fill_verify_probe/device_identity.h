// What names a drive beyond its path, from sysfs: a device node can be given
// to another drive (a loop number freed and taken, a second stick of the
// same size coming back as the same /dev/sdX), so a journal keeps what the
// drive itself says it is.
#pragma once

#include <string>
#include <sys/types.h>

// The identity of the block device `device` as "key=value" lines, each key
// at most once, in this order: "wwid" (a world-wide name: SCSI and SATA
// disks, NVMe namespaces), "serial" (SCSI VPD page 0x80, an NVMe
// controller's, a virtio disk's, or the USB device's a stick hangs from),
// "vendor", "model", "loop" (a loop device's backing file) and "start" (a
// partition's first sector). Empty when sysfs says nothing.
std::string device_identity(dev_t device);

// The value of `key` in the identity `identity`, or empty.
std::string identity_value(const std::string &identity, const char *key);

// How the identity `now` differs from `kept` (the journal's): the first key
// both have with different values, as "its KEY is 'A', the journal's drive
// had 'B'"; empty when none does.
std::string identity_difference(const std::string &kept, const std::string &now);

// Whether `kept` (with device number `kept_device`) and `now` (`device`)
// name one drive: a wwid, serial or loop backing file both have and that is
// the same; without one, the same device number.
bool same_drive(const std::string &kept, dev_t kept_device, const std::string &now, dev_t device);
