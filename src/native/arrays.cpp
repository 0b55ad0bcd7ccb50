/*
 * Turns Python array-likes into C-contiguous float64 views kept alive by an owner object, checks
 * their shape and finiteness with errors that name the argument, and makes new NumPy arrays for
 * results. to_f64 is the single entry for input, and to_points, to_point and to_mat2 narrow its
 * result. Output arrays are writable np.empty arrays, read-only arrays backed by bytes, or small
 * geometry arrays packed into shared fixed-size blocks. The current block and its fill level are
 * process-wide state, so geometry arrays made one after another end up next to each other in
 * memory.
 */
#include "native/arrays.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstring>
#include <string>

namespace vorn {

using namespace nb::literals;

namespace {

// Builds the shape tuple with the C API, raising the pending Python error if an allocation fails.
nb::tuple shape_tuple(std::initializer_list<std::size_t> shape) {
    PyObject *t = PyTuple_New((Py_ssize_t) shape.size());
    if (!t)
        throw nb::python_error();
    nb::tuple out = nb::steal<nb::tuple>(t);
    Py_ssize_t i = 0;
    for (std::size_t s : shape) {
        PyObject *n = PyLong_FromSize_t(s);
        if (!n)
            throw nb::python_error();
        PyTuple_SET_ITEM(t, i++, n);
    }
    return out;
}

using CArray = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using WArray = nb::ndarray<double, nb::c_contig, nb::device::cpu>;
using WIArray = nb::ndarray<std::int64_t, nb::c_contig, nb::device::cpu>;

// Copies the shape and computes the element count, so a 0-d array gets size 1; data points into
// arr's memory and stays valid only while owner lives.
F64 from_ndarray(nb::object owner, const CArray &arr) {
    F64 out;
    out.ndim = arr.ndim();
    if (out.ndim > 8)
        raise(PyExc_ValueError, "arrays of more than 8 dimensions are not supported");
    out.size = 1;
    for (std::size_t i = 0; i < out.ndim; ++i) {
        out.shape[i] = arr.shape(i);
        out.size *= out.shape[i];
    }
    out.data = arr.data();
    out.owner = std::move(owner);
    return out;
}

// vorn.errors.ArrayInputError: a ValueError and a TypeError at once.
PyObject *input_error() {
    // Looked up once and kept for the life of the process.
    static PyObject *type =
        nb::object(nb::module_::import_("vorn.errors").attr("ArrayInputError")).release().ptr();
    return type;
}

// Re-raises the pending NumPy conversion error with a message that names
// the argument.
[[noreturn]] void reraise_conversion(nb::python_error &e, const char *what) {
    // Keeps only the first line of NumPy's message.
    std::string detail = e.what();
    auto pos = detail.find('\n');
    if (pos != std::string::npos)
        detail.resize(pos);
    raise(input_error(), "%s must be an array of real numbers (%s)", what, detail.c_str());
}

} // namespace

// For shape (3, 2) this gives "(3, 2)"; for a 1-d shape (3,) it gives "(3,)" with a trailing
// comma; for a 0-d array it gives "()".
std::string shape_str(const F64 &a) {
    std::string s = "(";
    for (std::size_t i = 0; i < a.ndim; ++i) {
        s += std::to_string(a.shape[i]);
        if (a.ndim == 1 || i + 1 < a.ndim)
            s += i + 1 < a.ndim ? ", " : ",";
    }
    return s + ")";
}

// Casts with conversion off, so it succeeds only when no copy is needed.
bool f64_in_place(nb::handle obj, F64 &out) {
    static PyObject *ndarray = nb::object(numpy().attr("ndarray")).release().ptr();
    CArray arr;
    if (!PyObject_TypeCheck(obj.ptr(), (PyTypeObject *) ndarray) ||
        !nb::try_cast<CArray>(obj, arr, false))
        return false;
    out = from_ndarray(nb::borrow(obj), arr);
    return true;
}

F64 to_f64(nb::handle obj, const char *what) {
    // Without a copy only for NumPy arrays: they keep their memory while we
    // hold them. Any other buffer (a memoryview, say) goes through
    // np.asarray, whose array holds the buffer for as long as it lives.
    static PyObject *ndarray = nb::object(numpy().attr("ndarray")).release().ptr();
    CArray arr;
    if (PyObject_TypeCheck(obj.ptr(), (PyTypeObject *) ndarray) &&
        nb::try_cast<CArray>(obj, arr, false))
        return from_ndarray(nb::borrow(obj), arr);

    // None is refused by name before np.asarray, which would otherwise turn it into an object
    // array.
    if (obj.is_none())
        raise(input_error(), "%s must be an array of real numbers, got None", what);
    nb::handle np = numpy();
    nb::object raw;
    try {
        raw = np.attr("asarray")(obj);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))
            reraise_conversion(e, what);
        throw;
    }
    nb::object dtype = raw.attr("dtype");
    // Allows float, signed and unsigned integer, bool and object kinds; object arrays are let
    // through so that the float64 conversion below either succeeds or fails with the input error.
    const std::string kind = nb::cast<std::string>(nb::str(dtype.attr("kind")));
    if (kind != "f" && kind != "i" && kind != "u" && kind != "b" && kind != "O")
        raise(input_error(), "%s must be an array of real numbers, got dtype %S", what,
              dtype.ptr());
    nb::object conv;
    try {
        // An OverflowError is reworded as an input error here, in addition to TypeError and
        // ValueError.
        conv = np.attr("ascontiguousarray")(raw, "dtype"_a = "float64");
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
            e.matches(PyExc_OverflowError))
            reraise_conversion(e, what);
        throw;
    }
    if (!nb::try_cast<CArray>(conv, arr, false))
        raise(PyExc_TypeError, "%s could not be converted to a float64 array", what);
    return from_ndarray(std::move(conv), arr);
}

