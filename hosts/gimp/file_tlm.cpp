// SPDX-License-Identifier: BSD-3-Clause
// The GIMP file plug-in of TLM files, over the public API of the tolm
// library: file-tlm-load opens a TLM file as an 8-bit RGB image of one
// layer, file-tlm-save exports the flattened image. Both are registered by
// the extension and by the file's first letters, and both run
// non-interactively for scripts (`gimp -i -b ...`); an interactive export
// asks for the encoder, its quality and the threads.
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "read_limits.h"
#include "tolm/tolm.h"

namespace {

// The names tie the parts together: query() installs the procedures under them, run() compares its
// name argument with them, and save_proc is also the key the export settings are stored under
// between runs.
constexpr const char* load_proc = "file-tlm-load";
constexpr const char* save_proc = "file-tlm-save";
constexpr const char* binary = "file-tlm";

// The export's settings, kept between runs as GIMP keeps a plug-in's data.
struct SaveSettings {
  // The struct goes through gimp_set_data and gimp_get_data as raw bytes, so its members must stay
  // plain values, without pointers or strings.
  gint32 encoder = 0;   // 0: the standard encoder, as `TOLM e`; 1: the rate-distortion encoder
  gint32 quality = 75;  // the rate-distortion encoder's quality, 0 to 100
  gint32 threads = 0;   // 0: one per hardware thread
};

// Reads the file: its size from the header first, so that an image above
// the pixel limit is refused before the rest is read, then the whole file,
// no more than an image of that size can need.
tolm::Status read_file(const char* filename, std::vector<uint8_t>& bytes, int32_t& width, int32_t& height) {
  using tolm::Status;
  using tolm::StatusCode;
  std::ifstream in(filename, std::ios::binary);
  if (!in) return Status::error(StatusCode::io_error, std::string("cannot open the file: ") + std::strerror(errno));
  bytes.resize(tolm::hosts::header_bytes);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the header leaves only the bytes really read, so the probe never sees the
  // zeros the resize put in.
  bytes.resize(static_cast<size_t>(in.gcount()));
  const tolm::Result<tolm::ImageInfo> info = tolm::probe(bytes);
  if (!info.ok()) return info.status();
  width = info.value().width;
  height = info.value().height;
  // A negative size cast to an unsigned type would become huge, so it is clamped to 0 first. The
  // product of two 32-bit sizes fits in 64 bits.
  const uint64_t pixels = static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0));
  if (pixels > tolm::default_max_pixels) {
    // The library refuses such a header in its own words before it asks for
    // a buffer.
    const auto no_buffer = [](int32_t, int32_t) -> tolm::Result<tolm::PixelBuffer> {
      return Status::error(StatusCode::limit_exceeded, "image above the pixel limit");
    };
    return tolm::decode_into(bytes, no_buffer);
  }
  const uint64_t limit = tolm::hosts::file_bytes_limit(width, height);
  constexpr size_t chunk = 64 * 1024;
  // The loop may overshoot the limit by less than one chunk, which is enough to tell that the
  // stream is too long. With a limit of 100,000 and 96 bytes held, a long file takes the size to
  // 65,632 and then to 131,168, where reading stops.
  while (in && bytes.size() <= limit) {
    const size_t at = bytes.size();
    bytes.resize(at + chunk);
    in.read(reinterpret_cast<char*>(bytes.data() + at), chunk);
    // The last chunk is usually short: it is trimmed to what arrived, and the short read has set
    // the stream's fail bit, which ends the loop.
    bytes.resize(at + static_cast<size_t>(in.gcount()));
  }
  // Reaching the end of the file sets the eof and fail bits but not the bad bit, so a file cut
  // short passes here and is left to the decoder.
  if (in.bad())
    return Status::error(StatusCode::io_error, std::string("cannot read the file: ") + std::strerror(errno));
  if (bytes.size() > limit) {
    return Status::error(StatusCode::limit_exceeded, "the stream runs past " + std::to_string(limit) +
                                                         " bytes, more than a TLM image of " + std::to_string(width) +
                                                         " x " + std::to_string(height) + " pixels can hold");
  }
  return {};
}

