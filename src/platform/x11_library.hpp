// libX11 and libXtst, opened at run time.
//
// Nothing here needs the X headers or links against X: the few types and
// prototypes we call are declared below (layouts as in Xlib.h, which is a
// stable ABI), and the functions are looked up with dlopen/dlsym the first
// time a table is asked for. A missing library or symbol is an error text,
// never an abort and never an import failure. The libraries stay loaded for
// the life of the process (a function pointer may be in use on any thread).
//
// Connection loss. Xlib's default I/O error handling calls exit(), so a killed
// X server would end the whole program. An I/O error handler must not return
// on libX11 older than 1.7 (Xlib exits when it does), and leaving it by
// longjmp or an exception would unwind through Xlib's (and perhaps Tcl's) C
// frames with the display lock and Xlib's own state half-changed. libX11 1.7
// added a second, per-display step, the I/O error *exit* handler, which runs
// after the I/O error handler and may return: Xlib then leaves the display
// marked dead and every later call on it fails at once without touching the
// socket. That is the only clean way out, so:
//   - protect_display() installs (once per process) an I/O error handler and
//     a protocol error handler, and gives the display our exit handler. Both
//     just set the display's DisplayHealth flags and return.
//   - every caller checks `broken` after its Xlib calls: a dead display's
//     replies are not filled in (XQueryKeymap copies an uninitialised reply).
//   - a libX11 without XSetIOErrorExitHandler cannot be protected, and
//     protect_display() says so; callers refuse to run rather than let a lost
//     display end the process.
// The handlers are process-wide, so they also see displays we did not open
// (Tk's). For such a display they call the handler that was installed before
// ours, so its behaviour is unchanged unless it, too, is protected (which
// needs its Display pointer: protect_display works on any open display).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

struct _XDisplay;

namespace platform::x11 {

using Display = ::_XDisplay;
using XID = unsigned long;
using Window = XID;
using Drawable = XID;
using Atom = unsigned long;
using Time = unsigned long;
using KeySym = XID;
using KeyCode = unsigned char;
using Bool = int;
using Status = int;

constexpr long NoEventMask = 0L;
constexpr long PropertyChangeMask = 1L << 22;
constexpr int PropertyNotify = 28;
constexpr int SelectionClear = 29;
constexpr int SelectionRequest = 30;
constexpr int SelectionNotify = 31;
constexpr Atom AnyPropertyType = 0;
constexpr Time CurrentTime = 0;
constexpr int Success = 0;
constexpr int PropertyNewValue = 0;
constexpr int PropertyDelete = 1;
constexpr Atom None = 0;
constexpr unsigned long NoSymbol = 0;

struct XAnyEvent {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window;
};

struct XPropertyEvent {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window;
  Atom atom;
  Time time;
  int state;
};

struct XSelectionEvent {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window requestor;
  Atom selection;
  Atom target;
  Atom property;
  Time time;
};

union XEvent {
  int type;
  XAnyEvent xany;
  XPropertyEvent xproperty;
  XSelectionEvent xselection;
  long pad[24];
};

struct XErrorEvent {
  int type;
  Display* display;
  XID resourceid;
  unsigned long serial;
  unsigned char error_code;
  unsigned char request_code;
  unsigned char minor_code;
};

using XErrorHandler = int (*)(Display*, XErrorEvent*);
using XIOErrorHandler = int (*)(Display*);
using XIOErrorExitHandler = void (*)(Display*, void*);

// The libX11 functions we call. Every pointer is set, except the optional
// ones marked below.
struct Xlib {
  Status (*XInitThreads)();
  Display* (*XOpenDisplay)(const char*);
  int (*XCloseDisplay)(Display*);
  char* (*XDisplayName)(const char*);
  int (*XConnectionNumber)(Display*);
  Window (*XDefaultRootWindow)(Display*);
  int (*XFlush)(Display*);
  int (*XSync)(Display*, Bool);
  int (*XFree)(void*);
  Atom (*XInternAtom)(Display*, const char*, Bool);
  Window (*XCreateSimpleWindow)(Display*, Window, int, int, unsigned, unsigned, unsigned,
                                unsigned long, unsigned long);
  int (*XDestroyWindow)(Display*, Window);
  int (*XSelectInput)(Display*, Window, long);
  int (*XConvertSelection)(Display*, Atom, Atom, Atom, Window, Time);
  int (*XGetWindowProperty)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*,
                            unsigned long*, unsigned long*, unsigned char**);
  int (*XDeleteProperty)(Display*, Window, Atom);
  int (*XPending)(Display*);
  int (*XNextEvent)(Display*, XEvent*);
  Bool (*XCheckTypedWindowEvent)(Display*, Window, int, XEvent*);
  Status (*XQueryTree)(Display*, Window, Window*, Window*, Window**, unsigned*);
  Status (*XSendEvent)(Display*, Window, Bool, long, XEvent*);
  XErrorHandler (*XSetErrorHandler)(XErrorHandler);
  XIOErrorHandler (*XSetIOErrorHandler)(XIOErrorHandler);
  // Optional: libX11 1.7 and newer. Null when missing.
  void (*XSetIOErrorExitHandler)(Display*, XIOErrorExitHandler, void*);
  // Keyboard and pointer state.
  int (*XQueryKeymap)(Display*, char[32]);
  Bool (*XQueryPointer)(Display*, Window, Window*, Window*, int*, int*, int*, int*, unsigned*);
  int (*XDisplayKeycodes)(Display*, int*, int*);
  KeySym* (*XGetKeyboardMapping)(Display*, KeyCode, int, int*);
  int (*XChangeKeyboardMapping)(Display*, int, int, KeySym*, int);
  KeyCode (*XKeysymToKeycode)(Display*, KeySym);
};

