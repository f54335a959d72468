// SPDX-License-Identifier: BSD-3-Clause
// Whole-program tests of the output files: what may be replaced, and how a
// replaced file's contents, owner and permissions are kept from others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/image_files.h"
#include "support/test_images.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

const std::string banner = "[[ Lirren ]] version 0.00e\n";

struct stat stat_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

bool holds_temporary_file(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("tolm-", 0) == 0) return true;
  }
  return false;
}

// A folder the test's files live in, owned by `user` when that is not 0, so
// that a run as that user may write it.
class OutputFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    test::write_bytes(dir_ + "/a.bmp", test::bmp_bytes(test::make_pattern_image(64, 48)));
  }
  void give_to(uid_t user, const std::string& path) {
    if (user != 0) {
      ASSERT_EQ(::chown(path.c_str(), user, static_cast<gid_t>(-1)), 0) << path;
    }
  }
  test::TempDir temp_;
  std::string dir_;
};

TEST_F(OutputFilesTest, AReplacingFileIsTheOwnersAloneUntilItHasTheOldFilesMode) {
  const char* shim = TOLM_OPEN_LOG_SHIM;
  test::write_bytes(dir_ + "/private.tlm", {1, 2});
  ASSERT_EQ(::chmod((dir_ + "/private.tlm").c_str(), 0600), 0);
  test::write_bytes(dir_ + "/shared.tlm", {1, 2});
  ASSERT_EQ(::chmod((dir_ + "/shared.tlm").c_str(), 0644), 0);
  for (const char* out : {"private.tlm", "shared.tlm", "new.tlm"}) {
    test::ProgramSpec spec;
    spec.dir = dir_;
    spec.args = {"e", "a.bmp", out};
    spec.environment = {std::string("LD_PRELOAD=") + shim, "TOLM_TEST_OPEN_LOG=" + dir_ + "/opens.log",
                        "ASAN_OPTIONS=verify_asan_link_order=0"};
    fs::remove(dir_ + "/opens.log");
    const test::ProgramResult r = test::run_program(spec);
    ASSERT_EQ(r.status, 0) << r.err;
    // The modes the program created files with: its temporary file's alone.
    std::ifstream log(dir_ + "/opens.log");
    std::string mode, path, created;
    while (log >> mode >> path) {
      if (fs::path(path).filename().string().rfind("tolm-", 0) == 0) created += mode + " ";
    }
    // A new file may take the creation mask's mode at once: it replaces
    // nothing anyone could read.
    EXPECT_EQ(created, std::string(out) == "new.tlm" ? "0666 " : "0600 ") << out;
  }
  EXPECT_EQ(stat_of(dir_ + "/private.tlm").st_mode & 07777, 0600u);
  EXPECT_EQ(stat_of(dir_ + "/shared.tlm").st_mode & 07777, 0644u);
}

TEST_F(OutputFilesTest, AReplacedFileKeepsItsOwnerAndGroupWhenTheSuperuserReplacesIt) {
  const uid_t other = test::other_user();
  if (other == 0) GTEST_SKIP() << "only the superuser may give a file to another user";
  for (const char* out : {"theirs.tlm", "theirs.bmp"}) {
    test::write_bytes(dir_ + "/" + out, {1, 2});
    ASSERT_EQ(::chown((dir_ + "/" + out).c_str(), other, other), 0);
    ASSERT_EQ(::chmod((dir_ + "/" + out).c_str(), 0640), 0);
  }
  ASSERT_EQ(test::run_program(dir_, {"e", "a.bmp", "theirs.tlm"}).status, 0);
  ASSERT_EQ(test::run_program(dir_, {"d", "theirs.tlm", "theirs.bmp"}).status, 0);
  for (const char* out : {"theirs.tlm", "theirs.bmp"}) {
    const struct stat info = stat_of(dir_ + "/" + out);
    EXPECT_GT(info.st_size, 2) << out;
    EXPECT_EQ(info.st_uid, other) << out;
    EXPECT_EQ(info.st_gid, static_cast<gid_t>(other)) << out;
    EXPECT_EQ(info.st_mode & 07777, 0640u) << out;
  }
}

