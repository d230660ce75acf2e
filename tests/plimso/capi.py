"""Calls plimso's C-level table entries from Python through their capsules, with ctypes."""

import ctypes

import numpy as np

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]


class ArrayView(ctypes.Structure):
    """The by-value array view of the table: owner, data, shape[8], strides[8], suboffsets[8]."""

    _fields_ = [("owner", ctypes.c_void_p), ("data", ctypes.c_void_p),
                ("shape", ctypes.c_ssize_t * 8), ("strides", ctypes.c_ssize_t * 8),
                ("suboffsets", ctypes.c_ssize_t * 8)]


def array_view(array):
    array = np.ascontiguousarray(array)
    view = ArrayView()
    view.data = array.ctypes.data
    view.shape[0] = array.shape[0]
    view.strides[0] = array.itemsize
    view.suboffsets[0] = -1
    view._keep = array
    return view


class ThreadRange(ctypes.Structure):
    _fields_ = [("first", ctypes.c_uint32), ("end", ctypes.c_uint32)]


def capsule_address(plimso, key):
    capsule = plimso.__capi__[key]
    return _get_pointer(capsule, _get_name(capsule))


def entry(plimso, key, restype, *argtypes):
    """The routine published under `key` as a ctypes function (called without the GIL released)."""
    prototype = ctypes.PYFUNCTYPE(restype, *argtypes)
    return prototype(capsule_address(plimso, key))
