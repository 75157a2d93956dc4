// find_sector SECTOR_FILE: prints, one per line, the byte offset of every
// 512-byte sector of standard input (at offsets that are multiples of 512)
// whose content equals the first 512 bytes of SECTOR_FILE. The end-to-end
// tests feed it a device image to find where a file system put a given
// sector of the test file. Returns 0 after reading all input, 2 on a usage
// or read error.
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

constexpr std::size_t SECTOR_BYTES = 512;
constexpr std::size_t READ_BYTES = 1 << 20;

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s SECTOR_FILE < IMAGE\n", argv[0]);
		return 2;
	}
	unsigned char sector[SECTOR_BYTES];
	std::FILE *needle = std::fopen(argv[1], "rb");
	if (needle == nullptr || std::fread(sector, 1, SECTOR_BYTES, needle) != SECTOR_BYTES) {
		std::fprintf(stderr, "%s: cannot read %zu bytes from %s\n", argv[0], SECTOR_BYTES,
			     argv[1]);
		return 2;
	}
	std::fclose(needle);

	// fread fills the buffer whole except at the end of input, so every
	// sector of the buffer starts at a multiple of 512 in the input.
	std::vector<unsigned char> data(READ_BYTES);
	unsigned long long offset = 0;
	for (;;) {
		std::size_t got = std::fread(data.data(), 1, data.size(), stdin);
		for (std::size_t at = 0; at + SECTOR_BYTES <= got; at += SECTOR_BYTES)
			if (std::memcmp(data.data() + at, sector, SECTOR_BYTES) == 0)
				std::printf("%llu\n", offset + at);
		offset += got;
		if (got < data.size())
			break;
	}
	if (std::ferror(stdin) != 0) {
		std::fprintf(stderr, "%s: read error at byte %llu\n", argv[0], offset);
		return 2;
	}
	return 0;
}
