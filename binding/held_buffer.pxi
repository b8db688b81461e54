# A buffer held by reference, included by each module that reads one: the
# object's buffer stays exported while this lives, so its memory can be
# neither freed nor resized meanwhile.

from cpython.buffer cimport PyBUF_SIMPLE, PyBuffer_Release, PyObject_GetBuffer


cdef class HeldBuffer:
    cdef Py_buffer view
    cdef bint held

    def __cinit__(self, obj):
        self.held = False
        PyObject_GetBuffer(obj, &self.view, PyBUF_SIMPLE)
        self.held = True

    def __dealloc__(self):
        if self.held:
            PyBuffer_Release(&self.view)
