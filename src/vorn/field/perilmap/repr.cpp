// vorn.field.perilmap: the field's one-line repr.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "native/arrays.hpp"
#include "native/quadtree.hpp"

#include "state.hpp"

namespace vorn::field {

// ---- repr -------------------------------------------------------------------------

namespace {

// "PointRGJ" -> "Point"; a type's name without module or the RGJ suffix.
std::string short_type_name(PyTypeObject *t, bool strip_rgj = true) {
    // A type with no tp_name is shown as "?".
    std::string name = t->tp_name ? t->tp_name : "?";
    // Only the part after the last dot is kept, so "vorn.field.PointRGJ" becomes "PointRGJ", and
    // then "Point" once the suffix is stripped.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name = name.substr(dot + 1);
    // The length check must exceed 3, so a name that is exactly "RGJ" stays as it is rather than
    // becoming empty.
    if (strip_rgj && name.size() > 3 && name.compare(name.size() - 3, 3, "RGJ") == 0)
        name.resize(name.size() - 3);
    return name;
}

std::string number_text(double v) {
    char buf[32];
    // %.6g keeps six significant digits: 0.1 + 0.2 prints as "0.3", and 1234567 prints as
    // "1.23457e+06".
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Depth of the deepest node under a native root (the root is at 0), or -1
// when `root` is not a native node. Each node is visited once.
long deepest_node(nb::handle root) {
    vorn::QuadNode *r = vorn::node_ptr(root);
    if (!r)
        return -1;
    std::vector<vorn::NodeRef> stack{r->ref()};
    std::unordered_set<std::uint64_t> seen;
    std::unordered_map<vorn::NodeArena *, std::uint64_t> arenas;
    // Arena pointers are numbered in order of first sight. The key packs that number above a
    // 32-bit cell index, so equal indexes in different arenas stay apart. Shared or cyclic
    // children are pushed only once.
    auto first_visit = [&](const vorn::NodeRef &n) {
        const std::uint64_t a = arenas.emplace(n.arena, arenas.size()).first->second;
        return seen.insert((a << 32) | n.index).second;
    };
    first_visit(stack.back());
    long deepest = 0;
    while (!stack.empty()) {
        const vorn::NodeRef n = stack.back();
        stack.pop_back();
        // Depth is read from each node's record, not counted along the walk.
        deepest = std::max(deepest, (long) n.rec().depth);
        for (int q = 0; q < 4; ++q) {
            const vorn::NodeRef k = vorn::child_ref(n, q);
            if (k && first_visit(k))
                stack.push_back(k);
        }
    }
    return deepest;
}

std::string geometries_text(nb::handle rgjs) {
    // A container that is not a list is named by its full type name, without stripping "RGJ", and
    // its items are not counted.
    if (!PyList_Check(rgjs.ptr()))
        return "geometries in a " + short_type_name(Py_TYPE(rgjs.ptr()), false);
    const Py_ssize_t n = PyList_GET_SIZE(rgjs.ptr());
    std::string out = std::to_string(n) + (n == 1 ? " geometry" : " geometries");
    std::vector<std::pair<PyTypeObject *, std::size_t>> counts; // in order of appearance
    std::unordered_map<PyTypeObject *, std::size_t> at;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject *t = Py_TYPE(PyList_GET_ITEM(rgjs.ptr(), i));
        // emplace keeps an existing slot. A new type's slot equals counts.size(), which is how a
        // first sighting is told apart. For [Point, Line, Point] the result is "3 geometries: 2
        // Point, 1 Line".
        auto it = at.emplace(t, counts.size()).first;
        if (it->second == counts.size())
            counts.push_back({t, 0});
        ++counts[it->second].second;
    }
    for (std::size_t k = 0; k < counts.size(); ++k)
        out += (k ? ", " : ": ") + std::to_string(counts[k].second) + " " +
               short_type_name(counts[k].first);
    return out;
}

std::string extent_text(const PerilMap &f) {
    if (f.center_point.is_none() || f.size.is_none())
        return "no extent";
    try {
        // The extent is centre ± size/2 per axis. A centre of (0, 0) with a size of (4, 2) gives
        // "extent [-2, 2] x [-1, 1]".
        vorn::F64 c = vorn::to_f64(f.center_point, "center_point");
        vorn::F64 s = vorn::to_f64(f.size, "size");
        if (c.size != 2 || s.size != 2)
            return "extent unknown";
        const double hx = s.data[0] / 2.0, hy = s.data[1] / 2.0;
        return "extent [" + number_text(c.data[0] - hx) + ", " + number_text(c.data[0] + hx) +
               "] x [" + number_text(c.data[1] - hy) + ", " + number_text(c.data[1] + hy) + "]";
    } catch (...) {
        // Any pending Python error from the conversion is dropped, so the repr returns text
        // instead of leaving the error set.
        PyErr_Clear();
        return "extent unknown";
    }
}

std::string tree_text(nb::handle tree) {
    if (tree.is_none())
        return "no quadtree";
    long depth = -1;
    try {
        // A non-native tree is asked for its root attribute, which defaults to None. A root that
        // is not a native node yields -1, and the tree is then named by its type.
        if (vorn::QuadTree *t = vorn::native_tree(tree))
            depth = deepest_node(t->root);
        else
            depth = deepest_node(nb::getattr(tree, "root", nb::none()));
    } catch (...) {
        PyErr_Clear();
    }
    if (depth < 0)
        return "quadtree " + short_type_name(Py_TYPE(tree.ptr()), false);
    return "quadtree depth " + std::to_string(depth);
}

} // namespace

// A one-line summary; never raises.
nb::str field_repr(nb::handle self) {
    std::string name = short_type_name(Py_TYPE(self.ptr()), false);
    std::string text;
    try {
        // An instance whose construction has not finished has no PerilMap to read yet.
        const PerilMap *f = nb::inst_ready(self) ? nb::inst_ptr<PerilMap>(self) : nullptr;
        if (!f || f->rgjs.is_none())
            text = name + "(not initialised)";
        else
            text = name + "(" + geometries_text(f->rgjs) + "; " + extent_text(*f) + "; " +
                   tree_text(f->quadtree) + ")";
    } catch (...) {
        // Any failure while building the parts collapses to "Name(?)", and the error indicator is
        // cleared.
        PyErr_Clear();
        text = name + "(?)";
    }
    return nb::str(text.c_str(), text.size());
}

} // namespace vorn::field
