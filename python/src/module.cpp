// SPDX-License-Identifier: BSD-3-Clause
// tolm._tolm: the codec library for Python. The checks Python users expect
// (argument types, option ranges, array shapes) are made in tolm/__init__.py;
// this module hands the caller's memory to the library as it is and turns
// every failed status into an exception.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tolm/imageio.h"
#include "tolm/inspect.h"
#include "tolm/tolm.h"

namespace py = pybind11;

namespace {

// The exception type tolm.TolmError, made when the module loads.
PyObject* tolm_error = nullptr;

const char* code_name(tolm::StatusCode code) {
  switch (code) {
    case tolm::StatusCode::ok: return "ok";
    case tolm::StatusCode::invalid_argument: return "invalid_argument";
    case tolm::StatusCode::unsupported: return "unsupported";
    case tolm::StatusCode::corrupt_data: return "corrupt_data";
    case tolm::StatusCode::out_of_memory: return "out_of_memory";
    case tolm::StatusCode::io_error: return "io_error";
    case tolm::StatusCode::cancelled: return "cancelled";
    case tolm::StatusCode::limit_exceeded: return "limit_exceeded";
    case tolm::StatusCode::internal: return "internal";
  }
  return "internal";
}

// Raises the Python exception of a failed status: MemoryError, OSError, or
// TolmError carrying the code's name.
[[noreturn]] void raise_status(const tolm::Status& status) {
  const std::string& message = status.message();
  // A file name in the message comes back as Python spells names it cannot
  // decode (os.fsdecode): any bytes the file system holds.
  const py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogateescape"));
  if (!text) throw py::error_already_set();
  if (status.code() == tolm::StatusCode::out_of_memory) {
    PyErr_SetObject(PyExc_MemoryError, text.ptr());
    throw py::error_already_set();
  }
  if (status.code() == tolm::StatusCode::io_error) {
    PyErr_SetObject(PyExc_OSError, text.ptr());
    throw py::error_already_set();
  }
  py::object error = py::reinterpret_borrow<py::object>(tolm_error)(text);
  error.attr("code") = code_name(status.code());
  PyErr_SetObject(tolm_error, error.ptr());
  throw py::error_already_set();
}

void check(const tolm::Status& status) {
  if (!status.ok()) raise_status(status);
}

// A caller's bytes held for the length of a call; the GIL may be released
// meanwhile since the exporter keeps them alive and unmoved.
class Bytes {
 public:
  explicit Bytes(const py::handle& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();
      throw py::type_error(
          "data must be a bytes-like object (bytes, bytearray, memoryview or a contiguous array), not " +
          std::string(Py_TYPE(object.ptr())->tp_name));
    }
  }
  ~Bytes() { PyBuffer_Release(&view_); }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  tolm::ByteView view() const { return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)}; }

 private:
  Py_buffer view_{};
};

// The layout of a uint8 array of H x W, H x W x 3 or H x W x 4 samples whose
// pixels lie side by side in each row; tolm/__init__.py copies any other
// array into such a one first.
struct ArrayShape {
  int32_t width = 0;
  int32_t height = 0;
  ptrdiff_t stride = 0;
  tolm::PixelLayout layout = tolm::PixelLayout::rgb;
};

// The one check of the arrays the package takes, in the words its callers
// see (the package only copies an array whose rows are not in place).
ArrayShape array_shape(const py::array& array, const char* name) {
  const std::string shape_text = py::str(array.attr("shape"));
  if (!array.dtype().is(py::dtype::of<uint8_t>())) {
    throw py::type_error(std::string(name) + " must hold uint8 samples, not " + std::string(py::str(array.dtype())));
  }
  const py::ssize_t dims = array.ndim();
  const py::ssize_t channels = dims == 3 ? array.shape(2) : 1;
  if (!(dims == 2 || (dims == 3 && (channels == 3 || channels == 4)))) {
    throw py::value_error(std::string(name) + " must have the shape H x W, H x W x 3 or H x W x 4, not " + shape_text);
  }
  if (array.size() == 0) throw py::value_error(std::string(name) + " has no pixels: its shape is " + shape_text);
  if ((dims == 3 && array.strides(2) != 1) || array.strides(1) != channels) {
    throw py::value_error(std::string(name) + " must hold each row's pixels side by side");
  }
  if (array.shape(0) > INT32_MAX || array.shape(1) > INT32_MAX) {
    throw py::value_error(std::string(name) + " is too large");
  }
  ArrayShape shape;
  shape.height = static_cast<int32_t>(array.shape(0));
  shape.width = static_cast<int32_t>(array.shape(1));
  shape.stride = array.strides(0);
  shape.layout = channels == 1   ? tolm::PixelLayout::grey
                 : channels == 3 ? tolm::PixelLayout::rgb
                                 : tolm::PixelLayout::rgba;
  return shape;
}

