#include "x11_library.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::x11 {
namespace {

// Looks up `name` into `slot`; a missing one is added to `missing`.
template <class Fn>
void bind(void* handle, const char* name, Fn& slot, std::string& missing) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
  if (!slot) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

template <class Fn>
void bind_optional(void* handle, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
}

// dlopen's own text names the file and says why; kept whole.
void* open_library(const char* soname, std::string& error) {
  // RTLD_LOCAL: our lookups go through the handle. When Tk has loaded
  // libX11 already this is the same copy, with the same handler globals.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = std::string("cannot load ") + soname + (why ? std::string(": ") + why : std::string());
  }
  return handle;
}

template <class Table, class BindAll>
Loaded<Table> load(const char* soname, BindAll bind_all) {
  Loaded<Table> result;
  void* handle = open_library(soname, result.error);
  if (!handle) return result;
  auto table = std::make_unique<Table>();
  std::string missing;
  bind_all(handle, *table, missing);
  if (!missing.empty()) {
    // Never unloaded even here: dlclose of a library Tk may share is not
    // worth the risk for one failed lookup.
    result.error = std::string(soname) + " lacks " + missing;
    return result;
  }
  result.table = std::move(table);
  return result;
}

// ---- Protected displays -------------------------------------------------
//
// The registry is a leaf lock: it is taken by the handlers (inside an Xlib
// call, with Xlib's display lock released in libX11 >= 1.7) and by
// protect/unprotect, and nothing calls into Xlib while holding it except
// XSetIOErrorExitHandler, which only stores two fields.

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<Display*, std::shared_ptr<DisplayHealth>>> displays;
  XIOErrorHandler previous_io = nullptr;
  XErrorHandler previous_error = nullptr;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: handlers may run during exit
  return *r;
}

std::shared_ptr<DisplayHealth> find_health(Display* display) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& [d, health] : r.displays) {
    if (d == display) return health;
  }
  return nullptr;
}

std::atomic<LostDisplayHook> g_unprotected_loss_hook{nullptr};

int on_io_error(Display* display) {
  if (auto health = find_health(display)) {
    health->broken.store(true, std::memory_order_release);
    return 0;  // our exit handler follows and returns too
  }
  if (LostDisplayHook hook = g_unprotected_loss_hook.load()) hook(display);
  XIOErrorHandler previous;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    previous = registry().previous_io;
  }
  return previous ? previous(display) : 0;
}

void on_io_error_exit(Display* display, void*) {
  // The registry, not user_data, says whose display this is: user_data
  // would dangle if the display outlived our interest in it.
  if (auto health = find_health(display)) {
    health->broken.store(true, std::memory_order_release);
    return;  // Xlib marks the display dead and carries on
  }
  // Given our handler but forgotten since (closing on another thread):
  // returning is safe here too, and ending the process is not ours to do.
}

int on_protocol_error(Display* display, XErrorEvent* event) {
  if (auto health = find_health(display)) {
    health->last_error.store(event ? event->error_code : 1);
    return 0;
  }
  XErrorHandler previous;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    previous = registry().previous_error;
  }
  return previous ? previous(display, event) : 0;
}

// Removes `display` if its entry is still `health`: once closed, the pointer
// may already belong to a newer display protected by someone else.
void forget(Display* display, const DisplayHealth* health) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::erase_if(r.displays, [&](const auto& entry) {
    return entry.first == display && (!health || entry.second.get() == health);
  });
}

void install_handlers(const Xlib& lib) {
  static std::once_flag once;
  std::call_once(once, [&lib] {
    XIOErrorHandler previous_io = lib.XSetIOErrorHandler(on_io_error);
    XErrorHandler previous_error = lib.XSetErrorHandler(on_protocol_error);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.previous_io = previous_io;
    r.previous_error = previous_error;
  });
}

}  // namespace

void install_error_handlers(const Xlib& lib) { install_handlers(lib); }

void set_unprotected_loss_hook(LostDisplayHook hook) { g_unprotected_loss_hook.store(hook); }

XID resource_mask(Display* display) {
  // The leading members of Xlib.h's _XPrivDisplay, whose layout its public
  // macros (ConnectionNumber, ServerVendor) already fix.
  struct PublicPrefix {
    void* ext_data;
    void* private1;
    int fd;
    int private2;
    int proto_major_version;
    int proto_minor_version;
    char* vendor;
    XID resource_base;
    XID resource_mask;
  };
  return reinterpret_cast<const PublicPrefix*>(display)->resource_mask;
}

