/*
 * Folds bytes into a running hash; input split across calls hashes the same.
 */
#include "lib/hash.h"

std::uint64_t fnv(std::uint64_t hash, const unsigned char *data, std::size_t length)
{
	for (std::size_t i = 0; i < length; i++)
		hash = (hash ^ data[i]) * 1099511628211ULL;
	return hash;
}
