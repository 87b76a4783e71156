#!/usr/bin/env python3
"""Small X11 requests the command-line tools lack, through libX11 and ctypes:
  owner SELECTION   the window owning a selection (0: none), e.g. _NET_SYSTEM_TRAY_S0
  close WINDOW      asks the window to close, as a window manager's close button does
  iconify WINDOW    minimizes the window the way a window manager does (ICCCM: unmap it and
                    set WM_STATE to IconicState), for screens that run no window manager
"""
import ctypes
import ctypes.util
import sys

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
Display = ctypes.c_void_p
Window = Atom = ctypes.c_ulong


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", Display), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


x11.XOpenDisplay.restype = Display
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = Atom
x11.XInternAtom.argtypes = [Display, ctypes.c_char_p, ctypes.c_int]
x11.XGetSelectionOwner.restype = Window
x11.XGetSelectionOwner.argtypes = [Display, Atom]
x11.XSendEvent.argtypes = [Display, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
x11.XUnmapWindow.argtypes = [Display, Window]
x11.XChangeProperty.argtypes = [Display, Window, Atom, Atom, ctypes.c_int, ctypes.c_int,
                                ctypes.c_void_p, ctypes.c_int]
x11.XFlush.argtypes = [Display]
x11.XSync.argtypes = [Display, ctypes.c_int]
x11.XCloseDisplay.argtypes = [Display]

CLIENT_MESSAGE = 33
PROP_MODE_REPLACE = 0
ICONIC_STATE = 3


def main() -> int:
    command, arg = sys.argv[1], sys.argv[2]
    display = x11.XOpenDisplay(None)
    if not display:
        print("cannot open display", file=sys.stderr)
        return 2
    atom = lambda name: x11.XInternAtom(display, name.encode(), 0)
    if command == "owner":
        print(x11.XGetSelectionOwner(display, atom(arg)))
    elif command == "close":
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = int(arg, 0)
        event.xclient.message_type = atom("WM_PROTOCOLS")
        event.xclient.format = 32
        event.xclient.data[0] = atom("WM_DELETE_WINDOW")
        event.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, int(arg, 0), 0, 0, ctypes.byref(event))
    elif command == "iconify":
        window = int(arg, 0)
        state = (ctypes.c_long * 2)(ICONIC_STATE, 0)
        wm_state = atom("WM_STATE")
        x11.XChangeProperty(display, window, wm_state, wm_state, 32, PROP_MODE_REPLACE,
                            ctypes.cast(state, ctypes.c_void_p), 2)
        x11.XUnmapWindow(display, window)
    else:
        print(f"unknown command {command}", file=sys.stderr)
        return 2
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)
    return 0


if __name__ == "__main__":
    sys.exit(main())