// Refusals before any work: the run prints the banner and nothing of an
// encode (no progress), leaves the target as it was and no temporary file.
struct RefusalCase {
  std::string name;
  bool sticky;         // the folder is sticky and the superuser's, the target the superuser's
  mode_t target_mode;  // of the existing target
  std::string err;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public OutputFilesTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, ComesBeforeAnyWorkAndLeavesTheTargetAsItWas) {
  const RefusalCase& c = GetParam();
  const uid_t other = test::other_user();
  if (c.sticky && other == 0) GTEST_SKIP() << "needs the superuser, to run as another user";
  // The superuser may write any file: the refusal is seen as another user.
  const uid_t runner = other;
  const std::string folder = dir_ + "/out";
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), c.sticky ? 01777 : 0755), 0);
  if (!c.sticky) give_to(runner, folder);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ + "/a.bmp").c_str(), 0644), 0);
  const std::string target = folder + "/keep.tlm";
  test::write_bytes(target, {7, 7, 7});
  if (!c.sticky) give_to(runner, target);
  ASSERT_EQ(::chmod(target.c_str(), c.target_mode), 0);
  test::ProgramSpec spec;
  spec.dir = folder;
  spec.args = {"e", "../a.bmp", "keep.tlm"};
  spec.user = runner;
  const test::ProgramResult r = test::run_program(spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, banner);
  EXPECT_EQ(test::read_bytes(target), (std::vector<uint8_t>{7, 7, 7}));
  EXPECT_FALSE(holds_temporary_file(folder));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(RefusalCase{"AWriteProtectedFile", false, 0444, "TOLM: 'keep.tlm' is write-protected\n"},
                      RefusalCase{"AnotherUsersFileInAStickyFolder", true, 0666,
                                  "TOLM: 'keep.tlm' is another user's file in a sticky folder: only its owner may "
                                  "replace it\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& tp) { return tp.param.name; });

// Outputs through symbolic links are written through: the file a link ends
// at is replaced (or made), in its own folder, and the links stay. Devices
// are written directly.
struct LinkCase {
  std::string name;
  std::string output;              // what the command names
  std::string written;             // the regular file that must end up holding the output
  std::vector<std::string> links;  // links that must still be links
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkTest : public OutputFilesTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, WritesThroughTheLinkAndKeepsIt) {
  const LinkCase& c = GetParam();
  fs::create_directory(dir_ + "/real");
  test::write_bytes(dir_ + "/real/target.tlm", {9, 9, 9});
  fs::create_symlink("real/target.tlm", dir_ + "/link.tlm");
  fs::create_symlink("link.tlm", dir_ + "/chain.tlm");
  fs::create_symlink(dir_ + "/real/target.tlm", dir_ + "/absolute.tlm");
  fs::create_symlink("real/new.tlm", dir_ + "/dangling.tlm");
  fs::create_directory(dir_ + "/links");
  fs::create_symlink("../real/target.tlm", dir_ + "/links/up.tlm");
  const test::ProgramResult r = test::run_program(dir_, {"e", "a.bmp", c.output});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<uint8_t> expected = encode(test::make_pattern_image(64, 48), {}).value();
  EXPECT_FALSE(fs::is_symlink(dir_ + "/" + c.written));
  EXPECT_EQ(test::read_bytes(dir_ + "/" + c.written), expected);
  for (const std::string& link : c.links) EXPECT_TRUE(fs::is_symlink(dir_ + "/" + link)) << link;
  if (c.written != "real/target.tlm") {
    EXPECT_EQ(test::read_bytes(dir_ + "/real/target.tlm"), (std::vector<uint8_t>{9, 9, 9}));
  }
  EXPECT_FALSE(holds_temporary_file(dir_));
  EXPECT_FALSE(holds_temporary_file(dir_ + "/real"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkTest,
    ::testing::Values(LinkCase{"ARelativeLink", "link.tlm", "real/target.tlm", {"link.tlm"}},
                      LinkCase{"AChainOfLinks", "chain.tlm", "real/target.tlm", {"chain.tlm", "link.tlm"}},
                      LinkCase{"AnAbsoluteLink", "absolute.tlm", "real/target.tlm", {"absolute.tlm"}},
                      LinkCase{"ALinkInAnotherFolder", "links/up.tlm", "real/target.tlm", {"links/up.tlm"}},
                      // As cp does: the file the link names is made.
                      LinkCase{"ADanglingLink", "dangling.tlm", "real/new.tlm", {"dangling.tlm"}}),
    [](const ::testing::TestParamInfo<LinkCase>& tp) { return tp.param.name; });

TEST_F(OutputFilesTest, ACharacterDeviceIsWrittenDirectly) {
  for (const char* command : {"e a.bmp /dev/null", "d x.tlm /dev/null"}) {
    test::write_bytes(dir_ + "/x.tlm", encode(test::make_pattern_image(64, 48), {}).value());
    std::vector<std::string> args;
    std::istringstream words(command);
    for (std::string w; words >> w;) args.push_back(w);
    const test::ProgramResult r = test::run_program(dir_, args);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    EXPECT_EQ(r.err, "") << command;
    struct stat null {};
    ASSERT_EQ(::lstat("/dev/null", &null), 0);
    EXPECT_TRUE(S_ISCHR(null.st_mode)) << "/dev/null was replaced";
    EXPECT_FALSE(holds_temporary_file("/dev"));
  }
}

// An existing output that holds an image (by its content, whatever its name)
// is not replaced by an encode, nor one that holds a compressed file by a
// decode: a shell glob of two photos must not destroy the second.
struct KeptCase {
  std::string name;
  std::string command;  // "e" encodes a.bmp, "d" decodes x.tlm, into `output`
  std::string output;
  std::function<std::vector<uint8_t>()> holds;  // the output's contents before
  bool kept;
  std::string what;  // "an image" or "a TLM file", when kept
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class KeptTest : public OutputFilesTest, public ::testing::WithParamInterface<KeptCase> {};

const std::string usage_start = banner + "  usage: TOLM <dei> [-/fmrv] <infile> [outfile]\n";

std::vector<uint8_t> text(const std::string& t) { return {t.begin(), t.end()}; }

TEST_P(KeptTest, ByWhatItHolds) {
  const KeptCase& c = GetParam();
  const std::vector<uint8_t> before = c.holds();
  if (before.empty()) GTEST_SKIP() << "not built in";
  test::write_bytes(dir_ + "/x.tlm", encode(test::make_pattern_image(64, 48), {}).value());
  test::write_bytes(dir_ + "/held", before);
  fs::create_symlink("held", dir_ + "/" + c.output);
  const test::ProgramResult r = test::run_program(dir_, {c.command, c.command == "e" ? "a.bmp" : "x.tlm", c.output});
  if (c.kept) {
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "TOLM: '" + c.output + "' is " + c.what + "; not replacing it with " +
                         (c.command == "e" ? "a TLM file" : "an image") + "\n");
    EXPECT_EQ(r.out.rfind(usage_start, 0), 0u) << r.out;
    EXPECT_EQ(test::read_bytes(dir_ + "/held"), before);
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(test::read_bytes(dir_ + "/held"), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptTest,
    ::testing::Values(KeptCase{"ABmp", "e", "p02.bmp",
                               [] { return test::bmp_bytes(test::make_pattern_image(16, 16, 2)); }, true, "an image"},
                      KeptCase{"APng", "e", "p02.png",
                               [] { return test::build_png(test::make_pattern_image(16, 16), {}).bytes; }, true,
                               "an image"},
                      KeptCase{"AJpeg", "e", "p02.jpg",
                               [] { return test::build_jpeg(test::make_pattern_image(16, 16), {}).bytes; }, true,
                               "an image"},
                      KeptCase{"APpm", "e", "p02.ppm", [] { return test::ppm_bytes(test::make_pattern_image(16, 16)); },
                               true, "an image"},
                      KeptCase{"APgm", "e", "p02.pgm", [] { return text("P5\n1 1\n255\n\x80"); }, true, "an image"},
                      KeptCase{"AHeifPhotoFromAGlob", "e", "IMG2.heic",
                               [] {
                                 return text(
                                     std::string("\0\0\0\x18"
                                                 "ftypheic\0\0\0\0mif1heic",
                                                 24));
                               },
                               true, "an image"},
                      KeptCase{"AnImageByItsContentNotItsName", "e", "old.tlm",
                               [] { return test::bmp_bytes(test::make_pattern_image(16, 16, 2)); }, true, "an image"},
                      KeptCase{"ATlmFileIsReplacedByAnEncode", "e", "old.tlm",
                               [] { return encode(test::make_pattern_image(32, 32), {}).value(); }, false, ""},
                      KeptCase{"OtherContentIsReplaced", "e", "notes.tlm", [] { return text("notes"); }, false, ""},
                      KeptCase{"ATlmFileIsKeptFromADecode", "d", "y.bmp",
                               [] { return encode(test::make_pattern_image(32, 32), {}).value(); }, true, "a TLM file"},
                      KeptCase{"AnImageIsReplacedByADecode", "d", "old.bmp",
                               [] { return test::bmp_bytes(test::make_pattern_image(16, 16, 2)); }, false, ""}),
    [](const ::testing::TestParamInfo<KeptCase>& tp) { return tp.param.name; });

}  // namespace
}  // namespace tolm

namespace tolm {
namespace {

// Links are followed only where the kernel's protection of shared folders
// would follow them, whatever the system's own setting: in a sticky folder
// that anyone may write, a link is followed only when this user or the
// folder's owner made it. Run as the superuser, whom nothing else stops,
// with links given to another user.
struct SharedLinkCase {
  std::string name;
  bool link_is_others;    // the link belongs to the other user, else to the superuser
  bool folder_is_others;  // the sticky folder belongs to the other user, else to the superuser
  std::string link;       // the link's name in the folder: "to-secret", "dangling" or "to-device"
  bool followed;
};

void PrintTo(const SharedLinkCase& c, std::ostream* os) { *os << c.name; }

class SharedLinkTest : public OutputFilesTest, public ::testing::WithParamInterface<SharedLinkCase> {};

TEST_P(SharedLinkTest, IsFollowedOnlyAsTheKernelWould) {
  const SharedLinkCase& c = GetParam();
  const uid_t other = test::other_user();
  if (other == 0) GTEST_SKIP() << "needs the superuser, to give a link to another user";
  const std::string secret_folder = dir_ + "/private", shared = dir_ + "/shared";
  fs::create_directory(secret_folder);
  ASSERT_EQ(::chmod(secret_folder.c_str(), 0700), 0);
  test::write_bytes(secret_folder + "/secret", {5, 5, 5});
  ASSERT_EQ(::chmod((secret_folder + "/secret").c_str(), 0600), 0);
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  if (c.folder_is_others) {
    ASSERT_EQ(::chown(shared.c_str(), other, static_cast<gid_t>(-1)), 0);
  }
  fs::create_symlink(secret_folder + "/secret", shared + "/to-secret");
  fs::create_symlink(secret_folder + "/new", shared + "/dangling");
  fs::create_symlink("/dev/null", shared + "/to-device");
  if (c.link_is_others) {
    for (const char* link : {"to-secret", "dangling", "to-device"}) {
      ASSERT_EQ(::lchown((shared + "/" + link).c_str(), other, static_cast<gid_t>(-1)), 0);
    }
  }
  test::write_bytes(dir_ + "/x.tlm", encode(test::make_pattern_image(64, 48), {}).value());
  for (const char* command : {"e", "d"}) {
    fs::remove(secret_folder + "/new");
    test::write_bytes(secret_folder + "/secret", {5, 5, 5});
    const std::string output = "shared/" + c.link;
    const test::ProgramResult r =
        test::run_program(dir_, {command, std::string(command) == "e" ? "a.bmp" : "x.tlm", output});
    const std::string written = c.link == "dangling" ? secret_folder + "/new" : secret_folder + "/secret";
    if (c.followed) {
      EXPECT_EQ(r.status, 0) << command << ": " << r.err;
      if (c.link != "to-device") {
        EXPECT_NE(test::read_bytes(written), (std::vector<uint8_t>{5, 5, 5})) << command;
      }
    } else {
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_EQ(r.err, "TOLM: '" + output + "' is a link in a shared folder that another user owns; not following it\n")
          << command;
      EXPECT_EQ(test::read_bytes(secret_folder + "/secret"), (std::vector<uint8_t>{5, 5, 5})) << command;
      EXPECT_FALSE(fs::exists(secret_folder + "/new")) << command;
    }
    EXPECT_TRUE(fs::is_symlink(shared + "/" + c.link)) << command;
    EXPECT_FALSE(holds_temporary_file(secret_folder)) << command;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedLinkTest,
    ::testing::Values(SharedLinkCase{"AnotherUsersLinkIsRefused", true, false, "to-secret", false},
                      SharedLinkCase{"NorIsItFollowedWhenDangling", true, false, "dangling", false},
                      SharedLinkCase{"NorToADevice", true, false, "to-device", false},
                      SharedLinkCase{"OnesOwnLinkIsFollowed", false, false, "to-secret", true},
                      SharedLinkCase{"OnesOwnDanglingLinkMakesItsFile", false, false, "dangling", true},
                      SharedLinkCase{"TheFolderOwnersLinkIsFollowed", true, true, "to-secret", true}),
    [](const ::testing::TestParamInfo<SharedLinkCase>& tp) { return tp.param.name; });

TEST_F(OutputFilesTest, AnEncodeIsNotWrittenUnderAnImagesName) {
  for (const char* output : {"new.jpg", "new.png", "new.webp", "NEW.HEIC"}) {
    const test::ProgramResult r = test::run_program(dir_, {"e", "a.bmp", output});
    EXPECT_EQ(r.status, 2) << output;
    EXPECT_EQ(r.err, "TOLM: '" + std::string(output) + "' is named as an image (" + image_kind_by_name(output) +
                         "); name the output .tlm\n");
    EXPECT_EQ(r.out.rfind(usage_start, 0), 0u) << r.out;
    EXPECT_FALSE(fs::exists(dir_ + "/" + output)) << output;
  }
}

TEST_F(OutputFilesTest, ALinkToADeviceIsNotWrittenThrough) {
  // A device is written where it is named, or through the process's own
  // descriptors: never because a link in place of an output leads to one.
  fs::create_symlink("/dev/null", dir_ + "/out.tlm");
  test::write_bytes(dir_ + "/x.tlm", encode(test::make_pattern_image(64, 48), {}).value());
  fs::create_symlink("/dev/null", dir_ + "/out.bmp");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"e", "a.bmp", "out.tlm"}, std::vector<std::string>{"d", "x.tlm", "out.bmp"}}) {
    const test::ProgramResult r = test::run_program(dir_, args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "TOLM: '" + args[2] + "' is a link to a device; not writing through it\n");
    EXPECT_TRUE(fs::is_symlink(dir_ + "/" + args[2]));
  }
  test::ProgramSpec spec;
  spec.dir = dir_;
  spec.args = {"e", "a.bmp", "/dev/fd/1"};
  spec.output_file = dir_ + "/through-descriptor.tlm";
  const test::ProgramResult r = test::run_program(spec);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_bytes(dir_ + "/through-descriptor.tlm"), encode(test::make_pattern_image(64, 48), {}).value());
}

// Standard output opened onto the input by the shell (1<> or >>) is the
// input as a file, as /dev/stdout is.
TEST_F(OutputFilesTest, StandardOutputOntoTheInputIsRefused) {
  test::write_bytes(dir_ + "/x.tlm", encode(test::make_pattern_image(64, 48), {}).value());
  for (const char* command : {"e", "d"}) {
    const std::string input = std::string(command) == "e" ? "a.bmp" : "x.tlm";
    const std::vector<uint8_t> before = test::read_bytes(dir_ + "/" + input);
    for (const char* opened : {"1<>", ">>"}) {
      for (const char* output : {"-", "/dev/stdout"}) {
        test::ProgramSpec spec;
        spec.dir = dir_;
        spec.args = {command, input, output};
        spec.output_file = dir_ + "/" + input;
        spec.read_write_output = std::string(opened) == "1<>";
        spec.append_output = !spec.read_write_output;
        const test::ProgramResult r = test::run_program(spec);
        EXPECT_EQ(r.status, 2) << command << " " << opened << " " << output;
        EXPECT_NE(r.err.find("TOLM: the output would replace the input\n"), std::string::npos) << r.err;
        EXPECT_EQ(test::read_bytes(dir_ + "/" + input), before) << command << " " << opened << " " << output;
      }
    }
  }
}

}  // namespace
}  // namespace tolm