// A status call whose C++ exceptions become a status.
template <class Work>
tolm::Status guarded_status(Work work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return tolm::Status::error(tolm::StatusCode::out_of_memory, "not enough memory");
  }
}

// The interpreter's main thread, the only one that runs signal handlers.
unsigned long main_thread_ident = 0;

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident; }

// The work's outcome, or the status of a C++ exception it let out: one
// escaping a thread would end the process.
template <class Work>
auto guarded(Work& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return tolm::Status::error(tolm::StatusCode::out_of_memory, "not enough memory");
  } catch (const std::exception& e) {
    return tolm::Status::error(tolm::StatusCode::internal, e.what());
  }
}

// One thread kept for the main thread's encodes, so that each encode finds
// the allocator's memory of the last one instead of a new thread's (a thread
// per call costs about a tenth of a small encode). It is left running at
// exit; a child made by fork() starts its own.
class MainThreadWorker {
 public:
  // Starts `job` on the worker unless it is busy (a signal handler encoding
  // while an encode runs) or cannot be started; false then.
  bool start(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return false;
    if (owner_ != getpid()) {
      try {
        std::thread(&MainThreadWorker::serve, this).detach();
      } catch (const std::system_error&) {
        return false;
      }
      owner_ = getpid();
    }
    job_ = std::move(job);
    busy_ = true;
    wake_.notify_one();
    return true;
  }

  // Waits up to `period` for the job to end; true when it has.
  bool wait_for(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, period, [this] { return !busy_; });
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return static_cast<bool>(job_); });
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::function<void()> job_;
  bool busy_ = false;
  pid_t owner_ = 0;
};

// Never destroyed: its thread may outlive the interpreter's teardown.
MainThreadWorker& main_thread_worker() {
  static MainThreadWorker* worker = new MainThreadWorker;
  return *worker;
}

// Runs `work` with the GIL released. On the main thread, where Python sees
// signals, the work runs on the worker while this thread checks for them
// every few milliseconds: a signal whose handler raises (Ctrl-C) sets
// `cancel`, the work stops at its next check, and the handler's exception is
// raised once it has. Elsewhere signals never reach Python and the work runs
// here.
template <class Work>
auto run_interruptibly(std::atomic<bool>& cancel, Work work) -> decltype(work()) {
  using Outcome = decltype(work());
  std::optional<Outcome> outcome;
  if (!on_main_thread()) {
    py::gil_scoped_release release;
    outcome.emplace(guarded(work));
    return std::move(*outcome);
  }
  std::optional<py::error_already_set> interrupted;
  {
    py::gil_scoped_release release;
    MainThreadWorker& worker = main_thread_worker();
    if (!worker.start([&] { outcome.emplace(guarded(work)); })) {
      outcome.emplace(guarded(work));  // deaf to Ctrl-C, as on other threads
    } else {
      while (!worker.wait_for(std::chrono::milliseconds(20))) {
        if (interrupted) continue;
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) {
          interrupted.emplace();
          cancel.store(true);
        }
      }
    }
  }
  if (interrupted) throw std::move(*interrupted);
  return std::move(*outcome);
}

py::bytes to_bytes(const std::vector<uint8_t>& data) {
  return py::bytes(reinterpret_cast<const char*>(data.data()), static_cast<py::ssize_t>(data.size()));
}

