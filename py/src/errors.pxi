# Core failures become ValueError or RuntimeError with a fixed prefix per
# method; internal failures become the module's own BaseException subclass.

# Not a module attribute: `except Exception` must not swallow it, and nothing
# outside the module raises it.
cdef object _InternalFailure = type("InternalFailure", (BaseException,), {
    "__module__": "_ambrel_engine",
    "__doc__": "An internal invariant of the engine did not hold.",
})


cdef inline int raise_value_error(str prefix, const string& error) except -1:
    raise ValueError(prefix + _text(error))


cdef inline int raise_internal_failure(str message) except -1:
    raise _InternalFailure(message)
