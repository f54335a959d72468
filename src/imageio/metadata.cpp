// SPDX-License-Identifier: BSD-3-Clause
#include "imageio/metadata.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tolm {
namespace {

bool has_prefix(const uint8_t* data, size_t size, const char* prefix, size_t prefix_size) {
  return size >= prefix_size && std::memcmp(data, prefix, prefix_size) == 0;
}

// The signatures include their terminating zero bytes.
constexpr char exif_signature[] = "Exif\0";  // and one more byte, zero by the rule, not always in practice
constexpr char xmp_signature[] = "http://ns.adobe.com/xap/1.0/";
constexpr char extended_xmp_signature[] = "http://ns.adobe.com/xmp/extension/";
constexpr char icc_signature[] = "ICC_PROFILE";
constexpr char iptc_signature[] = "Photoshop 3.0";

constexpr uint8_t marker_app1 = 0xE1, marker_app2 = 0xE2, marker_app13 = 0xED, marker_comment = 0xFE;
constexpr uint8_t marker_sos = 0xDA, marker_eoi = 0xD9;

}  // namespace

void add_metadata(ImageNotes& notes, const char* kind) {
  if (std::find(notes.metadata.begin(), notes.metadata.end(), kind) == notes.metadata.end())
    notes.metadata.emplace_back(kind);
}

int exif_orientation(ByteView tiff) {
  const uint8_t* d = tiff.data;
  const size_t size = tiff.size;
  if (size < 8) return 0;
  bool little;
  if (d[0] == 'I' && d[1] == 'I') {
    little = true;
  } else if (d[0] == 'M' && d[1] == 'M') {
    little = false;
  } else {
    return 0;
  }
  auto get16 = [&](size_t at) -> uint32_t { return little ? d[at] | d[at + 1] << 8 : d[at] << 8 | d[at + 1]; };
  auto get32 = [&](size_t at) -> uint32_t {
    return little ? get16(at) | get16(at + 2) << 16 : get16(at) << 16 | get16(at + 2);
  };
  if (get16(2) != 42) return 0;
  const uint32_t directory = get32(4);
  if (directory < 8 || directory > size - 2) return 0;
  const uint32_t entries = get16(directory);
  // Every index below stays inside the block: at most 65535 entries, each
  // checked against the size before it is read.
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t at = directory + 2 + size_t{12} * i;
    if (at > size || size - at < 12) return 0;
    if (get16(at) != 0x0112) continue;
    const uint32_t type = get16(at + 2), count = get32(at + 4);
    if (type != 3 || count != 1) return 0;  // one SHORT, its value in the entry's first two value bytes
    const uint32_t value = get16(at + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
  }
  return 0;
}

namespace {

// The segments of an ICC profile spread over APP2 markers, each numbered 1
// to their count; the profile is whole when every number came once.
struct ProfileParts {
  std::vector<std::pair<int, ByteView>> parts;
  int count = 0;
  bool broken = false;

  void add(const uint8_t* data, size_t size) {
    if (size < 2) return void(broken = true);
    const int number = data[0], total = data[1];
    if (number < 1 || number > total || (count && total != count)) return void(broken = true);
    count = total;
    for (const auto& p : parts) {
      if (p.first == number) return void(broken = true);
    }
    parts.emplace_back(number, ByteView(data + 2, size - 2));
  }

  std::vector<uint8_t> whole() {
    if (broken || parts.empty() || static_cast<int>(parts.size()) != count) return {};
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint8_t> profile;
    for (const auto& p : parts) profile.insert(profile.end(), p.second.data, p.second.data + p.second.size);
    return profile;
  }
};

}  // namespace

