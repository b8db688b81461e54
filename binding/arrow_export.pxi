# The Arrow C data interface, producer side: the results of a take handed to
# pyarrow as one tree of ArrowArray structs, imported by one call, instead
# of one pyarrow call per buffer and per array.
#
# Every struct of a tree lives in one arena: the header, the arrays (the
# root first), their buffer and child pointer tables, and the slots of the
# dictionaries (filled by pyarrow's own export).  The root's release frees
# the arena, releases the dictionaries and drops the Python objects the
# buffers live in; a child's release only marks it released, as the
# interface asks of a producer whose children go with their parent.

from cpython.ref cimport PyObject, Py_XDECREF, Py_INCREF
from libc.stdlib cimport free, malloc
from libc.string cimport memset


cdef extern from "Python.h":
    int Py_IsInitialized() nogil


cdef struct ArrowArray:
    int64_t length
    int64_t null_count
    int64_t offset
    int64_t n_buffers
    int64_t n_children
    const void** buffers
    ArrowArray** children
    ArrowArray* dictionary
    void (*release)(ArrowArray*) noexcept nogil
    void* private_data


cdef struct Arena:
    PyObject* keep            # a reference to what the buffers live in
    int64_t n_arrays
    ArrowArray* arrays        # n_arrays, the root first
    int64_t n_dictionaries
    ArrowArray* dictionaries  # n_dictionaries, filled by pyarrow
    const void** pointers     # 3 buffer slots per array, then the child slots
    int64_t n_pointers
    int64_t used              # pointer slots handed out


cdef void _release_child(ArrowArray* a) noexcept nogil:
    a.release = NULL


cdef void _release_root(ArrowArray* a) noexcept nogil:
    cdef Arena* arena = <Arena*>a.private_data
    cdef int64_t k
    for k in range(arena.n_dictionaries):
        if arena.dictionaries[k].release != NULL:
            arena.dictionaries[k].release(&arena.dictionaries[k])
    # The last reference may go on a thread of pyarrow's that holds no
    # interpreter state; after the interpreter is gone there is nothing to
    # drop.
    if arena.keep != NULL and Py_IsInitialized():
        with gil:
            Py_XDECREF(arena.keep)
    free(arena)
    a.release = NULL


cdef Arena* _arena_new(int64_t n_arrays, int64_t n_children, int64_t n_dictionaries,
                       object keep) except NULL:
    # One allocation for the whole tree; every array starts released-empty
    # and gets its tables from _array_init.
    cdef int64_t n_pointers = 3 * n_arrays + n_children
    cdef size_t nbytes = (sizeof(Arena) + (n_arrays + n_dictionaries) * sizeof(ArrowArray)
                          + n_pointers * sizeof(void*))
    cdef Arena* arena = <Arena*>malloc(nbytes)
    if arena == NULL:
        raise MemoryError()
    memset(arena, 0, nbytes)
    arena.arrays = <ArrowArray*>(<char*>arena + sizeof(Arena))
    arena.dictionaries = arena.arrays + n_arrays
    arena.pointers = <const void**>(arena.dictionaries + n_dictionaries)
    arena.n_arrays, arena.n_dictionaries, arena.n_pointers = n_arrays, n_dictionaries, n_pointers
    Py_INCREF(keep)
    arena.keep = <PyObject*>keep
    return arena


cdef void _arena_free(Arena* arena) noexcept:
    # An arena whose root was never handed over (an error while building).
    Py_XDECREF(arena.keep)
    arena.keep = NULL
    cdef int64_t k
    for k in range(arena.n_dictionaries):
        if arena.dictionaries[k].release != NULL:
            arena.dictionaries[k].release(&arena.dictionaries[k])
    free(arena)


cdef ArrowArray* _array_init(Arena* arena, int64_t k, int64_t length, int64_t null_count,
                             int64_t n_buffers, int64_t n_children) noexcept:
    # Array k of the arena, with its buffer and child tables; the root is
    # array 0.
    cdef ArrowArray* a = &arena.arrays[k]
    a.length, a.null_count, a.offset = length, null_count, 0
    a.n_buffers, a.n_children = n_buffers, n_children
    a.buffers = arena.pointers + 3 * k
    a.children = <ArrowArray**>(arena.pointers + 3 * arena.n_arrays + arena.used)
    arena.used += n_children
    a.dictionary = NULL
    a.private_data = arena
    a.release = _release_root if k == 0 else _release_child
    return a