// A new image holding the file's picture, or -1 and the error.
gint32 load_image(const char* filename, std::string& error) {
  std::vector<uint8_t> bytes;
  int32_t width = 0, height = 0;
  tolm::Status status = read_file(filename, bytes, width, height);
  // A failed read is wrapped as a failed decode, so the one check below reports both kinds of
  // error.
  tolm::Result<tolm::RgbImage> decoded = status.ok() ? tolm::decode(bytes) : tolm::Result<tolm::RgbImage>(status);
  if (!decoded.ok()) {
    error = decoded.message();
    return -1;
  }
  // Swapping with an empty vector releases the file's bytes before GIMP's copy of the picture is
  // made; clear() would keep the memory.
  std::vector<uint8_t>().swap(bytes);
  const tolm::RgbImage& image = decoded.value();
  const gint32 image_id = gimp_image_new(image.width, image.height, GIMP_RGB);
  gimp_image_set_filename(image_id, filename);
  const gint32 layer = gimp_layer_new(image_id, "Background", image.width, image.height, GIMP_RGB_IMAGE, 100,
                                      gimp_image_get_default_new_layer_mode(image_id));
  gimp_image_insert_layer(image_id, layer, -1, 0);
  GeglBuffer* buffer = gimp_drawable_get_buffer(layer);
  // The automatic row stride means rows packed without padding, width * 3 bytes each, as the
  // decoded pixels are laid out.
  gegl_buffer_set(buffer, GEGL_RECTANGLE(0, 0, image.width, image.height), 0, babl_format("R'G'B' u8"),
                  image.pixels.data(), GEGL_AUTO_ROWSTRIDE);
  // Dropping the reference also sends the written pixels back to GIMP's drawable, so it has to
  // happen before the image is handed over.
  g_object_unref(buffer);
  return image_id;
}

// Encodes the drawable's pixels (grey as equal colours, alpha dropped) and
// writes the file: through a temporary file that replaces the named one
// only once it is whole, keeping its permissions (GIO's replace).
bool save_image(const char* filename, gint32 drawable, const SaveSettings& settings, std::string& error) {
  const gint width = gimp_drawable_width(drawable), height = gimp_drawable_height(drawable);
  tolm::RgbImage image{width, height, {}};
  // The casts come before the multiplication because the product can pass a 32-bit int: 30,000 x
  // 30,000 x 3 is 2,700,000,000.
  image.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  // babl converts from the drawable's own format during this call, which is why the drawable may
  // be grey or have alpha.
  gegl_buffer_get(buffer, GEGL_RECTANGLE(0, 0, width, height), 1.0, babl_format("R'G'B' u8"), image.pixels.data(),
                  GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buffer);
  tolm::EncodeOptions options;
  // With encoder 0 the mode keeps the library's default and the quality setting has no effect.
  if (settings.encoder == 1) {
    options.mode = tolm::EncoderMode::rate_distortion;
    options.rd_quality = settings.quality;
  }
  options.threads = settings.threads;
  const tolm::Result<std::vector<uint8_t>> file = tolm::encode(std::move(image), options);
  if (!file.ok()) {
    error = file.message();
    return false;
  }
  GFile* out = g_file_new_for_path(filename);
  GError* failure = nullptr;
  // The null after the size skips the check for a change by someone else, and FALSE asks for no
  // backup copy.
  const gboolean written =
      g_file_replace_contents(out, reinterpret_cast<const char*>(file.value().data()), file.value().size(), nullptr,
                              FALSE, G_FILE_CREATE_NONE, nullptr, nullptr, &failure);
  g_object_unref(out);
  if (!written) {
    // The message belongs to the GError, so it is copied before the error is freed.
    error = failure->message;
    g_error_free(failure);
    return false;
  }
  return true;
}

