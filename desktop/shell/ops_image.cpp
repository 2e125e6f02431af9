// Images pages hold by resource id: made from RGBA pixels, from PNG or ICO bytes or files, and
// read back. The same forms serve wherever an operation takes an image (icons of menu items and
// menu-bar icons).
#include "desktop/host/decode.h"
#include "core/fsutil/read.h"
#include "desktop/shell/gtk_impl.h"

namespace shell {
namespace {

using jsonio::Json;

// Bounds for images from outside: encoded bytes, and pixels once decoded.
constexpr std::size_t kMaxBytes = 16u << 20;
constexpr int kMaxSide = 8192;

// Copies the pixels into a tightly packed RGBA buffer, adding an opaque alpha channel where the
// source has none. The result shares nothing with `pb`, which stays the caller's.
std::expected<menu::Image, std::string> from_pixbuf(GdkPixbuf* pb) {
  // Both branches yield a reference of our own, which `g_autoptr` drops at the end; without the
  // `g_object_ref` that would release the caller's.
  g_autoptr(GdkPixbuf) rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  if (rgba == nullptr || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4)
    return std::unexpected(std::string("the image could not be read"));
  menu::Image out;
  out.width = gdk_pixbuf_get_width(rgba);
  out.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* px = gdk_pixbuf_read_pixels(rgba);
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  // Rows are copied one by one because a pixbuf may pad them: a row 3 pixels wide has 12 bytes of
  // pixels, yet the next row starts `stride` bytes on, which may be more. In `out` the rows follow
  // each other without a gap.
  for (int y = 0; y < out.height; ++y)
    std::copy_n(px + static_cast<size_t>(y) * stride, out.width * 4, out.rgba.begin() + static_cast<size_t>(y) * out.width * 4);
  return out;
}

// PNG or ICO bytes, told apart by their first bytes.
std::expected<menu::Image, std::string> decode_bytes(std::string_view bytes) {
  // Files are already bounded when read, but bytes sent by a page reach this point without a
  // limit.
  if (bytes.size() > kMaxBytes) return std::unexpected(std::string("the image is larger than 16 MiB"));
  const char* type = nullptr;
  // The lengths are spelled out because the ICO signature starts with a zero byte, where a view
  // made from the plain literal would end, empty and matching everything.
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) type = "png";
  else if (bytes.starts_with(std::string_view("\0\0\1\0", 4))) type = "ico";
  if (type == nullptr) return std::unexpected(std::string("unsupported image format (PNG and ICO are)"));
  g_autoptr(GError) error = nullptr;
  // Naming the type keeps gdk-pixbuf from picking another of its formats for these bytes.
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(type, &error));
  if (!loader) return std::unexpected(std::string(error ? error->message : "the image could not be read"));
  // An image that claims to be huge is refused before its pixels are kept.
  bool too_large = false;
  // The signal comes while the loader is written or closed, both below in this function, so the
  // pointer to the local flag is valid whenever the callback runs.
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                     if (w > kMaxSide || h > kMaxSide) {
                       *static_cast<bool*>(data) = true;
                       // The callback has no way to return an error, so the loader is told to
                       // scale to one pixel and the flag has the image refused after the close.
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &too_large);
  const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                               bytes.size(), &error);
  // A loader must be closed before its last reference goes, even after a failed write. The error
  // is asked for only when the write succeeded, because a GError that is already set must not be
  // set again.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  if (too_large) return std::unexpected("the image is larger than " + std::to_string(kMaxSide) + " pixels a side");
  if (!written || !closed)
    return std::unexpected(std::string(error ? error->message : "the image could not be read"));
  // The pixbuf belongs to the loader, so its pixels are copied before `loader` is released on
  // return.
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pb == nullptr) return std::unexpected(std::string("the image could not be read"));
  return from_pixbuf(pb);
}

std::expected<menu::Image, std::string> decode_file(const std::string& path) {
  auto bytes = fsutil::read_regular(path, kMaxBytes);
  if (!bytes) return std::unexpected(fsutil::describe(path, bytes.error()));
  return decode_bytes(*bytes);
}

// Packs a JSON array of numbers from 0 to 255 into a string used as a byte buffer; the first
// element out of range or of another type refuses the whole array. Callers check beforehand that
// `v` is an array.
std::expected<std::string, std::string> byte_array(const Json& v) {
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
      return std::unexpected(decode::invalid_type(b, "a byte"));
    out.push_back(static_cast<char>(b.get<unsigned>()));
  }
  return out;
}

