// SPDX-License-Identifier: BSD-3-Clause
// The one rule for output files: what an output may replace, checked before
// any work by every writer of this library and its callers.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "imageio/input_files.h"
#include "imageio/output_files.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The input as a file: standard input's own when it is "-" and a regular
// file (a terminal or a pipe on both sides is no file to replace).
bool input_file(const std::string& input, struct stat& info) {
  if (input == standard_stream) return ::fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode);
  return ::stat(input.c_str(), &info) == 0;
}

// Whether the decoder writes images of this kind, and so may replace one.
bool written_kind(const char* kind) {
  return std::strcmp(kind, "BMP") == 0 || std::strcmp(kind, "PNG") == 0 || std::strcmp(kind, "PNM") == 0;
}

// The kind of image a file holds, for what a decode may replace: of the PNM
// files, a bitmap (PBM) is not one it writes (PPM, PGM, PAM), and is named
// apart.
const char* held_kind(const std::string& path) {
  const char* kind = image_kind_of_file(path);
  if (!kind || std::strcmp(kind, "PNM") != 0) return kind;
  std::FILE* file = nullptr;
  uint64_t size = 0;
  if (!open_input(path, file, size).ok()) return kind;
  char head[2] = {};
  const size_t got = std::fread(head, 1, 2, file);
  std::fclose(file);
  if (got == 2 && (head[1] == '1' || head[1] == '4')) return "PBM";
  return kind;
}

Status refused(const std::string& message) { return Status::error(StatusCode::invalid_argument, message); }

// The refusals of the rule that the caller's names alone decide, as
// invalid_argument; whatever cannot be known yet (a path that cannot be
// resolved) is left to the write's own checks.
Status refusal(const std::string& input, const std::string& output, OutputKind kind, bool batch) {
  const std::string replaces_input =
      batch ? "the output '" + output + "' would replace the input" : "the output would replace the input";
  struct stat in {};
  const bool have_input = input_file(input, in);
  if (output == standard_stream) {
    // Standard output as the shell opened it: onto the input with 1<> or
    // >> too.
    struct stat out {};
    if (have_input && ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) && same_inode(in, out))
      return refused(replaces_input);
    return Status();
  }
  const Result<OutputTarget> target = resolve_output(output);
  if (!target.ok()) return Status();
  const OutputTarget& at = target.value();
  if (at.kind != OutputTarget::new_file) {
    struct stat out {};
    if (have_input && ::stat(at.path.c_str(), &out) == 0 && same_inode(in, out)) return refused(replaces_input);
  }
  // A device or an open descriptor holds no file to spare and has no name
  // of its own.
  if (at.kind == OutputTarget::device) return Status();
  if (at.kind == OutputTarget::replaced_file) {
    // A photo named as the output (two names from a shell glob) is not
    // overwritten with a compressed file, nor a compressed file, or an
    // image of a kind not written here, with an image.
    const FileContent content = file_content(at.path);
    if (kind == OutputKind::tlm && content == FileContent::image)
      return refused("'" + output + "' is an image; not replacing it with a TLM file");
    if (kind == OutputKind::image && content == FileContent::tlm)
      return refused("'" + output + "' is a TLM file; not replacing it with an image");
    if (kind == OutputKind::image && content == FileContent::image) {
      const char* held = held_kind(at.path);
      if (held && !written_kind(held)) {
        return refused("'" + output + "' is an image (" + held + ") of a kind not written here; not replacing it");
      }
    }
  }
  const std::string name = output_name_refusal(output, kind);
  if (!name.empty()) return refused(name);
  return Status();
}

// Whether names in this folder that differ only in case are one file: a
// folder with case folding on, or a file system that ignores case.
bool folder_ignores_case(const std::string& folder) {
  struct statfs system {};
  if (::statfs(folder.c_str(), &system) == 0) {
    switch (static_cast<unsigned long>(system.f_type)) {
      case MSDOS_SUPER_MAGIC:
      case 0x2011BAB0UL:  // exFAT
      case 0xFF534D42UL:  // CIFS
      case 0xFE534D42UL:  // SMB2
      case 0x5346544EUL:  // NTFS
      case 0x7366746EUL:  // NTFS (ntfs3)
        return true;
      default: break;
    }
  }
#ifdef FS_CASEFOLD_FL
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    int flags = 0;
    const bool folded = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
    ::close(fd);
    return folded;
  }
#endif
  return false;
}

}  // namespace

// What an output will be, as one key for every spelling of one file: an
// existing file by its inode, a new one by its folder's inode and its name
// (in one case where the folder ignores case). Empty when it cannot be told
// (standard output, a path that cannot be resolved).
std::string output_identity(const std::string& output) {
  if (output == standard_stream) return "";
  const Result<OutputTarget> target = resolve_output(output);
  if (!target.ok()) return "";
  const std::string& path = target.value().path;
  struct stat info {};
  if (target.value().kind != OutputTarget::new_file) {
    if (::stat(path.c_str(), &info) != 0) return "";
    return "file " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (::stat(folder.c_str(), &info) != 0) return "";
  if (folder_ignores_case(folder)) {
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return "new " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "/" + name;
}

std::string output_name_refusal(const std::string& output, OutputKind kind) {
  if (output == standard_stream) return "";
  const char* named = image_kind_by_name(output);
  if (!named) return "";
  if (kind == OutputKind::tlm) return "'" + output + "' is named as an image (" + named + "); name the output .tlm";
  // What a decode writes: a BMP, PNG, PPM or PAM file, by the name.
  if (output_format(output) != ImageFormat::bmp || std::strcmp(named, "BMP") == 0) return "";
  return std::string("cannot write ") + named + " files; name the output .bmp, .png, .ppm or .pam";
}

Status check_output(const std::string& input, const std::string& output, OutputKind kind) {
  TOLM_RETURN_IF_ERROR(refusal(input, output, kind, false));
  return check_output_path(output);
}

Status check_outputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs, OutputKind kind) {
  if (inputs.size() != outputs.size())
    return Status::error(StatusCode::invalid_argument, "check_outputs: as many outputs as inputs are needed");
  for (size_t i = 0; i < inputs.size(); ++i) TOLM_RETURN_IF_ERROR(refusal(inputs[i], outputs[i], kind, true));
  std::map<std::string, size_t> inputs_at;
  for (size_t i = 0; i < inputs.size(); ++i) {
    struct stat in {};
    if (input_file(inputs[i], in))
      inputs_at.emplace("file " + std::to_string(in.st_dev) + ":" + std::to_string(in.st_ino), i);
  }
  std::map<std::string, size_t> written_from;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::string identity = output_identity(outputs[i]);
    if (identity.empty()) continue;
    const auto [at, fresh] = written_from.emplace(identity, i);
    if (!fresh) {
      return refused("'" + inputs[at->second] + "' and '" + inputs[i] + "' would both be written to '" + outputs[i] +
                     "'");
    }
    const auto input = inputs_at.find(identity);
    if (input != inputs_at.end())
      return refused("the output '" + outputs[i] + "' would replace the input '" + inputs[input->second] + "'");
  }
  return Status();
}

}  // namespace tolm
