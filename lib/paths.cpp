/*
 * Cuts at the last slash: "a/b" gives "a", and so does "a/".
 */
#include "lib/paths.h"

std::string parent_folder(const std::string &path)
{
	std::size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	if (slash == 0)
		return "/";
	return path.substr(0, slash);
}
