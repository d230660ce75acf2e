// The interrupt watcher: lets the team of a parallel region that runs without the interpreter
// lock learn that a signal arrived, without taking the lock to ask. A non-blocking socket pair
// is made for the call; on the main thread its write end becomes the interpreter's wake-up
// descriptor, to which the low-level signal handler writes one byte per signal. While the
// watcher is open, the calling thread's polls (poll_interrupts, including those it makes while
// it waits for the rest of its team) read the bytes that came, hand them on to the caller's own
// wake-up descriptor (common/wakeup.hpp) and only then take the lock to run the pending
// handlers: a handler that raises stops the whole team and its exception is the call's; a
// handler that raises nothing changes nothing, and the work goes on, still watched.
// Set-up and teardown need the interpreter lock; the previous wake-up descriptor is restored
// and both descriptors are closed on every path that passed set-up.
#pragma once
#include <Python.h>

#include <climits>
#include <utility>

#include "common/errors.hpp"
#include "common/list_arguments.hpp"
#include "common/parallel.hpp"
#include "common/wakeup.hpp"

namespace velto {

// True when threading.current_thread() is threading.main_thread().
inline bool on_main_thread(PyObject* threading) {
    PyObject* current = check(PyObject_CallMethod(threading, "current_thread", nullptr));
    PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
    const bool same = main == current;
    Py_DECREF(current);
    if (!main) throw python_error();
    Py_DECREF(main);
    return same;
}

class InterruptWatcher {
 public:
    // `socketpair` and `set_wakeup_fd` are the callables of the socket and signal modules.
    // Off the main thread the pair is made but nothing is registered (the interpreter allows
    // the registration only on the main thread). The write end is registered without the
    // interpreter's warning for a full socket: bytes wait there only until the next poll,
    // and signals that come faster than that need no byte each.
    InterruptWatcher(PyObject* socketpair, PyObject* set_wakeup_fd, const bool main_thread)
        : set_wakeup_fd_(Py_NewRef(set_wakeup_fd)), main_thread_(main_thread) {
        int caller_fd = -1;
        try {
            PyObject* pair = check(PyObject_CallNoArgs(socketpair));
            const bool unpacked =
                PyArg_ParseTuple(pair, "OO", &read_end_, &write_end_) != 0;
            if (unpacked) {
                Py_INCREF(read_end_);
                Py_INCREF(write_end_);
            } else {
                // Only a 2-tuple unpacks; anything else fails like the interpreter's unpacking.
                read_end_ = write_end_ = nullptr;
            }
            Py_DECREF(pair);
            if (!unpacked) throw python_error();
            Py_DECREF(check(PyObject_CallMethod(read_end_, "setblocking", "O", Py_False)));
            Py_DECREF(check(PyObject_CallMethod(write_end_, "setblocking", "O", Py_False)));
            read_fd_ = file_number(read_end_);
            socket_type_ = import_attribute("_socket", "socket");
            socket_close_ = check(PyObject_GetAttrString(socket_type_, "close"));
            library_socket_type_ = import_attribute("socket", "socket");
            if (main_thread_) {
                PyObject* write_fd = check(PyObject_CallMethod(write_end_, "fileno", nullptr));
                PyObject* arguments = PyTuple_Pack(1, write_fd);
                Py_DECREF(write_fd);
                check(arguments);
                PyObject* options = Py_BuildValue("{s:O}", "warn_on_full_buffer", Py_False);
                if (options) old_fd_ = PyObject_Call(set_wakeup_fd_, arguments, options);
                Py_DECREF(arguments);
                Py_XDECREF(options);
                if (!old_fd_) throw python_error();
                caller_fd = descriptor_number(old_fd_);
            }
        } catch (...) {
            PyObject* pending = PyErr_GetRaisedException();
            PyObject* ignored = nullptr;
            close_ends(ignored);
            Py_XDECREF(ignored);
            release_names();
            PyErr_SetRaisedException(pending);
            throw;
        }
        previous_watched_ = std::exchange(detail::watched, WatchedSocket{read_fd_, WakeupTarget(caller_fd)});
    }

    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    // On an error path the teardown runs here; its own failures are dropped so that the
    // error being raised is the one the caller sees.
    ~InterruptWatcher() {
        if (!set_wakeup_fd_) return;
        PyObject* pending = PyErr_GetRaisedException();
        try {
            teardown();
        } catch (python_error&) {
        }
        PyErr_SetRaisedException(pending);
    }

