// Quadtree cell arithmetic: square cells, their quadrants, and the smallest
// squared distance from a cell to a set of parts under a metric.
#pragma once

#include <cstddef>

#include "core/distance.hpp"

namespace vorn::core {

// Children of a cell, in slot order: top-left, top-right, bottom-left,
// bottom-right (y grows upwards).
enum Quadrant : int { TL = 0, TR = 1, BL = 2, BR = 3 };

struct Cell {
    double cx, cy, side;

    double x0() const { return cx - side / 2.0; }
    double x1() const { return cx + side / 2.0; }
    double y0() const { return cy - side / 2.0; }
    double y1() const { return cy + side / 2.0; }

    // Closed containment.
    bool contains(double x, double y) const {
        return x0() <= x && x <= x1() && y0() <= y && y <= y1();
    }
    // The quadrant a point falls in; points on a dividing line go right/up.
    int quadrant(double x, double y) const {
        return (y >= cy ? 0 : 2) + (x >= cx ? 1 : 0);
    }
    Cell child(int q) const {
        const double h = side / 4.0;
        return {cx + ((q & 1) ? h : -h), cy + ((q & 2) ? -h : h), side / 2.0};
    }
};

// Smallest squared distance, under the set's metric, between any point of the
// cell and any part of the set. Stops early once it reaches 0.
double min_sq_dist_to_cell(const PartSet &s, const Cell &c);

// Smallest squared distance between any point of the cell and part j of s.
double part_sq_dist_to_cell(const PartSet &s, std::size_t j, const Cell &c);

// Largest squared distance from a point of the cell to part j of s (the
// distance to a convex part is convex, so it is the largest at a corner).
double part_max_sq_dist_over_cell(const PartSet &s, std::size_t j, const Cell &c);

} // namespace vorn::core
