#include "x11_transfer.hpp"

#include <poll.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "../platform/x11_library.hpp"

namespace clipboard::x11 {
namespace {

using namespace platform::x11;
using Clock = std::chrono::steady_clock;

// How long an owner that got its abandoned property deleted may take to put
// the next chunk there before the transfer is taken as finished.
constexpr auto kQuietAfterDelete = std::chrono::milliseconds(100);

// One connection for both operations, opened on first use and again after it
// broke or $DISPLAY changed. Leaf lock: nothing else is taken under it.
struct Shared {
  std::mutex mutex;
  std::unique_ptr<Connection> connection;
  std::string display_name;
  // Our requestor window on `connection` (made on first use).
  Window window = 0;
  Display* window_display = nullptr;
};

Shared& shared() {
  static Shared* s = new Shared();  // never destroyed: used by detached threads
  return *s;
}

std::string current_display_name() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

// Held lock required. Null with `error` set.
Connection* connect(Shared& s, std::string& error) {
  std::string name = current_display_name();
  if (s.connection && (s.connection->broken() || s.display_name != name)) {
    s.connection.reset();  // its window went with it
    s.window = 0;
    s.window_display = nullptr;
  }
  if (!s.connection) {
    s.connection = Connection::open(nullptr, &error);
    s.display_name = name;
  }
  return s.connection.get();
}

struct Atoms {
  Atom clipboard, utf8, string, incr;
};

Atoms atoms_of(Connection& c) {
  const Xlib& x = c.lib();
  Display* d = c.display();
  return {x.XInternAtom(d, "CLIPBOARD", 0), x.XInternAtom(d, "UTF8_STRING", 0),
          x.XInternAtom(d, "STRING", 0), x.XInternAtom(d, "INCR", 0)};
}

// The top-level windows of the client that created `window`, and their
// children (Tk puts a toplevel inside a wrapper window): Tk's hidden
// requestor window is among them.
std::vector<Window> client_windows(Connection& c, Window window) {
  const Xlib& x = c.lib();
  Display* d = c.display();
  XID mask = resource_mask(d);
  XID base = window & ~mask;
  std::vector<Window> found;
  auto children = [&](Window parent, std::vector<Window>& out) {
    Window root = 0, up = 0;
    Window* list = nullptr;
    unsigned count = 0;
    if (!x.XQueryTree(d, parent, &root, &up, &list, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      if ((list[i] & ~mask) == base) out.push_back(list[i]);
    }
    if (list) x.XFree(list);
  };
  std::vector<Window> top;
  children(x.XDefaultRootWindow(d), top);
  for (Window w : top) {
    found.push_back(w);
    children(w, found);
  }
  return found;
}

struct Property {
  bool present = false;
  Atom type = 0;
  int format = 0;
  std::string bytes;
};

// The size in bytes of a property, -1 when it is missing or unreadable.
long property_size(Connection& c, Window w, Atom property) {
  const Xlib& x = c.lib();
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int status = x.XGetWindowProperty(c.display(), w, property, 0, 0, 0, AnyPropertyType, &type,
                                    &format, &items, &after, &data);
  if (data) x.XFree(data);
  if (status != Success || c.broken() || type == None) return -1;
  return static_cast<long>(after);
}

// Reads a whole property (deleting it when asked). False on a failed request.
bool read_property(Connection& c, Window w, Atom property, bool remove, Property& out) {
  const Xlib& x = c.lib();
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units; one request takes the whole property.
  int status = x.XGetWindowProperty(c.display(), w, property, 0, LONG_MAX / 4, remove ? 1 : 0,
                                    AnyPropertyType, &type, &format, &items, &after, &data);
  if (status != Success || c.broken()) {
    if (data) x.XFree(data);
    return false;
  }
  out.present = type != None;
  out.type = type;
  out.format = format;
  size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
  out.bytes.assign(reinterpret_cast<const char*>(data), data ? items * unit : 0);
  if (data) x.XFree(data);
  return true;
}

Transfer fail(Transfer::Status status, std::string why) {
  Transfer t;
  t.status = status;
  t.error = std::move(why);
  return t;
}

}  // namespace

Transfer read_clipboard(unsigned long tk_window, std::chrono::milliseconds idle) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string why;
  Connection* c = connect(s, why);
  if (!c) return fail(Transfer::Status::failed, why);
  const Xlib& x = c->lib();
  Display* d = c->display();
  Atoms a = atoms_of(*c);
  auto lost = [&] { return fail(Transfer::Status::lost, "the X connection was lost"); };
  if (!s.window || s.window_display != d) {
    s.window = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    s.window_display = d;
    x.XSelectInput(d, s.window, PropertyChangeMask);
  }
  const Window ours = s.window;
  const Atom property = x.XInternAtom(d, "TIDEWIRE_SELECTION", 0);

