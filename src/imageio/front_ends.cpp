// SPDX-License-Identifier: BSD-3-Clause
// The file front ends: image files in, compressed files out, and back.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imageio/bmp.h"
#include "imageio/formats.h"
#include "imageio/input_files.h"
#include "imageio/output_files.h"
#include "io/pages.h"
#include "io/tasks.h"
#include "tolm/imageio.h"

namespace tolm {

namespace {

// The rows of a BMP, PGM, PPM, PNG or JPEG file whose first two bytes are
// `head`, as open_bmp_rows and its likes set them.
Status open_image_rows(ChunkReader& in, const uint8_t head[2], const ReadOptions& read, ImageNotes* notes,
                       RowSource& source) {
  if (head[0] == 'B' && head[1] == 'M') return open_bmp_rows(in, read, notes, source);
  if (head[0] == 'P' && (head[1] == '5' || head[1] == '6')) return open_ppm_rows(in, read, notes, source);
  if (head[0] == 0x89 && head[1] == 'P') return open_png_rows(in, read, notes, source);
  if (head[0] == 0xFF && head[1] == 0xD8) return open_jpeg_rows(in, read, notes, source);
  return Status();
}

}  // namespace

Metadata chosen_metadata(const ImageNotes& notes, const MetadataChoice& choice) {
  Metadata m;
  if (choice.icc_profile) m.icc_profile = notes.carried.icc_profile;
  if (choice.exif) m.exif = notes.carried.exif;
  if (choice.xmp) m.xmp = notes.carried.xmp;
  m.grey = choice.grey && notes.carried.grey;
  return m;
}

namespace {

// The options with what the input carries and the caller keeps; what the
// options give already stands.
EncodeOptions carrying(const EncodeOptions& options, const EncodeFileReport& report, const ImageNotes& notes) {
  EncodeOptions o = options;
  Metadata chosen = chosen_metadata(notes, report.carry);
  if (o.metadata.icc_profile.empty()) o.metadata.icc_profile = std::move(chosen.icc_profile);
  if (o.metadata.exif.empty()) o.metadata.exif = std::move(chosen.exif);
  if (o.metadata.xmp.empty()) o.metadata.xmp = std::move(chosen.xmp);
  o.metadata.grey = o.metadata.grey || chosen.grey;
  return o;
}

// The encoded file written whole under a temporary name and renamed into place.
Status write_encoded(const std::string& output, const std::vector<uint8_t>& bytes, EncodeFileReport* report,
                     uint64_t input_bytes) {
  Result<OutputFile> out = OutputFile::create(output);
  if (!out.ok()) return out.status();
  TOLM_RETURN_IF_ERROR(out.value().write(bytes));
  TOLM_RETURN_IF_ERROR(out.value().commit());
  if (report) {
    report->input_bytes = input_bytes;
    report->output_bytes = out.value().bytes_written();
  }
  return Status();
}

// An image file opened so that its rows are read as the encode goes: those
// of a BMP, PGM or PPM file where they lie, in any order; a PNG or JPEG
// file's from its library in order. Not movable: the source reads through
// the reader, the reader the file.
struct RowFile {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
  std::unique_ptr<ChunkReader> in;
  uint64_t bytes = 0;
  ImageNotes notes;
  RowSource source;  // no read function: the file is to be read whole
};

// Opens `input` for its rows. A file of another kind, or one the rows'
// reader refuses or leaves to the whole read, leaves rows.source empty: the
// whole read then reads it, or says why it cannot.
Status open_row_file(const std::string& input, const ReadOptions& read, RowFile& rows) {
  std::FILE* file = nullptr;
  if (input == standard_stream) {
    // Standard input is streamed only when the shell gave it a file.
    if (!open_standard_input_file(file, rows.bytes)) return Status();
  } else {
    TOLM_RETURN_IF_ERROR(open_input(input, file, rows.bytes));
  }
  rows.file.reset(file);
  uint8_t head[2] = {};
  if (std::fread(head, 1, 2, file) != 2 || std::fseek(file, 0, SEEK_SET) != 0) return Status();
  rows.in = std::make_unique<ChunkReader>(file, rows.bytes);
  const Status opened = open_image_rows(*rows.in, head, read, &rows.notes, rows.source);
  if (!rows.source.read) {
    // Refused, or to be read whole: the whole read says which, from the
    // start of standard input too.
    (void)opened;
    rows.source = RowSource();
    if (input == standard_stream && std::fseek(file, 0, SEEK_SET) != 0)
      return Status::error(StatusCode::io_error, "cannot read standard input: it cannot be read again");
  }
  return Status();
}

// The rows of a file read as it was encoded, read again and measured
// against the decoded file.
Result<Fidelity> measure_row_file(const std::string& input, const ReadOptions& read, const RgbImage& decoded) {
  RowFile rows;
  TOLM_RETURN_IF_ERROR(open_row_file(input, read, rows));
  const RowSource& source = rows.source;
  if (!source.read) return Status::error(StatusCode::io_error, "'" + input + "' changed while it was encoded");
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(source.row_bytes * static_cast<size_t>(source.height));
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  ImageView view;
  TOLM_RETURN_IF_ERROR(source.read(0, source.height, buffer.data(), view));
  view.width = source.width;
  view.height = source.height;
  return measure_fidelity(view, view_of(decoded));
}

// The encoded file measured against the image it was made from.
Result<Fidelity> measure_encoded(const std::vector<uint8_t>& file, const EncodeOptions& options,
                                 const std::function<Result<Fidelity>(const RgbImage& decoded)>& against) {
  DecodeOptions d;
  d.threads = options.threads;
  d.memory_limit = options.memory_limit;
  d.max_pixels = 0;
  const Result<RgbImage> decoded = decode(file, d);
  if (!decoded.ok()) return decoded.status();
  return against(decoded.value());
}

}  // namespace

Status encode_file(const std::string& input, const std::string& output, const EncodeOptions& options,
                   EncodeFileReport* report) {
  TOLM_RETURN_IF_ERROR(check_output(input, output, OutputKind::tlm));
  EncodeFileReport unreported;
  EncodeFileReport& r = report ? *report : unreported;
  ReadOptions read;
  read.memory_limit = options.memory_limit;
  read.max_pixels = options.max_pixels;
  read.apply_orientation = r.apply_orientation;
  // The encode's memory counts before the pixels are read, so that a few
  // bytes claiming a large image cannot make the read take what the encode
  // will then refuse.
  read.size_check = [&options](int32_t width, int32_t height) { return check_encode_memory(width, height, options); };
  // The options the encode runs with, once the caller has seen the size and
  // with the metadata it keeps of the input's; a target's search reports its
  // measure here too.
  EncodeOptions chosen = options;
  TargetReport target_report;
  const auto start = [&](int32_t width, int32_t height) {
    chosen = carrying(options, r, r.notes);
    if (r.image_read) r.image_read(width, height);
    if (r.before_encode) r.before_encode(width, height, chosen);
    if (!chosen.target_report) chosen.target_report = &target_report;
  };
  // The fidelity of the file made, from the search of a PSNR target when it
  // measured it, else by decoding it.
  const auto measure = [&](const std::vector<uint8_t>& file,
                           const std::function<Result<Fidelity>(const RgbImage&)>& against) -> Status {
    if (!r.measure) return Status();
    if (chosen.target_report->measured) {
      r.fidelity = chosen.target_report->fidelity;
    } else {
      Result<Fidelity> f = measure_encoded(file, chosen, against);
      if (!f.ok()) return f.status();
      r.fidelity = f.value();
    }
    r.measured = true;
    if (r.after_measure) r.after_measure();
    return Status();
  };
  // A file for the standard encoder is encoded as it is read: a BMP, PGM or
  // PPM file's rows piece by piece as the encode converts them, on its
  // threads, a PNG or JPEG file's from its library in order, so that the
  // image is never held whole. The rate-distortion encoder takes the whole
  // image, and standard input, which a measure would read again, is read
  // whole to be measured.
  if (options.mode == EncoderMode::standard && options.target.kind == EncodeTarget::Kind::none &&
      !(input == standard_stream && r.measure)) {
    RowFile rows;
    TOLM_RETURN_IF_ERROR(open_row_file(input, read, rows));
    if (rows.source.read) {
      r.notes = rows.notes;
      start(rows.source.width, rows.source.height);
      Result<std::vector<uint8_t>> file = encode(rows.source, chosen);
      if (!file.ok()) return file.status();
      const uint64_t input_bytes = rows.bytes;
      rows.source = RowSource();
      rows.in.reset();
      rows.file.reset();
      if (r.encoded) r.encoded();
      TOLM_RETURN_IF_ERROR(
          measure(file.value(), [&](const RgbImage& decoded) { return measure_row_file(input, read, decoded); }));
      return write_encoded(output, file.value(), report, input_bytes);
    }
  }
  uint64_t input_bytes = 0;
  ImageNotes notes;
  Result<RgbImage> image = read_image_file(input, read, input_bytes, thread_count(options.threads), &notes);
  r.notes = std::move(notes);
  if (!image.ok()) return image.status();
  start(image.value().width, image.value().height);
  // Unless it is to be measured, the encoder may release the image as it
  // goes. A view carries no alpha: an image with alpha is encoded from a copy.
  Result<std::vector<uint8_t>> file = !r.measure                    ? encode(std::move(image).value(), chosen)
                                      : image.value().alpha.empty() ? encode(view_of(image.value()), chosen)
                                                                    : encode(RgbImage(image.value()), chosen);
  if (!file.ok()) return file.status();
  if (r.encoded) r.encoded();
  TOLM_RETURN_IF_ERROR(measure(file.value(), [&](const RgbImage& decoded) {
    return measure_fidelity(view_of(image.value()), view_of(decoded));
  }));
  image = RgbImage();
  return write_encoded(output, file.value(), report, input_bytes);
}

Result<std::vector<uint8_t>> decode_to_bmp_bytes(ByteView file, const DecodeOptions& options) {
  std::vector<uint8_t> bmp;
  const auto allocate = [&bmp](int32_t width, int32_t height) -> Result<PixelBuffer> {
    TOLM_RETURN_IF_ERROR(check_bmp_size(width, height));
    const auto header = bmp_header(width, height);
    const size_t row_length = bmp_row_length(width);
    // Zero-filled, so that the padding of every row is in place.
    assign_zeros_preferring_large_pages(bmp, bmp_header_size + row_length * static_cast<size_t>(height));
    std::copy(header.begin(), header.end(), bmp.begin());
    // Rows stand bottom-up: image row 0 is the file's last.
    uint8_t* top_row = bmp.data() + bmp_header_size + row_length * static_cast<size_t>(height - 1);
    return PixelBuffer{top_row, width, height, -static_cast<ptrdiff_t>(row_length), PixelLayout::bgr};
  };
  TOLM_RETURN_IF_ERROR(decode_into(file, allocate, options));
  return bmp;
}

namespace {

// A BMP file written band by band, each band straight into its place in the
// file, so that the image is never held whole.
// Sets `size` to the file's size.
Status decode_to_bmp_file(ByteView file, OutputFile& out, const DecodeOptions& options, uint64_t& size) {
  int32_t height = 0;
  size_t row_length = 0;
  RowSink sink;
  sink.layout = PixelLayout::bgr;
  sink.row_alignment = 4;
  sink.bottom_up = true;
  sink.start = [&](int32_t w, int32_t h) {
    TOLM_RETURN_IF_ERROR(check_bmp_size(w, h));
    height = h;
    row_length = bmp_row_length(w);
    size = bmp_header_size + static_cast<uint64_t>(h) * row_length;
    const auto header = bmp_header(w, h);
    return out.write_at(0, header);
  };
  sink.band = [&](int32_t first, int32_t rows, const uint8_t* pixels, size_t stride) {
    // Rows stand bottom-up: image row 0 is the file's last.
    const uint64_t at = bmp_header_size + static_cast<uint64_t>(height - first - rows) * row_length;
    return out.write_at(at, {pixels, static_cast<size_t>(rows) * stride});
  };
  return decode_rows(file, sink, options);
}

}  // namespace

Status decode_file(const std::string& input, const std::string& output, const DecodeOptions& options,
                   DecodeFileReport* report) {
  TOLM_RETURN_IF_ERROR(check_output(input, output, OutputKind::image));
  if (output_format(output) == ImageFormat::png && !format_built_in(ImageFormat::png)) {
    return Status::error(StatusCode::unsupported, "PNG output was not built in");
  }
  // A stream that is no TLM file, or whose header claims an image beyond the
  // limits, is refused from its first bytes.
  const StreamLook look = [&options](ByteView head, bool complete) -> Status {
    if (complete) return Status();
    // The header alone: the decoder's checks of it, and no decode of a
    // whole small file that more bytes follow.
    const Status header = decode(ByteView(head.data, std::min<size_t>(head.size, 96)), options).status();
    if (head.size < 3 || std::memcmp(head.data, "TLM", 3) != 0) return header;
    const StatusCode code = header.code();
    return code == StatusCode::limit_exceeded || code == StatusCode::out_of_memory ? header : Status();
  };
  Result<std::vector<uint8_t>> file = read_file(input, look);
  if (!file.ok()) return file.status();
  const uint64_t input_bytes = file.value().size();
  // What the file carries goes into the outputs that can hold it.
  Result<FileMetadata> metadata = read_metadata(file.value());
  if (report && metadata.ok()) report->metadata = metadata.value();
  DecodeOptions chosen = options;
  if (report && report->before_decode) {
    const Result<ImageInfo> info = probe(file.value());
    if (info.ok() && info.value().valid) report->before_decode(info.value().width, info.value().height, chosen);
  }
  uint64_t written = 0;
  const auto done = [&] {
    if (report) {
      report->input_bytes = input_bytes;
      report->output_bytes = written;
    }
    return Status();
  };
  // What the output leaves out of the file's alpha: the transparency that a
  // BMP or PPM file cannot hold, and a plane that did not decode (damage the
  // block's reading found is in the metadata already).
  const auto alpha_notes = [&](const FileMetadata& m) {
    if (!report) return;
    for (const std::string& line : m.damage) {
      const std::vector<std::string>& known = report->metadata.damage;
      if (line.rfind("chunk ALPH", 0) == 0 && std::find(known.begin(), known.end(), line) == known.end()) {
        report->notes.push_back(line);
      }
    }
    if (m.alpha && chosen.keep_alpha && output_format(output) != ImageFormat::png &&
        output_format(output) != ImageFormat::pam) {
      report->notes.push_back("the transparency is not kept in this kind of file: name the output .png or .pam");
    }
  };
  if ((output_format(output) == ImageFormat::bmp || output_format(output) == ImageFormat::ppm) && metadata.ok()) {
    alpha_notes(metadata.value());
  }
  if (output_format(output) == ImageFormat::bmp) {
    // A file of its own under a temporary name takes the bands as they come;
    // anything written directly (a device, standard output) is opened, and
    // so emptied, only once the decode has succeeded.
    const Result<OutputTarget> target = resolve_output(output);
    if (!target.ok()) return target.status();
    if (target.value().kind == OutputTarget::new_file || target.value().kind == OutputTarget::replaced_file) {
      Result<OutputFile> out = OutputFile::create(output);
      if (!out.ok()) return out.status();
      if (out.value().positional()) {
        TOLM_RETURN_IF_ERROR(decode_to_bmp_file(file.value(), out.value(), chosen, written));
        file = std::vector<uint8_t>();
        if (report && report->decoded) report->decoded();
        TOLM_RETURN_IF_ERROR(out.value().commit());
        return done();
      }
    }
    Result<std::vector<uint8_t>> bmp = decode_to_bmp_bytes(file.value(), chosen);
    if (!bmp.ok()) return bmp.status();
    file = std::vector<uint8_t>();
    if (report && report->decoded) report->decoded();
    TOLM_RETURN_IF_ERROR(write_file(output, bmp.value()));
    written = bmp.value().size();
  } else {
    Result<DecodedImage> decoded = decode_with_metadata(file.value(), chosen);
    if (!decoded.ok()) return decoded.status();
    if (output_format(output) != ImageFormat::ppm) alpha_notes(decoded.value().metadata);
    RgbImage& image = decoded.value().image;
    if (output_format(output) == ImageFormat::ppm) image.alpha = {};
    file = std::vector<uint8_t>();
    if (report && report->decoded) report->decoded();
    TOLM_RETURN_IF_ERROR(
        write_image_file(output, image, written, metadata.ok() ? &metadata.value().metadata : nullptr));
  }
  return done();
}

Result<FileInfo> inspect_file(const std::string& path, uint64_t max_pixels) {
  Result<std::vector<uint8_t>> file = read_file(path);
  if (!file.ok()) return file.status();
  return inspect(file.value(), max_pixels);
}

}  // namespace tolm
