// The undo journal on real files: what it writes back, in which order, and
// what it does with a record cut short or damaged, a drive that refuses
// write-backs, a drive that is not the journal's, blocks never written.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fill_verify_probe/block_device.h"
#include "fill_verify_probe/journal.h"
#include "fill_verify_probe/stream_block.h"
#include "lib/chunk.h"

namespace
{

constexpr std::size_t BLOCK = 4096;
constexpr std::size_t DEVICE_BLOCKS = 16;
constexpr std::uint64_t RUN = (1ULL << 62) + 777;
constexpr std::uint64_t NONE = UINT64_MAX;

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
	std::vector<unsigned char> content(DEVICE_BLOCKS * BLOCK, fill);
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

void put_block(const scratch &s, off_t offset, const std::vector<unsigned char> &block)
{
	ASSERT_EQ(pwrite(s.device_fd, block.data(), block.size(), offset),
		  static_cast<ssize_t>(block.size()));
}

std::vector<unsigned char> probe_block(std::uint64_t offset)
{
	std::vector<unsigned char> block(BLOCK);
	fill_stream_at(block.data(), BLOCK, offset, RUN);
	return block;
}

// A new journal for the scratch device, with its header in `header`; its
// descriptor.
int create_journal(const scratch &s, journal_header &header)
{
	header.device_path = s.device;
	header.claimed_bytes = DEVICE_BLOCKS * BLOCK;
	header.block_bytes = BLOCK;
	header.run = RUN;
	header.identity = "loop=/somewhere/drive.img@0\n";
	return journal_create(s.journal.c_str(), header);
}

// A layer for the tests: writes at and past `fail_from` fail with EIO and
// change nothing; byte 100 of the block at `flip_at` reads back inverted.
struct failing_device {
	block_device below;
	std::uint64_t fail_from;
	std::uint64_t flip_at;
};

int failing_read(void *context, std::uint64_t offset, unsigned char *data, std::size_t length)
{
	auto *layer = static_cast<failing_device *>(context);
	if (device_read(layer->below, offset, data, length) != 0)
		return -1;
	if (layer->flip_at >= offset && layer->flip_at < offset + length)
		data[layer->flip_at - offset + 100] ^= 0xff;
	return 0;
}

int failing_write(void *context, std::uint64_t offset, const unsigned char *data,
		  std::size_t length)
{
	auto *layer = static_cast<failing_device *>(context);
	if (offset + length > layer->fail_from) {
		errno = EIO;
		return -1;
	}
	return device_write(layer->below, offset, data, length);
}

int failing_sync(void *context)
{
	return device_sync(static_cast<failing_device *>(context)->below);
}

// What happened to the drive and the journal between the probe's keeping
// ten blocks (records 1 to 10, of blocks 2 to 11) and the write back.
struct journal_case {
	// cppcheck-suppress unusedStructMember
	const char *name;
	enum {
		written,       // the probe wrote all ten
		not_yet,       // it died before writing any
		flip_data,     // a byte of record `record`'s data flipped
		flip_head,     // a byte of record `record`'s head flipped
		cut_short,     // the last record cut short, its block not written
		refused,       // the drive fails writes from block 7 on
		another_drive, // the drive holds other data everywhere
		read_flipped,  // the probed block of record `record` has a bit changed
		read_side,     // the block of record `record` reads back with a byte changed
	} what;
	std::size_t record;
	// Expected: the status, the records named damaged and failed, and the
	// blocks written back.
	int status;
	std::vector<std::size_t> damaged;
	std::vector<std::size_t> failed;
	std::uint64_t restored_blocks;
};

const journal_case journal_cases[] = {
    {"every record whole", journal_case::written, 0, 0, {}, {}, 10},
    {"died before writing", journal_case::not_yet, 0, 0, {}, {}, 0},
    {"a flipped byte in a record's data", journal_case::flip_data, 4, -1, {4}, {}, 9},
    {"a flipped byte in a record's head", journal_case::flip_head, 4, -1, {4}, {}, 9},
    {"the last record cut short", journal_case::cut_short, 10, 0, {}, {}, 9},
    {"the drive refuses write-backs past an offset",
     journal_case::refused,
     0,
     -1,
     {},
     {6, 7, 8, 9, 10},
     5},
    {"another drive at the journal's path", journal_case::another_drive, 0, -1, {}, {}, 0},
    {"a probed block with a bit changed", journal_case::read_flipped, 3, 0, {}, {}, 10},
    // Kept as it reads; written back, it holds what it held before.
    {"a block whose reads change a byte", journal_case::read_side, 3, 0, {}, {}, 10},
};

class JournalRestore : public testing::TestWithParam<journal_case>
{
};

std::vector<std::size_t> numbers(const std::vector<journal_record_note> &notes)
{
	std::vector<std::size_t> found(notes.size());
	std::transform(notes.begin(), notes.end(), found.begin(),
		       [](const journal_record_note &note) { return note.number; });
	return found;
}

TEST_P(JournalRestore, PutsBackEveryWholeRecordAndNamesTheRest)
{
	const journal_case &c = GetParam();
	scratch s;
	make_scratch(s, 0x11);
	std::vector<std::vector<unsigned char>> originals;
	for (std::size_t k = 0; k < DEVICE_BLOCKS; k++) {
		std::vector<unsigned char> block(BLOCK, static_cast<unsigned char>(0x20 + k));
		put_block(s, static_cast<off_t>(k * BLOCK), block);
		originals.push_back(block);
	}
	journal_header header;
	int fd = create_journal(s, header);
	ASSERT_GE(fd, 0);
	std::vector<off_t> record_at;
	for (std::size_t k = 2; k < 12; k++) {
		record_at.push_back(lseek(fd, 0, SEEK_END));
		std::vector<unsigned char> read = originals[k];
		if (c.what == journal_case::read_side && k == c.record + 1)
			read[100] ^= 0xff;
		ASSERT_EQ(journal_append(fd, k * BLOCK, read.data(), BLOCK), 0);
	}
	ASSERT_EQ(journal_sync(fd), 0);
	// The probe's writes.
	std::size_t last = c.what == journal_case::cut_short ? 11 : 12;
	if (c.what != journal_case::not_yet)
		for (std::size_t k = 2; k < last; k++)
			put_block(s, static_cast<off_t>(k * BLOCK), probe_block(k * BLOCK));
	unsigned char byte = 0;
	off_t flip_at = -1;
	if (c.what == journal_case::flip_data)
		flip_at = record_at[c.record - 1] + 40 + 1000;
	else if (c.what == journal_case::flip_head)
		flip_at = record_at[c.record - 1] + 12;
	if (flip_at >= 0) {
		ASSERT_EQ(pread(fd, &byte, 1, flip_at), 1);
		byte ^= 0x04;
		ASSERT_EQ(pwrite(fd, &byte, 1, flip_at), 1);
	}
	if (c.what == journal_case::cut_short) {
		ASSERT_EQ(ftruncate(fd, lseek(fd, 0, SEEK_END) - 100), 0);
	}
	if (c.what == journal_case::another_drive)
		for (std::size_t k = 0; k < DEVICE_BLOCKS; k++)
			put_block(s, static_cast<off_t>(k * BLOCK),
				  std::vector<unsigned char>(BLOCK,
							     static_cast<unsigned char>(0x90 + k)));
	if (c.what == journal_case::read_flipped) {
		std::vector<unsigned char> block = probe_block((c.record + 1) * BLOCK);
		block[200] ^= 0x01;
		put_block(s, static_cast<off_t>((c.record + 1) * BLOCK), block);
	}
	std::vector<std::vector<unsigned char>> before;
	for (std::size_t k = 0; k < DEVICE_BLOCKS; k++)
		before.push_back(device_block(s, static_cast<off_t>(k * BLOCK)));

	fd_device bottom = {s.device_fd};
	failing_device failing = {
	    fd_block_device(bottom), c.what == journal_case::refused ? 7 * BLOCK : NONE,
	    c.what == journal_case::read_side ? (c.record + 1) * BLOCK : NONE};
	block_device device = {&failing, failing_read, failing_write, failing_sync};
	journal_outcome outcome;
	EXPECT_EQ(journal_restore(fd, header, device, false, outcome), c.status);
	EXPECT_EQ(numbers(outcome.damaged), c.damaged);
	EXPECT_EQ(numbers(outcome.failed), c.failed);
	EXPECT_EQ(outcome.restored_bytes, c.restored_blocks * BLOCK);
	EXPECT_EQ(outcome.foreign_sectors != 0, c.what == journal_case::another_drive);
	// Each block: back where written back, else as it was before.
	for (std::size_t k = 0; k < DEVICE_BLOCKS; k++) {
		bool back = k >= 2 && k < 12;
		for (std::size_t n : c.damaged)
			back = back && k != n + 1;
		for (std::size_t n : c.failed)
			back = back && k != n + 1;
		back = back && c.what != journal_case::another_drive;
		EXPECT_EQ(device_block(s, static_cast<off_t>(k * BLOCK)),
			  back ? originals[k] : before[k])
		    << "block " << k;
	}
	// The journal kept for what is not back, and only for it: once the
	// drive takes writes again, that is put back too.
	if (c.what == journal_case::refused) {
		ASSERT_EQ(journal_keep_only(s.journal.c_str(), fd, header, outcome.failed), 0);
		close(fd);
		fd = open(s.journal.c_str(), O_RDONLY | O_CLOEXEC);
		journal_header kept;
		ASSERT_EQ(journal_read_header(fd, kept), 0);
		failing.fail_from = NONE;
		EXPECT_EQ(journal_restore(fd, kept, device, false, outcome), 0);
		EXPECT_EQ(outcome.records, 5);
		for (std::size_t k = 2; k < 12; k++)
			EXPECT_EQ(device_block(s, static_cast<off_t>(k * BLOCK)), originals[k]);
	}
	close(fd);
	remove_scratch(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalRestore, testing::ValuesIn(journal_cases),
			 [](const testing::TestParamInfo<journal_case> &param) {
				 std::string name = param.param.name;
				 for (char &ch : name)
					 if (!std::isalnum(static_cast<unsigned char>(ch)))
						 ch = '_';
				 return name;
			 });

// Two records of one place, as when a probe kept a block, wrote it, and then
// kept the same place again (a wrap): only the first holds what was there
// before.
TEST(Journal, WritesBackTheFirstRecordOfAPlaceLast)
{
	scratch s;
	make_scratch(s, 0x11);
	journal_header header;
	int fd = create_journal(s, header);
	ASSERT_GE(fd, 0);
	std::vector<unsigned char> before(BLOCK, 0xaa);
	std::vector<unsigned char> probed = probe_block(BLOCK);
	std::vector<unsigned char> other(2 * BLOCK, 0xcc);
	put_block(s, BLOCK, before);
	put_block(s, 2 * BLOCK, other);
	ASSERT_EQ(journal_append(fd, BLOCK, before.data(), BLOCK), 0);
	ASSERT_EQ(journal_append(fd, 2 * BLOCK, other.data(), 2 * BLOCK), 0);
	ASSERT_EQ(journal_append(fd, BLOCK, probed.data(), BLOCK), 0);
	ASSERT_EQ(journal_sync(fd), 0);
	close(fd);
	// The second probe write of the place, and the other range's.
	put_block(s, BLOCK, probe_block(5 * BLOCK));
	put_block(s, 2 * BLOCK, probe_block(2 * BLOCK));
	put_block(s, 3 * BLOCK, probe_block(3 * BLOCK));

	fd = open(s.journal.c_str(), O_RDONLY | O_CLOEXEC);
	journal_header read;
	ASSERT_EQ(journal_read_header(fd, read), 0);
	EXPECT_EQ(read.device_path, s.device);
	EXPECT_EQ(read.run, RUN);
	EXPECT_EQ(read.identity, header.identity);
	fd_device bottom = {s.device_fd};
	journal_outcome outcome;
	ASSERT_EQ(journal_restore(fd, read, fd_block_device(bottom), false, outcome), 0);
	EXPECT_EQ(outcome.restored_bytes, 4 * BLOCK);
	EXPECT_EQ(device_block(s, BLOCK), before);
	EXPECT_EQ(device_block(s, 3 * BLOCK), std::vector<unsigned char>(BLOCK, 0xcc));
	// Again, as an interrupted undo is run again: the same result, and
	// nothing written, since everything holds its original.
	ASSERT_EQ(journal_restore(fd, read, fd_block_device(bottom), false, outcome), 0);
	EXPECT_EQ(outcome.restored_bytes, 0);
	EXPECT_EQ(device_block(s, BLOCK), before);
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
