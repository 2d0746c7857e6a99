// The device interface: every program reaches the board's device nodes
// (DSP voice and control nodes, display, keypad, GPIO, watchdog, sound
// device) through these calls instead of open/ioctl/read/write/close.
//
// The path is taken inside the root (phone_path). When the node there is a
// device or a plain file, these are the plain system calls. When it is a unix
// socket, devsim plays the device behind it (see devproto.h): the descriptor
// returned is then a socket that polls, reads and writes frame by frame like
// the device, and ioctls travel to devsim as messages.
//
// Each call returns what the system call would: -1 with errno on failure.
// A descriptor from device_open is closed with device_close. device_read and
// device_write are safe in a signal handler; device_open, device_ioctl and
// device_close belong to the program's main flow.
#pragma once

#include <cstddef>

#include <sys/types.h>

// Opens the node `path` with open flags (O_RDONLY, O_WRONLY or O_RDWR, plus
// O_NONBLOCK or O_CLOEXEC). Returns the descriptor to poll, read and write.
int device_open(const char *path, int flags);

// ioctl(fd, request, arg): `arg` points to `size` bytes that the driver
// reads and may change (a request with a pointer argument).
int device_ioctl(int fd, unsigned long request, void *arg, size_t size);

// ioctl(fd, request, value): the argument is passed as a value, not through
// a pointer.
int device_ioctl_value(int fd, unsigned long request, unsigned long value);

// The same requests for callers that do not use the result: the call does
// not wait for devsim's answer, so it returns 0 once the request is on its
// way (-1 when it cannot be sent). On a real node it is the plain ioctl and
// returns its result. devsim still serves and records the request before any
// later one and before the frames written after it; the argument is not
// written back.
int device_ioctl_noreply(int fd, unsigned long request, const void *arg, size_t size);
int device_ioctl_value_noreply(int fd, unsigned long request, unsigned long value);

// One request of device_ioctl_batch: a pointer argument of `size` bytes
// (read only: it is not written back), or, with `arg` null, `value`.
struct device_request {
    unsigned long request;
    const void *arg;
    size_t size;
    unsigned long value;
    int result;  // set by the call: what device_ioctl would return
    int error;   // set by the call: its errno when `result` is -1
};

// Requests to one node in order, each as its own ioctl would run. Towards
// devsim they are all sent before their answers are read: one wait for all.
void device_ioctl_batch(int fd, device_request *reqs, size_t n);

// One frame in or out. From a devsim node a read returns one message (a key
// event, a DSP frame), truncated to `size`.
ssize_t device_read(int fd, void *buf, size_t size);
ssize_t device_write(int fd, const void *buf, size_t size);

int device_close(int fd);
