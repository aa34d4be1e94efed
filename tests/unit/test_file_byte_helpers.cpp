// SPDX-License-Identifier: BSD-2-Clause
// The -d path check, file loading and the byte helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general/program_general_usage.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a new folder of its own and removes it with its contents afterwards, so tests
// may reuse file names.
class scratch_folder : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "mirvos-unit-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, which is why the pattern is a modifiable
        // string and is read back afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // The stream is a temporary that closes at the end of its statement, so the contents are in
    // the file before the path is returned. A name may contain a subfolder, which must already
    // exist.
    std::string write(const std::string& name, const std::string& contents) const {
        const fs::path path = folder / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path.string();
    }

    fs::path folder;
};

// The view's length decides, so zero bytes inside a std::string are kept, while a literal ends at
// its first zero.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

} // namespace

using directory_path_check = scratch_folder;

// The first byte alone is enough for a refusal: "./file.fw" fails for its dot and " file" for its
// blank. A refusal must still store path_kind_file, which the preset 0x55 makes visible.
TEST_F(directory_path_check, RejectsPathsByTheirFirstByte) {
    for (const char* path : {"", ".", "./file.fw", "-i", " file", "!x", "\x80zz", "\xff"}) {
        std::uint8_t kind = 0x55;
        EXPECT_EQ(directory_path_verification(path, &kind), nullptr) << "path: " << path;
        EXPECT_EQ(kind, path_kind_file) << "path: " << path;
    }
}

// A path that does not exist is accepted if a file could be created there, which the check finds
// out by creating one. It must remove that trial file again and must not truncate a file that was
// there before.
TEST_F(directory_path_check, ClassifiesExistingAndNewEntries) {
    const std::string file = write("image.fw", "data");
    const std::string new_file = (folder / "new.fw").string();
    const std::string missing_folder = (folder / "missing" / "new.fw").string();
    struct entry {
        std::string path;
        bool accepted;
        std::uint8_t kind;
    } const cases[] = {
        {file, true, path_kind_file},
        {folder.string(), true, path_kind_directory},
        {new_file, true, path_kind_file},
        {missing_folder, false, path_kind_file},
    };
    for (const entry& expected : cases) {
        std::uint8_t kind = 0;
        const char* result = directory_path_verification(expected.path.c_str(), &kind);
        // On success the function returns the caller's own pointer, so this compares addresses,
        // not texts.
        EXPECT_EQ(result, expected.accepted ? expected.path.c_str() : nullptr) << expected.path;
        EXPECT_EQ(kind, expected.kind) << expected.path;
    }
    // symlink_status looks at the entry itself without following it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(new_file))) << "the trial file was left behind";
    EXPECT_EQ(std::ifstream(file).rdbuf()->sgetc(), 'd') << "an existing file was changed";
}

// Creating a trial file through this link would bring target.fw into being. The check must refuse
// the path and, in cleaning up, must not delete a link it did not make.
TEST_F(directory_path_check, NeverCreatesThroughADanglingLink) {
    const fs::path target = folder / "target.fw";
    const fs::path link = folder / "link.fw";
    fs::create_symlink(target, link);
    std::uint8_t kind = 0;
    EXPECT_EQ(directory_path_verification(link.c_str(), &kind), nullptr);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the existing link was removed";
}