std::expected<menu::Image, std::string> rgba_image(const Json& rgba, const Json& width, const Json& height) {
  if (!width.is_number_unsigned() || !height.is_number_unsigned())
    return std::unexpected(std::string("an image needs a width and a height"));
  const auto w = width.get<std::uint64_t>(), h = height.get<std::uint64_t>();
  // Both sides are bounded before they are multiplied, so `w * h * 4` is at most 8192 * 8192 * 4 =
  // 268435456 and cannot overflow. A 2 by 3 image needs exactly 24 bytes.
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide)
    return std::unexpected("an image is 1 to " + std::to_string(kMaxSide) + " pixels a side");
  if (!rgba.is_array()) return std::unexpected(decode::invalid_type(rgba, "a sequence of bytes"));
  if (rgba.size() != w * h * 4)
    return std::unexpected("the image needs " + std::to_string(w * h * 4) + " bytes of RGBA, not " +
                           std::to_string(rgba.size()));
  auto bytes = byte_array(rgba);
  if (!bytes) return std::unexpected(bytes.error());
  return menu::Image{std::vector<std::uint8_t>(bytes->begin(), bytes->end()), static_cast<int>(w),
                     static_cast<int>(h)};
}

// Looks among the resources of `v` alone, so an id another view holds is not found. An id that
// names a menu node gets the same refusal as an unknown one.
std::expected<std::shared_ptr<const menu::Image>, std::string> image_resource(View& v, std::uint32_t rid) {
  auto it = v.resources.find(rid);
  if (it != v.resources.end())
    if (auto* image = std::get_if<std::shared_ptr<const menu::Image>>(&it->second)) return *image;
  return std::unexpected("no image " + std::to_string(rid));
}

app::Reply add(View& v, Gtk::Impl& impl, std::expected<menu::Image, std::string> image) {
  if (!image) return fail(image.error());
  // The counter is the one menu nodes draw from as well, so an image and a node do not get the
  // same id. A refused image uses up no number.
  const auto rid = impl.next_rid++;
  v.resources.emplace(rid, std::make_shared<const menu::Image>(std::move(*image)));
  return json_reply(Json(rid));
}

const std::vector<OpEntry> kImageOps = {
    {"new", [](OpCall& c) -> app::Reply {
       // Read with `json`, which gives null for an absent argument; `rgba_image` then refuses it
       // in its own words.
       return add(c.caller, c.impl, rgba_image(c.args.json("rgba"), c.args.json("width"), c.args.json("height")));
     }},
    {"from_bytes", [](OpCall& c) -> app::Reply {
       const Json& v = c.args.json("bytes");
       if (!v.is_array()) c.args.fail("bytes", decode::invalid_type(v, "a sequence of bytes"));
       auto bytes = byte_array(v);
       if (!bytes) c.args.fail("bytes", bytes.error());
       return add(c.caller, c.impl, decode_bytes(*bytes));
     }},
    {"from_path", [](OpCall& c) -> app::Reply { return add(c.caller, c.impl, decode_file(c.args.text("path"))); }},
    {"rgba", [](OpCall& c) -> app::Reply {
       auto image = image_resource(c.caller, c.args.u32("rid"));
       if (!image) return fail(image.error());
       return json_reply(Json((*image)->rgba));
     }},
    {"size", [](OpCall& c) -> app::Reply {
       auto image = image_resource(c.caller, c.args.u32("rid"));
       if (!image) return fail(image.error());
       return json_reply(Json{{"width", (*image)->width}, {"height", (*image)->height}});
     }},
};

}  // namespace

const std::vector<OpEntry>& image_ops() { return kImageOps; }

// The JSON type picks the form: a number is a resource id of the caller, a string a path, an array
// encoded bytes, and an object with `rgba` raw pixels. The answer is a copy, so closing the
// resource later does not affect it.
std::expected<menu::Image, std::string> image_from(Gtk::Impl&, View& caller, const Json& value) {
  if (value.is_number_unsigned()) {
    // Tested before narrowing to 32 bits, where 4294967297 would become id 1 and name another
    // image.
    if (value.get<std::uint64_t>() > 0xffffffffu) return std::unexpected(std::string("no such image"));
    auto image = image_resource(caller, value.get<std::uint32_t>());
    if (!image) return std::unexpected(image.error());
    return **image;
  }
  if (value.is_string()) return decode_file(value.get<std::string>());
  if (value.is_array()) {
    auto bytes = byte_array(value);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_bytes(*bytes);
  }
  // A missing width or height is passed on as null, which `rgba_image` refuses.
  if (value.is_object() && value.contains("rgba"))
    return rgba_image(value["rgba"], value.value("width", Json()), value.value("height", Json()));
  return std::unexpected(decode::invalid_type(value, "an image"));
}

}  // namespace shell