  // Tk's abandoned transfer: its requestor window still holds the property
  // the owner filled. Deleting it (and every chunk that follows, for an INCR
  // transfer) lets the owner finish and answer us.
  Window abandoned = 0;
  if (tk_window) {
    for (Window w : client_windows(*c, tk_window)) {
      Property head;
      if (read_property(*c, w, a.clipboard, false, head) && head.present) {
        abandoned = w;
        break;
      }
    }
  }
  if (abandoned) {
    // Told of changes before the delete, so no chunk is missed.
    x.XSelectInput(d, abandoned, PropertyChangeMask);
    x.XDeleteProperty(d, abandoned, a.clipboard);
  }
  // Answers to an earlier request of ours that gave up are not this one's.
  x.XSync(d, 0);
  XEvent stale;
  while (x.XCheckTypedWindowEvent(d, ours, SelectionNotify, &stale) ||
         x.XCheckTypedWindowEvent(d, ours, PropertyNotify, &stale)) {
  }
  // Owners such as xclip serve one transfer at a time and drop a request
  // that comes during one, so ours is sent once the abandoned transfer is
  // over: at its empty last chunk, or when no chunk followed the delete for
  // a moment (it was no INCR transfer).
  bool asked = false;
  auto ask = [&] {
    x.XDeleteProperty(d, ours, property);
    x.XConvertSelection(d, a.clipboard, a.utf8, property, ours, CurrentTime);
    x.XFlush(d);
    asked = true;
  };
  if (!abandoned) ask();
  auto quiet_until = Clock::now() + kQuietAfterDelete;
  x.XFlush(d);

  enum class Phase { waiting, incr, done, refused, failed } phase = Phase::waiting;
  Transfer t;
  Atom type = a.utf8;
  auto deadline = Clock::now() + idle;
  while (phase == Phase::waiting || phase == Phase::incr) {
    bool progress = false;
    XEvent event;
    if (abandoned && x.XCheckTypedWindowEvent(d, abandoned, PropertyNotify, &event)) {
      if (event.xproperty.atom == a.clipboard && event.xproperty.state == PropertyNewValue) {
        // Only its size is read: the data is thrown away, and the delete
        // asks the owner for the next chunk.
        long size = property_size(*c, abandoned, a.clipboard);
        if (size > 0) x.XDeleteProperty(d, abandoned, a.clipboard);
        if (size == 0) {
          x.XSelectInput(d, abandoned, NoEventMask);  // the owner is done with Tk
          abandoned = 0;
          ask();
        }
        quiet_until = Clock::now() + kQuietAfterDelete;
      }
      progress = true;
    } else if (phase == Phase::waiting &&
               x.XCheckTypedWindowEvent(d, ours, SelectionNotify, &event)) {
      progress = true;
      if (event.xselection.property == None) {
        phase = Phase::refused;
      } else {
        Property answer;
        if (!read_property(*c, ours, property, true, answer) || !answer.present) {
          phase = Phase::failed;
        } else if (answer.type == a.incr) {
          phase = Phase::incr;  // the chunks follow, one per delete
        } else {
          type = answer.type;
          t.data = std::move(answer.bytes);
          phase = Phase::done;
        }
      }
    } else if (phase == Phase::incr && x.XCheckTypedWindowEvent(d, ours, PropertyNotify, &event)) {
      progress = true;
      if (event.xproperty.atom == property && event.xproperty.state == PropertyNewValue) {
        Property chunk;
        if (!read_property(*c, ours, property, true, chunk)) {
          phase = Phase::failed;
        } else if (chunk.present && chunk.bytes.empty()) {
          phase = Phase::done;
        } else if (chunk.present) {
          type = chunk.type;
          t.data += chunk.bytes;
        }
      }
    }
    if (c->broken()) break;
    if (progress) {
      deadline = Clock::now() + idle;
      continue;
    }
    auto now = Clock::now();
    if (!asked && now >= quiet_until) {
      ask();
      deadline = now + idle;
    }
    auto wake = asked ? deadline : std::min(deadline, quiet_until);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now);
    if (left.count() <= 0) {
      if (asked) break;
      continue;
    }
    pollfd p{x.XConnectionNumber(d), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) > 0) x.XPending(d);  // reads the events
  }
  if (abandoned && !c->broken()) x.XSelectInput(d, abandoned, NoEventMask);
  if (!c->broken()) x.XFlush(d);
  if (c->broken()) return lost();
  switch (phase) {
    case Phase::done:
      t.status = Transfer::Status::done;
      t.utf8 = type != a.string;
      t.text = type == a.utf8 || type == a.string;
      return t;
    case Phase::refused:
      return fail(Transfer::Status::failed, "the selection owner refused the conversion");
    case Phase::failed:
      return fail(Transfer::Status::failed, "the selection property could not be read");
    default:
      return fail(Transfer::Status::failed, phase == Phase::incr
                                                ? "the selection owner stopped sending"
                                                : "the selection owner did not answer");
  }
}

bool end_tk_wait(unsigned long tk_window) {
  Shared& s = shared();
  std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;  // a transfer of ours is under way, not Tk's wait
  std::string why;
  Connection* c = connect(s, why);
  if (!c) return false;
  const Xlib& x = c->lib();
  Display* d = c->display();
  Atoms a = atoms_of(*c);
  for (Window w : client_windows(*c, tk_window)) {
    for (Atom target : {a.utf8, a.string}) {
      XEvent event{};
      event.xselection.type = SelectionNotify;
      event.xselection.send_event = 1;
      event.xselection.display = d;
      event.xselection.requestor = w;
      event.xselection.selection = a.clipboard;
      event.xselection.target = target;
      event.xselection.property = None;
      event.xselection.time = CurrentTime;
      x.XSendEvent(d, w, 0, NoEventMask, &event);
    }
  }
  // Synced, so the endings are with Tk before the caller says the read is over.
  x.XSync(d, 0);
  return !c->broken();
}

bool display_reachable() {
  std::string why;
  return Connection::open(nullptr, &why) != nullptr;
}

}  // namespace clipboard::x11
