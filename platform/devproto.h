// Messages between the device interface (device.h) and devsim, the program
// that plays the board's devices on a development machine.
//
// devsim serves each device node ("/dev/kbd", "/dev/vpdsp0", ...) as a unix
// socket of type SOCK_SEQPACKET at the node's path under the root. Opening
// such a node makes two channels:
//
//   control  the connection to the node's socket. It carries the open and
//            every ioctl as a request and its reply, nothing else; devsim
//            never sends on it unasked.
//   data     a SOCK_SEQPACKET socket pair made by the device interface; the
//            open request passes one end to devsim (SCM_RIGHTS), the program
//            keeps the other as the device's descriptor. Each message is one
//            frame, with no header: a write() of the program is one message
//            to devsim, and every message devsim sends is what one read()
//            returns (a key event of the keypad, a DSP frame, a DSP control
//            message). devsim sends its messages on its own whenever the
//            device has something to deliver, so the descriptor polls
//            readable exactly when a read would return data.
//
// devsim serves the requests of one control connection in the order they
// were sent, and before the data frames that were written after them. A
// request marked DEVPROTO_IOCTL_NO_REPLY is served and recorded like any
// other but gets no reply: the program does not wait for it (a request whose
// result it does not use).
//
// The open ends with the close of either channel; devsim then records the
// close and drops both. A request without a reply in time ends it too: the
// device interface shuts the control channel, so that a late reply is never
// taken for the answer to a later request, and later requests fail (EIO).
//
// Every field is in host byte order (both ends run on one machine). Each
// message starts with a 32-bit type; a request and its reply are one message
// each. Device behaviour (what an ioctl answers, what a device sends) is
// devsim's and grows without changing these messages.
#pragma once

#include <cstdint>

enum devproto_type : uint32_t {
    DEVPROTO_OPEN = 1,        // client -> devsim: devproto_open, with the data socket end
    DEVPROTO_OPEN_REPLY = 2,  // devsim -> client: devproto_open_reply
    DEVPROTO_IOCTL = 3,       // client -> devsim: devproto_ioctl, then `size` argument bytes
    DEVPROTO_IOCTL_REPLY = 4, // devsim -> client: devproto_ioctl_reply, then `size` bytes
};

// How an ioctl passes its argument.
enum devproto_arg : uint32_t {
    DEVPROTO_ARG_BYTES = 0,  // a pointer to `size` bytes, read and possibly written by the driver
    DEVPROTO_ARG_VALUE = 1,  // the value itself (no pointer)
};

constexpr unsigned DEVPROTO_PATH_MAX = 256;
constexpr unsigned DEVPROTO_ARG_MAX = 4096;     // largest ioctl argument
constexpr unsigned DEVPROTO_FRAME_MAX = 65536;  // largest data frame (a display frame is 61440)

struct devproto_open {
    uint32_t type;                 // DEVPROTO_OPEN
    uint32_t flags;                // the program's open flags: O_ACCMODE bits and O_NONBLOCK
    char path[DEVPROTO_PATH_MAX];  // the node as the program named it, NUL-terminated
};

struct devproto_open_reply {
    uint32_t type;  // DEVPROTO_OPEN_REPLY
    int32_t error;  // 0, or the errno of the failed open (EBUSY, EACCES, ...)
};

// devproto_ioctl.flags
constexpr uint32_t DEVPROTO_IOCTL_NO_REPLY = 1;  // devsim sends no reply

struct devproto_ioctl {
    uint32_t type;     // DEVPROTO_IOCTL
    uint32_t arg;      // devproto_arg
    uint64_t request;  // the request number as the program passed it
    uint64_t value;    // DEVPROTO_ARG_VALUE: the value; else 0
    uint32_t size;     // DEVPROTO_ARG_BYTES: number of argument bytes that follow; else 0
    uint32_t flags;    // DEVPROTO_IOCTL_NO_REPLY or 0
};

struct devproto_ioctl_reply {
    uint32_t type;   // DEVPROTO_IOCTL_REPLY
    int32_t result;  // the ioctl's result: 0 or more, or -1
    int32_t error;   // errno when result is -1
    uint32_t size;   // bytes that follow: the argument as the driver left it (at most the request's size)
};
