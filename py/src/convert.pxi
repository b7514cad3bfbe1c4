# Argument conversions: every Python value that becomes a core value passes
# through one of these. A wrong type raises TypeError prefixed with
# "argument 'NAME': "; out-of-range integers raise OverflowError.

from cpython.long cimport PyLong_AsLongLong, PyLong_AsUnsignedLongLong
from cpython.number cimport PyIndex_Check, PyNumber_Index
from cpython.float cimport PyFloat_AsDouble
from cpython.unicode cimport PyUnicode_AsUTF8AndSize, PyUnicode_DecodeUTF8
from cpython.sequence cimport PySequence_Check
from cpython.bytearray cimport PyByteArray_AsString, PyByteArray_Size
from libc.stdint cimport int64_t, uint64_t

cdef extern from "Python.h":
    object PyOS_FSPath(object path)  # os.fspath
    bytes PyUnicode_EncodeFSDefault(object text)  # os.fsencode of a str
    str PyUnicode_DecodeFSDefaultAndSize(const char* data, Py_ssize_t size)  # os.fsdecode

# The published default "..." (an empty list): given means not this object.
cdef object _NOT_GIVEN = object()

# No object of this module exists with an empty shared handle: a class that
# holds one builds it in __cinit__ from its constructor's arguments or, with
# no public constructor, refuses every __new__ call but its own factories',
# which pass _INTERNAL (out of Python's reach). A class that holds a plain
# value gets the value's default from __new__, which its methods accept.
cdef object _INTERNAL = object()


cdef inline int _require_internal(tuple args, str refusal) except -1:
    if len(args) != 1 or args[0] is not _INTERNAL:
        raise TypeError(refusal)


cdef inline int _wrong_type(str arg, str expected, object got) except -1:
    raise TypeError(f"argument '{arg}': expected {expected}, got {type(got).__name__}")


cdef inline string _utf8(str text) except *:
    # Lone surrogates fail here with the interpreter's UnicodeEncodeError.
    cdef Py_ssize_t size
    cdef const char* data = PyUnicode_AsUTF8AndSize(text, &size)
    return string(data, size)


cdef inline str _text(const string& s):
    return s.decode("utf-8", "surrogateescape")


cdef inline object _optional_text(const optional[string]& text):
    return _text(text.value()) if text.has_value() else None


cdef string to_text(object value, str arg) except *:
    if not isinstance(value, str):
        _wrong_type(arg, "str", value)
    return _utf8(<str>value)


cdef bytes _fs_path(object value, str arg):
    # A file path as os.fspath takes it: str, bytes or os.PathLike. A str is
    # encoded the way the interpreter encodes file names, so a name that
    # os.listdir returned opens the same file. The core passes the path to
    # the C library, where a NUL byte would end it early: refused, as open()
    # refuses it.
    if not isinstance(value, (str, bytes)) and not hasattr(type(value), "__fspath__"):
        _wrong_type(arg, "str, bytes or os.PathLike", value)
    path = PyOS_FSPath(value)
    if isinstance(path, str):
        path = PyUnicode_EncodeFSDefault(path)
    if b"\0" in path:
        raise ValueError(f"argument '{arg}': embedded null byte")
    return <bytes>path


cdef string to_path(object value, str arg) except *:
    cdef bytes path = _fs_path(value, arg)
    return string(<const char*>path, len(path))


cdef optional[string] to_optional_text(object value, str arg) except *:
    cdef optional[string] out
    if value is not None:
        out = to_text(value, arg)
    return out


cdef bint to_bool(object value, str arg) except -1:
    if value is True:
        return True
    if value is False:
        return False
    kind = type(value)
    if kind.__module__ == "numpy" and kind.__name__ in ("bool_", "bool"):
        return value.__bool__()
    _wrong_type(arg, "bool", value)


cdef double to_float(object value, str arg) except? -1.0:
    try:
        return PyFloat_AsDouble(value)
    except TypeError:
        _wrong_type(arg, "float", value)


cdef optional[double] to_optional_float(object value, str arg) except *:
    cdef optional[double] out
    if value is not None:
        out = to_float(value, arg)
    return out


cdef int64_t to_i64(object value, str arg) except? -1:
    if not PyIndex_Check(value):
        _wrong_type(arg, "int", value)
    return PyLong_AsLongLong(PyNumber_Index(value))  # OverflowError outside 64 bits


cdef uint64_t to_u64(object value, str arg) except? 0xFFFFFFFFFFFFFFFF:
    if not PyIndex_Check(value):
        _wrong_type(arg, "int", value)
    index = PyNumber_Index(value)
    if index < 0:
        raise OverflowError(f"argument '{arg}': can't convert negative int to unsigned")
    return PyLong_AsUnsignedLongLong(index)  # OverflowError above 2**64-1


cdef optional[uint64_t] to_optional_u64(object value, str arg) except *:
    cdef optional[uint64_t] out
    if value is not None:
        out = to_u64(value, arg)
    return out


cdef inline int _require_sequence(object value, str arg, str expected) except -1:
    # A text is never taken as a sequence of its characters.
    if isinstance(value, str) or not PySequence_Check(value):
        _wrong_type(arg, expected, value)


cdef vector[string] to_text_list(object value, str arg) except *:
    cdef vector[string] out
    _require_sequence(value, arg, "a sequence of str")
    for item in value:
        out.push_back(to_text(item, arg))
    return out


cdef tuple to_tuple(object value, Py_ssize_t length, str arg):
    if type(value) is not tuple or len(value) != length:
        raise TypeError(f"argument '{arg}': expected a tuple of {length} items, got {type(value).__name__}")
    return <tuple>value


cdef inline string_view _bytes_view(object value, str arg) except *:
    # The "bytes" kind: exactly bytes, never a bytearray or a list. Borrowed:
    # valid while the caller holds `value`.
    if type(value) is not bytes:
        _wrong_type(arg, "bytes", value)
    return string_view(<const char*>(<bytes>value), len(<bytes>value))


cdef string to_bytes_arg(object value, str arg) except *:
    # The "bytes" kind, copied.
    cdef string_view view = _bytes_view(value, arg)
    return string(view.data(), view.size())


cdef string to_byte_sequence(object value, str arg) except *:
    # bytes, bytearray, or a sequence of ints 0..255; never a text. Seeds
    # pass through here: the result is sized once (no reallocation leaves a
    # copy behind), and a half-filled one is wiped when a later item fails.
    if isinstance(value, bytes):
        return string(<const char*>(<bytes>value), len(<bytes>value))
    if isinstance(value, bytearray):
        return string(PyByteArray_AsString(value), PyByteArray_Size(value))
    _require_sequence(value, arg, "a byte sequence")
    cdef Py_ssize_t count = len(value)
    cdef string out
    out.resize(count)
    cdef Py_ssize_t i
    cdef uint64_t byte
    try:
        for i in range(count):
            item = value[i]
            if not PyIndex_Check(item):
                _wrong_type(arg, "a byte sequence", item)
            if not 0 <= item <= 255:
                raise OverflowError(f"argument '{arg}': byte value {item} is outside 0..255")
            byte = item
            out[i] = <char>byte
    except BaseException:
        pq.wipe(out)
        raise
    return out


cdef inline str _view_text(string_view s):
    return PyUnicode_DecodeUTF8(s.data(), s.size(), "surrogateescape")