// The export dialog: the encoder, the rate-distortion quality, the threads.
bool ask_settings(SaveSettings& settings) {
  gimp_ui_init(binary, FALSE);
  GtkWidget* dialog = gimp_export_dialog_new("TLM", binary, save_proc);
  GtkWidget* box = gtk_vbox_new(FALSE, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_pack_start(GTK_BOX(gimp_export_dialog_get_content_area(dialog)), box, TRUE, TRUE, 0);
  GtkWidget* table = gtk_table_new(3, 2, FALSE);
  gtk_table_set_row_spacings(GTK_TABLE(table), 6);
  gtk_table_set_col_spacings(GTK_TABLE(table), 6);
  gtk_box_pack_start(GTK_BOX(box), table, FALSE, FALSE, 0);

  GtkWidget* encoder = gtk_combo_box_text_new();
  // The order of the entries matters: their indices, 0 and 1, are the values of
  // SaveSettings::encoder, and the code below compares with them.
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(encoder), "Standard");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(encoder), "Rate-distortion");
  gtk_combo_box_set_active(GTK_COMBO_BOX(encoder), settings.encoder);
  GtkWidget* quality = gtk_spin_button_new_with_range(0, 100, 1);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(quality), settings.quality);
  GtkWidget* threads = gtk_spin_button_new_with_range(0, 1024, 1);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(threads), settings.threads);
  gtk_widget_set_tooltip_text(quality,
                              "The rate-distortion encoder's quality: 0 gives the smallest files, 100 the best");
  gtk_widget_set_tooltip_text(threads, "0: one thread per processor");
  gimp_table_attach_aligned(GTK_TABLE(table), 0, 0, "_Encoder:", 0.0, 0.5, encoder, 1, FALSE);
  gimp_table_attach_aligned(GTK_TABLE(table), 0, 1, "_Quality:", 0.0, 0.5, quality, 1, FALSE);
  gimp_table_attach_aligned(GTK_TABLE(table), 0, 2, "_Threads:", 0.0, 0.5, threads, 1, FALSE);
  // The quality is the rate-distortion encoder's only.
  const auto follow = +[](GtkComboBox* combo, gpointer spin) {
    gtk_widget_set_sensitive(GTK_WIDGET(spin), gtk_combo_box_get_active(combo) == 1);
  };
  // G_CALLBACK casts a plain function pointer, which the unary plus makes of the lambda; it can
  // therefore capture nothing and gets the spin button as its data.
  g_signal_connect(encoder, "changed", G_CALLBACK(follow), quality);
  // The signal reports later changes only, so the first state is set by hand: with encoder 0 the
  // quality starts greyed out.
  follow(GTK_COMBO_BOX(encoder), quality);
  gtk_widget_show_all(dialog);

  const bool ok = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
  if (ok) {
    // The widgets are read before the dialog is destroyed with them. A combo box without a
    // selection gives -1, which becomes 0; on a cancel the settings stay untouched.
    settings.encoder = gtk_combo_box_get_active(GTK_COMBO_BOX(encoder)) == 1 ? 1 : 0;
    settings.quality = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(quality));
    settings.threads = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(threads));
  }
  gtk_widget_destroy(dialog);
  return ok;
}

void query() {
  static const GimpParamDef load_args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"),
       const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
      {GIMP_PDB_STRING, const_cast<gchar*>("filename"), const_cast<gchar*>("The name of the file to load")},
      {GIMP_PDB_STRING, const_cast<gchar*>("raw-filename"), const_cast<gchar*>("The name entered")},
  };
  static const GimpParamDef load_values[] = {
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Output image")},
  };
  // The order is a contract with run(), which reads by position: 1 and 2 are the image and
  // drawable, 3 the file name, 5 to 7 the settings.
  static const GimpParamDef save_args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"),
       const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Drawable to export")},
      {GIMP_PDB_STRING, const_cast<gchar*>("filename"),
       const_cast<gchar*>("The name of the file to export the image in")},
      {GIMP_PDB_STRING, const_cast<gchar*>("raw-filename"), const_cast<gchar*>("The name entered")},
      {GIMP_PDB_INT32, const_cast<gchar*>("encoder"),
       const_cast<gchar*>("0: the standard encoder, 1: the rate-distortion encoder")},
      {GIMP_PDB_INT32, const_cast<gchar*>("quality"),
       const_cast<gchar*>("The rate-distortion encoder's quality, 0 (smallest) to 100 (best)")},
      {GIMP_PDB_INT32, const_cast<gchar*>("threads"), const_cast<gchar*>("Threads, 0 for one per processor")},
  };
  // A procedure has to be installed before the handler calls below can refer to it by name.
  gimp_install_procedure(load_proc, "Loads TLM images", "Loads TLM images", "TOLM", "TOLM", "2027", "TLM image",
                         nullptr, GIMP_PLUGIN, G_N_ELEMENTS(load_args), G_N_ELEMENTS(load_values), load_args,
                         load_values);
  gimp_register_file_handler_mime(load_proc, "image/x-tlm");
  gimp_register_magic_load_handler(load_proc, "tlm", "", "0,string,TLM");

  gimp_install_procedure(save_proc, "Exports TLM images", "Exports TLM images", "TOLM", "TOLM", "2027", "TLM image",
                         "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN, G_N_ELEMENTS(save_args), 0, save_args, nullptr);
  gimp_register_file_handler_mime(save_proc, "image/x-tlm");
  gimp_register_save_handler(save_proc, "tlm", "");
}

