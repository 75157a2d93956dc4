// Paths taken apart as text, without asking the file system.
#pragma once

#include <string>

// The folder that holds `path`: everything before its last '/', "/" for a
// name in the root, "." for a name with no '/'.
std::string parent_folder(const std::string &path);
