// SPDX-License-Identifier: BSD-3-Clause
// The GIMP plug-in as GIMP runs it: installed into a test prefix by
// `cmake --install --component gimp`, found through the plug-in path of a
// GIMP profile made for the test, and driven by scripts in GIMP's batch mode
// (`gimp -i -b`), as users script GIMP. Every picture GIMP opens is compared
// with what `TOLM d` decodes, and every file it exports with what `TOLM e`
// encodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_test.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm::host_test {
namespace {

const std::string tolm_binary = TOLM_BINARY;

// Runs GIMP without a display on the batch commands, each one a command of
// its own (an error in one does not stop the others), with a fresh profile
// whose plug-in path adds the installed plug-in to GIMP's own.
Ran gimp(const WorkDir& dir, const std::vector<std::string>& commands) {
  const std::string profile = dir / "profile";
  std::filesystem::create_directories(profile + "/gradients");
  std::ofstream(profile + "/gimprc") << "(plug-in-path \"${gimp_plug_in_dir}/plug-ins:" << TOLM_GIMP_PLUGINS << "\")\n";
  std::vector<std::string> argv{TOLM_GIMP, "-i", "-n", "-d", "-f", "--batch-interpreter=plug-in-script-fu-eval"};
  for (const std::string& c : commands) argv.insert(argv.end(), {"-b", c});
  argv.insert(argv.end(), {"-b", "(gimp-quit 0)"});
  return run(argv, {"GIMP2_DIRECTORY=" + profile, "HOME=" + dir.path()});
}

// Opens `in` through GIMP's own choice of loader and exports the picture as
// `out` through the plug-in `saver` (with its arguments after the names).
std::string open_and_export(const std::string& in, const std::string& saver, const std::string& out,
                            const std::string& arguments = "") {
  return "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"" + in + "\" \"" + in +
         "\"))) (drawable (car (gimp-image-get-active-drawable image)))) (" + saver +
         " RUN-NONINTERACTIVE image drawable \"" + out + "\" \"" + out + "\"" + arguments + "))";
}

RgbImage read_picture(const std::string& path) {
  Result<RgbImage> image = read_image_file(path);
  if (!image.ok()) throw std::runtime_error(path + ": " + image.message());
  return std::move(image).value();
}

// GIMP opens TLM files by their name and by their first letters alone (a
// file named .dat), with exactly the pixels `TOLM d` writes, seen in the
// PNG files it exports.
TEST(GimpPlugIn, OpensFilesByNameAndContentWithTheProgramsPixels) {
  WorkDir dir(TOLM_WORK_ROOT);
  const std::string sample = dir / "sample.tlm";
  write_bytes(sample, encoded_by_cli(tolm_binary, TOLM_SAMPLE_BMP, {}, dir));
  const std::string portrait = std::string(TOLM_CONFORMANCE_DIR) + "/portrait_r.tlm";
  write_bytes(dir / "picture.dat", read_bytes(portrait));
  const Ran r = gimp(dir, {open_and_export(sample, "file-png-save-defaults", dir / "sample.png"),
                           open_and_export(dir / "picture.dat", "file-png-save-defaults", dir / "portrait.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_pixels(decoded_by_cli(tolm_binary, sample, dir), read_picture(dir / "sample.png")));
  EXPECT_TRUE(same_pixels(decoded_by_cli(tolm_binary, portrait, dir), read_picture(dir / "portrait.png")));
}

// GIMP exports what `TOLM e` writes for the same settings: through the
// plug-in's procedure with the encoder, the quality and the threads, and
// through gimp-file-save, which picks the plug-in by the name's extension and
// encodes as `TOLM e` does. Grey images are encoded as colour of equal
// samples.
TEST(GimpPlugIn, ExportsWriteTheProgramsBytes) {
  WorkDir dir(TOLM_WORK_ROOT);
  const std::string photo = dir / "photo.png";
  ASSERT_TRUE(write_image_file(photo, read_image_file(TOLM_SAMPLE_BMP).value()).ok());
  const std::string grey = dir / "grey.pgm";
  RgbImage grey_image = read_image_file(TOLM_SAMPLE_BMP).value();
  for (size_t i = 0; i < grey_image.pixels.size(); i += 3)
    grey_image.pixels[i + 1] = grey_image.pixels[i + 2] = grey_image.pixels[i];
  ASSERT_TRUE(write_image_file(grey, grey_image).ok());
  const Ran r = gimp(dir, {
                              open_and_export(photo, "file-tlm-save", dir / "standard.tlm", " 0 75 0"),
                              open_and_export(photo, "file-tlm-save", dir / "q60.tlm", " 1 60 2"),
                              open_and_export(photo, "gimp-file-save", dir / "by-name.tlm"),
                              open_and_export(grey, "file-tlm-save", dir / "grey.tlm", " 1 30 0"),
                          });
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> standard = encoded_by_cli(tolm_binary, photo, {}, dir);
  EXPECT_EQ(read_bytes(dir / "standard.tlm"), standard);
  EXPECT_EQ(read_bytes(dir / "by-name.tlm"), standard);
  EXPECT_EQ(read_bytes(dir / "q60.tlm"), encoded_by_cli(tolm_binary, photo, {"-Q60"}, dir));
  EXPECT_EQ(read_bytes(dir / "grey.tlm"), encoded_by_cli(tolm_binary, grey, {"-Q30"}, dir));
}

// A damaged file, and one whose header claims 65528 x 65528 pixels, is a
// failed load with the library's message, never a crash of the plug-in;
// each is a batch command of its own, and every one fails.
TEST(GimpPlugIn, DamagedFilesAndSizeBombsAreLoadErrors) {
  WorkDir dir(TOLM_WORK_ROOT);
  const std::vector<uint8_t> sound = encoded_by_cli(tolm_binary, TOLM_SAMPLE_BMP, {}, dir);
  std::vector<std::string> commands, messages;
  for (const Damage& d : damages()) {
    const std::vector<uint8_t> bytes = d.make(sound);
    const std::string path = dir / (std::string(d.name) + ".tlm");
    write_bytes(path, bytes);
    commands.push_back(open_and_export(path, "file-png-save-defaults", dir / (std::string(d.name) + ".png")));
    const Result<RgbImage> decoded = decode(bytes);
    messages.push_back(decoded.ok() ? "more than a TLM image of" : decoded.message());
  }
  write_bytes(dir / "bomb.tlm", size_bomb(sound, 64u << 20));
  commands.push_back(open_and_export(dir / "bomb.tlm", "file-png-save-defaults", dir / "bomb.png"));
  messages.push_back("65528 x 65528 pixels is above the limit");
  const Ran r = gimp(dir, commands);
  EXPECT_EQ(r.err.find("crashed"), std::string::npos) << r.err;
  for (const std::string& message : messages)
    EXPECT_NE(r.err.find(message), std::string::npos) << message << "\n" << r.err;
  size_t failures = 0;
  for (size_t at = 0; (at = r.err.find("batch command experienced an execution error", at)) != std::string::npos;
       ++at) {
    ++failures;
  }
  EXPECT_EQ(failures, commands.size()) << r.err;
  for (const Damage& d : damages()) EXPECT_FALSE(std::filesystem::exists(dir / (std::string(d.name) + ".png")));
}

}  // namespace
}  // namespace tolm::host_test
