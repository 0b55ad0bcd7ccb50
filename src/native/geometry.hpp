// The native geometry: its stored fields, its validation, and the model of
// parts and metrics that every distance query runs on.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/distance.hpp"
#include "native/arrays.hpp"
#include "native/bare.hpp"
#include "native/errors.hpp"

namespace vorn {

// Which stored matrix a distance is measured with: inv_repulsion (the risk
// metric), repulsion, or eye_repulsion (plain Euclidean distance).
enum class Metric { Inverse, Direct, Euclid };

inline Metric metric_for(bool scaled, bool inverted) {
    if (!scaled)
        return Metric::Euclid;
    return inverted ? Metric::Inverse : Metric::Direct;
}

// The parts of one geometry (or of a collection's members) with the arrays
// they point into.
// `live` tells that every set points straight into the geometry's own
// arrays (no converted copy, nothing derived), so that the parts stay right
// while the geometry's version is unchanged: an edit in place shows through.
struct GeomModel {
    std::vector<core::PartSet> sets;
    std::vector<nb::object> keep;
    bool live = true;
};

// Every change of a geometry gives it a new version, unique in the process:
// a cache built from a geometry holds while its version is unchanged. A
// change of a geometry that some cache has read (an observed one) also
// advances one process-wide epoch: a cache built from many geometries holds
// while the epoch is unchanged (making new geometries does not move it).
VORN_API std::uint64_t geometry_epoch();
VORN_API std::uint64_t advance_geometry_epoch();
VORN_API std::uint64_t next_geometry_version();

class VORN_API RGJGeometry {
public:
    nb::object coordinates, repulsion, inv_repulsion, eye_repulsion, grad_matrix,
        properties, bbox;

    RGJGeometry();
    virtual ~RGJGeometry();

    // This geometry's version, and whether a cache has read it.
    std::uint64_t version = 0;
    bool observed = false;

    // The box this geometry derived from its coordinates, as a frozen array
    // (see frozen_f64_array) and its rows: while bbox is this very object,
    // its rows can only change by an assignment, which changes the version.
    nb::object frozen_box;
    const double *frozen_rows = nullptr;
    std::size_t frozen_count = 0;
    // Stores a box made by this geometry's own setters.
    void store_bbox(nb::object box);
    // The rows of bbox when it is still the frozen box, else nullptr.
    const double *frozen_bbox(std::size_t &count) const {
        if (frozen_rows == nullptr || !frozen_box.is(bbox))
            return nullptr;
        count = frozen_count;
        return frozen_rows;
    }
    // Records a change: every setter and every set_* call makes it.
    void touch() {
        version = next_geometry_version();
        if (observed)
            advance_geometry_epoch();
    }

    // The name of the bound type, for messages.
    virtual const char *type_name() const { return "RGJGeometry"; }

    // `value`, the field called `name`: TypeError "<Type>.<name> is not set
    // (None)" when it is None, as on an object made by T.__new__(T).
    const nb::object &require(const nb::object &value, const char *name) const;

    // Garbage-collector support for every object field of the type.
    virtual int traverse(visitproc visit, void *arg) const;
    virtual void clear();

    // Validate the new value completely, then store it together with
    // everything derived from it; on error nothing changes.
    virtual void set_coordinates(nb::handle value);
    virtual void set_repulsion(nb::handle value);

    // Appends this geometry's parts under the chosen metric. Returns false
    // when the geometry cannot be measured natively (a collection holding a
    // foreign member).
    virtual bool build_model(GeomModel &model, Metric metric) const;

    // The coordinates as nested lists of floats.
    virtual nb::object coordinates_json() const;

    // For __repr__: whether the object holds a geometry (a bare object made
    // by T.__new__(T) does not), and the text between the parentheses. Both
    // may raise on tampered fields; geometry_repr catches that.
    virtual bool repr_ready() const;
    virtual std::string repr_body() const;
    // The parts alone, e.g. "(1.0, 2.0)" or "3 points".
    virtual std::string repr_parts() const;