// Stops at the first value that is NaN or infinite and shows its repr.
void require_finite(const F64 &a, const char *what) {
    for (std::size_t i = 0; i < a.size; ++i) {
        if (!std::isfinite(a.data[i]))
            raise(PyExc_ValueError, "%s must hold finite numbers (found %R)", what,
                  nb::float_(a.data[i]).ptr());
    }
}

F64 to_points(nb::handle obj, const char *what) {
    F64 a = to_f64(obj, what);
    if (a.ndim == 1 && a.shape[0] == 2) {
        // A reshape of a contiguous array is a view of the same memory, so data stays valid; the
        // new owner keeps the original array alive through its base.
        a.owner = a.owner.attr("reshape")(1, 2);
        a.ndim = 2;
        a.shape[0] = 1;
        a.shape[1] = 2;
    } else if (a.ndim != 2 || a.shape[1] != 2) {
        raise(PyExc_ValueError,
              "%s must be an (n, 2) array of points or one (x, y) pair, got shape %s",
              what, shape_str(a).c_str());
    }
    require_finite(a, what);
    return a;
}

F64 to_point(nb::handle obj, const char *what) {
    F64 a = to_f64(obj, what);
    // Accepts shape (2,) or (1, 2): shape (2, 1) has size 2 but a last axis of 1 and is refused.
    if (a.size != 2 || a.ndim == 0 || a.ndim > 2 || a.shape[a.ndim - 1] != 2)
        raise(PyExc_ValueError, "%s must be one (x, y) pair, got shape %s", what,
              shape_str(a).c_str());
    require_finite(a, what);
    return a;
}

core::Mat2 to_mat2(nb::handle obj, const char *what) {
    F64 a = to_f64(obj, what);
    if (a.ndim != 2 || a.shape[0] != 2 || a.shape[1] != 2)
        raise(PyExc_ValueError, "%s must be a 2x2 matrix, got shape %s", what,
              shape_str(a).c_str());
    require_finite(a, what);
    // Row-major order: a and b are the first row, c and d the second.
    return {a.data[0], a.data[1], a.data[2], a.data[3]};
}

OutF64 new_f64(std::initializer_list<std::size_t> shape) {
    // np.empty leaves the memory uninitialised, so the caller must write every element.
    nb::object arr = numpy().attr("empty")(shape_tuple(shape),
                                           "dtype"_a = "float64");
    WArray w = nb::cast<WArray>(arr, false);
    return {std::move(arr), w.data()};
}

OutI64 new_i64(std::initializer_list<std::size_t> shape) {
    nb::object arr = numpy().attr("empty")(shape_tuple(shape),
                                           "dtype"_a = "int64");
    WIArray w = nb::cast<WIArray>(arr, false);
    return {std::move(arr), w.data()};
}

nb::object frozen_f64_array(const double *data, std::initializer_list<std::size_t> shape) {
    std::size_t size = 1;
    for (std::size_t s : shape)
        size *= s;
    // The bytes object owns a copy of the data, and np.frombuffer over immutable bytes gives a
    // read-only array with the bytes as its base.
    nb::object bytes = nb::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                  (Py_ssize_t) (size * sizeof(double))));
    if (!bytes.is_valid())
        throw nb::python_error();
    return numpy()
        .attr("frombuffer")(bytes, "dtype"_a = "float64")
        .attr("reshape")(shape_tuple(shape));
}

bool is_frozen_f64(nb::handle obj) {
    static PyObject *ndarray = nb::object(numpy().attr("ndarray")).release().ptr();
    if (!PyObject_TypeCheck(obj.ptr(), (PyTypeObject *) ndarray))
        return false;
    CArray arr;
    if (!nb::try_cast<CArray>(obj, arr, false))
        return false;
    WArray w;
    // An array that can be cast as writable is not frozen.
    if (nb::try_cast<WArray>(obj, w, false))
        return false;
    // read-only now; frozen when its memory is an immutable bytes object
    nb::object base = nb::getattr(obj, "base", nb::none());
    // Follows the base chain until it reaches a bytes object; a read-only array whose chain ends
    // without one is not frozen.
    while (!base.is_none() && !PyBytes_Check(base.ptr()))
        base = nb::getattr(base, "base", nb::none());
    return !base.is_none();
}

