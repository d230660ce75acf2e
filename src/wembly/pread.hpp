// Positioned reads of whole byte ranges from one descriptor shared by all threads of a call,
// with the retry rules for interrupted, busy and failing reads, one error slot per call, and
// an interrupt poll between portions (under the interrupt watcher of the call).
#pragma once
#include <Python.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/errors.hpp"
#include "common/parallel.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velto::wembly {

// One platform read asks for at most this much, which also keeps a Windows length in 32 bits.
inline constexpr uint64_t portion_limit = uint64_t(1) << 25;

// Reads up to `count` bytes at absolute `position` without using or moving the descriptor's
// file position. Returns the bytes read (>= 1), 0 at end of file, or -1 with `code` set.
inline int64_t platform_read(int fd, char* buffer, uint64_t count, uint64_t position, int& code) {
#ifdef _WIN32
    // Not built or tested here: the descriptor's handle, read synchronously at an offset.
    const intptr_t raw = _get_osfhandle(fd);
    if (raw == -1) {
        code = EBADF;
        return -1;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    if (ReadFile(reinterpret_cast<HANDLE>(raw), buffer, static_cast<DWORD>(count), &got, &at)) return got;
    const DWORD failure = GetLastError();
    if (failure == ERROR_HANDLE_EOF) return 0;
    code = failure == ERROR_INVALID_HANDLE ? EBADF : failure == ERROR_NOT_ENOUGH_MEMORY ? ENOMEM : EIO;
    return -1;
#else
    const ssize_t got = ::pread(fd, buffer, static_cast<size_t>(count), static_cast<off_t>(position));
    if (got < 0) code = errno;
    return got;
#endif
}

// What the threads of one call share: the descriptor and the error slot (0 none, -1 end of
// file, else an errno code; the last failure stored wins).
class Reader {
 public:
    explicit Reader(int fd) : fd_(fd) {}

    // Reads the `nbytes` bytes of the range at `offset` into buffer; returns whether it did, or
    // false after a failure it stored. Polls after each portion: a signal handler's exception
    // (or the stop of the region it raised in) leaves by exception.
    bool read(char* buffer, uint64_t nbytes, uint64_t offset) {
        unsigned busy_retries = 0, io_failures = 0;
        for (uint64_t done = 0; done < nbytes;) {
            const uint64_t portion = std::min(nbytes - done, portion_limit);
            int code = 0;
            const int64_t got = platform_read(fd_, buffer + done, portion, offset + done, code);
            if (got > 0) {
                done += static_cast<uint64_t>(got);
                poll_interrupts();
                continue;
            }
            if (got == 0) return store(-1), false;
            if (code == EINTR) continue;
            if (code == EAGAIN && busy_retries < 50) {
                sleep_ms(busy_retries + 2);
                ++busy_retries;
                continue;
            }
            if (code == EIO && ++io_failures <= 6) {
                sleep_ms(10u << io_failures);
                continue;
            }
            return store(code), false;
        }
        return true;
    }

    // After each read a thread gives up its share once a read failed.
    bool failed() noexcept { return error_.load(std::memory_order_relaxed) != 0; }

    // The stored failure as a Python exception (lock held): EOFError or OSError with the
    // text of os.strerror; nothing when no read failed.
    void raise_stored_error() {
        const int32_t code = error_.load();
        if (code == 0) return;
        if (code == -1) {
            PyErr_SetString(PyExc_EOFError, "pread() reached unexpected EOF");
            throw python_error();
        }
        PyObject* os = check(PyImport_ImportModule("os"));
        PyObject* text = PyObject_CallMethod(os, "strerror", "i", code);
        Py_DECREF(os);
        check(text);
        PyObject* message = PyUnicode_FromFormat("pread() failed: %U", text);
        Py_DECREF(text);
        check(message);
        PyObject* arguments = PyTuple_Pack(1, message);  // one argument: no errno attribute
        Py_DECREF(message);
        check(arguments);
        PyErr_SetObject(PyExc_OSError, arguments);
        Py_DECREF(arguments);
        throw python_error();
    }

 private:
    void store(int32_t code) noexcept { error_.exchange(code); }
    static void sleep_ms(unsigned milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

    int fd_;
    std::atomic<int32_t> error_{0};
};

}  // namespace velto::wembly
