// Native tests of the run-time X library tables: a missing library or symbol
// is an error text, and a display that cannot be opened is one too.
#include "platform/x11_library.hpp"

#include <string>

#include "check.hpp"

using namespace platform::x11;

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void missing_library_is_an_error_text() {
  Loaded<Xlib> x = load_xlib("libtidewire-no-such-X11.so.6");
  CHECK(!x.table);
  CHECK(contains(x.error, "cannot load libtidewire-no-such-X11.so.6"));
  Loaded<Xtst> t = load_xtst("libtidewire-no-such-Xtst.so.6");
  CHECK(!t.table);
  CHECK(contains(t.error, "cannot load libtidewire-no-such-Xtst.so.6"));
}

void missing_symbols_are_named() {
  // The C library loads but has none of the functions.
  Loaded<Xlib> x = load_xlib("libc.so.6");
  CHECK(!x.table);
  CHECK(contains(x.error, "libc.so.6 lacks XInitThreads, XOpenDisplay"));
  CHECK(contains(x.error, "XKeysymToKeycode"));
  // The optional one is never reported missing.
  CHECK(!contains(x.error, "XSetIOErrorExitHandler"));
  Loaded<Xtst> t = load_xtst("libc.so.6");
  CHECK(!t.table);
  CHECK(contains(t.error, "XTestFakeMotionEvent"));
}

void unreachable_display_is_an_error_text() {
  std::string error;
  if (!xlib(&error)) {
    std::printf("test_x11_library: libX11 not installed (%s); display check skipped\n",
                error.c_str());
    return;
  }
  // Cached: the same table each time.
  CHECK(xlib(nullptr) == xlib(nullptr));
  // No server listens on this socket path.
  std::unique_ptr<Connection> c = Connection::open("/tmp/tidewire-no-such-dir/x:0", &error);
  CHECK(!c);
  CHECK(contains(error, "cannot open X display"));
}

}  // namespace

int main() {
  missing_library_is_an_error_text();
  missing_symbols_are_named();
  unreachable_display_is_an_error_text();
  return native_test::finish("test_x11_library");
}
