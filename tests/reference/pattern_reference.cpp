// Writes the first BYTES bytes that a correct test file holds to standard
// output. Written apart from the tool's generator, with the recurrence and
// byte order spelt out, so that tests can check files against the format
// itself: 64-bit words w[k] = w[k-1] * 6364136223846793005 + 1442695041
// (mod 2^64), w[0] = 0x9e3779b97f4a7c15, the file being w[1], w[2], ... each
// least significant byte first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s BYTES\n", argv[0]);
		return 2;
	}
	unsigned long long remaining = std::strtoull(argv[1], nullptr, 10);

	std::uint64_t word = 0x9e3779b97f4a7c15ULL;
	std::vector<unsigned char> out(1 << 20);
	while (remaining > 0) {
		std::size_t filled = 0;
		while (filled < out.size()) {
			word = word * 6364136223846793005ULL + 1442695041ULL;
			for (int byte = 0; byte < 8; byte++)
				out[filled++] = static_cast<unsigned char>(word >> (8 * byte));
		}
		std::size_t take =
		    remaining < out.size() ? static_cast<std::size_t>(remaining) : out.size();
		if (std::fwrite(out.data(), 1, take, stdout) != take)
			return 1;
		remaining -= take;
	}
	return std::fflush(stdout) == 0 ? 0 : 1;
}