Loaded<Xlib> load_xlib(const char* soname) {
  return load<Xlib>(soname, [](void* h, Xlib& t, std::string& missing) {
    bind(h, "XInitThreads", t.XInitThreads, missing);
    bind(h, "XOpenDisplay", t.XOpenDisplay, missing);
    bind(h, "XCloseDisplay", t.XCloseDisplay, missing);
    bind(h, "XDisplayName", t.XDisplayName, missing);
    bind(h, "XConnectionNumber", t.XConnectionNumber, missing);
    bind(h, "XDefaultRootWindow", t.XDefaultRootWindow, missing);
    bind(h, "XFlush", t.XFlush, missing);
    bind(h, "XSync", t.XSync, missing);
    bind(h, "XFree", t.XFree, missing);
    bind(h, "XInternAtom", t.XInternAtom, missing);
    bind(h, "XCreateSimpleWindow", t.XCreateSimpleWindow, missing);
    bind(h, "XDestroyWindow", t.XDestroyWindow, missing);
    bind(h, "XSelectInput", t.XSelectInput, missing);
    bind(h, "XConvertSelection", t.XConvertSelection, missing);
    bind(h, "XGetWindowProperty", t.XGetWindowProperty, missing);
    bind(h, "XDeleteProperty", t.XDeleteProperty, missing);
    bind(h, "XPending", t.XPending, missing);
    bind(h, "XNextEvent", t.XNextEvent, missing);
    bind(h, "XCheckTypedWindowEvent", t.XCheckTypedWindowEvent, missing);
    bind(h, "XQueryTree", t.XQueryTree, missing);
    bind(h, "XSendEvent", t.XSendEvent, missing);
    bind(h, "XSetErrorHandler", t.XSetErrorHandler, missing);
    bind(h, "XSetIOErrorHandler", t.XSetIOErrorHandler, missing);
    bind_optional(h, "XSetIOErrorExitHandler", t.XSetIOErrorExitHandler);
    bind(h, "XQueryKeymap", t.XQueryKeymap, missing);
    bind(h, "XQueryPointer", t.XQueryPointer, missing);
    bind(h, "XDisplayKeycodes", t.XDisplayKeycodes, missing);
    bind(h, "XGetKeyboardMapping", t.XGetKeyboardMapping, missing);
    bind(h, "XChangeKeyboardMapping", t.XChangeKeyboardMapping, missing);
    bind(h, "XKeysymToKeycode", t.XKeysymToKeycode, missing);
  });
}

Loaded<Xtst> load_xtst(const char* soname) {
  return load<Xtst>(soname, [](void* h, Xtst& t, std::string& missing) {
    bind(h, "XTestQueryExtension", t.XTestQueryExtension, missing);
    bind(h, "XTestFakeKeyEvent", t.XTestFakeKeyEvent, missing);
    bind(h, "XTestFakeButtonEvent", t.XTestFakeButtonEvent, missing);
    bind(h, "XTestFakeMotionEvent", t.XTestFakeMotionEvent, missing);
  });
}

const Xlib* xlib(std::string* error) {
  // Leaked on purpose: the table must outlive every thread that may call
  // through it, including during exit.
  static const Loaded<Xlib>* loaded = new Loaded<Xlib>(load_xlib("libX11.so.6"));
  if (!loaded->table && error) *error = loaded->error;
  return loaded->table.get();
}

const Xtst* xtst(std::string* error) {
  static const Loaded<Xtst>* loaded = new Loaded<Xtst>(load_xtst("libXtst.so.6"));
  if (!loaded->table && error) *error = loaded->error;
  return loaded->table.get();
}

std::optional<std::string> protect_display(const Xlib& lib, Display* display,
                                           std::shared_ptr<DisplayHealth> health) {
  if (!lib.XSetIOErrorExitHandler) {
    return std::string("libX11 is older than 1.7 (no XSetIOErrorExitHandler): a lost X "
                       "connection would end the process");
  }
  install_handlers(lib);
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A pointer reused by a newer display replaces the stale entry.
    auto it = std::find_if(r.displays.begin(), r.displays.end(),
                           [display](const auto& entry) { return entry.first == display; });
    if (it != r.displays.end()) {
      it->second = std::move(health);
    } else {
      r.displays.emplace_back(display, std::move(health));
    }
  }
  lib.XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  return std::nullopt;
}

void unprotect_display(const Xlib& lib, Display* display) {
  // Xlib's own exit handler again (a null handler restores it).
  if (lib.XSetIOErrorExitHandler) lib.XSetIOErrorExitHandler(display, nullptr, nullptr);
  forget(display, nullptr);
}

std::unique_ptr<Connection> Connection::open(const char* name, std::string* error) {
  std::string why;
  const Xlib* lib = xlib(&why);
  if (!lib) {
    if (error) *error = why;
    return nullptr;
  }
  Display* display = lib->XOpenDisplay(name);
  if (!display) {
    if (error) {
      const char* shown = lib->XDisplayName(name);
      *error = std::string("cannot open X display \"") + (shown ? shown : "") + "\"";
    }
    return nullptr;
  }
  auto health = std::make_shared<DisplayHealth>();
  if (auto refused = protect_display(*lib, display, health)) {
    lib->XCloseDisplay(display);
    if (error) *error = *refused;
    return nullptr;
  }
  return std::unique_ptr<Connection>(new Connection(*lib, display, std::move(health)));
}

Connection::~Connection() {
  // Still protected while closing: XCloseDisplay talks to the server (a final
  // sync) and may find it gone. On a dead display it skips the socket.
  // Not unprotect_display: the display is freed by now.
  lib_.XCloseDisplay(display_);
  forget(display_, health_.get());
}

}  // namespace platform::x11