    // Restores the previous wake-up descriptor (main thread only), handing on the bytes that
    // came since the last poll, then closes the read end and the write end. Every step is attempted;
    // the first failure is raised afterwards, carrying any later one as the last link of its
    // chain of contexts. With the standard library's sockets and set_wakeup_fd no Python code
    // runs here, so no signal handler can run either: a signal still pending when the call ends
    // is handled by the interpreter's next check, as after any call that raised.
    void teardown() {
        if (!set_wakeup_fd_) return;
        const WatchedSocket watched = std::exchange(detail::watched, previous_watched_);
        PyObject* error = nullptr;
        bool write_end_registered = main_thread_ && old_fd_;
        if (write_end_registered) {
            // The bytes of the signals that came since the last poll, then of those that came
            // while the caller's descriptor was put back; after that they are written there.
            hand_on_wakeup_bytes(watched);
            if (succeeded(PyObject_CallOneArg(set_wakeup_fd_, old_fd_), error)) {
                write_end_registered = false;
                hand_on_wakeup_bytes(watched);
            } else {
                // The caller's descriptor was closed or set blocking during the call: none
                // is registered in its place, for a closed write end's number would receive
                // the next signal's byte in whatever file takes the number next.
                write_end_registered = !succeeded(PyObject_CallFunction(set_wakeup_fd_, "i", -1), error);
            }
        }
        close_ends(error, write_end_registered);
        release_names();
        if (error) {
            PyErr_SetRaisedException(error);
            throw python_error();
        }
    }

 private:
    static int file_number(PyObject* socket) {
        PyObject* number = check(PyObject_CallMethod(socket, "fileno", nullptr));
        const long fd = PyLong_AsLong(number);
        Py_DECREF(number);
        if (fd == -1 && PyErr_Occurred()) throw python_error();
        return static_cast<int>(fd);
    }

    // A descriptor number returned by set_wakeup_fd; -1 for none or anything but a number.
    static int descriptor_number(PyObject* fd) noexcept {
        const long number = PyLong_Check(fd) ? PyLong_AsLong(fd) : -1;
        if (number == -1 && PyErr_Occurred()) PyErr_Clear();
        return number < 0 || number > INT_MAX ? -1 : static_cast<int>(number);
    }

    // Whether a call's result is there; a failure goes into `error`.
    static bool succeeded(PyObject* result, PyObject*& error) noexcept {
        if (!result) {
            keep_raised(error);
            return false;
        }
        Py_DECREF(result);
        return true;
    }

    // Takes the raised exception into `error`: the first one kept, a later one appended to the
    // end of its chain of contexts, so that none is lost.
    static void keep_raised(PyObject*& error) noexcept {
        PyObject* raised = PyErr_GetRaisedException();
        if (!error) {
            error = raised;
            return;
        }
        PyObject* last = Py_NewRef(error);
        for (int depth = 0; depth < 64; ++depth) {
            PyObject* context = PyException_GetContext(last);
            if (!context) break;
            Py_SETREF(last, context);
        }
        if (last != raised) PyException_SetContext(last, raised);  // steals `raised`
        else Py_DECREF(raised);
        Py_DECREF(last);
    }

    // Closes both ends, failures into `error`. A socket's descriptor is closed by the C socket
    // type's own close: the standard library's close is Python code, in which a pending
    // signal's handler runs and may raise before anything is closed. A socket type of the
    // caller's own then gets its own close too. The read end goes first: a low-level handler
    // that read the wake-up descriptor just before it was restored (on a thread that takes
    // signals, other than this one) then meets a descriptor that is still this socket's (and
    // fails with EPIPE, which the interpreter reports) rather than a closed number that another
    // file may have taken. A write end still registered (both registrations of teardown failed)
    // is detached instead: left open, never closed while it is the wake-up descriptor.
    void close_ends(PyObject*& error, const bool write_end_registered = false) noexcept {
        if (write_end_registered && write_end_) succeeded(PyObject_CallMethod(write_end_, "detach", nullptr), error);
        for (PyObject** end : {&read_end_, &write_end_}) {
            if (!*end) continue;
            if (socket_close_ && PyObject_TypeCheck(*end, reinterpret_cast<PyTypeObject*>(socket_type_)))
                succeeded(PyObject_CallOneArg(socket_close_, *end), error);
            if (!library_socket_type_ || Py_TYPE(*end) != reinterpret_cast<PyTypeObject*>(library_socket_type_))
                succeeded(PyObject_CallMethod(*end, "close", nullptr), error);
            Py_CLEAR(*end);
        }
    }

    void release_names() noexcept {
        Py_CLEAR(old_fd_);
        Py_CLEAR(socket_close_);
        Py_CLEAR(socket_type_);
        Py_CLEAR(library_socket_type_);
        Py_CLEAR(set_wakeup_fd_);
    }

    PyObject* set_wakeup_fd_ = nullptr;
    PyObject* read_end_ = nullptr;
    PyObject* write_end_ = nullptr;
    PyObject* old_fd_ = nullptr;
    PyObject* socket_type_ = nullptr;          // _socket.socket, the C type of every socket
    PyObject* socket_close_ = nullptr;         // its close, which closes the descriptor
    PyObject* library_socket_type_ = nullptr;  // socket.socket, whose own close adds nothing
    int read_fd_ = -1;
    WatchedSocket previous_watched_;
    bool main_thread_ = false;
};

}  // namespace velto
