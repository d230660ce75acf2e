// The interrupt watcher: lets a parallel region that runs without the interpreter lock learn
// that a signal arrived. A non-blocking socket pair is made for the call; on the main thread
// its write end becomes the interpreter's wake-up descriptor, to which the low-level signal
// handler writes one byte per signal. Workers call interrupted() at their test points: it
// reads at most one byte from the read end (never blocking, never raising) and keeps a shared
// flag, so once a byte has arrived every later test point in any worker reports true.
// The signal itself stays pending: its Python handler runs when the caller checks signals.
// Set-up and teardown need the interpreter lock; the previous wake-up descriptor is restored
// and both sockets are closed on every path that passed set-up.
#pragma once
#include <Python.h>
#include <sys/socket.h>

#include <atomic>
#include <utility>

#include "common/errors.hpp"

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
    // the registration only on the main thread).
    InterruptWatcher(PyObject* socketpair, PyObject* set_wakeup_fd, const bool main_thread)
        : set_wakeup_fd_(Py_NewRef(set_wakeup_fd)), main_thread_(main_thread) {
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
            if (main_thread_) {
                PyObject* write_fd = check(PyObject_CallMethod(write_end_, "fileno", nullptr));
                old_fd_ = PyObject_CallOneArg(set_wakeup_fd_, write_fd);
                Py_DECREF(write_fd);
                if (!old_fd_) throw python_error();
            }
        } catch (...) {
            close_quietly();
            Py_CLEAR(set_wakeup_fd_);
            throw;
        }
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

    // Restores the previous wake-up descriptor (main thread only), then closes the read end
    // and the write end. Every step is attempted; the first failure is raised afterwards.
    void teardown() {
        if (!set_wakeup_fd_) return;
        PyObject* first_error = nullptr;
        if (main_thread_ && old_fd_) {
            PyObject* result = PyObject_CallOneArg(set_wakeup_fd_, old_fd_);
            if (result) Py_DECREF(result);
            else first_error = PyErr_GetRaisedException();
        }
        for (PyObject** end : {&read_end_, &write_end_}) {
            if (!*end) continue;
            PyObject* result = PyObject_CallMethod(*end, "close", nullptr);
            if (!result) {
                // A pending signal's handler may raise as close starts, before it closes
                // anything; the handler has run then, so a second close goes through.
                if (!first_error) first_error = PyErr_GetRaisedException();
                else PyErr_Clear();
                result = PyObject_CallMethod(*end, "close", nullptr);
                if (!result) PyErr_Clear();
            }
            Py_XDECREF(result);
            Py_CLEAR(*end);
        }
        Py_CLEAR(old_fd_);
        Py_CLEAR(set_wakeup_fd_);
        if (first_error) {
            PyErr_SetRaisedException(first_error);
            throw python_error();
        }
    }

    // The test point of the workers; safe without the interpreter lock.
    bool interrupted() noexcept {
        if (flag_.load(std::memory_order_acquire)) return true;
        char signal_byte;
        if (::recv(read_fd_, &signal_byte, 1, MSG_DONTWAIT) == 1) {
            flag_.store(1, std::memory_order_release);
            return true;
        }
        return flag_.load(std::memory_order_acquire) != 0;
    }

    // Forgets the bytes that have arrived, so that work stopped by a signal whose handler did
    // not raise can be resumed under the same watcher. Call between regions.
    void clear() noexcept {
        char signal_bytes[64];
        while (::recv(read_fd_, signal_bytes, sizeof signal_bytes, MSG_DONTWAIT) > 0) {
        }
        flag_.store(0, std::memory_order_release);
    }

 private:
    static int file_number(PyObject* socket) {
        PyObject* number = check(PyObject_CallMethod(socket, "fileno", nullptr));
        const long fd = PyLong_AsLong(number);
        Py_DECREF(number);
        if (fd == -1 && PyErr_Occurred()) throw python_error();
        return static_cast<int>(fd);
    }

    // Set-up failed: close what was made, keeping the set-up's error.
    void close_quietly() noexcept {
        PyObject* pending = PyErr_GetRaisedException();
        for (PyObject** end : {&read_end_, &write_end_}) {
            if (!*end) continue;
            PyObject* result = PyObject_CallMethod(*end, "close", nullptr);
            if (result) Py_DECREF(result);
            else PyErr_Clear();
            Py_CLEAR(*end);
        }
        PyErr_SetRaisedException(pending);
    }

    PyObject* set_wakeup_fd_ = nullptr;
    PyObject* read_end_ = nullptr;
    PyObject* write_end_ = nullptr;
    PyObject* old_fd_ = nullptr;
    int read_fd_ = -1;
    bool main_thread_ = false;
    std::atomic<int> flag_{0};
};

}  // namespace velto