// The XTEST functions we call.
struct Xtst {
  Bool (*XTestQueryExtension)(Display*, int*, int*, int*, int*);
  int (*XTestFakeKeyEvent)(Display*, unsigned, Bool, unsigned long);
  int (*XTestFakeButtonEvent)(Display*, unsigned, Bool, unsigned long);
  int (*XTestFakeMotionEvent)(Display*, int, int, int, unsigned long);
};

// A table or the reason there is none.
template <class Table>
struct Loaded {
  std::unique_ptr<const Table> table;
  std::string error;
};

// Opens `soname` and looks up every function; not cached. For tests and for
// the cached accessors below.
Loaded<Xlib> load_xlib(const char* soname);
Loaded<Xtst> load_xtst(const char* soname);

// The process's tables, loaded on first use (thread-safe). Null with
// `*error` set when the library or one of its functions is missing.
const Xlib* xlib(std::string* error);
const Xtst* xtst(std::string* error);

// What Xlib's handlers have seen on a protected display. Written by the
// handlers on whatever thread made the failing call; read by the display's
// user.
struct DisplayHealth {
  std::atomic<bool> broken{false};  // the connection is lost; the display is dead
  std::atomic<int> last_error{0};   // error_code of the latest protocol error, 0 none
};

// Installs the process-wide handlers if not yet done and protects `display`:
// losing its connection sets health->broken instead of ending the process,
// and its protocol errors are recorded in health->last_error instead of being
// printed with exit. An error text when this libX11 cannot protect displays.
std::optional<std::string> protect_display(const Xlib& lib, Display* display,
                                           std::shared_ptr<DisplayHealth> health);
// Installs the process-wide handlers if not yet done (protect_display does it
// too). Until a display is protected they only pass every call on to the
// handlers installed before them, after the hook below.
void install_error_handlers(const Xlib& lib);

// Called, on the thread whose Xlib call found the connection lost, for a
// display that is not protected (one opened by Tk, say), before the handler
// that was installed before ours (Xlib's own one ends the process). A hook
// that returns lets that handler run; one that never returns keeps the
// process alive. Null removes it.
using LostDisplayHook = void (*)(Display*);
void set_unprotected_loss_hook(LostDisplayHook hook);

// The resource-id mask the server gave `display`'s connection: ids of one
// client share their bits outside it. Read from the public part of Xlib's
// display structure (where Xlib.h's own macros read).
XID resource_mask(Display* display);

// Forgets `display` (call before closing it). Its health object stays valid
// for whoever still holds it.
void unprotect_display(const Xlib& lib, Display* display);

// One protected connection of ours, closed by the destructor. Use it from one
// thread at a time.
class Connection {
 public:
  // Opens `name` (nullptr: $DISPLAY). Null with `*error` set when libX11 is
  // missing, the display cannot be opened or cannot be protected.
  static std::unique_ptr<Connection> open(const char* name, std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Xlib& lib() const { return lib_; }
  Display* display() const { return display_; }
  bool broken() const { return health_->broken.load(std::memory_order_acquire); }
  // The latest protocol error code since the last call, 0 for none.
  int take_error() { return health_->last_error.exchange(0); }

 private:
  Connection(const Xlib& lib, Display* display, std::shared_ptr<DisplayHealth> health)
      : lib_(lib), display_(display), health_(std::move(health)) {}
  const Xlib& lib_;
  Display* display_;
  std::shared_ptr<DisplayHealth> health_;
};

}  // namespace platform::x11