    // The stored matrix of a metric, checked to be a finite 2x2 matrix.
    core::Mat2 metric_matrix(Metric metric) const;
    // The stored matrix of a metric when it is a C-contiguous float64 2x2
    // array, as its four entries in row order read in place; else nullptr.
    const double *live_matrix(Metric metric) const;
    // Whether this type's gradient is the one of the risk model computed
    // from build_model and grad_matrix (not a type of its own).
    virtual bool model_gradient() const { return true; }

protected:
    // Adds coordinates.reshape(-1, 2) as point parts.
    void add_point_parts(GeomModel &model, Metric metric) const;
};

// Several parts sharing one repulsion: coordinates are k >= 1 rows of (x, y).
class VORN_API MultiRGJGeometry : public RGJGeometry {
public:
    const char *type_name() const override { return "MultiRGJGeometry"; }
    void set_coordinates(nb::handle value) override;
};

// ---- validation shared by all geometry types -----------------------------

// (k, 2) finite vertices with at least `min_rows` rows.
VORN_API F64 to_vertices(nb::handle value, const char *what, std::size_t min_rows);

// A finite 2x2 repulsion whose symmetric part is positive definite; a
// singular matrix raises numpy.linalg.LinAlgError.
VORN_API core::Mat2 to_repulsion(nb::handle value);

// [[x_min, y_min], [x_max, y_max]] of the rows of a (k, 2) array.
VORN_API nb::object box_of_rows(const F64 &rows);

// ---- instance access -------------------------------------------------------

// The native geometry behind `obj`, or nullptr when `obj` is not one.
VORN_API RGJGeometry *geometry_ptr(nb::handle obj);
// As geometry_ptr, raising TypeError naming `what` when it is not one.
VORN_API RGJGeometry &geometry_ref(nb::handle obj, const char *what);

// Types whose methods are all the native ones (not Python subclasses):
// queries on them may skip the Python method calls.
VORN_API void register_native_type(nb::handle type);
VORN_API bool is_native_exact(nb::handle obj);

// The native geometry behind `obj` when its squared_dist and eval are the
// native ones (its type is native, or a Python subclass overriding neither),
// so that its distances can be computed from its model; else nullptr.
VORN_API RGJGeometry *native_measure(nb::handle obj);

// GC slots for every geometry type (give each type bare_slots<T> of them).
VORN_API extern PyType_Slot geometry_slots[];

// ---- the methods of the base types ----------------------------------------

VORN_API void geometry_init(nb::handle self, RGJGeometry &g, nb::handle coordinates,
                            nb::handle repulsion, nb::handle properties,
                            const nb::kwargs &kwargs);
VORN_API nb::object geometry_squared_dist(RGJGeometry &g, nb::handle x, bool scaled,
                                          bool inverted);
VORN_API nb::object geometry_eval(nb::handle self, RGJGeometry &g, nb::handle x);
VORN_API nb::object geometry_contact_point(RGJGeometry &g, nb::handle x, bool select);
// x - c for the nearest part (select) or for every part, part-major; with
// `towards` the opposite orientation c - x.
VORN_API nb::object geometry_repulsion_vector(RGJGeometry &g, nb::handle x, bool select,
                                              bool towards = false);
VORN_API nb::object geometry_gradient(nb::handle self, RGJGeometry &g, nb::handle x);
VORN_API bool geometry_in_bbox(RGJGeometry &g, nb::handle point);
VORN_API nb::object geometry_center(RGJGeometry &g);
VORN_API nb::object geometry_dist_matrix(RGJGeometry &g, bool scaled, bool inverted);
VORN_API nb::object geometry_to_rgeojson(nb::handle self, RGJGeometry &g);
// "<Type>(<parts>, repulsion=[[a, b], [c, d]])", "<Type>(not initialised)"
// for a bare object; never raises (a part that cannot be read shows as ?).
VORN_API nb::str geometry_repr(nb::handle self);
// repr() helpers that never raise: a number as Python's float repr, a 2x2
// matrix with %g entries, "?" when the value is not that.
VORN_API std::string repr_number(double v);
VORN_API std::string repr_matrix(nb::handle m);
// `n word` with an "s" unless n == 1 (`plural` overrides the plural form).
VORN_API std::string repr_count(std::size_t n, const char *word, const char *plural = nullptr);

// Gives every geometry the repulsion `value` through its own set_repulsion,
// all or nothing: when one refuses, the ones already changed get their
// previous repulsion back and the error propagates.
VORN_API void set_repulsions(const std::vector<nb::object> &geoms, nb::handle value);

// Builds the model of `g`; TypeError when it cannot be measured natively.
VORN_API void require_model(const RGJGeometry &g, GeomModel &model, Metric metric);

// The __init__ of a geometry of C++ type T, run on the existing object
// behind `self` (bare or not): all or nothing.
template <typename T>
void init_geometry(nb::handle self, nb::handle coordinates, nb::handle repulsion,
                   nb::handle properties, const nb::kwargs &kwargs) {
    T &g = init_self<T>(self);
    reinit(g, [&] { geometry_init(self, g, coordinates, repulsion, properties, kwargs); });
}

} // namespace vorn