void set_exif_orientation(std::vector<uint8_t>& tiff, int value) {
  uint8_t* d = tiff.data();
  const size_t size = tiff.size();
  if (size < 8 || !((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M'))) return;
  const bool little = d[0] == 'I';
  auto get16 = [&](size_t at) -> uint32_t { return little ? d[at] | d[at + 1] << 8 : d[at] << 8 | d[at + 1]; };
  auto get32 = [&](size_t at) -> uint32_t {
    return little ? get16(at) | get16(at + 2) << 16 : get16(at) << 16 | get16(at + 2);
  };
  if (get16(2) != 42) return;
  const uint32_t directory = get32(4);
  if (directory < 8 || directory > size - 2) return;
  const uint32_t entries = get16(directory);
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t at = directory + 2 + size_t{12} * i;
    if (at > size || size - at < 12) return;
    if (get16(at) != 0x0112 || get16(at + 2) != 3 || get32(at + 4) != 1) continue;
    const auto v = static_cast<uint16_t>(value);
    d[at + 8] = static_cast<uint8_t>(little ? v : v >> 8);
    d[at + 9] = static_cast<uint8_t>(little ? v >> 8 : v);
    return;
  }
}

void scan_jpeg_metadata(ByteView file, ImageNotes& notes) {
  const uint8_t* d = file.data;
  const size_t size = file.size;
  if (size < 2 || d[0] != 0xFF || d[1] != 0xD8) return;
  bool exif_seen = false;
  ProfileParts profile;
  // Kept on every way out of the walk: damage after the profile's segments
  // loses nothing that was found.
  struct Finish {
    ProfileParts& profile;
    ImageNotes& notes;
    ~Finish() { notes.carried.icc_profile = profile.whole(); }
  } finish{profile, notes};
  // Each step moves on by at least one byte.
  for (size_t at = 2; at + 2 <= size;) {
    if (d[at] != 0xFF) return;
    const uint8_t code = d[at + 1];
    if (code == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    if (code == marker_sos || code == marker_eoi) return;
    if (code == 0x01 || code == 0xD8 || (code >= 0xD0 && code <= 0xD7)) {  // markers without a segment
      at += 2;
      continue;
    }
    if (size - at < 4) return;
    const size_t length = static_cast<size_t>(d[at + 2]) << 8 | d[at + 3];
    if (length < 2 || length > size - at - 2) return;
    const uint8_t* payload = d + at + 4;
    const size_t payload_size = length - 2;
    if (code == marker_app1 && has_prefix(payload, payload_size, exif_signature, sizeof exif_signature - 1) &&
        payload_size >= sizeof exif_signature) {
      add_metadata(notes, "EXIF");
      if (!exif_seen) {
        // Of several EXIF blocks, the first is the image's.
        exif_seen = true;
        notes.orientation = exif_orientation({payload + sizeof exif_signature, payload_size - sizeof exif_signature});
        notes.carried.exif.assign(payload + sizeof exif_signature, payload + payload_size);
      }
    } else if (code == marker_app1 &&
               (has_prefix(payload, payload_size, xmp_signature, sizeof xmp_signature) ||
                has_prefix(payload, payload_size, extended_xmp_signature, sizeof extended_xmp_signature))) {
      add_metadata(notes, "XMP");
      // The main packet; the extension segments of a packet too large for
      // one are not kept.
      if (notes.carried.xmp.empty() && has_prefix(payload, payload_size, xmp_signature, sizeof xmp_signature)) {
        notes.carried.xmp.assign(payload + sizeof xmp_signature, payload + payload_size);
      }
    } else if (code == marker_app2 && has_prefix(payload, payload_size, icc_signature, sizeof icc_signature)) {
      notes.icc_profile = true;
      profile.add(payload + sizeof icc_signature, payload_size - sizeof icc_signature);
    } else if (code == marker_app13 && has_prefix(payload, payload_size, iptc_signature, sizeof iptc_signature)) {
      add_metadata(notes, "IPTC");
    } else if (code == marker_comment) {
      add_metadata(notes, "comment");
    }
    at += 2 + length;
  }
}

}  // namespace tolm