void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals, GimpParam** return_vals) {
  // GIMP reads the return values after run() has returned, so they are static, as is the string
  // that values[1] may point into.
  static GimpParam values[2];
  static std::string message;
  *nreturn_vals = 1;
  *return_vals = values;
  values[0].type = GIMP_PDB_STATUS;
  // Success is set in advance; the paths that fail overwrite it.
  values[0].data.d_status = GIMP_PDB_SUCCESS;
  gegl_init(nullptr, nullptr);
  const auto failed = [&](const std::string& error) {
    // The text is copied into the static string because the caller's own is gone once run()
    // returns.
    message = error;
    values[0].data.d_status = GIMP_PDB_EXECUTION_ERROR;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = const_cast<gchar*>(message.c_str());
    *nreturn_vals = 2;
  };
  const auto run_mode = static_cast<GimpRunMode>(param[0].data.d_int32);
  try {
    if (std::strcmp(name, load_proc) == 0 && nparams >= 2) {
      std::string error;
      const gint32 image = load_image(param[1].data.d_string, error);
      if (image < 0) return failed(param[1].data.d_string + std::string(": ") + error);
      *nreturn_vals = 2;
      values[1].type = GIMP_PDB_IMAGE;
      values[1].data.d_image = image;
      return;
    }
    if (std::strcmp(name, save_proc) == 0 && nparams >= 5) {
      gint32 image = param[1].data.d_int32;
      gint32 drawable = param[2].data.d_int32;
      SaveSettings settings;
      // When nothing is stored under the key yet, the settings keep their defaults.
      gimp_get_data(save_proc, &settings);
      GimpExportReturn exported = GIMP_EXPORT_IGNORE;
      if (run_mode == GIMP_RUN_NONINTERACTIVE) {
        // A call with only the five standard arguments gets the defaults, not the stored settings:
        // after an interactive export with encoder 1, such a script still encodes with encoder 0.
        if (nparams >= 8) {
          settings.encoder = param[5].data.d_int32;
          settings.quality = param[6].data.d_int32;
          settings.threads = param[7].data.d_int32;
        } else {
          settings = SaveSettings{};
        }
        if ((settings.encoder != 0 && settings.encoder != 1) || settings.quality < 0 || settings.quality > 100 ||
            settings.threads < 0) {
          values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
          return;
        }
      } else {
        gimp_ui_init(binary, FALSE);
        // The export may replace both ids with those of a temporary copy, flattened because
        // neither layers nor alpha are declared here. GIMP_EXPORT_EXPORT marks that case, and the
        // copy is then this function's to delete.
        exported = gimp_export_image(
            &image, &drawable, "TLM",
            static_cast<GimpExportCapabilities>(GIMP_EXPORT_CAN_HANDLE_RGB | GIMP_EXPORT_CAN_HANDLE_GRAY));
        if (exported == GIMP_EXPORT_CANCEL) {
          values[0].data.d_status = GIMP_PDB_CANCEL;
          return;
        }
        // A run with the last values skips the dialog and uses the settings fetched above.
        if (run_mode == GIMP_RUN_INTERACTIVE && !ask_settings(settings)) {
          if (exported == GIMP_EXPORT_EXPORT) gimp_image_delete(image);
          values[0].data.d_status = GIMP_PDB_CANCEL;
          return;
        }
      }
      std::string error;
      const bool saved = save_image(param[3].data.d_string, drawable, settings, error);
      if (exported == GIMP_EXPORT_EXPORT) gimp_image_delete(image);
      if (!saved) return failed(param[3].data.d_string + std::string(": ") + error);
      // Settings are stored only after a successful save, those given by a script included.
      gimp_set_data(save_proc, &settings, sizeof settings);
      return;
    }
    // Reached for an unknown name or too few arguments.
    values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
  } catch (const std::bad_alloc&) {
    // The exception is turned into an error status here, since run() is called from libgimp's C
    // code.
    failed("not enough memory");
  }
}

}  // namespace

// The two null entries are the optional init and quit callbacks.
const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

// The macro expands to the program's entry point, which passes PLUG_IN_INFO to libgimp, so that
// name has to stay.
MAIN()
