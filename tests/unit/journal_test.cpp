// The undo journal on real files: what it writes back, in which order, and
// what it does with a record cut short.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fill_verify_probe/journal.h"
#include "lib/chunk.h"

namespace
{

constexpr std::size_t BLOCK = 4096;

struct scratch {
	std::string folder;
	std::string journal;
	std::string device;
	int device_fd = -1;
};

void make_scratch(scratch &s, unsigned char fill)
{
	char folder[] = "/tmp/journal_test.XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	s.folder = folder;
	s.journal = s.folder + "/journal";
	s.device = s.folder + "/device";
	s.device_fd = open(s.device.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(s.device_fd, 0);
	std::vector<unsigned char> content(4 * BLOCK, fill);
	ASSERT_EQ(pwrite(s.device_fd, content.data(), content.size(), 0),
		  static_cast<ssize_t>(content.size()));
}

void remove_scratch(scratch &s)
{
	close(s.device_fd);
	unlink(s.journal.c_str());
	unlink(s.device.c_str());
	rmdir(s.folder.c_str());
}

std::vector<unsigned char> device_block(const scratch &s, off_t offset)
{
	std::vector<unsigned char> block(BLOCK);
	EXPECT_EQ(pread(s.device_fd, block.data(), BLOCK, offset), static_cast<ssize_t>(BLOCK));
	return block;
}

// A new journal for the scratch device of four blocks, with its header in
// `header`; its descriptor.
int create_journal(const scratch &s, journal_header &header)
{
	header.device_path = s.device;
	header.claimed_bytes = 4 * BLOCK;
	header.block_bytes = BLOCK;
	return journal_create(s.journal.c_str(), header);
}

// Two records of one place, as when a probe kept a block, wrote it, and then
// kept the same place again: only the first holds what was there before.
TEST(Journal, WritesBackTheFirstRecordOfAPlaceLast)
{
	scratch s;
	make_scratch(s, 0x11);
	journal_header header;
	int fd = create_journal(s, header);
	ASSERT_GE(fd, 0);
	std::vector<unsigned char> before(BLOCK, 0xaa);
	std::vector<unsigned char> probed(BLOCK, 0xbb);
	std::vector<unsigned char> other(2 * BLOCK, 0xcc);
	ASSERT_EQ(journal_append(fd, BLOCK, before.data(), BLOCK), 0);
	ASSERT_EQ(journal_append(fd, 2 * BLOCK, other.data(), 2 * BLOCK), 0);
	ASSERT_EQ(journal_append(fd, BLOCK, probed.data(), BLOCK), 0);
	ASSERT_EQ(journal_sync(fd), 0);
	close(fd);

	fd = open(s.journal.c_str(), O_RDONLY | O_CLOEXEC);
	journal_header read;
	ASSERT_EQ(journal_read_header(fd, read), 0);
	EXPECT_EQ(read.device_path, s.device);
	std::uint64_t bytes = 0;
	ASSERT_EQ(journal_restore(fd, read, s.device_fd, bytes), 0);
	EXPECT_EQ(bytes, 4 * BLOCK);
	EXPECT_EQ(device_block(s, BLOCK), before);
	EXPECT_EQ(device_block(s, 3 * BLOCK), std::vector<unsigned char>(BLOCK, 0xcc));
	// Again, as an interrupted undo is run again: the same result.
	ASSERT_EQ(journal_restore(fd, read, s.device_fd, bytes), 0);
	EXPECT_EQ(device_block(s, BLOCK), before);
	close(fd);
	remove_scratch(s);
}

// A record whose data did not all reach the file ends the journal: nothing
// it covers was written yet.
TEST(Journal, ARecordCutShortIsLeftOut)
{
	scratch s;
	make_scratch(s, 0x22);
	journal_header header;
	int fd = create_journal(s, header);
	ASSERT_GE(fd, 0);
	std::vector<unsigned char> kept(BLOCK, 0x33);
	ASSERT_EQ(journal_append(fd, 0, kept.data(), BLOCK), 0);
	ASSERT_EQ(journal_append(fd, BLOCK, kept.data(), BLOCK), 0);
	off_t size = lseek(fd, 0, SEEK_END);
	ASSERT_EQ(ftruncate(fd, size - 100), 0);
	std::uint64_t bytes = 0;
	ASSERT_EQ(journal_restore(fd, header, s.device_fd, bytes), 0);
	EXPECT_EQ(bytes, BLOCK);
	EXPECT_EQ(device_block(s, 0), kept);
	EXPECT_EQ(device_block(s, BLOCK), std::vector<unsigned char>(BLOCK, 0x22));
	close(fd);
	remove_scratch(s);
}

// A record is at most a chunk, the most the probe keeps at once, so that
// its length fits in memory on a 32-bit machine too: a longer one is
// refused, and the journal stays as it was.
TEST(Journal, ARecordLongerThanAChunkIsRefused)
{
	scratch s;
	make_scratch(s, 0x55);
	journal_header header;
	int fd = create_journal(s, header);
	ASSERT_GE(fd, 0);
	off_t empty = lseek(fd, 0, SEEK_END);
	std::vector<unsigned char> large(CHUNK_BYTES + BLOCK, 0x66);
	errno = 0;
	EXPECT_EQ(journal_append(fd, 0, large.data(), large.size()), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(lseek(fd, 0, SEEK_END), empty);
	close(fd);
	remove_scratch(s);
}

TEST(Journal, AFileThatIsNoJournalIsRefused)
{
	scratch s;
	make_scratch(s, 0x44);
	journal_header header;
	EXPECT_EQ(journal_read_header(s.device_fd, header), 1);
	remove_scratch(s);
}

} // namespace