// A FIFO that no writer ever opens blocks whoever opens it for reading: it is refused without
// being opened. Each check runs in a child whose alarm turns a block into a failure.
TEST_F(directory_path_check, RefusesAFifoWithoutOpeningIt) {
    const fs::path fifo = folder / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The child reports through its exit code, since its variables are lost to the parent. If the
    // alarm fires, the child dies by a signal, which does not match exit code 0.
    EXPECT_EXIT(
        {
            ::alarm(5);
            std::uint8_t kind = 0;
            std::exit(directory_path_verification(fifo.c_str(), &kind) == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            ::alarm(5);
            std::int32_t length = -1;
            std::exit(file_data_retrieve(fifo.c_str(), &length).status == status_incorrect_directory
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

using file_ending_check = scratch_folder;

// The path must exist even when no ending is asked for, as the missing file with nullptr shows.
// With nullptr, an existing folder passes as well as a file.
TEST_F(file_ending_check, MatchesTheEndingCaseSensitively) {
    const std::string bin = write("image.bin", "x");
    const std::string upper = write("image.BIN", "x");
    const std::string trailing = write("image.bin.old", "x");
    const std::string short_name = write("in", "x");
    const std::string missing = (folder / "none.bin").string();
    struct entry {
        std::string path;
        const char* ending;
        bool accepted;
    } const cases[] = {
        {bin, ".bin", true},         {upper, ".bin", false},           {trailing, ".bin", false},
        {short_name, ".bin", false}, {missing, ".bin", false},         {missing, nullptr, false},
        {upper, nullptr, true},      {folder.string(), nullptr, true},
    };
    for (const entry& expected : cases) {
        const char* result = directory_file_verification(expected.path.c_str(), expected.ending);
        EXPECT_EQ(result, expected.accepted ? expected.path.c_str() : nullptr)
            << expected.path << " ending " << (expected.ending ? expected.ending : "(none)");
    }
}

using file_loading = scratch_folder;

TEST_F(file_loading, LoadsTheWholeFile) {
    // The length is given because the first byte is zero and would otherwise end the literal: six
    // single bytes and " tail" make 11. The line break bytes and 0x1a would show a load that
    // translates text.
    const std::string contents("\x00\x01\xff\r\n\x1a tail", 11);
    const std::string path = write("image.fw", contents);
    // The negative preset cannot be a file's length, so it shows whether the call stored one.
    std::int32_t length = -7;
    const file_data loaded = file_data_retrieve(path.c_str(), &length);
    ASSERT_EQ(loaded.status, status_success);
    EXPECT_EQ(length, 11);
    EXPECT_EQ(loaded.bytes, bytes_of(contents));
    EXPECT_EQ(file_size_retrieve(path.c_str()), 11);
}

// An empty buffer is no sign of failure; callers have to look at the status to tell an empty file
// from one that could not be loaded.
TEST_F(file_loading, EmptyFileGivesAnEmptyBuffer) {
    const std::string path = write("empty.bin", "");
    std::int32_t length = -7;
    const file_data loaded = file_data_retrieve(path.c_str(), &length);
    ASSERT_EQ(loaded.status, status_success);
    EXPECT_TRUE(loaded.bytes.empty());
    EXPECT_EQ(length, 0);
}

// The loader reports through its status and leaves the length unwritten, while the size query has
// just its return value and uses -1.
TEST_F(file_loading, MissingFileLeavesTheLengthAlone) {
    const std::string path = (folder / "missing.fw").string();
    std::int32_t length = -7;
    EXPECT_EQ(file_data_retrieve(path.c_str(), &length).status, status_incorrect_directory);
    EXPECT_EQ(length, -7);
    EXPECT_EQ(file_size_retrieve(path.c_str()), -1);
}

TEST_F(file_loading, AcceptsExactlyTheSizeLimit) {
    const fs::path path = folder / "limit.fw";
    std::ofstream(path, std::ios::binary).put('\x5a');
    // Resizing extends the file with zero bytes, so 16777215 bytes need not be written out. The
    // one byte put first proves that real content was loaded.
    fs::resize_file(path, file_size_limit);
    std::int32_t length = 0;
    const file_data loaded = file_data_retrieve(path.c_str(), &length);
    ASSERT_EQ(loaded.status, status_success);
    EXPECT_EQ(length, 0xFFFFFF);
    ASSERT_EQ(loaded.bytes.size(), 0xFFFFFFu);
    EXPECT_EQ(loaded.bytes.front(), 0x5a);
}

TEST_F(file_loading, OneByteOverTheLimitGivesStatus13AndReadsNothing) {
    const fs::path path = folder / "over.fw";
    std::ofstream(path, std::ios::binary).put('\x5a');
    // One byte more makes 0x1000000. The length keeps its preset, so the size is checked before
    // the length is stored.
    fs::resize_file(path, file_size_limit + 1);
    std::int32_t length = -7;
    const file_data loaded = file_data_retrieve(path.c_str(), &length);
    EXPECT_EQ(loaded.status, status_file_oversize);
    EXPECT_TRUE(loaded.bytes.empty());
    EXPECT_EQ(length, -7);
}

TEST_F(file_loading, AShortReadGivesNoBuffer) {
    // A directory has a size but cannot be read: the read comes up short.
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    // With a reported size of 0 no bytes would be asked for, and the read could not come up short.
    if (status.st_size == 0) {
        GTEST_SKIP() << "directories report no size on this file system";
    }
    std::int32_t length = 0;
    EXPECT_EQ(file_data_retrieve(folder.c_str(), &length).status, status_incorrect_directory);
}

TEST_F(file_loading, AFileLongerThanItsSizeGivesNoBuffer) {
    // Kernel files report a size of 0 and still deliver bytes, as a file that grows while it is
    // loaded would: only its first bytes would reach the buffer.
    const char* path = "/proc/self/status";
    struct stat status {};
    if (::stat(path, &status) != 0 || status.st_size != 0) {
        GTEST_SKIP() << "no size-0 kernel file to read here";
    }
    std::int32_t length = -1;
    const file_data loaded = file_data_retrieve(path, &length);
    EXPECT_EQ(loaded.status, status_incorrect_directory);
    EXPECT_TRUE(loaded.bytes.empty());
    // Here the size of 0 was stored before the surplus bytes were noticed. After a failure the
    // length may thus be changed or not, so callers must go by the status.
    EXPECT_EQ(length, 0);
}

// Adds views of the folder as a user would find it: the contents of a file and the names present.
// A leftover temporary file shows up as an extra name.
class replacement_output : public scratch_folder {
  protected:
    // A missing file reads as an empty string, so tests that expect text also prove that the file
    // exists.
    std::string read(const std::string& name) const {
        std::ifstream in(folder / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        // Directory order is unspecified, hence the sort below. Subfolders are listed by name
        // without being entered.
        for (const auto& entry : fs::directory_iterator(folder)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};

// New content goes to a temporary file beside the target and takes the target's place at the
// commit, so a reader sees either the old content or the new, not a part of it.
TEST_F(replacement_output, TheTargetChangesOnlyAtTheCommit) {
    const std::string target = write("out.txt", "earlier");
    replacement_file output;
    ASSERT_TRUE(replacement_file_open(output, target.c_str(), "wb"));
    std::fputs("new content", output.file);
    // Without the flush the text could still sit in the stream's buffer, and the unchanged target
    // would prove less.
    std::fflush(output.file);
    EXPECT_EQ(read("out.txt"), "earlier");
    EXPECT_EQ(names(), (std::vector<std::string>{"out.txt", "out.txt.tmp"}));
    ASSERT_TRUE(replacement_file_commit(output));
    EXPECT_EQ(read("out.txt"), "new content");
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

TEST_F(replacement_output, AnUncommittedFileLeavesTheTargetAsItWas) {
    const std::string target = write("out.txt", "earlier");
    {
        // The inner block ends the object's life without a commit; its destructor has to close and
        // remove the temporary file before the names are checked.
        replacement_file output;
        ASSERT_TRUE(replacement_file_open(output, target.c_str(), "wb"));
        std::fputs("partial", output.file);
    }
    EXPECT_EQ(read("out.txt"), "earlier");
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});

    // Without an earlier file there is no target afterwards either.
    {
        replacement_file output;
        ASSERT_TRUE(replacement_file_open(output, (folder / "new.txt").c_str(), "w"));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

// When "out.txt.tmp" is taken, a number is appended and the next name is used. The file already
// there must neither be overwritten nor be removed by the commit.
TEST_F(replacement_output, ATemporaryNameInUseIsLeftAlone) {
    write("out.txt.tmp", "someone else's");
    const std::string target = (folder / "out.txt").string();
    replacement_file output;
    ASSERT_TRUE(replacement_file_open(output, target.c_str(), "wb"));
    EXPECT_EQ(output.temporary, target + ".tmp1");
    ASSERT_TRUE(replacement_file_commit(output));
    EXPECT_EQ(read("out.txt.tmp"), "someone else's");
    EXPECT_EQ(names(), (std::vector<std::string>{"out.txt", "out.txt.tmp"}));
}

// A folder, a FIFO or a device in the target's place is never replaced by a file (nor written
// through), nor is a kernel file; the open fails and leaves nothing behind.
TEST_F(replacement_output, ATargetThatIsNoRegularFileIsRefused) {
    fs::create_directory(folder / "out.txt");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    // The link itself could be followed; what it names is the reason for the refusal.
    fs::create_symlink("/dev/null", folder / "to-null");
    fs::create_symlink("/proc/self/status", folder / "to-proc");
    for (const char* name : {"out.txt", "pipe", "to-null", "to-proc"}) {
        replacement_file output;
        EXPECT_FALSE(replacement_file_open(output, (folder / name).c_str(), "wb")) << name;
        // refused_link marks a link that was not followed because of its owner. These refusals
        // concern the kind of target, so it stays false.
        EXPECT_FALSE(output.refused_link) << name;
    }
    EXPECT_TRUE(fs::is_directory(folder / "out.txt"));
    // Replacing a device node would swap it for a regular file, which this would reveal when the
    // tests run with enough rights to do so.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(names(), (std::vector<std::string>{"out.txt", "pipe", "to-null", "to-proc"}));
}

TEST_F(replacement_output, ARunEndingBeforeTheCommitRemovesTheTemporaryFile) {
    const std::string target = write("out.txt", "earlier");
    // error_message ends the process with the status as its exit code. Locals are not destroyed on
    // such an exit, so the destructor cannot do the removal; it must happen on the exit path
    // itself. The parent then inspects the folder the child left.
    EXPECT_EXIT(
        {
            replacement_file output;
            replacement_file_open(output, target.c_str(), "wb");
            std::fputs("partial", output.file);
            error_message(status_transfer_failed);
        },
        ::testing::ExitedWithCode(status_transfer_failed), "");
    EXPECT_EQ(read("out.txt"), "earlier");
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

// A symbolic link given as the target: the file it names is replaced and the link stays,
// whether the link is relative, absolute, or names a file that does not exist yet. An existing
// "<file>.tmp" beside the named file is left alone.
TEST_F(replacement_output, ASymbolicLinkKeepsPointingAtTheReplacedFile) {
    fs::create_directory(folder / "real");
    struct link_case {
        const char* name;
        fs::path link_text; // what the link holds
        bool file_exists;
    };
    // The relative text is resolved from the folder that holds the link, not from the working
    // directory.
    const link_case cases[] = {
        {"relative", fs::path("real") / "zoning.txt", true},
        {"absolute", folder / "real" / "zoning.txt", true},
        {"to a file not there yet", fs::path("real") / "zoning.txt", false},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same state. Removing a missing file is no error, and the old
        // link must go before a new one can take its name.
        fs::remove(folder / "real" / "zoning.txt");
        if (c.file_exists) {
            write("real/zoning.txt", "earlier");
        }
        write("real/zoning.txt.tmp", "someone else's");
        fs::remove(folder / "link.txt");
        fs::create_symlink(c.link_text, folder / "link.txt");

        replacement_file output;
        ASSERT_TRUE(replacement_file_open(output, (folder / "link.txt").c_str(), "wb"));
        std::fputs("new content", output.file);
        ASSERT_TRUE(replacement_file_commit(output));
        // Putting the new file at the given path would have replaced the link itself, so the link
        // must be resolved first and the file it names replaced instead.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "link.txt")));
        EXPECT_EQ(fs::read_symlink(folder / "link.txt"), c.link_text);
        EXPECT_EQ(read("real/zoning.txt"), "new content");
        EXPECT_EQ(read("real/zoning.txt.tmp"), "someone else's");
        // The list covers the top folder alone: no temporary file may be left beside the link
        // either.
        EXPECT_EQ(names(), (std::vector<std::string>{"link.txt", "real"}));
    }
}

// A folder like /tmp: sticky and world-writable, owned by root.
class shared_sticky_folder : public replacement_output {
  protected:
    // A bare number different from root's is enough, since changing ownership does not need an
    // account with that id.
    static constexpr uid_t other_user = 4711;
    void SetUp() override {
        replacement_output::SetUp();
        // Skipping in SetUp keeps the test body from running; TearDown still removes the folder.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "links of another user need root (chown)";
        }
        // 01777 is the sticky bit plus full rights for everyone. mkdtemp made the folder with
        // rights for its owner alone.
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        victim = write("victim", "another user's file");
    }
    // A symbolic link owned by `owner`.
    void plant_link(const fs::path& text, const std::string& name, uid_t owner) const {
        fs::create_symlink(text, folder / name);
        // lchown changes the owner of the link itself. chown would follow it and change the
        // victim, or fail on a dangling link.
        ASSERT_EQ(::lchown((folder / name).c_str(), owner, owner), 0);
    }
    std::string victim;
};

// Links another user planted as the target, or as a link on the way to it, are not followed
// (whatever fs.protected_symlinks says): the open fails, says why, and changes nothing.
TEST_F(shared_sticky_folder, AnotherUsersLinkIsNotFollowed) {
    // The chain is out.prom, then second, then the victim. In the second case the first link
    // belongs to root and may be followed, so the refusal must come from checking the next link
    // too. The third shows that a missing end of the chain does not lead to a file being created
    // there.
    struct link_case {
        const char* name;
        uid_t first_owner;       // the link given as target, to "second"
        uid_t second_owner;      // "second", to the victim
        bool second_is_dangling; // "second" names a file not there
    } const cases[] = {
        {"the target itself", other_user, 0, false},
        {"a link on the way", 0, other_user, false},
        {"a link to nothing", other_user, 0, true},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.name);
        plant_link("second", "out.prom", c.first_owner);
        plant_link(c.second_is_dangling ? folder / "absent" : fs::path(victim), "second",
                   c.second_owner);
        replacement_file output;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(replacement_file_open(output, (folder / "out.prom").c_str(), "w"));
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(output.refused_link);
        // The message names the path the caller gave, even if the link refused was the one behind
        // it.
        EXPECT_TRUE(message.starts_with("Refusing to follow the symbolic link " +
                                        (folder / "out.prom").string()))
            << message;
        EXPECT_EQ(read("victim"), "another user's file");
        EXPECT_EQ(names(), (std::vector<std::string>{"out.prom", "second", "victim"}));
        // Removing a path deletes the link, not what it names, and frees both names for the next
        // case.
        fs::remove(folder / "out.prom");
        fs::remove(folder / "second");
    }
}

// The caller's own link, or one of the folder's owner, is followed as anywhere else; a link
// another user planted under the temporary name is left alone and not written through.
TEST_F(shared_sticky_folder, OwnLinksAreFollowedAndAPlantedTemporaryNameIsPassedOver) {
    // The link under out.prom.tmp is a decoy: the temporary name is built from the file behind the
    // link, real.prom. That name plus ".tmp" is taken by a second planted link, so ".tmp1" is
    // used.
    plant_link("victim", "out.prom.tmp", other_user);
    plant_link("real.prom", "out.prom", 0);
    write("real.prom", "earlier");
    plant_link("victim", "real.prom.tmp", other_user);
    replacement_file output;
    ASSERT_TRUE(replacement_file_open(output, (folder / "out.prom").c_str(), "w"));
    EXPECT_EQ(output.temporary, (folder / "real.prom.tmp1").string());
    std::fputs("new content", output.file);
    ASSERT_TRUE(replacement_file_commit(output));
    EXPECT_EQ(read("real.prom"), "new content");
    EXPECT_EQ(read("victim"), "another user's file");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "out.prom")));
    EXPECT_EQ(fs::read_symlink(folder / "real.prom.tmp"), "victim");
}

// The replacement has the permission bits of the file it replaces, before its content is
// written; a new file gets those the process creates files with.
TEST_F(replacement_output, TheReplacedFilesPermissionsStay) {
    // The mask belongs to the whole process, so the earlier value is kept and put back at the end
    // for the tests that follow.
    const mode_t mask = ::umask(022);
    // The modes are 0600, 0740 and 0400. None equals the 0644 that a new file gets under this
    // mask, so a replacement that kept the default would fail in each case.
    for (const fs::perms mode :
         {fs::perms::owner_read | fs::perms::owner_write,
          fs::perms::owner_all | fs::perms::group_read, fs::perms::owner_read}) {
        const std::string target = write("out.txt", "earlier");
        fs::permissions(target, mode);
        replacement_file output;
        ASSERT_TRUE(replacement_file_open(output, target.c_str(), "wb"));
        // The check comes before the commit because content written under wider rights could be
        // read by others in the meantime.
        EXPECT_EQ(fs::status(output.temporary).permissions(), mode);
        ASSERT_TRUE(replacement_file_commit(output));
        EXPECT_EQ(fs::status(target).permissions(), mode);
        // The next write must create the file anew; the 0400 file could not be opened for writing
        // by an ordinary owner.
        fs::remove(target);
    }
    replacement_file output;
    ASSERT_TRUE(replacement_file_open(output, (folder / "new.txt").c_str(), "wb"));
    ASSERT_TRUE(replacement_file_commit(output));
    // 0666 without the masked bits 022 leaves 0644.
    EXPECT_EQ(fs::status(folder / "new.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    ::umask(mask);
}

// Width 2 takes the low half of 0x11223344 and writes 33 44; bytes behind the width keep their
// 0xEE. Width 0 succeeds and writes nothing, while width 5, more than the integer holds, gives -1
// and writes nothing.
TEST(integer_packing, WritesTheLowBytesMostSignificantFirst) {
    struct entry {
        std::uint8_t width;
        int result;
        std::vector<std::uint8_t> expected;
    } const cases[] = {
        {1, 0, {0x44, 0xEE, 0xEE, 0xEE, 0xEE}},  {2, 0, {0x33, 0x44, 0xEE, 0xEE, 0xEE}},
        {3, 0, {0x22, 0x33, 0x44, 0xEE, 0xEE}},  {4, 0, {0x11, 0x22, 0x33, 0x44, 0xEE}},
        {5, -1, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}}, {0, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const entry& expected : cases) {
        std::vector<std::uint8_t> destination(5, 0xEE);
        EXPECT_EQ(integer_to_raw_hex_byte(0x11223344, destination, expected.width), expected.result)
            << "width " << int(expected.width);
        EXPECT_EQ(destination, expected.expected) << "width " << int(expected.width);
    }
}

TEST(integer_packing, NeverWritesPastTheDestination) {
    std::vector<std::uint8_t> storage(4, 0xEE);
    // Three bytes do not fit the span of two. The call must refuse before writing, so not even the
    // two that would fit are stored.
    EXPECT_EQ(integer_to_raw_hex_byte(0x11223344, std::span(storage).first(2), 3), -1);
    EXPECT_EQ(storage, std::vector<std::uint8_t>(4, 0xEE));
}

TEST(pattern_search, FindsTheMakerTagAtEveryOffset) {
    const auto tag = bytes_of("TVX");
    // Offsets run from 0 to 253, where the three bytes end exactly at the region's last byte.
    for (std::size_t offset = 0; offset + tag.size() <= 256; ++offset) {
        std::vector<std::uint8_t> region(256, 0xFF);
        std::copy(tag.begin(), tag.end(), region.begin() + offset);
        EXPECT_EQ(memory_search(region, tag, 256, 3), static_cast<int>(offset));
    }
}

TEST(pattern_search, NeverMatchesPastTheDataLength) {
    const auto tag = bytes_of("TVX");
    // The given length limits the search even where the data goes on: with 12 the match at 10
    // would need byte 12, the X, and is refused. The row with 13 bytes ending in "TV" covers a
    // match cut off by the end of the data.
    struct entry {
        std::string data;
        std::uint32_t length;
        int expected;
    } const cases[] = {
        {"..........TVX", 13, 10},
        {"..........TVX", 12, -1}, // the X lies past the given length
        {"...........TV", 13, -1},
        {"TVX", 2, -1},
        {"", 0, -1},
        {"..TVX..TVX", 10, 2}, // the first occurrence of a pattern that cannot overlap itself
    };
    for (const entry& expected : cases) {
        EXPECT_EQ(memory_search(bytes_of(expected.data), tag, expected.length, 3),
                  expected.expected)
            << expected.data << " length " << expected.length;
    }
}

// The search looks at one byte per pattern length and tests the starts that would put a pattern
// byte there. A pattern that repeats a byte may thus be found later than its first occurrence:
// here the result is 1 although 0 matches as well. "TVX" has no repeated byte, so a sample fits
// one start at most.
TEST(pattern_search, ReturnsTheLatestCandidateOfTheFirstSample) {
    // Samples at 1 and 3: at sample 1 the candidate starting at 1 is tried before the one at 0.
    EXPECT_EQ(memory_search(bytes_of("AAAA"), bytes_of("AA"), 4, 2), 1);
    // A pattern of length 0 is reported as not found, not as a match at the start.
    EXPECT_EQ(memory_search(bytes_of("AAAA"), bytes_of(""), 4, 0), -1);
    EXPECT_EQ(memory_search(bytes_of("AAAA"), bytes_of("A"), 4, 2), -1)
        << "a pattern length beyond the pattern";
}

// Count 2 sorts 9 8 into 8 9 and leaves 7 6 where they are. A count beyond the data, 200 for two
// bytes, is limited to the bytes there are.
TEST(byte_sorting, SortsTheFirstCountBytesAscending) {
    struct entry {
        std::vector<std::uint8_t> input;
        std::uint8_t count;
        std::vector<std::uint8_t> expected;
    } const cases[] = {
        {{3, 1, 2, 0}, 4, {0, 1, 2, 3}},
        {{7, 7, 1, 7}, 4, {1, 7, 7, 7}},
        {{9, 8, 7, 6}, 2, {8, 9, 7, 6}},
        {{9, 8}, 1, {9, 8}},
        {{9, 8}, 0, {9, 8}},
        {{2, 1}, 200, {1, 2}},
    };
    for (const entry& expected : cases) {
        // The sort works in place, and the table is const, so it gets a copy.
        std::vector<std::uint8_t> bytes = expected.input;
        insertion_sort(bytes, expected.count);
        EXPECT_EQ(bytes, expected.expected) << "count " << int(expected.count);
    }
}