tolm::EncodeOptions encode_options(int mode, int rd_quality, int level, double threshold, int search, bool restrain,
                                   int threads, int target_kind, double target_value, bool strict,
                                   uint64_t memory_limit = 0) {
  tolm::EncodeOptions options;
  options.target.kind = static_cast<tolm::EncodeTarget::Kind>(target_kind);
  options.target.value = target_value;
  options.target.strict = strict;
  options.memory_limit = memory_limit;
  options.mode = mode == 1 ? tolm::EncoderMode::rate_distortion : tolm::EncoderMode::standard;
  options.rd_quality = rd_quality;
  options.level = level;
  if (threshold >= 0) options.quality = static_cast<float>(threshold);
  options.search_mode = static_cast<tolm::SearchMode>(search);
  options.restrain = restrain;
  options.threads = threads;
  return options;
}

// The bytes of a bytes-like object, or none for None.
std::vector<uint8_t> optional_bytes(const py::object& object) {
  if (object.is_none()) return {};
  const Bytes bytes(object);
  const tolm::ByteView v = bytes.view();
  return std::vector<uint8_t>(v.data, v.data + v.size);
}

py::object bytes_or_none(const std::vector<uint8_t>& data) {
  if (data.empty()) return py::none();
  return py::bytes(reinterpret_cast<const char*>(data.data()), static_cast<py::ssize_t>(data.size()));
}

py::bytes encode(const py::array& image, int mode, int rd_quality, int level, double threshold, int search,
                 bool restrain, int threads, int target_kind, double target_value, bool strict, uint64_t memory_limit,
                 const py::object& icc, const py::object& exif, const py::object& xmp, bool grey, bool keep_size,
                 bool alpha, bool exact, int effort) {
  const ArrayShape shape = array_shape(image, "image");
  tolm::EncodeOptions options = encode_options(mode, rd_quality, level, threshold, search, restrain, threads,
                                               target_kind, target_value, strict, memory_limit);
  options.metadata.icc_profile = optional_bytes(icc);
  options.metadata.exif = optional_bytes(exif);
  options.metadata.xmp = optional_bytes(xmp);
  options.metadata.grey = grey;
  options.keep_size = keep_size;
  options.keep_alpha = alpha;
  options.exact = exact;
  options.effort = effort;
  std::atomic<bool> cancel{false};
  options.cancel = &cancel;
  const tolm::ImageView view{static_cast<const uint8_t*>(image.data()), shape.width, shape.height, shape.stride,
                             shape.layout};
  tolm::Result<std::vector<uint8_t>> encoded = run_interruptibly(cancel, [&] { return tolm::encode(view, options); });
  check(encoded.status());
  return to_bytes(encoded.value());
}

tolm::DecodeOptions decode_options(int threads, uint64_t max_pixels, uint64_t memory_limit = 0, bool alpha = true,
                                   bool deblock = false) {
  tolm::DecodeOptions options;
  options.keep_alpha = alpha;
  options.deblock = deblock;
  options.memory_limit = memory_limit;
  options.threads = threads;
  options.max_pixels = max_pixels;
  return options;
}