nb::object f64_array(const double *data, std::initializer_list<std::size_t> shape) {
    std::size_t size = 1;
    for (std::size_t s : shape)
        size *= s;
    OutF64 out = new_f64(shape);
    // With no elements, data is never read.
    if (size)
        std::memcpy(out.data, data, size * sizeof(double));
    return out.obj;
}

nb::object mat2_array(const core::Mat2 &m) {
    const double v[4] = {m.a, m.b, m.c, m.d};
    // Four doubles are 32 bytes, so a matrix always goes into a shared block.
    return geometry_f64_array(v, {2, 2});
}

namespace {
// Blocks of geometry arrays, filled in order; the one being filled is held
// here (a strong reference, never released: it lives as long as the
// process). A block is an object of its own fixed-size type: the arrays
// keep it as their base but hold no export of its buffer (NumPy releases
// it at once), so a resizable buffer such as a bytearray could be shrunk or
// moved through `array.base` under the arrays and the compiled models that
// point into them.
constexpr Py_ssize_t kBlockBytes = 16384, kLargestPlaced = 256;

// One object header followed by 16384 bytes of data, 16-byte aligned, so every offset handed out,
// being a multiple of 16, keeps doubles aligned.
struct Block {
    PyObject_HEAD
    alignas(16) unsigned char data[kBlockBytes];
};

int block_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    // Exports the whole data area as a writable buffer (readonly is 0).
    return PyBuffer_FillInfo(view, self, reinterpret_cast<Block *>(self)->data, kBlockBytes, 0,
                             flags);
}

void block_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    // Instances of a heap type hold a reference to their type, which is released after the memory
    // is freed.
    Py_DECREF(type);
}

PyType_Slot block_slots[] = {{Py_bf_getbuffer, (void *) block_getbuffer},
                              {Py_tp_dealloc, (void *) block_dealloc},
                              {Py_tp_doc, (void *) "Shared memory of small geometry arrays."},
                              {0, nullptr}};
PyType_Spec block_spec = {"vorn._GeometryArrayBlock", (int) sizeof(Block), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, block_slots};
PyObject *block_type_obj = nullptr;

PyTypeObject *block_type() {
    if (!block_type_obj) {
        PyObject *t = PyType_FromSpec(&block_spec);
        if (!t)
            throw nb::python_error();
        // Checked again after the call, because the call may itself run code that creates the type
        // first.
        if (block_type_obj) // made meanwhile by code that the call ran
            Py_DECREF(t);
        else
            block_type_obj = t;
    }
    return reinterpret_cast<PyTypeObject *>(block_type_obj);
}

PyObject *block = nullptr;
// Starts full, so the first call allocates a block.
Py_ssize_t block_used = kBlockBytes;
} // namespace

nb::object geometry_f64_array(const double *data, std::initializer_list<std::size_t> shape) {
    std::size_t size = 1;
    for (std::size_t s : shape)
        size *= s;
    // Rounds up to a multiple of 16 bytes: 3 doubles (24 bytes) take 32. Arrays over 256 bytes (32
    // doubles), or with no elements, get their own memory instead.
    const Py_ssize_t bytes = (Py_ssize_t) ((size * sizeof(double) + 15) / 16 * 16);
    if (size == 0 || bytes > kLargestPlaced)
        return f64_array(data, shape);
    // When the array does not fit, a new block is started; the old block stays alive through the
    // arrays that already use it as their base.
    if (block_used + bytes > kBlockBytes) {
        PyTypeObject *type = block_type();
        PyObject *fresh = type->tp_alloc(type, 0);
        if (!fresh)
            throw nb::python_error();
        Py_XDECREF(block);
        block = fresh;
        block_used = 0;
    }
    // the space is taken and filled before NumPy runs: an allocation there
    // may start a collection whose finalizers make geometries, which take
    // the space after ours (or a new block)
    nb::object here = nb::borrow(block);
    const Py_ssize_t at = block_used;
    block_used += bytes;
    std::memcpy(reinterpret_cast<Block *>(here.ptr())->data + at, data, size * sizeof(double));
    static PyObject *ndarray = nb::object(numpy().attr("ndarray")).release().ptr();
    // Builds a view into the block at the given offset; the block becomes the array's base, which
    // keeps it alive.
    nb::object arr = nb::handle(ndarray)(shape_tuple(shape), "dtype"_a = "float64",
                                         "buffer"_a = here, "offset"_a = at);
    return arr;
}

} // namespace vorn
