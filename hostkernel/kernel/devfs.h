// The device file system mounted at /dev: the folder and its four character
// devices (null, random, urandom, zero), which no host node stands behind. It
// shadows any "dev" of the root folder. Here are its names, its stat records, its
// listing, and the operations of its descriptors (reads of the devices among
// them). Its inode numbers are its own and the same in every answer: the folder is
// FOLDER_INO, a device 2 + its minor, in a stat and in a listing alike.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/dir_entry.h"

namespace hk {

enum class Device { None, Null, Zero, Random, Urandom };

struct OpenFile;

namespace devfs {

// The name of the folder in the root that /dev shadows.
constexpr std::string_view MOUNT_NAME = "dev";
constexpr uint64_t FOLDER_INO = 1;

// Whether the component name of a folder is /dev: the root's "dev".
constexpr bool is_mount(bool in_root, std::string_view name) { return in_root && name == MOUNT_NAME; }
// The device of that name in /dev, or Device::None.
Device find(std::string_view name);

// Linux x86-64 stat records of the folder and of a device.
void stat_folder(struct stat& out);
void stat_device(Device d, struct stat& out);
// The root folder's own records with its "dev", if any, replaced by /dev.
void shadow_mount(std::vector<DirEntry>& root_entries);
// Opens /dev (Device::None) or a device: a descriptor of the device file system's
// kind, which no host node stands behind.
void open(Device d, OpenFile& out);
// What mkdirat of name in the folder answers where the device file system
// decides it: in /dev (EEXIST for a device's name, EROFS for any other) and for
// the root's "dev" (EEXIST); nothing elsewhere.
std::optional<int> make_folder(bool in_dev, bool in_root, std::string_view name);

}  // namespace devfs
}  // namespace hk
