// The compiled model of a field's geometries: for every geometry whose type
// is exactly a native one, its parts under each metric read in place from
// its arrays, kept while the geometry list and the geometry's version say
// nothing changed. Queries take a snapshot and answer from it; an edit
// made while a snapshot is in use copies the model first.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/model.hpp"
#include "native/errors.hpp"
#include "native/geometry.hpp"

namespace vorn {

struct CompiledEntry {
    enum Kind : std::uint8_t {
        Unread,   // not read under this metric yet
        Cached,   // parts in the flat array
        PerQuery, // read again by every query (a Python subclass, a collection,
                  // converted copies)
    };
    nb::object obj;               // the geometry
    RGJGeometry *geom = nullptr;  // its native record when its type is exactly native
    std::uint64_t version = 0;    // geom's version when read
    Kind kind[3] = {Unread, Unread, Unread};
    std::uint32_t begin[3] = {0, 0, 0}, end[3] = {0, 0, 0};
    std::vector<nb::object> hold; // the arrays the parts read
};

class VORN_API CompiledField {
public:
    nb::object list; // the geometry list the model follows
    std::vector<PyObject *> items; // its items when last checked (entries[i].obj)
    std::vector<CompiledEntry> entries;
    std::vector<core::LivePart> parts[3];
    std::size_t stale_parts[3] = {0, 0, 0}; // parts no entry points to any more
    std::uint64_t epoch = 0; // geometry_epoch() when every entry was last checked
    // per metric: every entry read (none Unread), and moreover every entry
    // cached with its parts in entry order from the first part on
    bool complete[3] = {false, false, false};
    bool ordered[3] = {false, false, false};

    std::size_t size() const { return entries.size(); }
    // The parts of a cached entry under a metric.
    const core::LivePart *begin_parts(std::size_t i, Metric m) const {
        return parts[(int) m].data() + entries[i].begin[(int) m];
    }
    const core::LivePart *end_parts(std::size_t i, Metric m) const {
        return parts[(int) m].data() + entries[i].end[(int) m];
    }

    int traverse(visitproc visit, void *arg) const;
};

using CompiledPtr = std::shared_ptr<CompiledField>;
using Snapshot = std::shared_ptr<const CompiledField>;

// The model of every geometry in `list` (a list object) under `metric`,
// brought up to date in `slot`. The whole-list check compares the item
// pointers; versions are compared only when some geometry changed since the
// last check.
VORN_API Snapshot compiled_all(CompiledPtr &slot, nb::handle list, Metric metric);

// The model brought up to date for the geometries at `idx` only (indexes
// into the list, already in range), as the quadtree route consults them.
VORN_API Snapshot compiled_for(CompiledPtr &slot, nb::handle list, Metric metric,
                               const std::size_t *idx, std::size_t k);


// A snapshot of `items` that reads no geometry ahead: every query reads
// each one it consults itself.
VORN_API Snapshot loose_items(const std::vector<nb::object> &items);

// Appends the part sets of entry i under `metric` to `out` when it is
// cached, measured now; false when it must be read per query. A metric
// that is no longer finite raises the geometry's own error.
VORN_API bool cached_sets(const CompiledField &c, std::size_t i, Metric metric,
                          std::vector<core::PartSet> &out);

// Appends the part sets of the geometries list[from], list[from + 1], ...
// (measured now) while they are cached, and returns the position of the
// first one that is not (k when all are). `owner`, when given, receives
// the position in `list` of every set appended.
VORN_API std::size_t cached_run(const CompiledField &c, const std::size_t *list, std::size_t from,
                                std::size_t k, Metric metric, std::vector<core::PartSet> &out,
                                std::vector<std::int64_t> *owner);

// As cached_run, but folds the squared distances of the n points x into d2
// (fold_sq_dist_few) instead of appending the part sets: a few points
// against many geometries.
VORN_API std::size_t cached_fold_few(const CompiledField &c, const std::size_t *list,
                                     std::size_t from, std::size_t k, Metric metric,
                                     const double *x, std::size_t n, double *d2);

// As cached_fold_few over every geometry of an `ordered` model (false, and
// d2 untouched, when it is not): the parts in one sweep.
VORN_API bool fold_all_few(const CompiledField &c, Metric metric, const double *x, std::size_t n,
                           double *d2);

// As cached_fold_few for the nearest part (fold_nearest_few, tagged with
// the position in `list`).
VORN_API std::size_t cached_nearest_few(const CompiledField &c, const std::size_t *list,
                                        std::size_t from, std::size_t k, Metric metric,
                                        const double *x, std::size_t n, core::Nearest *best,
                                        core::PartSet *chosen);

} // namespace vorn