// A grey decode: the codec's grey of each pixel into an H x W array.
py::array decode_grey(const tolm::ByteView& file, const tolm::DecodeOptions& options) {
  auto pixels = std::make_unique<std::vector<uint8_t>>();
  int32_t width = 0, height = 0;
  const tolm::BufferAllocator allocate = [&](int32_t w, int32_t h) -> tolm::Result<tolm::PixelBuffer> {
    pixels->resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    width = w;
    height = h;
    return tolm::PixelBuffer{pixels->data(), w, h, w, tolm::PixelLayout::grey};
  };
  tolm::Status status;
  {
    py::gil_scoped_release release;
    status = guarded_status([&] { return tolm::decode_into(file, allocate, options); });
  }
  check(status);
  uint8_t* data = pixels->data();
  py::capsule owner(pixels.get(), [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
  pixels.release();
  return py::array_t<uint8_t>({py::ssize_t{height}, py::ssize_t{width}}, {py::ssize_t{width}, py::ssize_t{1}}, data,
                              owner);
}

// The decoded image becomes the array's memory: no copy, but for a file with
// alpha, whose colour and alpha are put together as RGBA.
py::array decode(const py::object& data, int threads, uint64_t max_pixels, uint64_t memory_limit, bool grey, bool alpha,
                 bool deblock) {
  const Bytes bytes(data);
  const tolm::DecodeOptions options = decode_options(threads, max_pixels, memory_limit, alpha, deblock);
  if (grey) return decode_grey(bytes.view(), options);
  tolm::Result<tolm::RgbImage> decoded = [&] {
    py::gil_scoped_release release;
    return tolm::decode(bytes.view(), options);
  }();
  check(decoded.status());
  auto image = std::make_unique<tolm::RgbImage>(std::move(decoded).value());
  if (!image->alpha.empty()) {
    const py::ssize_t width = image->width, height = image->height;
    py::array_t<uint8_t> rgba({height, width, py::ssize_t{4}});
    uint8_t* out = rgba.mutable_data();
    const size_t n = image->alpha.size();
    for (size_t i = 0; i < n; ++i) {
      out[4 * i] = image->pixels[3 * i];
      out[4 * i + 1] = image->pixels[3 * i + 1];
      out[4 * i + 2] = image->pixels[3 * i + 2];
      out[4 * i + 3] = image->alpha[i];
    }
    return rgba;
  }
  const py::ssize_t width = image->width, height = image->height;
  uint8_t* pixels = image->pixels.data();
  py::capsule owner(image.get(), [](void* p) { delete static_cast<tolm::RgbImage*>(p); });
  image.release();
  return py::array_t<uint8_t>({height, width, py::ssize_t{3}}, {width * 3, py::ssize_t{3}, py::ssize_t{1}}, pixels,
                              owner);
}

void decode_into(const py::object& data, const py::array& out, int threads, uint64_t max_pixels, uint64_t memory_limit,
                 bool deblock) {
  const ArrayShape shape = array_shape(out, "out");
  if (!out.writeable()) throw py::value_error("out must be a writable array");
  const Bytes bytes(data);
  tolm::Result<tolm::ImageInfo> info = tolm::probe(bytes.view());
  check(info.status());
  if (info.value().width != shape.width || info.value().height != shape.height) {
    throw py::value_error("out holds " + std::to_string(shape.width) + " x " + std::to_string(shape.height) +
                          " pixels, the image " + std::to_string(info.value().width) + " x " +
                          std::to_string(info.value().height));
  }
  const tolm::DecodeOptions options = decode_options(threads, max_pixels, memory_limit, true, deblock);
  const tolm::PixelBuffer buffer{static_cast<uint8_t*>(const_cast<void*>(out.data())), shape.width, shape.height,
                                 shape.stride, shape.layout};
  tolm::Status status;
  {
    py::gil_scoped_release release;
    status = tolm::decode_into(bytes.view(), buffer, options);
  }
  check(status);
}

py::dict read_metadata(const py::object& data) {
  const Bytes bytes(data);
  tolm::Result<tolm::FileMetadata> result = tolm::read_metadata(bytes.view());
  check(result.status());
  const tolm::FileMetadata& m = result.value();
  py::dict fields;
  fields["icc_profile"] = bytes_or_none(m.metadata.icc_profile);
  fields["exif"] = bytes_or_none(m.metadata.exif);
  fields["xmp"] = bytes_or_none(m.metadata.xmp);
  fields["grey"] = m.metadata.grey;
  fields["width"] = m.width;
  fields["height"] = m.height;
  fields["coded_width"] = m.coded_width;
  fields["coded_height"] = m.coded_height;
  fields["true_size"] = m.true_size;
  fields["alpha"] = m.alpha;
  py::list chunks;
  for (const tolm::ChunkInfo& c : m.chunks)
    chunks.append(py::make_tuple(c.type, c.offset, c.length, c.intact, c.known));
  fields["chunks"] = chunks;
  py::list damage;
  for (const std::string& line : m.damage) damage.append(line);
  fields["damage"] = damage;
  return fields;
}

py::dict probe(const py::object& data) {
  const Bytes bytes(data);
  tolm::Result<tolm::ImageInfo> result = tolm::probe(bytes.view());
  check(result.status());
  py::dict fields;
  tolm::visit_fields(result.value(), [&fields](const char* name, const auto& value) { fields[name] = value; });
  return fields;
}

py::dict inspect(const py::object& data, uint64_t max_pixels) {
  const Bytes bytes(data);
  tolm::Result<tolm::FileInfo> result = [&] {
    py::gil_scoped_release release;
    return tolm::inspect(bytes.view(), max_pixels);
  }();
  check(result.status());
  const tolm::FileInfo& info = result.value();
  py::dict fields;
  tolm::visit_fields(info, [&fields](const char* name, const auto& value) { fields[name] = value; });
  py::list streams;
  for (const tolm::StreamInfo& s : info.streams) streams.append(py::make_tuple(s.name, s.offset, s.length));
  fields["streams"] = streams;
  py::list planes;
  for (const tolm::PlaneBlocks& p : info.planes) {
    py::tuple coded(p.coded.size());
    for (size_t n = 0; n < p.coded.size(); ++n) coded[n] = p.coded[n];
    planes.append(py::make_tuple(p.blocks_x, p.blocks_y, p.smooth, coded, p.raw));
  }
  fields["planes"] = planes;
  return fields;
}

void encode_file(const std::string& input, const std::string& output, int mode, int rd_quality, int level,
                 double threshold, int search, bool restrain, int threads, int target_kind, double target_value,
                 bool strict, bool keep_size, bool icc, bool exif, bool xmp, bool grey, int effort) {
  tolm::EncodeOptions options =
      encode_options(mode, rd_quality, level, threshold, search, restrain, threads, target_kind, target_value, strict);
  options.effort = effort;
  // As the command line: images are limited only by the memory they need.
  options.max_pixels = 0;
  options.keep_size = keep_size;
  std::atomic<bool> cancel{false};
  options.cancel = &cancel;
  tolm::EncodeFileReport report;
  report.carry = {icc, exif, xmp, grey};
  const tolm::Status status =
      run_interruptibly(cancel, [&] { return tolm::encode_file(input, output, options, &report); });
  check(status);
}

void decode_file(const std::string& input, const std::string& output, int threads, bool deblock) {
  tolm::DecodeOptions options = decode_options(threads, 0, 0, true, deblock);
  tolm::Status status;
  {
    py::gil_scoped_release release;
    status = tolm::decode_file(input, output, options);
  }
  check(status);
}

}  // namespace

PYBIND11_MODULE(_tolm, m) {
  m.doc() = "The TOLM codec library; the documented interface is the tolm package.";
  py::dict namespace_;
  namespace_["__module__"] = "tolm";
  namespace_["__doc__"] =
      "A failure of the TOLM library: damaged or unsupported data, a limit exceeded, a refused argument. "
      "Its code attribute names the kind, such as 'corrupt_data' or 'limit_exceeded'.";
  namespace_["code"] = "internal";
  tolm_error = PyErr_NewException("tolm.TolmError", PyExc_ValueError, namespace_.ptr());
  if (!tolm_error) throw py::error_already_set();
  main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  m.attr("TolmError") = py::reinterpret_borrow<py::object>(tolm_error);

  using namespace pybind11::literals;
  m.def("encode", &encode, "image"_a, "mode"_a, "rd_quality"_a, "level"_a, "threshold"_a, "search"_a, "restrain"_a,
        "threads"_a, "target_kind"_a, "target_value"_a, "strict"_a, "memory_limit"_a, "icc"_a, "exif"_a, "xmp"_a,
        "grey"_a, "keep_size"_a, "alpha"_a, "exact"_a, "effort"_a);
  m.def("decode", &decode, "data"_a, "threads"_a, "max_pixels"_a, "memory_limit"_a, "grey"_a, "alpha"_a, "deblock"_a);
  m.def("read_metadata", &read_metadata, "data"_a);
  m.def("decode_into", &decode_into, "data"_a, "out"_a, "threads"_a, "max_pixels"_a, "memory_limit"_a, "deblock"_a);
  m.def("probe", &probe, "data"_a);
  m.def("inspect", &inspect, "data"_a, "max_pixels"_a);
  m.def("encode_file", &encode_file, "input"_a, "output"_a, "mode"_a, "rd_quality"_a, "level"_a, "threshold"_a,
        "search"_a, "restrain"_a, "threads"_a, "target_kind"_a, "target_value"_a, "strict"_a, "keep_size"_a, "icc"_a,
        "exif"_a, "xmp"_a, "grey"_a, "effort"_a);
  m.def("decode_file", &decode_file, "input"_a, "output"_a, "threads"_a, "deblock"_a);
  m.def(
      "output_identity", [](const std::string& output) { return py::bytes(tolm::output_identity(output)); },
      "output"_a);
  m.def("version", &tolm::version);
  m.def("default_threads", &tolm::default_thread_count);
}
